#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <korvantis/base/registry.hpp>

namespace korvantis_core {

/// Settings of a SnowflakeGenerator.
struct SnowflakeOptions {
  std::int64_t instance = 0;  ///< 0 .. 1023, unique per running process
  std::int64_t epoch = 0;     ///< milliseconds since 1970-01-01 UTC; not in the future
  /// Milliseconds since 1970-01-01 UTC; empty: the system clock. Tests inject one.
  std::function<std::int64_t()> clock{};
};

/// Unique 63-bit ids: 41 bits of milliseconds since `epoch`, 10 bits of
/// instance, 12 bits of sequence. Ids of one generator are unique and strictly
/// increasing, also when the wall clock steps back. Thread-safe and lock-free.
class SnowflakeGenerator {
 public:
  static constexpr int kTimeBits = 41;
  static constexpr int kInstanceBits = 10;
  static constexpr int kSequenceBits = 12;
  static constexpr std::int64_t kMaxInstance = (std::int64_t{1} << kInstanceBits) - 1;
  static constexpr std::int64_t kSequencePerMillisecond = std::int64_t{1} << kSequenceBits;

  /// Throws korvantis::ValueError for an instance outside 0..1023, a negative
  /// epoch, an epoch in the future or one more than 41 bits of milliseconds ago.
  explicit SnowflakeGenerator(SnowflakeOptions options);

  /// The next id. When this millisecond's 4,096 ids are used up it waits for the
  /// next millisecond; while the clock is behind the last id's time it keeps
  /// counting from that time instead. Throws korvantis::ValueError once the
  /// 41-bit time range is exhausted.
  std::int64_t next_id();

  std::int64_t instance() const noexcept { return instance_; }
  std::int64_t epoch() const noexcept { return epoch_; }

 private:
  std::int64_t now() const;

  std::int64_t instance_;
  std::int64_t epoch_;
  std::function<std::int64_t()> clock_;
  // (milliseconds since epoch << kSequenceBits) | sequence of the last id;
  // -1 before the first draw.
  std::atomic<std::int64_t> state_{-1};
};

/// The process-wide unique-id front, a registry singleton.
class GenerateUniqueIDUtil : public korvantis::RegistrySingleton<GenerateUniqueIDUtil> {
 public:
  /// The next id of `generator`, unchanged. Thread-safe.
  std::int64_t generate_id() { return generator->next_id(); }

  /// Built once by the loader, never replaced.
  std::unique_ptr<SnowflakeGenerator> generator;

 private:
  friend korvantis::RegistrySingleton<GenerateUniqueIDUtil>;
  GenerateUniqueIDUtil() = default;
  ~GenerateUniqueIDUtil() = default;
  /// Builds `generator` from generate_snowflake.instance_id and epoch_time.
  /// Throws korvantis::KeyError naming a missing key, korvantis::ValueError for
  /// values the generator refuses, and whatever the settings load throws.
  void _load();
};

/// The process-wide instance (loaded on first use).
GenerateUniqueIDUtil& generate_unique_util();

/// A new unique id. Thread-safe.
std::int64_t get_primary_id();

/// The decimal text of a new unique id. Thread-safe.
std::string get_primary_str();

}  // namespace korvantis_core
