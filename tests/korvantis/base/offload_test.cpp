#include <korvantis/base/offload.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "run.hpp"

namespace korvantis {
namespace {

// Holds every work that enters until opened. Destroyed, it opens and waits
// until every work has left, so that no pool thread wakes on a gone gate.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    open();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ == 0; });
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (bounded, so a fault fails instead of hanging) until `n` works wait.
  bool await_waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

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

TEST(WorkerPool, ZeroThreadsCountsAsOne) { EXPECT_EQ(WorkerPool(0).threads(), 1u); }

}  // namespace
}  // namespace korvantis
