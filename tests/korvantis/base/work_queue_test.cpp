#include <korvantis/base/work_queue.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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
  WorkQueue queue(pool, {.limit = 2});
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
  WorkQueue queue(pool, {.limit = 4});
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
// piece without a key; expected '+' admitted and run, 'Q' refused for the
// whole queue, 'E' admitted and then refused unrun because a piece of a key
// holding fewer places took its place.
struct ShareCase {
  std::string name;
  std::size_t limit = 0;
  std::size_t share = 0;
  std::string keys;
  std::string expected;
};

class WorkQueueShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(WorkQueueShare, PlacesAreSharedAmongKeys) {
  const ShareCase& c = GetParam();
  WorkerPool pool(1);
  WorkQueue queue(pool, {.limit = c.limit, .share = c.share});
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
    // What gave its place was refused before any thread was free.
    EXPECT_TRUE(co_await co_wait_until([&] { return finished == std::size_t(std::ranges::count(c.expected, 'E') +
                                                                            std::ranges::count(c.expected, 'Q')); }));
    gate.open();
    EXPECT_TRUE(co_await co_wait_until([&] { return finished == c.keys.size(); }));
    EXPECT_EQ(outcome, c.expected);
    // The pieces ended: every key has its places again.
    EXPECT_EQ(queue.admitted(), 0u);
    for (char k : c.keys) {
      EXPECT_EQ(queue.admitted(key_of(k)), 0u);
      co_await queue.run([] {}, {}, key_of(k));
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(
    All, WorkQueueShare,
    ::testing::Values(ShareCase{"AKeyPastItsShareWaitsItsTurn", 8, 1, "aaaab", "+++++"},
                      ShareCase{"AKeyAloneTakesEveryPlace", 4, 1, "aaaaa", "++++Q"},
                      ShareCase{"EachKeyHasItsPlaces", 8, 2, "aabbcc", "++++++"},
                      ShareCase{"AKeyWithOneFewerPlaceTakesNone", 3, 1, "aabb", "+++Q"},
                      ShareCase{"NoKeyCountsOnlyAgainstTheQueueAndKeepsItsPlace", 3, 1, "___a", "+++Q"},
                      ShareCase{"ARefusedPieceTakesNoPlace", 3, 1, "aaaab", "++EQ+"},
                      ShareCase{"AFullQueueMakesRoomForAKeyWithFewer", 4, 1, "aaaab", "+++E+"},
                      ShareCase{"APlaceDoesNotMoveBackAndForth", 4, 1, "aaaabab", "++EE+Q+"},
                      ShareCase{"ManyKeysEachGetAPlace", 4, 1, "aaaabcde", "+EEE+++Q"},
                      ShareCase{"AKeyKeepsItsShare", 4, 2, "aaaabcd", "++EE++Q"}),
    [](const auto& info) { return info.param.name; });

// The order in which one free thread takes waiting pieces while the pool's
// other thread runs a piece of `busy` ('-': a piece of no queue): expected,
// the keys in the order their pieces ran.
struct TurnCase {
  std::string name;
  char busy = '-';
  std::string keys;
  std::string expected;
};

class WorkQueueTurns : public ::testing::TestWithParam<TurnCase> {};

TEST_P(WorkQueueTurns, AFreeThreadGoesToTheKeyRunningFewest) {
  const TurnCase& c = GetParam();
  WorkerPool pool(2);
  WorkQueue queue(pool, {.limit = 16});
  Gate busy;
  Gate other;
  auto key_of = [](char k) { return k == '_' ? std::string() : std::string(1, k); };
  run([&]() -> Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::size_t finished = 0;
    std::exception_ptr failure;
    auto count = [&finished, &failure](std::exception_ptr e) {
      if (e) failure = e;
      ++finished;
    };
    if (c.busy == '-') {
      pool.post([&busy] { busy.pass(); });
    } else {
      asio::co_spawn(executor, queue.run([&busy] { busy.pass(); }, {}, key_of(c.busy)), count);
      EXPECT_TRUE(co_await co_wait_until([&] { return queue.admitted() == 1; }));
    }
    EXPECT_TRUE(busy.await_waiting(1));
    pool.post([&other] { other.pass(); });
    EXPECT_TRUE(other.await_waiting(1));
    std::string order;
    std::mutex order_mutex;
    for (char k : c.keys) {
      const std::size_t admitted = queue.admitted();
      asio::co_spawn(executor, queue.run([&order, &order_mutex, k] {
        std::lock_guard lock(order_mutex);
        order.push_back(k);
      }, {}, key_of(k)), count);
      EXPECT_TRUE(co_await co_wait_until([&] { return queue.admitted() > admitted; }));
    }
    other.open();  // one thread is free: it takes every waiting piece in turn
    EXPECT_TRUE(co_await co_wait_until([&] { return finished == c.keys.size(); }));
    {
      std::lock_guard lock(order_mutex);
      EXPECT_EQ(order, c.expected);
    }
    busy.open();
    const std::size_t all = c.keys.size() + (c.busy == '-' ? 0 : 1);
    EXPECT_TRUE(co_await co_wait_until([&] { return finished == all; }));
    EXPECT_FALSE(failure);
  }());
}

INSTANTIATE_TEST_SUITE_P(
    All, WorkQueueTurns,
    ::testing::Values(TurnCase{"TheKeyRunningFewestGoesFirst", 'a', "aab", "baa"},
                      TurnCase{"AnotherKeyIsServedBeforeABacklog", 'a', "aabab", "bbaaa"},
                      TurnCase{"OfKeysRunningAlikeTheOneHoldingFewestGoesFirst", 'c', "aaab", "baaa"},
                      TurnCase{"KeysRunningAndHoldingAlikeGoOldestFirst", 'c', "ab", "ab"},
                      TurnCase{"AKeyThatRanOneGoesBeforeOneHoldingMore", 'c', "abab", "aabb"},
                      TurnCase{"AKeyAloneTakesTheFreeThread", 'a', "aaa", "aaa"},
                      TurnCase{"NoKeyIsOneKeyToo", '_', "__a", "a__"},
                      TurnCase{"OutsideWorkCountsForNoKey", '-', "aab", "baa"}),
    [](const auto& info) { return info.param.name; });

TEST(WorkQueue, AKeyAloneUsesEveryThread) {
  WorkerPool pool(3);
  WorkQueue queue(pool, {.limit = 4});
  Gate gate;
  run([&]() -> Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    int finished = 0;
    std::exception_ptr failure;
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(executor, queue.run([&gate] { gate.pass(); }, {}, "a"), [&](std::exception_ptr e) {
        if (e) failure = e;
        ++finished;
      });
    }
    EXPECT_TRUE(co_await co_wait_until([&] { return queue.admitted() == 4; }));
    EXPECT_TRUE(gate.await_waiting(3));
    EXPECT_EQ(queue.ran(), 3u);
    gate.open();
    EXPECT_TRUE(co_await co_wait_until([&] { return finished == 4; }));
    EXPECT_FALSE(failure);
  }());
}

