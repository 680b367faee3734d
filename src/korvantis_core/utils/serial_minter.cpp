#include <korvantis_core/utils/serial_minter.hpp>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis_core/config/settings_loader.hpp>

namespace korvantis_core {
namespace {

constexpr std::int64_t kSequenceMask = SnowflakeGenerator::kSequencePerMillisecond - 1;
constexpr std::int64_t kTimeLimit = std::int64_t{1} << SnowflakeGenerator::kTimeBits;

std::int64_t system_milliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

SnowflakeGenerator::SnowflakeGenerator(SnowflakeOptions options)
    : instance_(options.instance), epoch_(options.epoch), clock_(std::move(options.clock)) {
  if (instance_ < 0 || instance_ > kMaxInstance)
    throw korvantis::ValueError(
        fmt::format("snowflake instance must be between 0 and {}, got {}", kMaxInstance, instance_));
  if (epoch_ < 0)
    throw korvantis::ValueError(fmt::format("snowflake epoch must not be before 1970, got {} ms", epoch_));
  const std::int64_t current = now();
  if (epoch_ > current)
    throw korvantis::ValueError(
        fmt::format("snowflake epoch {} ms lies in the future (now {} ms)", epoch_, current));
  if (current - epoch_ >= kTimeLimit)
    throw korvantis::ValueError(
        fmt::format("snowflake epoch {} ms is more than 2^41 ms in the past", epoch_));
}

std::int64_t SnowflakeGenerator::now() const { return clock_ ? clock_() : system_milliseconds(); }

std::int64_t SnowflakeGenerator::next_id() {
  // The state is read before the clock, so in normal running `elapsed` is never
  // behind the state's time; it is only when the wall clock stepped back.
  std::int64_t last = state_.load(std::memory_order_acquire);
  for (;;) {
    const std::int64_t elapsed = now() - epoch_;
    const std::int64_t last_ms = last >> kSequenceBits;
    std::int64_t next;
    if (elapsed > last_ms) {
      next = elapsed << kSequenceBits;
    } else if ((last & kSequenceMask) != kSequenceMask) {
      next = last + 1;
    } else if (elapsed < last_ms) {
      // Clock stepped back and this millisecond is used up: count on from the
      // last time rather than wait for the clock to catch up.
      next = (last_ms + 1) << kSequenceBits;
    } else {
      while (now() - epoch_ <= last_ms) std::this_thread::yield();
      last = state_.load(std::memory_order_acquire);
      continue;
    }
    if ((next >> kSequenceBits) >= kTimeLimit)
      throw korvantis::ValueError("snowflake ids exhausted: more than 2^41 ms since the epoch");
    if (state_.compare_exchange_weak(last, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      const std::int64_t ms = next >> kSequenceBits;
      return (ms << (kInstanceBits + kSequenceBits)) | (instance_ << kSequenceBits) | (next & kSequenceMask);
    }
  }
}

void GenerateUniqueIDUtil::_load() {
  const AppConfigSetting& config = AppConfig();
  if (!config.generate_snowflake)
    throw korvantis::KeyError("generate_snowflake", "settings lack generate_snowflake");
  const GenerateSnowflakeSetting& settings = *config.generate_snowflake;
  if (!settings.instance_id)
    throw korvantis::KeyError("generate_snowflake.instance_id", "settings lack generate_snowflake.instance_id");
  if (!settings.epoch_time)
    throw korvantis::KeyError("generate_snowflake.epoch_time", "settings lack generate_snowflake.epoch_time");
  generator = std::make_unique<SnowflakeGenerator>(
      SnowflakeOptions{.instance = *settings.instance_id, .epoch = *settings.epoch_time});
}

GenerateUniqueIDUtil& generate_unique_util() { return GenerateUniqueIDUtil::instance(); }

std::int64_t get_primary_id() { return GenerateUniqueIDUtil::instance().generate_id(); }

std::string get_primary_str() { return std::to_string(get_primary_id()); }

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.utils.serial_minter", [](korvantis::modules::Module&) { korvantis_core::generate_unique_util(); });
