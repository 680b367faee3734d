#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <korvantis/base/task.hpp>
#include <korvantis/redis/errors.hpp>
#include <korvantis/redis/options.hpp>
#include <korvantis/redis/reply.hpp>

namespace korvantis::redis {

class Client;

/// A pool of blocking connections to one server. Copies share the pool.
/// Connections open on demand up to `max_connections`; a broken or timed-out
/// connection is dropped, and an idle one that the server closed (a restart)
/// is noticed before use and replaced. Thread-safe.
class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();
  Pool(const Pool&);
  Pool& operator=(const Pool&);

  const PoolOptions& options() const noexcept;
  /// A new client on this pool; clients are cheap handles.
  Client client() const;
  /// Closes the idle connections now and the busy ones when they come back.
  /// The pool stays usable: later commands open new connections.
  void disconnect();
  /// Connections open now (idle and busy).
  std::size_t open_connections() const;
  /// True when both handles are the same pool.
  bool operator==(const Pool& other) const noexcept { return impl_ == other.impl_; }

 private:
  friend class Client;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

/// Runs commands on a pooled connection. Commands are argument vectors, sent
/// as they are (never formatted into a command text).
class Client {
 public:
  /// Runs `argv` and returns the reply; blocks the calling thread. Waits up to
  /// `pool_timeout` for a connection, `socket_connect_timeout` to connect and
  /// `socket_timeout` for the reply. Throws ConnectionError (TimeoutError for a
  /// reply that did not come), ResponseError for an error reply, ValueError for
  /// an empty `argv`.
  Reply command(std::vector<std::string> argv) const;
  /// As command(), run on the worker pool so that the event loop never blocks.
  Task<Reply> async_command(std::vector<std::string> argv) const;
  /// The pool this client takes its connections from.
  Pool pool() const { return pool_; }

 private:
  friend class Pool;
  explicit Client(Pool pool) : pool_(std::move(pool)) {}
  Pool pool_;
};

}  // namespace korvantis::redis
