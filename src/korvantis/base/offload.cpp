#include <korvantis/base/offload.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace korvantis {

namespace detail {
struct ResumptionState {
  virtual ~ResumptionState() = default;
  virtual void resume(std::exception_ptr failure) noexcept = 0;
};
}  // namespace detail

namespace {

namespace asio = boost::asio;

// Counts the work of one event loop that is on the worker pool. A loop being
// destroyed waits until that work has been handed back to it, so that the
// hand-back never reaches a loop that is gone; the loop then drops the
// waiting coroutines as it drops all others.
class HandBacks final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit HandBacks(asio::execution_context& context) : service(context) {}

  void begin() {
    std::lock_guard lock(mutex_);
    ++out_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--out_ == 0) back_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    back_.wait(lock, [this] { return out_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable back_;
  std::size_t out_ = 0;
};

asio::execution_context::id HandBacks::id;

// Resumes a suspended coroutine on its loop: when resumed, or unrun when the
// last copy of its Resumption goes (the pool destroyed the work first).
template <class Handler>
class ResumptionOf final : public detail::ResumptionState {
 public:
  ResumptionOf(Handler h, std::exception_ptr& f, HandBacks& b, asio::any_io_executor e)
      : handler_(std::move(h)), failure_(f), hand_backs_(b), home_(std::move(e)) {}
  ResumptionOf(const ResumptionOf&) = delete;
  ResumptionOf& operator=(const ResumptionOf&) = delete;
  ~ResumptionOf() override {
    if (!done_.load(std::memory_order_acquire)) {
      finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted,
                                                                 "the worker pool stopped before the work began")));
    }
  }
  void resume(std::exception_ptr failure) noexcept override { finish(std::move(failure)); }

 private:
  void finish(std::exception_ptr failure) noexcept {
    if (done_.exchange(true, std::memory_order_acq_rel)) return;
    failure_ = std::move(failure);  // in the waiting coroutine's frame
    asio::post(home_, std::move(handler_));
    hand_backs_.end();
  }

  Handler handler_;
  std::exception_ptr& failure_;
  HandBacks& hand_backs_;
  asio::any_io_executor home_;
  std::atomic<bool> done_{false};
};

}  // namespace

struct WorkerPool::Impl {
  explicit Impl(std::size_t n) : count(std::max<std::size_t>(n, 1)) {
    threads.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { serve(); });
    } catch (...) {
      stop();
      join();
      throw;
    }
  }

  // The work not begun yet, which no thread will take now.
  std::deque<std::function<void()>> stop() {
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      left.swap(queue);
    }
    ready.notify_all();
    return left;
  }

  void join() {
    for (auto& t : threads) t.join();
  }

  void serve() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) return;
        work = std::move(queue.front());
        queue.pop_front();
      }
      started.fetch_add(1, std::memory_order_release);
      work();
    }
  }

  std::size_t count;
  std::atomic<std::uint64_t> started{0};
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
};

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

WorkerPool::~WorkerPool() {
  // Destroyed unrun before the running work is awaited: their callers learn at once.
  impl_->stop().clear();
  impl_->join();
}

std::size_t WorkerPool::threads() const noexcept { return impl_->count; }

std::uint64_t WorkerPool::started() const noexcept { return impl_->started.load(std::memory_order_acquire); }

void WorkerPool::post(std::function<void()> work) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopping) {
    lock.unlock();
    return;  // the pool is going: `work` is destroyed unrun, outside the lock
  }
  impl_->queue.push_back(std::move(work));
  lock.unlock();
  impl_->ready.notify_one();
}

WorkerPool& default_worker_pool() {
  static WorkerPool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool;
}

WorkerPool& long_statement_pool() {
  static WorkerPool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool;
}

Task<void> offload_void(std::function<void()> work) { return offload_void(default_worker_pool(), std::move(work)); }

void Resumption::resume(std::exception_ptr failure) noexcept {
  if (auto state = std::move(state_)) state->resume(std::move(failure));
}

Task<void> suspend_until_resumed(std::function<void(Resumption)> start) {
  auto home = co_await asio::this_coro::executor;
  auto& hand_backs = asio::use_service<HandBacks>(asio::query(home, asio::execution::context));
  std::exception_ptr failure;
  // The coroutine is queued on its loop again before the count drops, and
  // once it drops the loop may go.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&start, &failure, &hand_backs, home](auto handler) {
        hand_backs.begin();
        start(Resumption(
            std::make_shared<ResumptionOf<decltype(handler)>>(std::move(handler), failure, hand_backs, home)));
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

Task<void> offload_void(WorkerPool& pool, std::function<void()> work) {
  // The work runs on a worker and resumes its caller from there.
  co_await suspend_until_resumed([&pool, &work](Resumption back) {
    pool.post([back, &work]() mutable {
      std::exception_ptr failure;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      back.resume(std::move(failure));
    });
  });
}

}  // namespace korvantis
