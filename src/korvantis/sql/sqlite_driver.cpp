// SQLite embedded. The sqlite3 API stays in this file.
//
// Asynchronous connections step their statement on the caller's event loop
// while it is quick, and move it to a worker pool when it is not: past
// kInlineWork of stepping, or when a lock is held by another connection
// (waiting for it is what blocks). The budget counts work (virtual machine
// steps and rows), not time, so where a statement runs does not depend on
// how busy the machine is. Most statements of a web request
// take microseconds, where a thread hop would cost more than the work. The
// statement that ends a write transaction on a file (COMMIT, or a write
// outside a transaction) waits for the disk to sync: it runs on the pool from
// the start, since a single step of it may take milliseconds.
//
// A step is one call into SQLite and may scan a whole table without yielding
// a row. A progress handler watches it: past the inline budget it interrupts
// a query, which cannot be resumed but has changed nothing, so the query runs
// again from the start on the pool. A write is never interrupted for the
// budget (SQLite would roll back its transaction): one that may scan runs on
// the pool from the start. The same handler stops any statement past the
// command timeout, or when the caller's stop token is stopped.
//
// A heavy read (AsyncConnection::set_heavy: its session holds a place in the
// engine's lane for it) that leaves the loop outside a write transaction
// runs on the long statement pool. Light statements past their budget,
// commits, writes and waits for a lock run on the shared pool, so they never
// queue behind long reads.
//
// SQLite has one writer per database. The connections of this process to one
// file take turns through a write gate, held from a connection's first
// writing statement to the end of its transaction: a writer waits in a queue
// without a thread, and readers (WAL) never wait for it.
#include <korvantis/sql/driver.hpp>

#include <atomic>
#include <cctype>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <sqlite3.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/offload.hpp>
#include <korvantis/sql/detail/sqlite.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/url.hpp>

namespace korvantis::sql {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kStatementCache = 64;
// The progress handler runs every this many virtual machine steps (tens of
// microseconds of a scan).
constexpr int kProgressSteps = 1000;
// A statement on the loop leaves it past this much work: progress-handler
// calls, and one for each kRowsPerWork rows it yields (a row is copied out
// besides its steps). About a millisecond or two of a scan on a quiet machine.
constexpr std::uint32_t kInlineWork = 32;
constexpr std::uint32_t kRowsPerWork = 64;
// A query yielding rows is caught between two rows past kInlineWork and goes
// on where it is; one that yields none is interrupted here and run again.
constexpr std::uint32_t kInterruptWork = kInlineWork + kInlineWork / 2;
// A pattern is matched in one step, however long the text it scans: a query
// with a longer text value runs on the pool from the start.
constexpr std::size_t kInlineTextBytes = 64;
// A statement's command timeout before its first long step.
constexpr Clock::time_point kNotStarted = Clock::time_point::min();

[[noreturn]] void raise(int code, const std::string& message, const std::string& sql) {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT: throw IntegrityError(message, {}, sql);
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG: throw DataError(message, {}, sql);
    case SQLITE_INTERNAL: throw InternalError(message, {}, sql);
    case SQLITE_MISUSE: throw ProgrammingError(message, {}, sql);
    case SQLITE_NOTFOUND: throw NotSupportedError(message, {}, sql);
    default: throw OperationalError(message, {}, sql);  // errors, locks, I/O, "no such table"
  }
}

using detail::sqlite::gate_key;
using detail::sqlite::Settings;
using detail::sqlite::WriteGate;

class Statement {
 public:
  Statement(sqlite3_stmt* stmt, bool may_scan) : stmt_(stmt), may_scan_(may_scan) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const noexcept { return stmt_; }
  /// A write whose program walks a table (or runs a trigger).
  bool may_scan() const noexcept { return may_scan_; }

 private:
  sqlite3_stmt* stmt_;
  bool may_scan_;
};

// kRerun: a query interrupted at the inline budget, reset to run again.
enum class Step { kDone, kBudget, kBusy, kRerun };

// Names the file (as an absolute path) and, for SQLite's generic "cannot
// open", the likely cause: a folder that does not exist.
std::string open_failure(const Settings& settings, int rc, const std::string& message) {
  if (settings.uri) return "unable to open database file: " + message;
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(settings.filename, ec);
  if (ec) file = settings.filename;
  std::string text = "unable to open database file '" + file.string() + "'";
  if ((rc & 0xff) != SQLITE_CANTOPEN) return text + ": " + message;
  const std::filesystem::path folder = file.parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) return text + ": its folder does not exist";
  return text;
}

