#include <korvantis/web/reply_memory.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <korvantis/web/detail/worker.hpp>

#include "run.hpp"
#include "wait.hpp"

namespace korvantis::web {
namespace {

namespace asio = boost::asio;
using korvantis::testing::co_wait_until;
using std::chrono::seconds;

// Admissions built in a local: a braced list cannot appear in a co_await expression.
Task<ReplyMemory::Build> admit(ReplyMemory& memory, std::size_t expected, std::stop_token cancel = {},
                               std::string user = {}) {
  BuildOptions options{.expected = expected, .cancel = std::move(cancel), .user = std::move(user)};
  co_return co_await memory.admit(std::move(options));
}

// Admits a build of `expected` bytes into `*out` (on the caller's loop), or
// records that it was refused.
Task<void> admit_into(ReplyMemory* memory, std::size_t expected, std::optional<ReplyMemory::Build>* out,
                      std::atomic<bool>* refused, std::stop_token cancel, std::string user = {}) {
  try {
    *out = co_await admit(*memory, expected, std::move(cancel), std::move(user));
  } catch (const ReplyMemoryFull&) {
    *refused = true;
  }
}

Task<void> fit_into(ReplyMemory::Build* build, std::size_t bytes, std::atomic<bool>* grown,
                    std::atomic<bool>* refused) {
  try {
    co_await build->fit(bytes);
    *grown = true;
  } catch (const ReplyMemoryFull&) {
    *refused = true;
  }
}

json::array make_records(const json::storage_ptr& storage, int count) {
  json::array records(storage);
  for (int i = 0; i < count; ++i) {
    json::object record(storage);
    record["id"] = i;
    record["text"] = std::string(100, 'x');
    records.push_back(std::move(record));
  }
  return records;
}

TEST(ReplyMemory, ValuesMadeOnABuildsStorageCountUntilFreed) {
  ReplyMemory memory(ReplyMemoryOptions{.limit = 16 << 20});
  korvantis::testing::run([](ReplyMemory& m) -> Task<void> {
    ReplyMemory::Build build = co_await admit(m, 1 << 20);
    EXPECT_EQ(m.used(), std::size_t{1} << 20);
    {
      json::array records = make_records(build.storage(), 2000);
      EXPECT_GT(build.holds(), 2000u * 100);
      EXPECT_EQ(m.used(), std::size_t{1} << 20);  // within its reservation
      build.hold(1000);
      build.finish();  // the reservation shrinks to what it holds
      EXPECT_EQ(m.used(), build.holds());
      build.release(1000);  // freed, kept by the allocator until trimmed
      EXPECT_EQ(m.unreturned(), 1000u);
    }
    m.returned(1000);
    co_return;
  }(memory));
  EXPECT_EQ(memory.used(), 0u);  // the values and the build gone, their room is back
  EXPECT_LE(memory.peak(), memory.options().limit);
}

TEST(ReplyMemory, AWholeResultPastTheBudgetWaitsAndGoesOnWhenRoomFrees) {
  ReplyMemory memory(ReplyMemoryOptions{.limit = 1000, .wait = seconds(30)});
  korvantis::testing::run([](ReplyMemory& m) -> Task<void> {
    ReplyMemory::Build admitted = co_await admit(m, 600);
    auto first = std::make_unique<ReplyMemory::Build>(std::move(admitted));
    std::optional<ReplyMemory::Build> second;
    std::atomic<bool> refused{false};
    asio::co_spawn(co_await asio::this_coro::executor, admit_into(&m, 600, &second, &refused, {}), asio::detached);
    EXPECT_TRUE(co_await co_wait_until([&] { return m.waiting() == 1; }));
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(m.used(), 600u);
    first.reset();  // done and gone: its room comes back
    EXPECT_TRUE(co_await co_wait_until([&] { return second.has_value(); }));
    EXPECT_FALSE(refused);
    EXPECT_EQ(m.used(), 600u);
    EXPECT_EQ(m.waiting(), 0u);
  }(memory));
  EXPECT_LE(memory.peak(), 1000u);
}

// While results wait, one of the user holding the fewest whole results goes
// first, whoever came first.
TEST(ReplyMemory, WaitingResultsGoToUsersInTurn) {
  ReplyMemory memory(ReplyMemoryOptions{.limit = 1000, .wait = seconds(30)});
  korvantis::testing::run([](ReplyMemory& m) -> Task<void> {
    ReplyMemory::Build admitted = co_await admit(m, 600, {}, "x");
    auto held = std::make_unique<ReplyMemory::Build>(std::move(admitted));
    std::optional<ReplyMemory::Build> second_of_x, first_of_y;
    std::atomic<bool> refused{false};
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, admit_into(&m, 600, &second_of_x, &refused, {}, "x"), asio::detached);
    EXPECT_TRUE(co_await co_wait_until([&] { return m.waiting() == 1; }));
    asio::co_spawn(executor, admit_into(&m, 600, &first_of_y, &refused, {}, "y"), asio::detached);
    EXPECT_TRUE(co_await co_wait_until([&] { return m.waiting() == 2; }));
    held.reset();  // room for one of them: y holds none, x one
    EXPECT_TRUE(co_await co_wait_until([&] { return first_of_y.has_value(); }));
    EXPECT_FALSE(second_of_x.has_value());
    EXPECT_EQ(m.waiting(), 1u);
    first_of_y.reset();
    EXPECT_TRUE(co_await co_wait_until([&] { return second_of_x.has_value(); }));
    EXPECT_FALSE(refused);
  }(memory));
  EXPECT_LE(memory.peak(), 1000u);
}

struct RefusalCase {
  std::string name;
  bool cancelled;  // else its wait ends
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyMemoryRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReplyMemoryRefusal, EndsTheWaitAndTakesNoRoom) {
  ReplyMemory memory(ReplyMemoryOptions{.limit = 1000, .wait = seconds(1)});
  korvantis::testing::run([](ReplyMemory& m, bool cancelled) -> Task<void> {
    ReplyMemory::Build first = co_await admit(m, 600);
    std::optional<ReplyMemory::Build> second;
    std::atomic<bool> refused{false};
    std::stop_source client;
    asio::co_spawn(co_await asio::this_coro::executor, admit_into(&m, 600, &second, &refused, client.get_token()),
                   asio::detached);
    EXPECT_TRUE(co_await co_wait_until([&] { return m.waiting() == 1; }));
    if (cancelled) client.request_stop();
    EXPECT_TRUE(co_await co_wait_until([&] { return refused.load(); }));
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(m.waiting(), 0u);
    EXPECT_EQ(m.used(), 600u);
  }(memory, GetParam().cancelled));
}

INSTANTIATE_TEST_SUITE_P(All, ReplyMemoryRefusal,
                         ::testing::Values(RefusalCase{"AtTheEndOfItsWait", false},
                                           RefusalCase{"WhenItsClientGoes", true}),
                         [](const auto& info) { return info.param.name; });

// Two builds outgrow the budget at once: the younger one gives way, so that
// the oldest always goes on.
TEST(ReplyMemory, TheOldestBuildGrowsAndYoungerOnesGiveWay) {
  ReplyMemory memory(ReplyMemoryOptions{.limit = 1000, .wait = seconds(30)});
  korvantis::testing::run([](ReplyMemory& m) -> Task<void> {
    ReplyMemory::Build older = co_await admit(m, 400);
    ReplyMemory::Build admitted = co_await admit(m, 400);
    auto younger = std::make_unique<ReplyMemory::Build>(std::move(admitted));
    std::atomic<bool> grown{false}, refused{false};
    co_await fit_into(younger.get(), 700, &grown, &refused);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(grown);
    refused = false;
    asio::co_spawn(co_await asio::this_coro::executor, fit_into(&older, 700, &grown, &refused), asio::detached);
    EXPECT_TRUE(co_await co_wait_until([&] { return m.waiting() == 1; }));
    EXPECT_FALSE(grown);
    younger.reset();
    EXPECT_TRUE(co_await co_wait_until([&] { return grown.load(); }));
    EXPECT_FALSE(refused);
    EXPECT_EQ(older.granted(), 700u);
    EXPECT_EQ(m.used(), 700u);
  }(memory));
  EXPECT_LE(memory.peak(), 1000u);
}

// Text written out from a build's values takes the room they gave up: the
// budget counts one or the other, not both.
TEST(ReplyMemory, TextWrittenFromABuildsValuesTakesTheirRoom) {
  ReplyMemory memory(ReplyMemoryOptions{.limit = 64 << 20});
  korvantis::testing::run([](ReplyMemory& m) -> Task<void> {
    ReplyMemory::Holder holder(m, [] {});
    {
      ReplyMemory::Build build = co_await admit(m, 8 << 20);
      json::array records = make_records(build.storage(), 5000);
      build.finish();
      const std::size_t records_held = m.used();
      EXPECT_EQ(records_held, build.holds());
      const json::storage_ptr storage = build.storage();
      std::size_t text = 0;
      for (auto& record : records) {  // written out and freed one by one, as a reply in parts does
        text += 20;
        record = nullptr;
      }
      holder.add(text, storage.get());
      EXPECT_LE(m.used(), records_held);
      EXPECT_EQ(m.held(), text);
    }
    EXPECT_EQ(m.used(), holder.holds());
    holder.sent(holder.holds());
    EXPECT_EQ(m.used(), m.unreturned());  // sent, freed: counted until trimmed
    m.returned(m.unreturned());
    EXPECT_EQ(m.used(), 0u);
  }(memory));
}

// Whole results wait; connections whose clients would not take what they hold
// within that wait are dropped, the one that would need the longest first
// (of those that read nothing, the one holding the most); a client that reads
// is left alone, however much it holds.
TEST(ReplyMemory, ConnectionsThatReadLeastAreDroppedFirst) {
  ReplyMemory memory(
      ReplyMemoryOptions{.limit = 1000, .wait = seconds(30), .drop_grace = std::chrono::milliseconds(0)});
  std::atomic<int> dropped_small{0}, dropped_large{0}, dropped_reader{0};
  ReplyMemory::Holder small(memory, [&] { ++dropped_small; });
  ReplyMemory::Holder large(memory, [&] { ++dropped_large; });
  ReplyMemory::Holder reader(memory, [&] { ++dropped_reader; });
  small.add(150);
  large.add(200);
  reader.add(500);
  for (ReplyMemory::Holder* h : {&small, &large, &reader}) h->written();
  reader.sent(100);  // at that pace it is taken long before a whole result gives up
  korvantis::testing::run([](ReplyMemory& m, ReplyMemory::Holder& large) -> Task<void> {
    std::optional<ReplyMemory::Build> build;
    std::atomic<bool> refused{false};
    asio::co_spawn(co_await asio::this_coro::executor, admit_into(&m, 300, &build, &refused, {}), asio::detached);
    EXPECT_TRUE(co_await co_wait_until([&] { return m.dropped() == 1; }));
    EXPECT_FALSE(build.has_value());
    // The connection ends (its text freed) and a trim gives the memory back.
    const std::size_t held = large.holds();
    large.sent(held);
    m.returned(held);
    EXPECT_TRUE(co_await co_wait_until([&] { return build.has_value(); }));
    EXPECT_FALSE(refused);
  }(memory, large));
  EXPECT_EQ(dropped_large, 1);
  EXPECT_EQ(dropped_small, 0);
  EXPECT_EQ(dropped_reader, 0);
  EXPECT_LE(memory.peak(), 1000u);
}

// Freed memory goes back to the system while a reply is held for a client
// that does not read; at most once an interval.
TEST(TrimFreedMemory, RunsWhileARepliesTextIsHeldAtMostOnceAnInterval) {
  ReplyMemory::Holder stalled(ReplyMemory::instance(), [] {});
  stalled.add(1 << 20);
  stalled.written();
  const auto later = detail::Clock::now() + std::chrono::hours(1);
  const std::size_t before = detail::trims_started();
  detail::note_freed(detail::kTrimAfterBytes);
  EXPECT_TRUE(detail::trim_freed_memory(later));
  EXPECT_EQ(detail::trims_started(), before + 1);
  detail::note_freed(detail::kTrimAfterBytes);
  EXPECT_FALSE(detail::trim_freed_memory(later + detail::kTrimInterval / 2));  // too soon
  EXPECT_TRUE(detail::trim_freed_memory(later + detail::kTrimInterval));
  EXPECT_FALSE(detail::trim_freed_memory(later + 3 * detail::kTrimInterval));  // nothing freed since
  EXPECT_EQ(detail::trims_started(), before + 2);
}

}  // namespace
}  // namespace korvantis::web
