#include <korvantis/base/work_queue.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

#include "gate.hpp"
#include "run.hpp"
#include "wait.hpp"

namespace korvantis {
namespace {

namespace asio = boost::asio;
using korvantis::testing::co_wait_until;
using korvantis::testing::Gate;
using korvantis::testing::run;

// Spawns `task` on the caller's loop; `finished` counts it when it ends and
// `failure` keeps what it threw.
Task<void> spawn(Task<void> task, int& finished, std::exception_ptr& failure) {
  asio::co_spawn(co_await asio::this_coro::executor, std::move(task), [&finished, &failure](std::exception_ptr e) {
    if (e) failure = e;
    ++finished;
  });
}

TEST(WorkQueue, RefusesAtOnceWhenItsLimitIsAdmittedAndAdmitsAgainOnceWorkLeaves) {
  WorkerPool pool(1);
  WorkQueue queue(pool, 2);
  Gate gate;
  run([&]() -> Task<void> {
    int finished = 0;
    std::exception_ptr failure;
    // One piece holds the only thread, one waits for it: the queue is full.
    for (int i = 0; i < 2; ++i) co_await spawn(queue.run([&gate] { gate.pass(); }), finished, failure);
    EXPECT_TRUE(co_await co_wait_until([&] { return queue.admitted() == 2; }));
    bool refused = false;
    try {
      co_await queue.run([] { ADD_FAILURE() << "refused work ran"; });
    } catch (const QueueFullError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(queue.refused(), 1u);
    EXPECT_EQ(queue.admitted(), 2u);
    gate.open();
    EXPECT_TRUE(co_await co_wait_until([&] { return finished == 2; }));
    EXPECT_FALSE(failure);
    EXPECT_EQ(queue.admitted(), 0u);
    EXPECT_EQ(co_await queue.run([] { return 7; }), 7);
    EXPECT_EQ(queue.ran(), 3u);
  }());
}

TEST(WorkQueue, DropsUnrunTheWorkOfACallerThatStoppedWaitingBeforeAThreadTookIt) {
  WorkerPool pool(1);
  WorkQueue queue(pool, 4);
  Gate gate;
  std::atomic<int> checks{0};
  run([&]() -> Task<void> {
    int finished = 0;
    std::exception_ptr failure;
    co_await spawn(queue.run([&gate] { gate.pass(); }), finished, failure);
    EXPECT_TRUE(co_await co_wait_until([&] { return queue.ran() == 1; }));
    // Queued behind the held thread when its caller goes.
    std::stop_source gone;
    bool dropped = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> Task<void> {
          try {
            co_await queue.run([&checks] { ++checks; }, gone.get_token());
          } catch (const WorkDroppedError&) {
            dropped = true;
          }
        },
        [&finished](std::exception_ptr) { ++finished; });
    EXPECT_TRUE(co_await co_wait_until([&] { return queue.admitted() == 2; }));
    gone.request_stop();
    gate.open();
    EXPECT_TRUE(co_await co_wait_until([&] { return finished == 2; }));
    EXPECT_TRUE(dropped);
    EXPECT_FALSE(failure);
    EXPECT_EQ(checks.load(), 0);
    EXPECT_EQ(queue.dropped(), 1u);
    EXPECT_EQ(queue.ran(), 1u);
    EXPECT_EQ(pool.started(), 2u);  // the thread took the piece only to drop it

    // A caller already gone takes no place at all.
    const std::uint64_t started = pool.started();
    bool dropped_at_once = false;
    try {
      co_await queue.run([&checks] { ++checks; }, gone.get_token());
    } catch (const WorkDroppedError&) {
      dropped_at_once = true;
    }
    EXPECT_TRUE(dropped_at_once);
    EXPECT_EQ(pool.started(), started);
    EXPECT_EQ(checks.load(), 0);
    EXPECT_EQ(queue.dropped(), 2u);
  }());
}

// Pieces submitted in turn while the pool's one thread is held: '_' is a
// piece without a key; expected '+' admitted and run, 'S' refused for its
// key's share, 'Q' refused for the whole queue, 'E' admitted and then
// refused unrun because a piece of a key holding fewer places took its place.
struct ShareCase {
  std::string name;
  std::size_t limit = 0;
  std::size_t share_limit = 0;
  std::string keys;
  std::string expected;
};

class WorkQueueShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(WorkQueueShare, PlacesAreSharedAmongKeys) {
  const ShareCase& c = GetParam();
  WorkerPool pool(1);
  WorkQueue queue(pool, c.limit, c.share_limit);
  Gate gate;
  pool.post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.await_waiting(1));
  auto key_of = [](char k) { return k == '_' ? std::string() : std::string(1, k); };
  run([&]() -> Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::string outcome(c.keys.size(), '.');
    std::size_t finished = 0;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const std::string key = key_of(c.keys[i]);
      const std::size_t admitted = queue.admitted();
      const std::size_t held = queue.admitted(key);
      asio::co_spawn(executor, queue.run([] {}, {}, key), [&outcome, &finished, i](std::exception_ptr e) {
        ++finished;
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const ShareFullError&) {
          outcome[i] = outcome[i] == '+' ? 'E' : 'S';
        } catch (const QueueFullError&) {
          outcome[i] = 'Q';
        } catch (...) {
          outcome[i] = '!';
        }
      });
      // An admitted piece waits for the held thread; a refused one has ended.
      auto took_a_place = [&] { return key.empty() ? queue.admitted() > admitted : queue.admitted(key) > held; };
      EXPECT_TRUE(co_await co_wait_until([&] { return took_a_place() || outcome[i] != '.'; }));
      if (took_a_place()) outcome[i] = '+';
    }
    gate.open();
    EXPECT_TRUE(co_await co_wait_until([&] { return finished == c.keys.size(); }));
    EXPECT_EQ(outcome, c.expected);
    // The pieces ended: every key has its whole share again.
    EXPECT_EQ(queue.admitted(), 0u);
    for (char k : c.keys) {
      EXPECT_EQ(queue.admitted(key_of(k)), 0u);
      co_await queue.run([] {}, {}, key_of(k));
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(
    All, WorkQueueShare,
    ::testing::Values(ShareCase{"OneKeyStopsAtItsShare", 8, 2, "aaab", "++S+"},
                      ShareCase{"EachKeyHasItsOwnShare", 8, 2, "aabbcc", "++++++"},
                      ShareCase{"AKeyWithOneFewerPlaceTakesNone", 3, 2, "aabb", "+++Q"},
                      ShareCase{"NoKeyCountsOnlyAgainstTheQueueAndKeepsItsPlace", 3, 1, "___a", "+++Q"},
                      ShareCase{"NoShareLimitIsTheWholeQueue", 3, 0, "aaaa", "+++S"},
                      ShareCase{"ARefusedPieceTakesNoPlace", 3, 1, "aaab", "+SS+"},
                      ShareCase{"AFullQueueMakesRoomForAKeyWithFewer", 4, 4, "aaaab", "+++E+"},
                      ShareCase{"APlaceDoesNotMoveBackAndForth", 4, 4, "aaaabab", "++EE+Q+"},
                      ShareCase{"ManyKeysEachKeepAPlace", 4, 3, "aaabcde", "+EE+++Q"}),
    [](const auto& info) { return info.param.name; });

TEST(WorkQueue, HandsBackTheWorkResultAndItsFailure) {
  WorkerPool pool(2);
  WorkQueue queue(pool, 0);
  EXPECT_EQ(queue.limit(), 1u);
  EXPECT_EQ(run(queue.run([] { return std::string("done"); })), "done");
  auto failing = []() -> int { throw ValueError("bad"); };
  EXPECT_THROW(run(queue.run(failing)), ValueError);
  EXPECT_EQ(queue.admitted(), 0u);
  EXPECT_EQ(queue.ran(), 2u);
}

}  // namespace
}  // namespace korvantis
