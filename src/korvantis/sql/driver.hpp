#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <korvantis/base/task.hpp>
#include <korvantis/sql/fwd.hpp>

namespace korvantis::sql {

// The driver boundary. A driver knows how to reach one kind of database and
// moves statements and plain values across; it knows nothing of models,
// statements objects or column types. Dates, decimals and JSON travel as text
// (the SQL layer converts them by column type on both sides).

using Blob = std::vector<std::uint8_t>;

/// One value crossing the driver boundary: NULL, boolean, 64-bit integer,
/// double, text or bytes.
using Datum = std::variant<std::monostate, bool, std::int64_t, double, std::string, Blob>;
using Params = std::vector<Datum>;
using Row = std::vector<Datum>;

/// What one statement produced.
struct Result {
  std::vector<std::string> columns{};  // names of the result columns ("" when none)
  std::vector<Row> rows{};
  std::int64_t rowcount = -1;          // rows changed by INSERT/UPDATE/DELETE, -1 for queries
};

/// The rows of one result as one block of values, row after row, `width`
/// values each: one allocation for a whole result.
struct RowBlock {
  std::size_t width = 0;
  std::vector<Datum> values{};
  std::int64_t rowcount = -1;
  std::size_t rows() const noexcept { return width == 0 ? 0 : values.size() / width; }
  const Datum* row(std::size_t i) const noexcept { return values.data() + i * width; }
};

/// A blocking connection (synchronous engines). Used by one thread at a time.
class Connection {
 public:
  virtual ~Connection();
  /// Runs one statement: `sql` uses the dialect's placeholders (? or $n),
  /// `params` bind them in order. Transactions are plain statements
  /// ("BEGIN", "COMMIT", "ROLLBACK"). Throws a DatabaseError subclass with the
  /// driver's message and `sql`, never the values.
  virtual Result execute(const std::string& sql, const Params& params) = 0;
  /// True between BEGIN and COMMIT/ROLLBACK.
  virtual bool in_transaction() const = 0;
  /// True once the connection cannot be used again (the pool drops it).
  virtual bool is_broken() const = 0;
};

/// A connection for asynchronous engines. Used by one coroutine at a time;
/// its operations never block the event loop for long. Between statements it
/// holds nothing of an event loop (no socket registered, no executor), so a
/// pooled connection may serve any loop, also one created after the loop it
/// last ran on was destroyed.
class AsyncConnection {
 public:
  virtual ~AsyncConnection();
  /// As Connection::execute, awaited on the caller's executor.
  virtual Task<Result> execute(std::string sql, Params params) = 0;

  enum class Inline { kNotRun, kDone, kUnfinished };
  /// Runs the statement on the calling thread when that needs no waiting (an
  /// embedded database whose statement is quick): kDone with `out` filled.
  /// kUnfinished: started, and finish(out) must be awaited next. kNotRun:
  /// nothing was done, use execute(). The default runs nothing.
  virtual Inline execute_inline(const std::string& sql, const Params& params, RowBlock& out);
  /// Completes the statement that execute_inline() left kUnfinished.
  virtual Task<void> finish(RowBlock& out);
  virtual bool in_transaction() const = 0;
  virtual bool is_broken() const = 0;
  /// False when a read run outside a transaction sees what it would see in
  /// one (a fresh snapshot per statement either way), so that reading needs
  /// no BEGIN.
  virtual bool reads_need_transaction() const { return true; }
  /// Statements from now on stop when `token` is stopped: they throw
  /// OperationalError, a running one as soon as the database lets it go
  /// (SQLite interrupts it; PostgreSQL asks the server to cancel it, and the
  /// connection is not pooled again). An empty token watches nothing. The
  /// default ignores the token.
  virtual void watch(std::stop_token token);
  /// Whether the statements from now on may scan (Compiled::heavy; the
  /// engine's connection says so before each). A session runs such a read
  /// outside a write transaction only with a place in its engine's lane of
  /// long statements, so a driver may give them threads of their own: SQLite
  /// finishes a heavy read that goes on past its inline budget on
  /// long_statement_pool(), a light one on the shared pool. The default
  /// ignores it.
  virtual void set_heavy(bool heavy);
};

/// One per engine: opens connections to the engine's database. Thread-safe.
class Connector {
 public:
  virtual ~Connector();
  virtual std::unique_ptr<Connection> connect() = 0;
  /// Opens a connection on the caller's executor.
  virtual Task<std::unique_ptr<AsyncConnection>> async_connect() = 0;
};

/// Builds an engine's connector from its URL and connect args; throws
/// InterfaceError for an argument it does not know, ValueError for a bad URL.
using ConnectorFactory = std::function<std::unique_ptr<Connector>(const Url& url, const ConnectArgs& args)>;

/// Registers `factory` for URLs `dialect+driver://...`; `driver` "" is the
/// dialect's default (plain `dialect://`). Thread-safe; never throws except
/// bad_alloc, so it may run during static initialisation.
void register_driver(std::string dialect, std::string driver, ConnectorFactory factory);

/// The connector for `url`. Throws InterfaceError when no driver is registered
/// for its dialect and driver name.
std::unique_ptr<Connector> make_connector(const Url& url, const ConnectArgs& args);

namespace detail {
/// Built-in drivers (registered on first use of make_connector).
void register_sqlite_driver();
void register_postgresql_driver();
}  // namespace detail

}  // namespace korvantis::sql