class SqliteConnection {
 public:
  SqliteConnection(const Settings& settings, std::shared_ptr<WriteGate> gate)
      : timeout_(settings.busy_timeout),
        command_timeout_(settings.command_timeout),
        gate_(std::move(gate)),
        syncs_(!settings.uri) {
    // One thread at a time uses a connection (the pool hands it to one user), so SQLite's own mutex is not needed.
    int flags = (settings.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                SQLITE_OPEN_NOMUTEX | (settings.uri ? SQLITE_OPEN_URI : 0);
    int rc = sqlite3_open_v2(settings.filename.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw OperationalError(open_failure(settings, rc, message));
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &SqliteConnection::on_busy, this);
    sqlite3_progress_handler(db_, kProgressSteps, &SqliteConnection::on_progress, this);
    // The journal mode of a file is stored in it: a reader leaves it as it is.
    if (!settings.read_only) run_simple(settings.wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=MEMORY");
    run_simple("PRAGMA foreign_keys=ON");
  }
  ~SqliteConnection() {
    cache_.clear();
    index_.clear();
    sqlite3_close_v2(db_);  // rolls back what is open
    if (holding_) gate_->release();
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  bool broken() const { return broken_; }
  /// Statements from now on stop when `token` is stopped.
  void watch(std::stop_token token) noexcept { stop_ = std::move(token); }
  /// Whether the statement prepared last may hold a step for long: a write
  /// that walks a table, or a query that matches a long text value (which
  /// one step does, however long the text it scans).
  bool may_scan(sqlite3_stmt* stmt, const Params& params) const {
    if (may_scan_) return true;
    if (sqlite3_stmt_readonly(stmt) == 0) return false;
    for (const Datum& d : params) {
      if (const auto* text = std::get_if<std::string>(&d); text && text->size() > kInlineTextBytes) return true;
    }
    return false;
  }
  std::chrono::milliseconds timeout() const { return timeout_; }

  /// Whether `stmt` must wait for the write gate before it runs.
  bool needs_gate(sqlite3_stmt* stmt) const {
    return gate_ && !holding_ && (sqlite3_stmt_readonly(stmt) == 0 || begins_writing(sqlite3_sql(stmt)));
  }
  bool try_gate() { return holding_ = gate_->try_acquire(); }
  /// In a transaction that holds the write gate.
  bool holding_gate() const { return holding_; }

  /// Whether running `stmt` commits written data to a file, and so waits for
  /// the disk: a write outside a transaction, or the end of a transaction
  /// that holds the write gate. Call once per statement, before it runs.
  bool commits_to_disk(sqlite3_stmt* stmt) {
    if (!syncs_) return false;
    const char* sql = sqlite3_sql(stmt);
    if (!in_transaction()) {
      // A SAVEPOINT outside a transaction opens one that its RELEASE commits.
      outer_savepoint_ = keyword_is(sql, "SAVEPOINT");
      return sqlite3_stmt_readonly(stmt) == 0;
    }
    return holding_ && (keyword_is(sql, "COMMIT") || keyword_is(sql, "END") ||
                        (outer_savepoint_ && keyword_is(sql, "RELEASE")));
  }
  Task<void> await_gate(sqlite3_stmt* stmt, const std::string& sql) {
    const bool got = co_await gate_->acquire(timeout_);
    if (!got) locked(stmt, sql);
    holding_ = true;
  }
  void block_on_gate(sqlite3_stmt* stmt, const std::string& sql) {
    if (!gate_->acquire_blocking(timeout_)) locked(stmt, sql);
    holding_ = true;
  }
  /// Hands the gate on once the transaction that took it has ended.
  void settle() {
    if (holding_ && sqlite3_get_autocommit(db_) != 0) {
      holding_ = false;
      gate_->release();
    }
  }

  /// Prepares (or takes from the cache) and binds.
  sqlite3_stmt* prepare(const std::string& sql, const Params& params) {
    // A rollback still runs for a caller that has gone: it frees the connection.
    if (stop_.stop_requested() && !keyword_is(sql.c_str(), "ROLLBACK")) cancelled(sql);
    deadline_ = command_timeout_ ? kNotStarted : Clock::time_point::max();
    interrupt_at_ = kNoBudget;
    why_ = Why::kNone;
    may_scan_ = false;
    sqlite3_stmt* stmt = nullptr;
    // Every parameter is bound again below, so old bindings need no clearing.
    if (!cache_.empty() && cache_.front().first == sql) {  // the last statement again: no hashing
      stmt = cache_.front().second->get();
      may_scan_ = cache_.front().second->may_scan();
      sqlite3_reset(stmt);
    } else if (auto it = index_.find(sql); it != index_.end()) {
      cache_.splice(cache_.begin(), cache_, it->second);
      stmt = it->second->second->get();
      may_scan_ = it->second->second->may_scan();
      sqlite3_reset(stmt);
    } else {
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                  &stmt, &tail);
      if (rc != SQLITE_OK) raise(rc, sqlite3_errmsg(db_), sql);
      if (stmt == nullptr) return nullptr;  // only blanks or a comment
      std::unique_ptr<Statement> kept;
      try {
        may_scan_ = sqlite3_stmt_readonly(stmt) == 0 && scans(sql);
        kept = std::make_unique<Statement>(stmt, may_scan_);
      } catch (...) {
        sqlite3_finalize(stmt);
        throw;
      }
      cache_.emplace_front(sql, std::move(kept));
      index_[sql] = cache_.begin();
      if (cache_.size() > kStatementCache) {
        index_.erase(cache_.back().first);
        cache_.pop_back();
      }
    }
    int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size())) {
      throw ProgrammingError("Incorrect number of bindings supplied. The current statement uses " +
                                 std::to_string(expected) + ", and there are " + std::to_string(params.size()) +
                                 " supplied.",
                             {}, sql);
    }
    for (int i = 0; i < expected; ++i) bind(stmt, i + 1, params[static_cast<std::size_t>(i)], sql);
    return stmt;
  }

  /// Steps `stmt`, appending rows to `out`. `on_loop`: it gives up past the
  /// inline budget or on a held lock instead of waiting; a query that has not
  /// finished by then comes back kRerun: reset, and `out` emptied.
  template <class Out>
  Step step(sqlite3_stmt* stmt, Out& out, const std::string& sql, bool on_loop) {
    no_wait_ = on_loop;
    int columns = sqlite3_column_count(stmt);
    // Only a query changes nothing when interrupted, so only a query may be run again.
    interrupt_at_ = on_loop && columns > 0 && sqlite3_stmt_readonly(stmt) != 0 ? kInterruptWork : kNoBudget;
    work_ = 0;
    why_ = Why::kNone;
    start(stmt, out, columns);
    std::uint32_t rows = 0;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        add_row(stmt, out, columns);
        if (on_loop) {
          if (++rows % kRowsPerWork == 0) ++work_;
          if (work_ >= kInlineWork) return Step::kBudget;  // goes on where it is, off the loop
        }
        continue;
      }
      if (rc == SQLITE_DONE) {
        out.rowcount = sqlite3_stmt_readonly(stmt) ? -1 : sqlite3_changes64(db_);
        sqlite3_reset(stmt);
        return Step::kDone;
      }
      if ((rc & 0xff) == SQLITE_INTERRUPT && why_ != Why::kNone) {
        sqlite3_reset(stmt);
        switch (std::exchange(why_, Why::kNone)) {
          case Why::kBudget: clear(out); return Step::kRerun;
          case Why::kTimeout: timed_out(sql);
          default: cancelled(sql);
        }
      }
      if (on_loop && ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)) {
        if (row_count(out) == 0) sqlite3_reset(stmt);  // nothing seen yet: run it again from the start
        return Step::kBusy;
      }
      std::string message = sqlite3_errmsg(db_);
      sqlite3_reset(stmt);
      if ((rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) {
        broken_ = true;
      }
      raise(rc, message, sql);
    }
  }

  Result execute(const std::string& sql, const Params& params) {
    Result out;
    sqlite3_stmt* stmt = prepare(sql, params);
    if (stmt == nullptr) return out;
    if (needs_gate(stmt)) block_on_gate(stmt, sql);
    try {
      step(stmt, out, sql, false);
    } catch (...) {
      settle();
      throw;
    }
    settle();
    return out;
  }

 private:
  /// Whether `sql` starts with `word` (upper case), as a whole word.
  static bool keyword_is(const char* sql, std::string_view word) {
    if (sql == nullptr) return false;
    while (std::isspace(static_cast<unsigned char>(*sql))) ++sql;
    for (char w : word) {
      if (std::toupper(static_cast<unsigned char>(*sql)) != w) return false;
      ++sql;
    }
    return !std::isalnum(static_cast<unsigned char>(*sql)) && *sql != '_';
  }
  // BEGIN IMMEDIATE and BEGIN EXCLUSIVE take the write lock before any write.
  static bool begins_writing(const char* sql) {
    if (sql == nullptr || (*sql != 'B' && *sql != 'b')) return false;
    std::string text(sql);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text.rfind("BEGIN", 0) == 0 &&
           (text.find("IMMEDIATE") != std::string::npos || text.find("EXCLUSIVE") != std::string::npos);
  }
  [[noreturn]] void timed_out(const std::string& sql) const {
    throw OperationalError("statement timed out after " + std::to_string(command_timeout_->count()) + " ms",
                           "57014", sql);
  }
  [[noreturn]] static void cancelled(const std::string& sql) {
    throw OperationalError("statement cancelled: its caller stopped waiting for it", "57014", sql);
  }

  // Whether the program of the write `sql` walks a table or runs a trigger
  // (its program is read once, when the statement is first prepared).
  bool scans(const std::string& sql) {
    const std::string explain = "EXPLAIN " + sql;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, explain.c_str(), static_cast<int>(explain.size()), &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return true;  // cannot tell: assume the worst
    }
    Statement program(raw, false);
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      const auto* op = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
      if (op == nullptr) continue;
      const std::string_view name(op);
      if (name == "Rewind" || name == "Last" || name == "SorterSort" || name == "Sort" || name == "Program") {
        return true;
      }
    }
    return rc != SQLITE_DONE;
  }

  [[noreturn]] static void locked(sqlite3_stmt* stmt, const std::string& sql) {
    sqlite3_reset(stmt);
    throw OperationalError("database is locked", {}, sql);
  }

  static void start(sqlite3_stmt* stmt, Result& out, int columns) {
    if (out.columns.empty() && columns > 0) {
      for (int c = 0; c < columns; ++c) out.columns.emplace_back(sqlite3_column_name(stmt, c));
    }
  }
  static void start(sqlite3_stmt*, RowBlock& out, int columns) { out.width = static_cast<std::size_t>(columns); }
  static void add_row(sqlite3_stmt* stmt, Result& out, int columns) {
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(column(stmt, c));
    out.rows.push_back(std::move(row));
  }
  static void add_row(sqlite3_stmt* stmt, RowBlock& out, int columns) {
    if (out.values.empty()) out.values.reserve(static_cast<std::size_t>(columns) * 4);
    for (int c = 0; c < columns; ++c) out.values.push_back(column(stmt, c));
  }
  static void clear(Result& out) { out.rows.clear(); }
  static void clear(RowBlock& out) { out.values.clear(); }
  static std::size_t row_count(const Result& out) { return out.rows.size(); }
  static std::size_t row_count(const RowBlock& out) { return out.rows(); }

  static int on_busy(void* self, int count) {
    auto* conn = static_cast<SqliteConnection*>(self);
    if (conn->no_wait_ || conn->stop_.stop_requested() || conn->past_deadline(Clock::now())) return 0;
    if (count == 0) conn->busy_since_ = Clock::now();
    if (Clock::now() - conn->busy_since_ >= conn->timeout_) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 5));
    return 1;
  }

  // The command timeout runs from the statement's first long step: a quick
  // statement never reads the clock for it, and a long one is late by a few
  // microseconds at most.
  bool past_deadline(Clock::time_point now) {
    if (deadline_ == kNotStarted) deadline_ = now + *command_timeout_;
    return now >= deadline_;
  }

  // Non-zero interrupts the running statement; why_ says why.
  static int on_progress(void* self) {
    auto* conn = static_cast<SqliteConnection*>(self);
    if (conn->stop_.stop_requested()) {
      conn->why_ = Why::kStopped;
      return 1;
    }
    if (conn->interrupt_at_ != kNoBudget && ++conn->work_ >= conn->interrupt_at_) {
      conn->why_ = Why::kBudget;
      return 1;
    }
    if (conn->deadline_ != Clock::time_point::max() && conn->past_deadline(Clock::now())) {
      conn->why_ = Why::kTimeout;
      return 1;
    }
    return 0;
  }

  void run_simple(const char* sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
      std::string message = error ? error : "error";
      sqlite3_free(error);
      raise(rc, message, sql);
    }
  }

  static void bind(sqlite3_stmt* stmt, int index, const Datum& value, const std::string& sql) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<T, bool>) {
            return sqlite3_bind_int(stmt, index, v ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, index, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT);
          }
        },
        value);
    if (rc != SQLITE_OK) raise(rc, "could not bind parameter " + std::to_string(index), sql);
  }

  // Read through the column's value: connections are opened without a mutex,
  // so the value needs no protection, and one lookup serves type and content.
  static Datum column(sqlite3_stmt* stmt, int c) {
    sqlite3_value* v = sqlite3_column_value(stmt, c);
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER: return std::int64_t{sqlite3_value_int64(v)};
      case SQLITE_FLOAT: return sqlite3_value_double(v);
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(v)));
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
        return Blob(data, data + sqlite3_value_bytes(v));
      }
      default: return std::monostate{};
    }
  }

  sqlite3* db_ = nullptr;
  std::chrono::milliseconds timeout_;
  std::optional<std::chrono::milliseconds> command_timeout_;
  std::shared_ptr<WriteGate> gate_;  // none for the connector's keeper, which only holds a memory database
  bool holding_ = false;
  bool syncs_;                   // a file: committing waits for the disk (a memory database does not)
  bool outer_savepoint_ = false;  // the open transaction began with a SAVEPOINT
  bool no_wait_ = false;
  bool broken_ = false;
  bool may_scan_ = false;  // of the statement prepared last
  enum class Why { kNone, kBudget, kTimeout, kStopped };
  Why why_ = Why::kNone;                                // what interrupted the running statement
  static constexpr std::uint32_t kNoBudget = UINT32_MAX;
  std::uint32_t work_ = 0;                // of the running statement, counted against the inline budget
  std::uint32_t interrupt_at_ = kNoBudget;  // a query on the loop stops here, to run again
  Clock::time_point deadline_ = Clock::time_point::max();    // the command timeout of the running statement
  std::stop_token stop_;
  Clock::time_point busy_since_{};
  using Entry = std::pair<std::string, std::unique_ptr<Statement>>;
  std::list<Entry> cache_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

