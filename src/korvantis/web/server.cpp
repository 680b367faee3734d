#include <korvantis/web/server.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <korvantis/log/log.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/detail/ascii.hpp>
#include <korvantis/web/detail/lifespan.hpp>
#include <korvantis/web/http.hpp>

namespace korvantis::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

namespace {

log::Logger& logger() { return log::get_logger("korvantis.web"); }

using Clock = std::chrono::steady_clock;

/// How often a loop looks for connections past their deadline. Deadlines are
/// checked against a clock read once a tick, so no request reads the clock.
constexpr std::chrono::milliseconds kTick{250};
/// One read from a socket; the read buffer holds at most the header limit plus this.
constexpr std::size_t kReadSize = 8192;
/// A chunk-size line with its extensions; longer ones are refused.
constexpr std::size_t kMaxChunkLine = 4096;
/// How long accepting pauses after a failed accept (out of descriptors, ...).
constexpr std::chrono::milliseconds kAcceptPause{100};
/// A pause is logged at most this often.
constexpr std::chrono::seconds kPauseLogInterval{10};

/// A connection as its loop sees it; linked into the worker's list so that
/// the ticker can enforce deadlines and a graceful stop can close idle ones.
struct Connection {
  tcp::socket* socket = nullptr;
  bool idle = true;                        // waiting for the first byte of a request
  bool timed_out = false;
  Clock::time_point deadline = Clock::time_point::max();
  Connection* prev = nullptr;
  Connection* next = nullptr;

  void cancel() {
    boost::system::error_code ignored;
    socket->cancel(ignored);
  }
};

struct Worker {
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  Connection list;  // sentinel of a circular list
  std::size_t connections = 0;
  std::size_t max_connections = SIZE_MAX;
  bool stopping = false;
  bool destroying = false;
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
  ~Worker() {
    destroying = true;
    ticker.reset();
    accept_pause.reset();
    acceptor.reset();
  }
  void link(Connection& c) {
    c.next = &list;
    c.prev = list.prev;
    list.prev->next = &c;
    list.prev = &c;
  }
  void unlink(Connection& c) {
    if (destroying) return;
    c.prev->next = c.next;
    c.next->prev = c.prev;
    --connections;
    if (accept_waiting && connections < max_connections) accept_pause->cancel();  // a slot and a descriptor are free
    if (stopping && connections == 0) ticker->cancel();
  }
  /// Logs why accepting pauses, once per pause and at most every kPauseLogInterval.
  void note_pause(std::string_view why) {
    if (accept_paused) return;
    accept_paused = true;
    auto at = Clock::now();
    if (pause_logged != Clock::time_point::min() && at - pause_logged < kPauseLogInterval) return;
    pause_logged = at;
    logger().log(log::kWarning, std::string(why) + "; accepting paused");
  }
  Clock::time_point after(std::chrono::seconds timeout) const { return now + timeout; }

  void sweep() {
    for (Connection* c = list.next; c != &list; c = c->next) {
      if (c->deadline <= now && !c->timed_out) {
        c->timed_out = true;
        c->cancel();
      }
    }
  }
  void begin_stop(std::chrono::seconds grace) {
    if (stopping) return;
    stopping = true;
    stop_deadline = Clock::now() + grace;
    if (acceptor) {
      boost::system::error_code ec;
      acceptor->close(ec);
    }
    accept_pause->cancel();
    // An idle connection looks at what it has received before it closes.
    for (Connection* c = list.next; c != &list; c = c->next) {
      if (c->idle) c->cancel();
    }
    ticker->cancel();
  }
};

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
  }
}

bool has_line_break(std::string_view s) noexcept { return s.find_first_of("\r\n") != std::string_view::npos; }

void append_number(std::string& out, std::size_t n) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(p, end);
}

