#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <korvantis/web/server_options.hpp>

namespace korvantis::web {

class Application;

/// The HTTP/1.1 server: `workers` event loops, one thread and one io_context
/// each, accepting on one port with SO_REUSEPORT; keep-alive and pipelining;
/// requests over a limit, malformed or ambiguously framed ones are answered
/// through the application's error handling (Application::handle_exception)
/// and the connection is closed.
/// The application's lifespan runs on a control loop of its own.
class Server {
 public:
  /// `app` must outlive the server.
  explicit Server(Application& app, ServerOptions options = {});
  ~Server();  ///< stops and waits when still running; errors are logged
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Enters the lifespan, binds and starts the loops. Throws the lifespan's
  /// start-up failure (nothing is served) or the bind failure (the lifespan
  /// is left again).
  void start();
  /// The bound port (after start()).
  std::uint16_t port() const noexcept;
  /// Graceful stop: from the moment it is called every reply on every loop
  /// carries `Connection: close` and is the last of its connection, and the
  /// listener closes (connections still in the kernel's accept queue are reset
  /// by the kernel). Each connection answers the request it is reading or
  /// handling, or, when idle, one already waiting or arriving within a short
  /// grace; requests pipelined behind that one get no reply, the connection
  /// closing cleanly, without a reset. All within `shutdown_timeout`.
  /// Thread-safe, idempotent, returns at once; wait() completes it.
  void stop();
  /// Waits until the loops have ended, then leaves the lifespan; rethrows the
  /// lifespan's failure at leaving.
  void wait();
  /// start(), stop on SIGINT or SIGTERM, wait(): what a service's main runs.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvantis::web