class SyncSqlite final : public Connection {
 public:
  SyncSqlite(const Settings& settings, std::shared_ptr<WriteGate> gate) : conn_(settings, std::move(gate)) {}
  Result execute(const std::string& sql, const Params& params) override { return conn_.execute(sql, params); }
  bool in_transaction() const override { return conn_.in_transaction(); }
  bool is_broken() const override { return conn_.broken(); }

 private:
  SqliteConnection conn_;
};

class AsyncSqlite final : public AsyncConnection {
 public:
  explicit AsyncSqlite(std::unique_ptr<SqliteConnection> conn) : conn_(std::move(conn)) {}
  Task<Result> execute(std::string sql, Params params) override {
    Result out;
    if (run_inline(sql, params, out) == Inline::kUnfinished) co_await run_rest(out);
    co_return out;
  }
  Inline execute_inline(const std::string& sql, const Params& params, RowBlock& out) override {
    return run_inline(sql, params, out);
  }
  Task<void> finish(RowBlock& out) override { co_await run_rest(out); }
  bool in_transaction() const override { return conn_->in_transaction(); }
  bool is_broken() const override { return conn_->broken(); }
  // Outside a transaction each read sees the latest committed data.
  bool reads_need_transaction() const override { return false; }
  void watch(std::stop_token token) override { conn_->watch(std::move(token)); }
  void set_heavy(bool heavy) override { heavy_ = heavy; }

