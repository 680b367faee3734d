#include <korvantis/base/offload.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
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

asio::thread_pool& worker_pool() {
  // Small on purpose: it serves bursts of hashing, not general work.
  static asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool;
}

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

Task<void> offload_void(std::function<void()> work) {
  auto home = co_await asio::this_coro::executor;
  auto& hand_backs = asio::use_service<HandBacks>(asio::query(home, asio::execution::context));
  std::exception_ptr failure;
  // The work runs on a worker; the coroutine is queued on its loop again
  // before the count drops, and once it drops the loop may go.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&work, &failure, &hand_backs, home](auto handler) {
        hand_backs.begin();
        asio::post(worker_pool(), [handler = std::move(handler), &work, &failure, &hand_backs, home]() mutable {
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(home, std::move(handler));
          hand_backs.end();
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvantis
