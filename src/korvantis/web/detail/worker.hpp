#pragma once

// One event loop of the server: its connections' list, the ticker that
// enforces their deadlines, the accept loop with its cap and pause, and the
// graceful stop. Private to the server; no Beast here.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <korvantis/base/task.hpp>
#include <korvantis/log/log.hpp>
#include <korvantis/web/server_options.hpp>

namespace korvantis::web {
class Application;
}

namespace korvantis::web::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline log::Logger& server_logger() { return log::get_logger("korvantis.web"); }

/// How often a loop looks for connections past their deadline. Deadlines are
/// checked against a clock read once a tick, so no request reads the clock.
inline constexpr std::chrono::milliseconds kTick{250};
/// How long accepting pauses after a failed accept (out of descriptors, ...).
inline constexpr std::chrono::milliseconds kAcceptPause{100};
/// A pause is logged at most this often.
inline constexpr std::chrono::seconds kPauseLogInterval{10};
/// At a graceful stop an idle connection still waits this long for a request
/// already on its way before it closes.
inline constexpr std::chrono::milliseconds kStopGrace{200};

/// A connection as its loop sees it; linked into the worker's list so that
/// the ticker can enforce deadlines and a graceful stop can close idle ones.
struct Connection {
  tcp::socket* socket = nullptr;
  std::stop_source* client_gone = nullptr;
  bool idle = true;  // waiting for the first byte of a request
  bool timed_out = false;
  bool watched = false;  // the application handles a request: the ticker looks whether the peer left
  Clock::time_point deadline = Clock::time_point::max();
  Connection* prev = nullptr;
  Connection* next = nullptr;

  void cancel() {
    boost::system::error_code ignored;
    socket->cancel(ignored);
  }
  /// Stops client_gone when the peer has closed or reset; a byte waiting is
  /// a next request, after which a close cannot be seen without reading.
  void look_for_peer();
};

struct Worker {
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  Connection list;  // sentinel of a circular list
  std::size_t connections = 0;
  std::size_t max_connections = SIZE_MAX;
  bool stopping = false;  // this loop has begun its part of a stop
  bool destroying = false;
  const std::atomic<bool>* closing = nullptr;  // the server's stop has begun: every reply closes
  bool accept_waiting = false;  // the accept loop waits on accept_pause
  bool accept_paused = false;   // accepting has paused since the last accepted connection
  Clock::time_point now = Clock::now();
  Clock::time_point stop_deadline = Clock::time_point::max();
  Clock::time_point pause_logged = Clock::time_point::min();
  std::optional<asio::steady_timer> ticker;
  std::optional<asio::steady_timer> accept_pause;
  std::thread thread;

  Worker() : ticker(std::in_place, io), accept_pause(std::in_place, io) { list.prev = list.next = &list; }
  // Sessions still suspended (after a hard stop) are destroyed with the
  // io_context, after everything else here: they must not touch it then.
  ~Worker();

  void link(Connection& c) {
    c.next = &list;
    c.prev = list.prev;
    list.prev->next = &c;
    list.prev = &c;
  }
  /// Whether the server's stop has begun, on any loop.
  bool closing_all() const noexcept { return closing->load(std::memory_order_relaxed); }
  void unlink(Connection& c) {
    if (destroying) return;
    c.prev->next = c.next;
    c.next->prev = c.prev;
    --connections;
    if (accept_waiting && connections < max_connections) accept_pause->cancel();  // a slot and a descriptor are free
    if (stopping && connections == 0) ticker->cancel();
  }
  Clock::time_point after(std::chrono::seconds timeout) const { return now + timeout; }

  /// Logs why accepting pauses, once per pause and at most every kPauseLogInterval.
  void note_pause(std::string_view why);
  /// Cancels the connections past their deadline; tells handlers whose peer has left.
  void sweep();
  /// Stops accepting, gives idle connections kStopGrace for a request on its
  /// way and lets the others finish within `grace`.
  void begin_stop(std::chrono::seconds grace);
};

/// Memory freed by replies goes back to the system at most this often.
inline constexpr std::chrono::seconds kTrimInterval{5};
/// ... once at least this much was freed since the last time.
inline constexpr std::size_t kTrimAfterBytes = std::size_t{16} << 20;

/// Counts memory that replies have freed (whole results, text written ahead),
/// for trim_freed_memory. Any thread.
void note_freed(std::size_t bytes) noexcept;
/// Gives memory replies freed back to the system (the allocator keeps it,
/// fragmented, otherwise) once kTrimAfterBytes were freed, or a whole result
/// waits in the reply memory budget for what was, and kTrimInterval has
/// passed since the last time, whatever replies are still open: a reply held
/// for a client that does not read does not hold the others' memory. Then
/// the budget counts what was freed as given back (ReplyMemory::returned).
/// Trimming walks every arena under its lock, a pause of its own for the
/// loops, so it runs on a thread of its own and rarely. Any loop's tick calls
/// it; one of them trims. True when it started a trim.
bool trim_freed_memory(Clock::time_point now) noexcept;
/// Trims started by trim_freed_memory so far.
std::size_t trims_started() noexcept;

/// Wakes every kTick: refreshes `now`, sweeps, and ends the loop at a stop.
Task<void> tick(Worker& worker);
/// Accepts connections up to the cap and spawns a session for each.
Task<void> accept_loop(Worker& worker, const Application& app, const ServerOptions& options);
/// Connections per worker when the settings leave it open.
std::size_t derived_max_connections(std::size_t workers);

/// Serves one accepted connection until it ends (connection_read.cpp).
Task<void> serve_connection(tcp::socket socket, Worker& worker, const Application& app,
                            const ServerOptions& options, std::string server_host);

}  // namespace korvantis::web::detail