void write_head(std::string& out, const Response& res, bool close) {
  out.clear();
  out.append("HTTP/1.1 ");
  append_number(out, res.status);
  out.push_back(' ');
  out.append(reason_phrase(res.status));
  out.append("\r\n");
  if (!res.content_type.empty() && !has_line_break(res.content_type)) {
    out.append("content-type: ");
    out.append(res.content_type);
    out.append("\r\n");
  }
  out.append("content-length: ");
  append_number(out, res.body.size());
  out.append("\r\n");
  for (const auto& [name, value] : res.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value)) continue;  // no header injection
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  if (close) out.append("connection: close\r\n");
  out.append("\r\n");
}

unsigned status_for(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return status::kRequestHeaderFieldsTooLarge;
  if (ec == http::error::body_limit) return status::kPayloadTooLarge;
  return status::kBadRequest;
}

using Parser = http::request_parser<http::string_body>;

/// Whether a Transfer-Encoding list, over all its fields, is exactly
/// "chunked": no other coding is decoded here, and chunked twice is no framing.
bool only_chunked(const Parser::value_type& message, std::size_t header_fields) {
  std::size_t codings = 0;
  bool chunked = false;
  std::size_t count = 0;
  for (const auto& field : message) {
    if (count++ == header_fields) break;
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list(field.value().data(), field.value().size());
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      ++codings;
      chunked = detail::iequals(item, "chunked");
    }
  }
  return codings == 1 && chunked;
}

/// Limits and framing of a request whose header has been read; 0 when it may go on.
/// Fields after the first `header_fields` are a trailer already parsed.
unsigned check_header(const Parser& parser, const ServerOptions& options, std::size_t header_fields) {
  const auto& message = parser.get();
  if (message.target().size() > options.max_url_bytes) return status::kUriTooLong;
  if (auto length = parser.content_length(); length && *length > options.max_body_bytes) {
    return status::kPayloadTooLarge;
  }
  unsigned hosts = 0;
  bool transfer_encoding = false;
  bool content_length = false;
  std::size_t count = 0;
  for (const auto& field : message) {
    if (count++ == header_fields) break;
    switch (field.name()) {
      case http::field::host: ++hosts; break;
      case http::field::transfer_encoding: transfer_encoding = true; break;
      case http::field::content_length: content_length = true; break;
      default: break;
    }
  }
  if (hosts > 1 || (hosts == 0 && message.version() >= 11)) return status::kBadRequest;
  // Either framing could be meant: a peer reading the other one would see a different next request.
  if (transfer_encoding && (content_length || message.version() < 11 || !only_chunked(message, header_fields))) {
    return status::kBadRequest;
  }
  return 0;
}

/// The parser of a chunked body waits for a whole chunk-size line, or after
/// the last chunk for the whole trailer: `pending` is what it holds back.
unsigned check_stalled_body(std::string_view pending, const ServerOptions& options) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the previous chunk
  auto eol = pending.find("\r\n");
  if (eol == std::string_view::npos || eol > kMaxChunkLine) {
    return pending.size() > kMaxChunkLine ? status::kBadRequest : 0;
  }
  return pending.size() - eol - 2 > options.max_header_bytes ? status::kRequestHeaderFieldsTooLarge : 0;
}

bool has_unread_bytes(tcp::socket& socket) {
  boost::system::error_code ec;
  return socket.available(ec) != 0 && !ec;
}

/// Ends the connection without losing the reply just written: the unread rest
/// is drained for a moment, as closing with unread bytes would send a reset.
Task<void> linger(tcp::socket& socket, Connection& conn, Worker& worker) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16384> sink;
  std::size_t drained = 0;
  conn.deadline = worker.after(std::chrono::seconds(2));
  while (drained < (4u << 20)) {
    auto [rec, got] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += got;
  }
}

/// Sends the reply to a refused request, then closes.
Task<void> reply_and_close(tcp::socket& socket, Connection& conn, Worker& worker, const Response& res,
                           bool head_only) {
  std::string head;
  write_head(head, res, true);
  conn.deadline = worker.after(std::chrono::seconds(5));
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            head_only ? asio::const_buffer() : asio::buffer(res.body)};
  auto [ec, n] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await linger(socket, conn, worker);
}

