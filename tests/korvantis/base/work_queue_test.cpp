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
