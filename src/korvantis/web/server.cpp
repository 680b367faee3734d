// The server: binds the workers, runs them and the application's lifespan,
// and stops them. The workers' loops are in worker.cpp, a connection's
// session in session_read.cpp and session_write.cpp.

#include <korvantis/web/server.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>

#include <korvantis/web/application.hpp>
#include <korvantis/web/detail/lifespan.hpp>
#include <korvantis/web/detail/worker.hpp>
#include <korvantis/web/reply_memory.hpp>

namespace korvantis::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::Worker;
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

namespace {

log::Logger& logger() { return detail::server_logger(); }

// The allocator gives back what replies freed: glibc otherwise raises its
// thresholds with each large free, so that every thread's arena keeps that
// much at its top for good, and small chunks freed into its fast bins keep
// the top of a thread's arena from ever being trimmed.
void set_allocator_thresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    ::mallopt(M_MXFAST, 0);
  });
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
  // Set once when the stop begins, read by every reply on every loop: its own line.
  alignas(64) std::atomic<bool> closing{false};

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
    worker->closing = &closing;
    auto& acceptor = worker->acceptor.emplace(worker->io);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.set_option(reuse_port(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    if (i == 0) endpoint.port(acceptor.local_endpoint().port());
    workers.push_back(std::move(worker));
  }
  const std::size_t cap = options.max_connections != 0 ? options.max_connections : detail::derived_max_connections(count);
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
  set_allocator_thresholds();
  ReplyMemoryOptions memory = ReplyMemory::instance().options();
  memory.limit = d.options.max_reply_memory_bytes;
  memory.wait = d.options.reply_memory_wait;
  ReplyMemory::instance().set_options(memory);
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
    asio::co_spawn(w.io, detail::accept_loop(w, d.app, d.options), [](std::exception_ptr error) {
      if (error) logger().log(log::kError, "accept loop ended by a failure");
    });
    asio::co_spawn(w.io, detail::tick(w), [](std::exception_ptr error) {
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
  // One step for the whole server: from here every reply on every loop closes
  // its connection, before any loop has seen its part of the stop.
  d.closing.store(true, std::memory_order_relaxed);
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
    d.closing.store(false, std::memory_order_relaxed);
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
