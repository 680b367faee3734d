#include <korvantis/base/offload.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvantis {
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

}  // namespace

struct WorkerPool::Impl {
  explicit Impl(std::size_t n) : threads(std::max<std::size_t>(n, 1)), pool(threads) {}
  std::size_t threads;
  std::atomic<std::uint64_t> started{0};
  asio::thread_pool pool;  // last: stopped and joined before the counter goes
};

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

WorkerPool::~WorkerPool() = default;

std::size_t WorkerPool::threads() const noexcept { return impl_->threads; }

std::uint64_t WorkerPool::started() const noexcept { return impl_->started.load(std::memory_order_acquire); }

void WorkerPool::post(std::function<void()> work) {
  asio::post(impl_->pool, [impl = impl_.get(), work = std::move(work)] {
    impl->started.fetch_add(1, std::memory_order_release);
    work();
  });
}

WorkerPool& default_worker_pool() {
  static WorkerPool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool;
}

Task<void> offload_void(std::function<void()> work) { return offload_void(default_worker_pool(), std::move(work)); }

Task<void> offload_void(WorkerPool& pool, std::function<void()> work) {
  auto home = co_await asio::this_coro::executor;
  auto& hand_backs = asio::use_service<HandBacks>(asio::query(home, asio::execution::context));
  std::exception_ptr failure;
  // The work runs on a worker; the coroutine is queued on its loop again
  // before the count drops, and once it drops the loop may go.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, &work, &failure, &hand_backs, home](auto handler) {
        hand_backs.begin();
        // std::function copies what it holds; the handler only moves.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        pool.post([resume, &work, &failure, &hand_backs, home] {
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(home, std::move(*resume));
          hand_backs.end();
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvantis
