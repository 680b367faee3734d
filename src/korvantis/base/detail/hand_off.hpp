#pragma once

// A coroutine waiting for its turn (a pooled connection, the write gate, room
// in the reply memory budget), given to it by whichever thread ends the turn
// before it. Not API.
//
// Both sides work under the owner's mutex: the giver marks the waiter and
// stops its timer; the waiter starts its timer only when not marked yet. So
// a turn given before the wait has begun is never lost, also on an event
// loop run by several threads, where the waiter's resumption may run on
// any of them. The timer is touched only under that mutex.

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace korvantis::detail {

class HandOff {
 public:
  explicit HandOff(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  /// Completes when the turn is given, the wait is stopped, the caller's
  /// cancellation ends the wait, or at `deadline`, whichever comes first;
  /// given() under the mutex tells which, not the error code. `mutex` is the
  /// owner's, not held by the caller. A caller may wait again (with a later
  /// deadline, to look around meanwhile): once given or stopped, a wait
  /// completes at once.
  template <class Token>
  auto async_wait(std::mutex& mutex, std::chrono::steady_clock::time_point deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, &mutex, deadline](auto handler) {
          std::unique_lock lock(mutex);
          if (given_ || stopped_) {
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler, timer_.get_executor());
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
          }
          timer_.expires_at(deadline);
          timer_.async_wait(std::move(handler));
          waiting_ = true;
        },
        token);
  }

  /// Gives the turn. Caller holds the owner's mutex.
  void give() {
    given_ = true;
    if (waiting_) timer_.cancel();
  }
  /// Caller holds the owner's mutex.
  bool given() const noexcept { return given_; }
  /// Ends the wait without giving the turn (its caller has gone). Caller
  /// holds the owner's mutex.
  void stop() {
    stopped_ = true;
    if (waiting_) timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool given_ = false;
  bool stopped_ = false;
  bool waiting_ = false;
};

}  // namespace korvantis::detail