Task<void> session(tcp::socket socket, Worker& worker, const Application& app, const ServerOptions& options,
                   std::string server_host) {
  Connection conn;
  conn.socket = &socket;
  worker.link(conn);
  struct Unlink {
    Worker& w;
    Connection& c;
    ~Unlink() { w.unlink(c); }
  } unlink{worker, conn};

  // Holds an unfinished header, chunk line or trailer, never more than one read beyond the header limit.
  const std::size_t read_limit = options.max_header_bytes + kReadSize;
  const std::size_t stall_check = std::min(kMaxChunkLine, options.max_header_bytes);
  beast::flat_buffer buffer(read_limit);
  Request request;
  request.set_server("http", std::move(server_host));
  std::string head;
  std::optional<Parser> parser;
  // Trailer fields are not taken into the request: they come after the header fields.
  std::size_t header_fields = SIZE_MAX;
  auto on_chunk = [&](std::uint64_t, beast::string_view extensions, boost::system::error_code& ec) {
    if (header_fields == SIZE_MAX) {
      header_fields = static_cast<std::size_t>(std::distance(parser->get().begin(), parser->get().end()));
    }
    if (extensions.size() > kMaxChunkLine) ec = http::error::bad_chunk_extension;
  };
  bool graceful = true;
  for (;;) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
    parser->body_limit(options.max_body_bytes);
    parser->eager(true);
    parser->on_chunk_header(on_chunk);
    header_fields = SIZE_MAX;
    bool header_checked = false;
    conn.idle = buffer.size() == 0;
    conn.deadline = worker.after(conn.idle ? options.idle_timeout : options.header_timeout);
    unsigned refuse = 0;
    // Parse what is buffered (pipelined requests need no read), read when more is needed.
    for (;;) {
      if (buffer.size() != 0) {
        boost::system::error_code ec;
        std::size_t used = parser->put(buffer.data(), ec);
        buffer.consume(used);
        if (ec && ec != http::error::need_more) {
          refuse = status_for(ec);
          break;
        }
        if (!header_checked && parser->is_header_done()) {
          header_checked = true;
          refuse = check_header(*parser, options, header_fields);
          if (refuse != 0) break;
          if (!parser->is_done()) {
            auto& message = parser->get();
            if (auto expect = message.find(http::field::expect);
                expect != message.end() && detail::iequals(expect->value(), "100-continue")) {
              static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
              auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()),
                                                          asio::as_tuple(asio::use_awaitable));
              if (wec) co_return;
            }
            conn.deadline = worker.after(options.body_timeout);  // for the whole body, not per read
          }
        }
        if (parser->is_done()) break;
        if (ec != http::error::need_more && used != 0) continue;
        if (header_checked && buffer.size() > stall_check) {
          auto pending = buffer.data();
          refuse = check_stalled_body(std::string_view(static_cast<const char*>(pending.data()), pending.size()),
                                      options);
          if (refuse != 0) break;
        }
      }
      if (buffer.size() >= read_limit) {  // the checks above refuse sooner; never grow past the bound
        refuse = header_checked ? status::kBadRequest : status::kRequestHeaderFieldsTooLarge;
        break;
      }
      if (conn.idle && worker.stopping && !has_unread_bytes(socket)) co_return;  // graceful stop between requests
      auto [ec, n] = co_await socket.async_read_some(
          buffer.prepare(std::min(std::max(kReadSize, buffer.capacity() - buffer.size()), read_limit - buffer.size())),
          asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (conn.timed_out && !conn.idle) {  // a request begun and not finished in time
          conn.timed_out = false;
          refuse = status::kRequestTimeout;
          break;
        }
        // A stop cancelled the wait: a request already received is still answered.
        if (ec == asio::error::operation_aborted && conn.idle && worker.stopping && !conn.timed_out &&
            has_unread_bytes(socket)) {
          continue;
        }
        co_return;  // peer gone, timed out between requests, or closed by a stop: nothing to answer
      }
      buffer.commit(n);
      if (conn.idle) {
        conn.idle = false;
        conn.deadline = worker.after(options.header_timeout);
      }
    }
    if (refuse != 0) {
      // Answered by the application's error handling like any refusal, then closed.
      conn.deadline = Clock::time_point::max();
      bool head_only = false;
      // A body over the limit is refused as soon as its length is known, after the header fields.
      if (header_checked || refuse == status::kPayloadTooLarge) {
        auto& message = parser->get();
        head_only = message.method() == http::verb::head;
        std::string_view target(message.target().data(), message.target().size());
        request.assign(std::string_view(message.method_string().data(), message.method_string().size()),
                       refuse == status::kUriTooLong ? std::string_view() : target, {});
        std::size_t count = 0;
        for (const auto& field : message) {
          if (count++ == header_fields) break;
          request.add_header(std::string_view(field.name_string().data(), field.name_string().size()),
                             std::string_view(field.value().data(), field.value().size()));
        }
      } else {
        request.assign({}, {}, {});
      }
      Response response = co_await app.handle_exception(request, std::make_exception_ptr(HttpException(refuse)));
      co_await reply_and_close(socket, conn, worker, response, head_only);
      co_return;
    }
    conn.deadline = Clock::time_point::max();  // the application's time is its own

    auto& message = parser->get();
    request.assign(std::string_view(message.method_string().data(), message.method_string().size()),
                   std::string_view(message.target().data(), message.target().size()), std::move(message.body()));
    std::size_t count = 0;
    for (const auto& field : message) {
      if (count++ == header_fields) break;
      request.add_header(std::string_view(field.name_string().data(), field.name_string().size()),
                         std::string_view(field.value().data(), field.value().size()));
    }
    const bool keep_alive = message.keep_alive();
    const bool head_only = message.method() == http::verb::head;

    Response response = co_await app.handle(request);

    const bool close = !keep_alive || worker.stopping;
    write_head(head, response, close);
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head), head_only ? asio::const_buffer() : asio::buffer(response.body)};
    conn.deadline = worker.after(options.idle_timeout);
    auto [wec, wn] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      graceful = false;
      break;
    }
    if (close) {
      // At a stop the peer may have sent more: it must get this reply, not a reset.
      if (worker.stopping && keep_alive) {
        co_await linger(socket, conn, worker);
        co_return;
      }
      break;
    }
  }
  if (graceful) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

