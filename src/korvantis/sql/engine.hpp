#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include <korvantis/base/task.hpp>
#include <korvantis/sql/driver.hpp>
#include <korvantis/sql/fwd.hpp>
#include <korvantis/sql/statement.hpp>

namespace korvantis::sql {

struct EngineOptions {
  boost::json::object connect_args{};   // handed to the driver
  bool echo = false;                     // statements at INFO on "korvantis.sql", parameters at DEBUG
  std::size_t pool_size = 5;             // connections kept open
  std::size_t max_overflow = 10;         // extra connections opened under load; one idle for 30 s closes (as the pool is used)
  std::chrono::milliseconds pool_timeout{30000};  // wait for a free connection, then OperationalError
  std::string name{};                    // the settings entry served: named by a failure to connect
  // The lane of long statements: heavy reads (Compiled::heavy) that a
  // session runs outside a write transaction take a place in it before they
  // take a connection. At most `long_statements` places are held at once (0:
  // a third of pool_size + max_overflow, at least 1; never every connection
  // of a pool of two or more: short work keeps one), and by one caller at
  // most `long_statements_per_caller` (0: all of them). A place that frees
  // goes to the waiting caller holding the fewest, the oldest waiter first.
  // A statement waits for its place holding no connection; it is refused
  // with BusyError when its wait passes `long_statements_wait`, or at once
  // when `long_statements_waiting_per_caller` statements of its caller wait
  // already.
  std::size_t long_statements = 0;
  std::size_t long_statements_per_caller = 0;
  std::chrono::milliseconds long_statements_wait{30000};
  std::size_t long_statements_waiting_per_caller = 64;
};

namespace detail {
struct EngineState;
struct SyncLease;
struct AsyncLease;
struct EngineAccess;
}  // namespace detail

/// A pooled blocking connection. Returned to its pool when destroyed or
/// closed; one inside a transaction is rolled back first (and dropped when
/// that fails), so the pool never holds a connection in a transaction.
class EngineConnection {
 public:
  EngineConnection(EngineConnection&&) noexcept;
  EngineConnection& operator=(EngineConnection&&) noexcept;
  ~EngineConnection();

  Result execute(const std::string& sql, const Params& params = {});
  Result execute(const Compiled& statement);
  Result execute(const Select& statement);
  void begin();
  void commit();
  void rollback();
  bool in_transaction() const;
  const Dialect& dialect() const;
  /// Gives the connection back to the pool now.
  void close();

 private:
  friend class Engine;
  explicit EngineConnection(std::unique_ptr<detail::SyncLease> lease);
  std::unique_ptr<detail::SyncLease> lease_;
};

/// A pooled asynchronous connection. close() rolls back an open transaction
/// and returns the connection; destroyed without close() inside a
/// transaction, the connection is closed instead of returned.
class AsyncEngineConnection {
 public:
  AsyncEngineConnection(AsyncEngineConnection&&) noexcept;
  AsyncEngineConnection& operator=(AsyncEngineConnection&&) noexcept;
  ~AsyncEngineConnection();

  Task<Result> execute(std::string sql, Params params = {});
  Task<Result> execute(Compiled statement);
  Task<Result> execute(Select statement);
  Task<void> begin();
  Task<void> commit();
  Task<void> rollback();
  bool in_transaction() const;
  const Dialect& dialect() const;
  /// Statements from now on stop with OperationalError when `token` is
  /// stopped (AsyncConnection::watch); the pool forgets the token.
  void set_stop_token(std::stop_token token);
  /// Whose connection this is from now on: the text `caller` holds now
  /// (null or empty: the callers unnamed, taken together). When connections
  /// are contended, one given back goes to the waiting caller that holds the
  /// fewest.
  void set_caller(std::shared_ptr<const std::string> caller);
  Task<void> close();

 private:
  friend class AsyncEngine;
  friend struct detail::EngineAccess;
  explicit AsyncEngineConnection(std::unique_ptr<detail::AsyncLease> lease);
  std::unique_ptr<detail::AsyncLease> lease_;
};

/// A synchronous engine: URL, dialect and a pool of blocking connections.
/// Thread-safe.
class Engine {
 public:
  /// Throws ValueError for a bad URL, InterfaceError for an unknown driver or
  /// connect argument. Nothing is opened yet (a memory SQLite database is).
  explicit Engine(std::string_view url, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Url& url() const noexcept;
  const Dialect& dialect() const noexcept;
  bool echo() const noexcept;
  /// A pooled connection; waits up to pool_timeout, then OperationalError.
  EngineConnection connect();
  /// Closes the idle connections; those in use close when returned.
  void dispose();

 private:
  std::shared_ptr<detail::EngineState> state_;
};

/// An asynchronous engine. Thread-safe; usable from several event loops.
class AsyncEngine {
 public:
  explicit AsyncEngine(std::string_view url, EngineOptions options = {});
  ~AsyncEngine();
  AsyncEngine(const AsyncEngine&) = delete;
  AsyncEngine& operator=(const AsyncEngine&) = delete;

  const Url& url() const noexcept;
  const Dialect& dialect() const noexcept;
  bool echo() const noexcept;
  /// A pooled connection, opened on the caller's executor when none is idle
  /// and the pool is not full; else one given back, waiting up to
  /// pool_timeout. Waiting callers are served the one holding the fewest
  /// connections first, the oldest waiter of those first. `caller`: whose
  /// connection it is ("" for the callers unnamed, taken together).
  Task<AsyncEngineConnection> connect(std::string caller = {});
  Task<void> dispose();

 private:
  friend struct detail::EngineAccess;
  std::shared_ptr<detail::EngineState> state_;
};

}  // namespace korvantis::sql
