#include <korvantis_core/utils/serial_minter.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

#include "support.hpp"

namespace korvantis_core {
namespace {

using korvantis::testing::use_settings;

constexpr std::int64_t kEpoch = 1704067200000;  // 2024-01-01

// A clock the test moves by hand; `advance_after` calls later it moves on by 1 ms.
struct FakeClock {
  std::atomic<std::int64_t> ms{kEpoch + 1000};
  std::atomic<std::int64_t> calls{0};
  std::int64_t advance_after = -1;

  std::function<std::int64_t()> function() {
    return [this] {
      if (++calls == advance_after) ++ms;
      return ms.load();
    };
  }
};

struct Parts {
  std::int64_t ms, instance, sequence;
};

Parts split(std::int64_t id) { return {id >> 22, (id >> 12) & 1023, id & 4095}; }

TEST(SnowflakeGenerator, IdsCarryTimeInstanceAndSequence) {
  FakeClock clock;
  SnowflakeGenerator generator({.instance = 7, .epoch = kEpoch, .clock = clock.function()});
  const std::int64_t first = generator.next_id();
  const std::int64_t second = generator.next_id();
  EXPECT_EQ(first, (std::int64_t{1000} << 22) | (7 << 12));
  EXPECT_EQ(second, first + 1);
  clock.ms += 5;
  const Parts later = split(generator.next_id());
  EXPECT_EQ(later.ms, 1005);
  EXPECT_EQ(later.instance, 7);
  EXPECT_EQ(later.sequence, 0);
}

TEST(SnowflakeGenerator, WaitsForTheNextMillisecondWhenTheSequenceIsUsedUp) {
  FakeClock clock;
  // One call at construction, one per draw; the 4,097th draw sees the old
  // millisecond once, then waits until the clock moves on.
  clock.advance_after = 1 + 4096 + 2;
  SnowflakeGenerator generator({.instance = 1, .epoch = kEpoch, .clock = clock.function()});
  std::int64_t previous = -1;
  for (int n = 0; n < 4096; ++n) {
    const std::int64_t id = generator.next_id();
    ASSERT_EQ(split(id).sequence, n);
    ASSERT_EQ(split(id).ms, 1000);
    ASSERT_GT(id, previous);
    previous = id;
  }
  const Parts next = split(generator.next_id());
  EXPECT_EQ(next.ms, 1001);
  EXPECT_EQ(next.sequence, 0);
  EXPECT_GE(clock.calls.load(), 1 + 4096 + 2);
}

TEST(SnowflakeGenerator, StaysIncreasingWhenTheClockStepsBack) {
  FakeClock clock;
  SnowflakeGenerator generator({.instance = 2, .epoch = kEpoch, .clock = clock.function()});
  std::int64_t previous = generator.next_id();
  clock.ms -= 600;  // wall clock stepped back
  // More than one millisecond's worth: the generator counts on from its last
  // time instead of waiting for the clock to catch up.
  for (int n = 0; n < 3 * 4096 - 1; ++n) {
    const std::int64_t id = generator.next_id();
    ASSERT_GT(id, previous);
    previous = id;
  }
  EXPECT_EQ(split(previous).ms, 1002);
  clock.ms += 2000;  // clock catches up and passes
  const std::int64_t id = generator.next_id();
  EXPECT_GT(id, previous);
  EXPECT_EQ(split(id).ms, 2400);
  EXPECT_EQ(split(id).sequence, 0);
}

TEST(SnowflakeGenerator, RefusesADrawBeyondTheTimeRange) {
  FakeClock clock;
  clock.ms = kEpoch + (std::int64_t{1} << 41) - 1;
  SnowflakeGenerator generator({.instance = 0, .epoch = kEpoch, .clock = clock.function()});
  const Parts last = split(generator.next_id());
  EXPECT_EQ(last.ms, (std::int64_t{1} << 41) - 1);
  clock.ms += 1;
  EXPECT_THROW(generator.next_id(), korvantis::ValueError);
}

struct BadOptions {
  std::string name;
  std::int64_t instance, epoch_offset;
  std::string message;
};

void PrintTo(const BadOptions& c, std::ostream* os) { *os << c.name; }

class SnowflakeRefuses : public ::testing::TestWithParam<BadOptions> {};

TEST_P(SnowflakeRefuses, BadSettingsWithAClearError) {
  FakeClock clock;
  const std::int64_t now = clock.ms;
  try {
    SnowflakeGenerator generator(
        {.instance = GetParam().instance, .epoch = now + GetParam().epoch_offset, .clock = clock.function()});
    FAIL() << "accepted";
  } catch (const korvantis::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, SnowflakeRefuses,
    ::testing::Values(BadOptions{"NegativeInstance", -1, -10, "between 0 and 1023, got -1"},
                      BadOptions{"InstanceTooLarge", 1024, -10, "between 0 and 1023, got 1024"},
                      BadOptions{"EpochInTheFuture", 0, 1, "in the future"},
                      BadOptions{"EpochBefore1970", 0, -(kEpoch + 2000), "before 1970"}),
    [](const auto& info) { return info.param.name; });

TEST(SnowflakeGenerator, RefusesAnEpochMoreThan41BitsOfMillisecondsAgo) {
  FakeClock clock;
  clock.ms = (std::int64_t{1} << 41) + 5;
  EXPECT_THROW(SnowflakeGenerator({.instance = 0, .epoch = 5, .clock = clock.function()}), korvantis::ValueError);
  SnowflakeGenerator edge({.instance = 0, .epoch = 6, .clock = clock.function()});
  EXPECT_EQ(split(edge.next_id()).ms, (std::int64_t{1} << 41) - 1);
}

TEST(SnowflakeGenerator, AcceptsTheEdgesOfItsRanges) {
  FakeClock clock;
  SnowflakeGenerator generator({.instance = 1023, .epoch = clock.ms, .clock = clock.function()});
  EXPECT_EQ(generator.next_id(), 1023 << 12);
}

TEST(SnowflakeGenerator, AMillionIdsFromEightThreadsAreUniqueAndIncreasingPerThread) {
  SnowflakeGenerator generator({.instance = 5, .epoch = kEpoch});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125000;
  std::vector<std::vector<std::int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = drawn[t];
      mine.reserve(kPerThread);
      for (int n = 0; n < kPerThread; ++n) mine.push_back(generator.next_id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::int64_t> all;
  for (const auto& mine : drawn) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end());
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kPerThread);
  for (std::int64_t id : {all.front(), all.back()}) {
    EXPECT_GT(id, 0);
    EXPECT_EQ(split(id).instance, 5);
  }
}

TEST(GenerateUniqueIDUtil, OneInstanceWithOneGeneratorFromTheSettings) {
  use_settings("SmartKorvan:\n  generate_snowflake: {instance_id: 9, epoch_time: 1704067200000}\n");
  GenerateUniqueIDUtil& util = generate_unique_util();
  SnowflakeGenerator* generator = util.generator.get();
  ASSERT_NE(generator, nullptr);
  EXPECT_EQ(&GenerateUniqueIDUtil::instance(), &util);
  EXPECT_EQ(GenerateUniqueIDUtil::instance().generator.get(), generator);
  EXPECT_EQ(generator->instance(), 9);
  EXPECT_EQ(generator->epoch(), kEpoch);

  const std::int64_t a = get_primary_id();
  const std::int64_t b = get_primary_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(split(a).instance, 9);
  const std::string text = get_primary_str();
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }));
  EXPECT_GT(std::stoll(text), b);
}