/// Waits until a connection ends or `limit` has passed, whichever is first.
Task<void> pause_accepting(Worker& worker, std::chrono::milliseconds limit) {
  worker.accept_waiting = true;
  worker.accept_pause->expires_after(limit);
  co_await worker.accept_pause->async_wait(asio::as_tuple(asio::use_awaitable));
  worker.accept_waiting = false;
}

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
    asio::co_spawn(worker.io, session(std::move(socket), worker, app, options, std::move(host)),
                   [](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       logger().log(log::kError, std::string("connection failed: ") + e.what());
                     } catch (...) {
                       logger().log(log::kError, "connection failed");
                     }
                   });
  }
}

/// Connections per worker when the settings leave it open: the descriptor
/// limit, less a reserve for files, database and cache connections, shared
/// by the workers.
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

}  // namespace

struct Server::Impl {
  Application& app;
  ServerOptions options;
  std::vector<std::unique_ptr<Worker>> workers;
  asio::io_context control{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> control_guard;
  std::thread control_thread;
  detail::LifespanRunner lifespan;
  std::uint16_t port = 0;
  std::mutex mutex;
  bool running = false;
  bool stop_requested = false;

  Impl(Application& a, ServerOptions o) : app(a), options(std::move(o)), lifespan(a) {}

  void start_control() {
    control_guard.emplace(control.get_executor());
    control_thread = std::thread([this] { control.run(); });
  }
  void end_control() {
    control_guard.reset();
    control.stop();
    if (control_thread.joinable()) control_thread.join();
    control.restart();
  }
  void bind();
  void post_stop() {
    for (auto& worker : workers) {
      Worker* w = worker.get();
      asio::post(w->io, [w, grace = options.shutdown_timeout] { w->begin_stop(grace); });
    }
  }
};

void Server::Impl::bind() {
  std::size_t count = options.workers != 0 ? options.workers : std::max(1u, std::thread::hardware_concurrency());
  tcp::resolver resolver(control);
  auto results = resolver.resolve(options.host, std::to_string(options.port), tcp::resolver::passive);
  if (results.empty()) throw std::runtime_error("cannot resolve host " + options.host);
  tcp::endpoint endpoint = results.begin()->endpoint();
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>();
    auto& acceptor = worker->acceptor.emplace(worker->io);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.set_option(reuse_port(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    if (i == 0) endpoint.port(acceptor.local_endpoint().port());
    workers.push_back(std::move(worker));
  }
  const std::size_t cap = options.max_connections != 0 ? options.max_connections : derived_max_connections(count);
  for (auto& worker : workers) worker->max_connections = cap;
  port = endpoint.port();
}

Server::Server(Application& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() {
  if (!impl_->running) return;
  stop();
  try {
    wait();
  } catch (const std::exception& e) {
    logger().log(log::kError, std::string("lifespan failed at shutdown: ") + e.what());
  }
}

std::uint16_t Server::port() const noexcept { return impl_->port; }

void Server::start() {
  auto& d = *impl_;
  if (d.running) throw std::logic_error("server already started");
  d.start_control();
  try {
    asio::co_spawn(d.control, d.lifespan.enter(), asio::use_future).get();
  } catch (...) {
    d.end_control();
    throw;
  }
  try {
    d.bind();
  } catch (...) {
    d.workers.clear();
    try {
      asio::co_spawn(d.control, d.lifespan.leave(), asio::use_future).get();
    } catch (const std::exception& e) {
      logger().log(log::kError, std::string("lifespan failed at shutdown: ") + e.what());
    }
    d.end_control();
    throw;
  }
  for (auto& worker : d.workers) {
    Worker& w = *worker;
    asio::co_spawn(w.io, accept_loop(w, d.app, d.options), [](std::exception_ptr error) {
      if (error) logger().log(log::kError, "accept loop ended by a failure");
    });
    asio::co_spawn(w.io, tick(w), [](std::exception_ptr error) {
      if (error) logger().log(log::kError, "connection ticker ended by a failure");
    });
    w.thread = std::thread([&w] { w.io.run(); });
  }
  std::lock_guard lock(d.mutex);
  d.running = true;
  if (d.stop_requested) d.post_stop();  // a signal that came while starting
  logger().log(log::kInfo, "Serving on http://" + d.options.host + ":" + std::to_string(d.port) + " with " +
                               std::to_string(d.workers.size()) + " worker(s)");
}

void Server::stop() {
  auto& d = *impl_;
  std::lock_guard lock(d.mutex);
  if (d.stop_requested) return;
  d.stop_requested = true;
  if (d.running) d.post_stop();
}

void Server::wait() {
  auto& d = *impl_;
  if (!d.running) return;
  for (auto& worker : d.workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  d.workers.clear();
  std::exception_ptr error;
  try {
    asio::co_spawn(d.control, d.lifespan.leave(), asio::use_future).get();
  } catch (...) {
    error = std::current_exception();
  }
  d.end_control();
  {
    std::lock_guard lock(d.mutex);
    d.running = false;
    d.stop_requested = false;
  }
  logger().log(log::kInfo, "Server stopped");
  if (error) std::rethrow_exception(error);
}

void Server::run() {
  asio::signal_set signals(impl_->control, SIGINT, SIGTERM);
  signals.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) stop();
  });
  try {
    start();
  } catch (...) {
    boost::system::error_code ignored;
    signals.cancel(ignored);
    throw;
  }
  wait();
}

}  // namespace korvantis::web