 private:
  // Steps on the caller's thread while quick; kUnfinished leaves the rest to
  // run_rest(): a long statement (continued, or a query run again), a held
  // lock, a writer waiting its turn, a commit to disk or a statement that may
  // scan.
  template <class Out>
  Inline run_inline(const std::string& sql, const Params& params, Out& out) {
    SqliteConnection& conn = *conn_;
    sqlite3_stmt* stmt = conn.prepare(sql, params);
    if (stmt == nullptr) return Inline::kDone;
    // Runs whole on the pool: a commit waits for the disk, a scan may hold a step for long.
    const bool to_disk = conn.commits_to_disk(stmt);
    const bool commits = to_disk || conn.may_scan(stmt, params);
    bool locked = false;
    if (conn.needs_gate(stmt) && !conn.try_gate()) {
      wait_gate_ = true;
    } else if (!commits) {
      Step how = Step::kBusy;
      try {
        how = conn.step(stmt, out, sql, true);
      } catch (...) {
        conn.settle();
        throw;
      }
      if (how == Step::kDone) {
        conn.settle();
        return Inline::kDone;
      }
      locked = how == Step::kBusy;
    }
    pending_ = stmt;
    pending_sql_ = sql;
    commits_ = commits;
    // A heavy read that goes on past its budget, outside a write transaction,
    // is long: it runs on the long lane. Light reads, writes, commits and
    // waits for a lock keep the shared pool, where nothing long queues before them.
    long_ = heavy_ && !wait_gate_ && !to_disk && !locked && !conn.holding_gate() && sqlite3_stmt_readonly(stmt) != 0;
    return Inline::kUnfinished;
  }
  template <class Out>
  Task<void> run_rest(Out& out) {
    if (pending_ == nullptr) throw InterfaceError("This connection has no statement to finish");
    sqlite3_stmt* stmt = std::exchange(pending_, nullptr);
    std::string sql = std::move(pending_sql_);
    const bool commits = std::exchange(commits_, false);
    SqliteConnection& conn = *conn_;
    // However this ends (done, failed, or the loop torn down), the gate is handed on with the transaction.
    struct Settle {
      SqliteConnection& conn;
      ~Settle() { conn.settle(); }
    } settle{conn};
    if (std::exchange(wait_gate_, false)) {
      co_await conn.await_gate(stmt, sql);
      if (!commits && conn.step(stmt, out, sql, true) == Step::kDone) co_return;
    }
    const bool long_one = std::exchange(long_, false);
    co_await offload(long_one ? long_statement_pool() : default_worker_pool(), [&] {
      conn.step(stmt, out, sql, false);
      conn.settle();  // the next writer need not wait for this coroutine's way back to its loop
    });
  }

  std::unique_ptr<SqliteConnection> conn_;
  sqlite3_stmt* pending_ = nullptr;  // stepped past the inline budget, to finish off the loop
  std::string pending_sql_;
  bool wait_gate_ = false;  // pending_ has not started: it waits for the write gate
  bool commits_ = false;    // pending_ runs whole on the pool: it commits to disk or may scan
  bool long_ = false;       // pending_ is a long read: it runs on the long lane
  bool heavy_ = false;      // the statements from now on are heavy (set_heavy)
};

class SqliteConnector final : public Connector {
 public:
  explicit SqliteConnector(Settings settings)
      : settings_(std::move(settings)), gate_(WriteGate::of(gate_key(settings_))) {
    // A memory database lives while one connection holds it: the connector
    // keeps one so that every connection of the engine sees the same data.
    if (settings_.uri) keeper_ = std::make_unique<SqliteConnection>(settings_, nullptr);
  }
  std::unique_ptr<Connection> connect() override { return std::make_unique<SyncSqlite>(settings_, gate_); }
  Task<std::unique_ptr<AsyncConnection>> async_connect() override {
    co_return std::make_unique<AsyncSqlite>(std::make_unique<SqliteConnection>(settings_, gate_));
  }

 private:
  Settings settings_;
  std::shared_ptr<WriteGate> gate_;
  std::unique_ptr<SqliteConnection> keeper_;
};

std::unique_ptr<Connector> make_sqlite_connector(const Url& url, const ConnectArgs& args) {
  return std::make_unique<SqliteConnector>(detail::sqlite::make_settings(url, args));
}

}  // namespace

namespace detail {
void register_sqlite_driver() {
  for (const char* name : {"", "pysqlite", "aiosqlite"}) register_driver("sqlite", name, make_sqlite_connector);
}
}  // namespace detail

}  // namespace korvantis::sql