struct BadSettings {
  std::string name, yaml, key;
};

void PrintTo(const BadSettings& c, std::ostream* os) { *os << c.name; }

class UniqueIdLoadFails : public ::testing::TestWithParam<BadSettings> {};

TEST_P(UniqueIdLoadFails, WithAClearErrorAndNoHalfBuiltInstance) {
  use_settings(GetParam().yaml);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (GetParam().key.empty()) {
      EXPECT_THROW(get_primary_id(), korvantis::ValueError);
    } else {
      try {
        get_primary_id();
        FAIL() << "drew an id";
      } catch (const korvantis::KeyError& e) {
        EXPECT_EQ(e.key(), GetParam().key);
      }
    }
    EXPECT_FALSE(GenerateUniqueIDUtil::is_loaded());
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, UniqueIdLoadFails,
    ::testing::Values(
        BadSettings{"NoSection", "SmartKorvan:\n  webapp: {name: x}\n", "generate_snowflake"},
        BadSettings{"NoInstance", "SmartKorvan:\n  generate_snowflake: {epoch_time: 0}\n",
                    "generate_snowflake.instance_id"},
        BadSettings{"NoEpoch", "SmartKorvan:\n  generate_snowflake: {instance_id: 1}\n",
                    "generate_snowflake.epoch_time"},
        BadSettings{"InstanceOutOfRange",
                    "SmartKorvan:\n  generate_snowflake: {instance_id: 4096, epoch_time: 1704067200000}\n", ""},
        BadSettings{"EpochInTheFuture",
                    "SmartKorvan:\n  generate_snowflake: {instance_id: 1, epoch_time: 99999999999999}\n", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvantis_core
