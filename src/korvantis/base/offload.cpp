#include <korvantis/base/offload.hpp>

#include <algorithm>
#include <exception>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvantis {
namespace {

boost::asio::thread_pool& worker_pool() {
  // Small on purpose: it serves bursts of hashing, not general work.
  static boost::asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool;
}

}  // namespace

Task<void> offload_void(std::function<void()> work) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(worker_pool(), boost::asio::use_awaitable);
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::post(home, boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvantis
