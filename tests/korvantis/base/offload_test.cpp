#include <korvantis/base/offload.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "gate.hpp"
#include "run.hpp"

namespace korvantis {
namespace {

using testing::Gate;

TEST(WorkerPool, WorkBeyondItsThreadsWaitsInTheQueue) {
  WorkerPool pool(2);
  EXPECT_EQ(pool.threads(), 2u);
  Gate gate;
  boost::asio::io_context io;
  int finished = 0;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await offload(pool, [&] { gate.pass(); });
          ++finished;
        },
        boost::asio::detached);
  }
  std::thread loop([&] { io.run_for(std::chrono::seconds(60)); });
  ASSERT_TRUE(gate.await_waiting(2));
  EXPECT_EQ(pool.started(), 2u);  // both threads are held: the third work is queued
  gate.open();
  loop.join();
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(pool.started(), 3u);
}

TEST(WorkerPool, APoolOfItsOwnServesWhileTheSharedPoolIsBusy) {
  WorkerPool own(1);
  // Shared with the held works: they still touch the gate after it opens,
  // when this test may be gone.
  auto gate = std::make_shared<Gate>();
  const auto busy = static_cast<int>(default_worker_pool().threads());
  // Opened however the test ends: held shared workers would hang the exit.
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->open(); }
  } opener{gate};
  for (int i = 0; i < busy; ++i) default_worker_pool().post([gate] { gate->pass(); });
  ASSERT_TRUE(gate->await_waiting(busy));
  EXPECT_EQ(testing::run(offload(own, [] { return 42; })), 42);
}

TEST(WorkerPool, FailuresReachTheAwaitingCoroutine) {
  WorkerPool pool(1);
  EXPECT_THROW(testing::run(offload(pool, []() -> int { throw std::invalid_argument("bad"); })),
               std::invalid_argument);
  EXPECT_EQ(testing::run(offload([] { return 7; })), 7);  // the shared pool
}

// A pool destroyed with offloaded work still queued: that work never runs,
// its caller resumes on its own loop with the error while the work already
// running is still awaited, and the loop is destroyed afterwards (its
// destructor waits for every hand-back).
TEST(WorkerPool, WorkQueuedWhenThePoolGoesFailsInItsCaller) {
  auto io = std::make_unique<boost::asio::io_context>();
  auto pool = std::make_unique<WorkerPool>(1);
  Gate gate;
  bool first_done = false;
  bool second_ran = false;
  std::string second_error;
  boost::asio::co_spawn(
      *io,
      [&]() -> Task<void> {
        co_await offload(*pool, [&] { gate.pass(); });
        first_done = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      *io,
      [&]() -> Task<void> {
        try {
          co_await offload(*pool, [&] { second_ran = true; });
        } catch (const boost::system::system_error& e) {
          second_error = e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what();
        }
      },
      boost::asio::detached);
  while (io->poll() > 0) {
  }
  ASSERT_TRUE(gate.await_waiting(1));  // the one thread holds the first work: the second is queued
  std::thread destroyer([&] { pool.reset(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (second_error.empty() && std::chrono::steady_clock::now() < until) {
    io->run_one_until(until);
  }
  const bool failed_at_once = !second_error.empty();
  gate.open();
  destroyer.join();
  if (!failed_at_once) {
    (void)io.release();  // its destructor would wait for a hand-back that never comes
    FAIL() << "the queued work's caller was not resumed";
  }
  io->run();
  EXPECT_EQ(second_error, "aborted");
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(first_done);
  io.reset();
}

TEST(WorkerPool, ZeroThreadsCountsAsOne) { EXPECT_EQ(WorkerPool(0).threads(), 1u); }

}  // namespace
}  // namespace korvantis
