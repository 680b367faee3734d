// A worker's loops: the ticker, accepting with its cap and pause, and the
// start of a graceful stop.

#include <korvantis/web/detail/worker.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <korvantis/web/reply_memory.hpp>

namespace korvantis::web::detail {

namespace {

std::atomic<std::size_t> freed{0};
std::atomic<std::size_t> trims{0};
std::atomic<Clock::rep> last_trim{0};  // the clock's epoch: long enough ago

}  // namespace

void note_freed(std::size_t bytes) noexcept { freed.fetch_add(bytes, std::memory_order_relaxed); }

std::size_t trims_started() noexcept { return trims.load(std::memory_order_relaxed); }

bool trim_freed_memory(Clock::time_point now) noexcept {
  ReplyMemory& memory = ReplyMemory::instance();
  const std::size_t counted = memory.unreturned();
  // Much freed, or a whole result waits for what was.
  const bool waited_for = counted != 0 && memory.waiting() != 0;
  if (freed.load(std::memory_order_relaxed) + counted < kTrimAfterBytes && !waited_for) return false;
  Clock::rep last = last_trim.load(std::memory_order_relaxed);
  if (now - Clock::time_point(Clock::duration(last)) < kTrimInterval) return false;
  if (!last_trim.compare_exchange_strong(last, now.time_since_epoch().count())) return false;  // another loop trims
  freed.store(0, std::memory_order_relaxed);
  // Seconds when much was freed: on a thread of its own, so that a loop waits
  // only if it allocates while its own arena is being trimmed.
  try {
    std::thread([&memory, counted] {
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator serves the process then, not glibc's
      ::malloc_trim(0);
#endif
      memory.returned(counted);
    }).detach();
  } catch (const std::system_error&) {
    note_freed(kTrimAfterBytes);  // no thread to spare now: the next tick asks again
    return false;
  }
  trims.fetch_add(1, std::memory_order_relaxed);
  return true;
}

Worker::~Worker() {
  destroying = true;
  ticker.reset();
  accept_pause.reset();
  acceptor.reset();
}

void Worker::note_pause(std::string_view why) {
  if (accept_paused) return;
  accept_paused = true;
  auto at = Clock::now();
  if (pause_logged != Clock::time_point::min() && at - pause_logged < kPauseLogInterval) return;
  pause_logged = at;
  server_logger().log(log::kWarning, std::string(why) + "; accepting paused");
}

void Connection::look_for_peer() {
  char byte;
  ssize_t n = ::recv(socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    watched = false;
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    watched = false;
    client_gone->request_stop();
  }
}

void Worker::sweep() {
  // Handlers that end within a tick cost nothing here; longer ones are looked at once a tick.
  for (Connection* c = list.next; c != &list; c = c->next) {
    if (c->deadline <= now && !c->timed_out) {
      c->timed_out = true;
      c->cancel();
    }
    if (c->watched) c->look_for_peer();
  }
}

void Worker::begin_stop(std::chrono::seconds grace) {
  if (stopping) return;
  stopping = true;
  stop_deadline = Clock::now() + grace;
  if (acceptor) {
    boost::system::error_code ec;
    acceptor->close(ec);
  }
  accept_pause->cancel();
  // An idle connection closes once a read finds nothing after a short grace:
  // closing at once would reset a request already on its way.
  const Clock::time_point grace_end = Clock::now() + kStopGrace;
  for (Connection* c = list.next; c != &list; c = c->next) {
    if (c->idle) c->deadline = std::min(c->deadline, grace_end);
  }
  ticker->cancel();
}

Task<void> tick(Worker& worker) {
  for (;;) {
    worker.ticker->expires_after(kTick);
    co_await worker.ticker->async_wait(asio::as_tuple(asio::use_awaitable));
    worker.now = Clock::now();
    if (worker.stopping) {
      if (worker.connections == 0) co_return;
      if (worker.now >= worker.stop_deadline) {
        worker.io.stop();  // requests still running after the grace period are dropped
        co_return;
      }
    }
    worker.sweep();
    trim_freed_memory(worker.now);
  }
}

namespace {

/// Waits until a connection ends or `limit` has passed, whichever is first.
Task<void> pause_accepting(Worker& worker, std::chrono::milliseconds limit) {
  worker.accept_waiting = true;
  worker.accept_pause->expires_after(limit);
  co_await worker.accept_pause->async_wait(asio::as_tuple(asio::use_awaitable));
  worker.accept_waiting = false;
}

}  // namespace

Task<void> accept_loop(Worker& worker, const Application& app, const ServerOptions& options) {
  for (;;) {
    if (worker.connections >= worker.max_connections) {
      worker.note_pause("connection limit of " + std::to_string(worker.max_connections) + " per worker reached");
      co_await pause_accepting(worker, std::chrono::seconds(1));
      if (worker.stopping) co_return;
      continue;
    }
    auto [ec, socket] = co_await worker.acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (worker.stopping || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: the pending connection stays queued, so pause instead of spinning.
      worker.note_pause("accept failed: " + ec.message());
      co_await pause_accepting(worker, kAcceptPause);
      if (worker.stopping) co_return;
      continue;
    }
    worker.accept_paused = false;
    ++worker.connections;  // counted at once, so that the cap holds before the session starts
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string host;
    auto local = socket.local_endpoint(ignored);
    if (!ignored) host = local.address().to_string() + ":" + std::to_string(local.port());
    asio::co_spawn(worker.io, serve_connection(std::move(socket), worker, app, options, std::move(host)),
                   [](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       server_logger().log(log::kError, std::string("connection failed: ") + e.what());
                     } catch (...) {
                       server_logger().log(log::kError, "connection failed");
                     }
                   });
  }
}

/// The descriptor limit, less a reserve for files, database and cache
/// connections, shared by the workers.
std::size_t derived_max_connections(std::size_t workers) {
  rlimit limit{};
  std::size_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptors = static_cast<std::size_t>(limit.rlim_cur);
  } else if (limit.rlim_cur == RLIM_INFINITY) {
    descriptors = std::size_t{1} << 20;
  }
  std::size_t reserve = std::clamp<std::size_t>(descriptors / 4, 16, 256);
  return std::max<std::size_t>(1, (descriptors > reserve ? descriptors - reserve : 0) / std::max<std::size_t>(1, workers));
}

}  // namespace korvantis::web::detail