// Waits until the steady clock has passed `wait` after `from`, a deadline
// the queue set later than `from`.
Task<bool> co_wait_past(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::duration wait) {
  co_return co_await co_wait_until([from, wait] { return std::chrono::steady_clock::now() > from + wait; });
}

TEST(WorkQueue, APieceWaitingPastItsDeadlineIsRefusedUnrunAndGivesItsPlace) {
  WorkerPool pool(1);
  const auto wait = std::chrono::milliseconds(1);
  WorkQueue queue(pool, {.limit = 1, .wait = wait});
  Gate gate;
  pool.post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.await_waiting(1));
  std::atomic<int> ran{0};
  run([&]() -> Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::string outcome = "..";
    auto submit = [&](std::size_t i) -> Task<void> {
      asio::co_spawn(executor, queue.run([&ran] { ++ran; }), [&outcome, i](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
          outcome[i] = '+';
        } catch (const QueueWaitExpiredError&) {
          outcome[i] = 'X';
        } catch (...) {
          outcome[i] = '!';
        }
      });
      EXPECT_TRUE(co_await co_wait_until([&] { return queue.admitted() == 1 || outcome[i] != '.'; }));
    };
    const auto first = std::chrono::steady_clock::now();
    co_await submit(0);
    EXPECT_TRUE(co_await co_wait_past(first, wait));
    // The queue is full, but its one piece has waited too long: it makes room.
    const auto second = std::chrono::steady_clock::now();
    co_await submit(1);
    EXPECT_TRUE(co_await co_wait_until([&] { return outcome[0] != '.'; }));
    EXPECT_EQ(outcome, "X.");
    EXPECT_EQ(queue.admitted(), 1u);
    // No thread frees in time for the second either.
    EXPECT_TRUE(co_await co_wait_past(second, wait));
    gate.open();
    EXPECT_TRUE(co_await co_wait_until([&] { return outcome[1] != '.'; }));
    EXPECT_EQ(outcome, "XX");
  }());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_EQ(queue.refused(), 0u);
  EXPECT_EQ(queue.admitted(), 0u);
}

