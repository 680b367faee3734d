#include <korvantis/web/server.hpp>

#include <array>
#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
  bool stopping = false;
  bool destroying = false;
  Clock::time_point now = Clock::now();
  Clock::time_point stop_deadline = Clock::time_point::max();
  std::optional<asio::steady_timer> ticker;
  std::thread thread;

  Worker() : ticker(std::in_place, io) { list.prev = list.next = &list; }
  // Sessions still suspended (after a hard stop) are destroyed with the
  // io_context, after everything else here: they must not touch it then.
  ~Worker() {
    destroying = true;
    ticker.reset();
    acceptor.reset();
  }
  void link(Connection& c) {
    c.next = &list;
    c.prev = list.prev;
    list.prev->next = &c;
    list.prev = &c;
    ++connections;
  }
  void unlink(Connection& c) {
    if (destroying) return;
    c.prev->next = c.next;
    c.next->prev = c.prev;
    --connections;
    if (stopping && connections == 0) ticker->cancel();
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

Response error_reply(unsigned code) {
  json::object body;
  body["detail"] = reason_phrase(code);
  return json_response(body, code);
}

unsigned status_for(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return status::kRequestHeaderFieldsTooLarge;
  if (ec == http::error::body_limit) return status::kPayloadTooLarge;
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return status::kBadRequest;
  }
  return 0;  // transport failure or timeout: nothing can be sent
}

/// Sends a short error reply, then closes without losing it: the unread rest
/// of the request is drained for a moment so that the peer does not get a reset.
Task<void> reply_and_close(tcp::socket& socket, Connection& conn, Worker& worker, unsigned code) {
  Response res = error_reply(code);
  std::string head;
  write_head(head, res, true);
  conn.deadline = worker.after(std::chrono::seconds(5));
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(res.body)};
  auto [ec, n] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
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

  beast::flat_buffer buffer;
  Request request;
  request.set_server("http", std::move(server_host));
  std::string head;
  std::optional<http::request_parser<http::string_body>> parser;
  bool graceful = true;
  for (;;) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
    parser->body_limit(options.max_body_bytes);
    parser->eager(true);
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
          if (refuse == 0) refuse = status::kBadRequest;
          break;
        }
        if (!header_checked && parser->is_header_done()) {
          header_checked = true;
          auto& message = parser->get();
          if (message.target().size() > options.max_url_bytes) {
            refuse = status::kUriTooLong;
            break;
          }
          if (auto length = parser->content_length(); length && *length > options.max_body_bytes) {
            refuse = status::kPayloadTooLarge;
            break;
          }
          if (!parser->is_done()) {
            if (auto expect = message.find(http::field::expect);
                expect != message.end() && detail::iequals(expect->value(), "100-continue")) {
              static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
              auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()),
                                                          asio::as_tuple(asio::use_awaitable));
              if (wec) co_return;
            }
            conn.deadline = worker.after(options.idle_timeout);  // the body: per read, not per request
          }
        }
        if (parser->is_done()) break;
        if (ec != http::error::need_more && used != 0) continue;
      }
      if (conn.idle && worker.stopping) co_return;  // graceful stop between requests
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(std::max<std::size_t>(8192, buffer.capacity() - buffer.size())),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // peer gone, timed out, or closed by a stop: nothing to answer
      buffer.commit(n);
      if (conn.idle) {
        conn.idle = false;
        conn.deadline = worker.after(options.header_timeout);
      } else if (header_checked) {
        conn.deadline = worker.after(options.idle_timeout);
      }
    }
    if (refuse != 0) {
      co_await reply_and_close(socket, conn, worker, refuse);
      co_return;
    }
    conn.deadline = Clock::time_point::max();  // the application's time is its own

    auto& message = parser->get();
    request.assign(std::string_view(message.method_string().data(), message.method_string().size()),
                   std::string_view(message.target().data(), message.target().size()), std::move(message.body()));
    for (const auto& field : message) {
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
    if (close) break;
  }
  if (graceful) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

Task<void> accept_loop(Worker& worker, const Application& app, const ServerOptions& options) {
  for (;;) {
    auto [ec, socket] = co_await worker.acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (worker.stopping || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning, then go on.
      logger().log(log::kWarning, "accept failed: " + ec.message());
      asio::steady_timer pause(worker.io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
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