TEST(WorkQueue, APieceTakenBeforeItsDeadlineRuns) {
  WorkerPool pool(1);
  WorkQueue queue(pool, {.limit = 2, .wait = std::chrono::hours(1)});
  Gate gate;
  pool.post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.await_waiting(1));
  run([&]() -> Task<void> {
    int finished = 0;
    std::exception_ptr failure;
    co_await spawn(queue.run([] {}, {}, "a"), finished, failure);
    EXPECT_TRUE(co_await co_wait_until([&] { return queue.admitted() == 1; }));
    gate.open();
    EXPECT_TRUE(co_await co_wait_until([&] { return finished == 1; }));
    EXPECT_FALSE(failure);
    EXPECT_EQ(queue.ran(), 1u);
  }());
}

// Callers on one loop run by several threads, many keys, some gone before
// their turn: every caller resumes once, and every piece is counted once.
TEST(WorkQueue, CallersOnALoopRunBySeveralThreadsEachEndOnceAndEveryPieceIsCounted) {
  WorkerPool pool(2);
  WorkQueue queue(pool, {.limit = 8});
  asio::io_context io;
  constexpr int kCallers = 400;
  std::atomic<int> ended{0}, ran{0}, refused{0}, dropped{0}, failed{0};
  std::vector<std::stop_source> gone(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          try {
            co_await queue.run([&ran] { ++ran; }, gone[i].get_token(), std::string(1, char('a' + i % 5)));
          } catch (const QueueFullError&) {
            ++refused;
          } catch (const WorkDroppedError&) {
            ++dropped;
          }
        },
        [&](std::exception_ptr e) {
          if (e) ++failed;
          ++ended;
        });
    if (i % 7 == 0) gone[i].request_stop();
  }
  std::vector<std::thread> loops;
  for (int t = 0; t < 4; ++t) loops.emplace_back([&io] { io.run(); });
  for (auto& loop : loops) loop.join();
  EXPECT_EQ(ended.load(), kCallers);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ran.load() + refused.load() + dropped.load(), kCallers);
  EXPECT_EQ(queue.ran(), std::uint64_t(ran.load()));
  EXPECT_EQ(queue.refused() + queue.dropped(), std::uint64_t(refused.load() + dropped.load()));
  EXPECT_GE(dropped.load(), kCallers / 7);
  EXPECT_EQ(queue.admitted(), 0u);
}

TEST(WorkQueue, HandsBackTheWorkResultAndItsFailure) {
  WorkerPool pool(2);
  WorkQueue queue(pool, {.limit = 0});
  EXPECT_EQ(queue.limit(), 1u);
  EXPECT_EQ(run(queue.run([] { return std::string("done"); })), "done");
  auto failing = []() -> int { throw ValueError("bad"); };
  EXPECT_THROW(run(queue.run(failing)), ValueError);
  EXPECT_EQ(queue.admitted(), 0u);
  EXPECT_EQ(queue.ran(), 2u);
}

}  // namespace
}  // namespace korvantis
