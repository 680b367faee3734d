// The PostgreSQL driver proper: blocking and asynchronous connections and
// their connector. Settings and values live in postgresql_settings.cpp and
// postgresql_values.cpp.
//
// Asynchronous connections use libpq's non-blocking interface (connect poll,
// send, flush, consume input, results) and wait for their socket on the
// caller's event loop, so a statement never blocks the loop.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <korvantis/base/ascii.hpp>
#include <korvantis/base/offload.hpp>
#include <korvantis/base/yield.hpp>
#include <korvantis/sql/detail/postgresql.hpp>
#include <korvantis/sql/errors.hpp>

namespace korvantis::sql {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Rows of a result turned into values between two turns of the loop: a large
// result does not hold it.
constexpr int kRowsPerTurn = 1000;
using detail::pg::ConnPtr;
using detail::pg::ParamArrays;
using detail::pg::ResultPtr;
using detail::pg::Settings;
using detail::pg::connection_message;
using detail::pg::read_block;
using detail::pg::read_result;
using detail::pg::send_statement;
using detail::pg::throw_result_error;

/// The connection's socket watched by the event loop, through a duplicate
/// descriptor of its own. libpq closes its descriptor whenever it likes (a
/// connect moving on to the next address or host, a lost connection), and the
/// number may at once belong to another socket of the same event loop; the
/// duplicate keeps the watched number ours until reset() has deregistered it.
class BorrowedSocket {
 public:
  BorrowedSocket() = default;
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;
  BorrowedSocket(BorrowedSocket&& other) noexcept : socket_(std::move(other.socket_)) { other.socket_.reset(); }
  BorrowedSocket& operator=(BorrowedSocket&& other) noexcept {
    if (this != &other) {
      reset();
      socket_ = std::move(other.socket_);
      other.socket_.reset();
    }
    return *this;
  }
  ~BorrowedSocket() { reset(); }

  /// Throws OperationalError when no descriptor is left (EMFILE).
  void watch(const boost::asio::any_io_executor& executor, int fd) {
    reset();
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw OperationalError(std::string("cannot watch the connection: ") + std::strerror(errno));
    try {
      socket_.emplace(executor, own);
    } catch (...) {
      ::close(own);
      throw;
    }
  }
  void reset() noexcept {
    if (socket_) {
      boost::system::error_code ignored;
      socket_->cancel(ignored);
      ::close(socket_->release());  // deregistered first, while the number is still ours
      socket_.reset();
    }
  }
  explicit operator bool() const noexcept { return socket_.has_value(); }
  boost::asio::posix::stream_descriptor& operator*() { return *socket_; }
  boost::asio::posix::stream_descriptor* operator->() { return &*socket_; }

 private:
  std::optional<boost::asio::posix::stream_descriptor> socket_;
};

/// What the server said outside a statement. A FATAL message there (backend
/// terminated, server shutting down) dooms the connection before its socket
/// closes; notices are dropped rather than printed.
struct ServerNotes {
  bool fatal = false;

  void attach(PGconn* c) { PQsetNoticeReceiver(c, &ServerNotes::receive, this); }
  static void receive(void* self, const PGresult* res) { static_cast<ServerNotes*>(self)->note(res); }
  /// Also for a statement's error: a backend stopped while it ran answers
  /// with FATAL, and the end of the stream may come well after that.
  void note(const PGresult* res) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) fatal = true;
  }
};

// Asks the server to stop what the connection runs. PQcancel blocks while it
// connects to the server, so it runs on the worker pool, never on a loop.
void cancel_later(const std::shared_ptr<PGcancel>& cancel) {
  if (!cancel) return;
  korvantis::default_worker_pool().post([cancel] {
    char message[256];
    PQcancel(cancel.get(), message, sizeof message);
  });
}

// An idle connection whose socket is readable has news: usually the server's
// close (restart, terminated backend). Reading it tells whether it still lives.
bool idle_connection_alive(PGconn* c, const ServerNotes& notes) {
  if (notes.fatal || PQstatus(c) != CONNECTION_OK) return false;
  // read until the socket is drained: a closing server sends its last
  // message and then the end of the stream, which only a further read sees
  for (int round = 0; round < 8; ++round) {
    pollfd p{PQsocket(c), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) break;
    if (!PQconsumeInput(c)) return false;
  }
  PQisBusy(c);  // parses what is buffered: a FATAL notice, say
  while (PGnotify* n = PQnotifies(c)) PQfreemem(n);
  return !notes.fatal && PQstatus(c) == CONNECTION_OK;
}

// ---------------------------------------------------------------- sync

class SyncPg final : public Connection {
 public:
  explicit SyncPg(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) { open(); }

  Result execute(const std::string& sql, const Params& params) override {
    if (!in_transaction() && !idle_connection_alive(conn_.get(), notes_)) open();  // dropped while idle: reconnect
    ResultPtr res = detail::pg::exec_statement(conn_.get(), sql.c_str(), params);
    if (PQstatus(conn_.get()) != CONNECTION_OK) broken_ = true;
    if (!res) throw OperationalError(connection_message(conn_.get()), {}, sql);
    return read_result(res.get(), conn_.get(), sql);
  }
  bool in_transaction() const override {
    auto s = PQtransactionStatus(conn_.get());
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
  }
  bool is_broken() const override { return broken_ || PQstatus(conn_.get()) != CONNECTION_OK; }
  SyncPg(const SyncPg&) = delete;
  SyncPg& operator=(const SyncPg&) = delete;

 private:
  void open() {
    ParamArrays p(*settings_);
    ConnPtr c(PQconnectdbParams(p.keys.data(), p.values.data(), 0));
    if (!c || PQstatus(c.get()) != CONNECTION_OK) {
      throw OperationalError(settings_->where + ": " + connection_message(c.get()));
    }
    notes_ = ServerNotes{};
    notes_.attach(c.get());
    conn_ = std::move(c);
    broken_ = false;
  }

  std::shared_ptr<const Settings> settings_;
  ConnPtr conn_;
  ServerNotes notes_;
  bool broken_ = false;
};

// ---------------------------------------------------------------- async

class AsyncPg final : public AsyncConnection {
 public:
  explicit AsyncPg(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}
  ~AsyncPg() override {
    on_stop_.reset();
    close();
  }

  void watch(std::stop_token token) override {
    on_stop_.reset();  // waits for a callback running elsewhere
    stop_ = std::move(token);
    arm();
  }

  /// Opens the connection within the connect timeout, waiting on the caller's executor.
  Task<void> open() {
    on_stop_.reset();
    close();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_after(settings_->connect_timeout);
    ParamArrays p(*settings_);
    ConnPtr c(PQconnectStartParams(p.keys.data(), p.values.data(), 0));
    if (!c || PQstatus(c.get()) == CONNECTION_BAD) fail_connect(c.get());
    BorrowedSocket socket;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
      if (state == PGRES_POLLING_OK) break;
      if (state == PGRES_POLLING_FAILED) fail_connect(c.get());
      // libpq may have moved to another socket (another address of the host),
      // possibly under the same number: watch afresh each round
      socket.watch(executor, PQsocket(c.get()));
      co_await wait_connecting(*socket, timer,
                               state == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                              : asio::posix::descriptor_base::wait_write);
      state = PQconnectPoll(c.get());
    }
    if (PQsetnonblocking(c.get(), 1) != 0) fail_connect(c.get());
    // Reads outside a transaction match reads inside one only under READ
    // COMMITTED (a snapshot per statement either way); other defaults keep BEGIN.
    const std::string show = "SHOW default_transaction_isolation";
    if (!PQsendQuery(c.get(), show.c_str())) fail_connect(c.get());
    co_await flush(
        c.get(), [&] { return wait_connecting(*socket, timer, asio::posix::descriptor_base::wait_write); },
        [&] { fail_connect(c.get()); });
    ResultPtr isolation;
    for (;;) {
      if (!PQisBusy(c.get())) {
        ResultPtr res(PQgetResult(c.get()));
        if (!res) break;
        if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) read_result(res.get(), c.get(), show);  // throws
        isolation = std::move(res);
        continue;
      }
      co_await wait_connecting(*socket, timer, asio::posix::descriptor_base::wait_read);
      if (!PQconsumeInput(c.get())) fail_connect(c.get());
    }
    reads_need_transaction_ =
        !isolation || PQntuples(isolation.get()) != 1 ||
        std::strcmp(PQgetvalue(isolation.get(), 0, 0), "read committed") != 0;
    socket.reset();
    notes_ = ServerNotes{};
    notes_.attach(c.get());
    conn_ = std::move(c);
    broken_ = false;
    busy_ = false;
    rollback_in_flight_ = false;
    cancel_.reset(PQgetCancel(conn_.get()), &PQfreeCancel);
    cancelled_.store(false, std::memory_order_relaxed);
    arm();
  }

  Task<Result> execute(std::string sql, Params params) override {
    if (stop_.stop_requested()) stopped(sql);
    const Control control = control_of(sql);
    note_isolation(sql);
    // BEGIN waits for the first statement and travels with it (one round trip)
    if (control == Control::kBegin && !in_transaction()) {
      pending_begin_ = true;
      co_return Result{};
    }
    if (pending_begin_ && (control == Control::kCommit || control == Control::kRollback)) {
      pending_begin_ = false;  // nothing was sent: nothing to end
      co_return Result{};
    }
    if (control == Control::kRollback && rollback_in_flight_) co_return Result{};  // ended already
    if (rollback_in_flight_ && conn_) {
      PQconsumeInput(conn_.get());  // a failure shows in the status, checked below
      absorb_rollback();
    }
    // Outside a transaction nothing is lost by reopening a connection that
    // the server dropped while it was idle (restart, terminated backend).
    const bool open_transaction = !rollback_in_flight_ && server_in_transaction();
    if (!conn_ || (!open_transaction && !idle_connection_alive(conn_.get(), notes_))) co_await open();
    busy_ = true;  // stays set if the caller abandons the statement halfway
    // The socket is watched only while a statement runs, so that an idle
    // connection holds nothing of any event loop and may serve another one.
    BorrowedSocket socket;
    socket.watch(co_await asio::this_coro::executor, PQsocket(conn_.get()));
    std::optional<Clock::time_point> deadline;
    if (settings_->command_timeout) deadline = Clock::now() + *settings_->command_timeout;

    // Pipeline mode lets a statement travel behind a ROLLBACK whose answer is
    // still on its way and behind its own deferred BEGIN: one round trip.
    const bool with_begin = pending_begin_;
    const bool after_rollback = rollback_in_flight_;
    pending_begin_ = false;
    const bool pipelined = with_begin || after_rollback || control == Control::kRollback ||
                           PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF;
    if (pipelined && PQpipelineStatus(conn_.get()) == PQ_PIPELINE_OFF && !PQenterPipelineMode(conn_.get())) {
      fail(sql);
    }
    if (with_begin && !send_statement(conn_.get(), "BEGIN", {})) fail(sql);
    if (!send_statement(conn_.get(), sql.c_str(), params)) fail(sql);
    if (pipelined && !PQpipelineSync(conn_.get())) fail(sql);
    co_await flush_statement(*socket, deadline, sql);
    while (after_rollback && rollback_in_flight_) {
      co_await until_ready(*socket, deadline, sql);
      absorb_rollback(false);  // its outcome no longer matters
    }
    if (control == Control::kRollback && !with_begin) {
      // Sent: the server ends the transaction and frees its locks now. Its
      // answer is read with the next statement; a failure there only means a
      // lost connection, which ends the transaction as well.
      rollback_in_flight_ = true;
      busy_ = false;
      co_return Result{};
    }
    Outcome begin;
    if (with_begin) begin = co_await collect(*socket, deadline, sql);
    Outcome outcome = co_await collect(*socket, deadline, sql);
    if (pipelined) co_await end_of_pipeline(*socket, deadline, sql, true);
    busy_ = false;
    if (PQstatus(conn_.get()) != CONNECTION_OK) broken_ = true;
    if (begin.error) co_return read_result(begin.error.get(), conn_.get(), "BEGIN");  // throws
    if (outcome.error) co_return read_result(outcome.error.get(), conn_.get(), sql);  // throws
    if (!outcome.last) co_return Result{};
    if (!many_rows(outcome.last.get())) co_return read_result(outcome.last.get(), conn_.get(), sql);
    Result out;
    co_await read_in_turns(outcome.last.get(), out);
    co_return out;
  }

  // A plain statement on a settled connection is sent here, without waiting;
  // finish() reads its rows straight into the block. Anything else (BEGIN
  // pending, ROLLBACK in flight, a connection to reopen) goes through execute().
  Inline execute_inline(const std::string& sql, const Params& params, RowBlock&) override {
    if (stop_.stop_requested()) stopped(sql);
    if (!conn_ || busy_ || pending_begin_ || rollback_in_flight_ || control_of(sql) != Control::kOther ||
        PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF) {
      return Inline::kNotRun;
    }
    if (!server_in_transaction() && !idle_connection_alive(conn_.get(), notes_)) return Inline::kNotRun;
    note_isolation(sql);
    busy_ = true;  // stays set if finish() never runs: the pool drops the connection
    if (!send_statement(conn_.get(), sql.c_str(), params)) fail(sql);
    if (PQflush(conn_.get()) < 0) fail(sql);  // starts sending; finish() waits for the rest
    inline_sql_ = sql;
    inline_deadline_.reset();
    if (settings_->command_timeout) inline_deadline_ = Clock::now() + *settings_->command_timeout;
    return Inline::kUnfinished;
  }

  Task<void> finish(RowBlock& out) override {
    if (!busy_ || !conn_) throw InterfaceError("This connection has no statement to finish");
    const std::string& sql = inline_sql_;  // kept: its buffer serves the next statement
    const auto deadline = inline_deadline_;
    BorrowedSocket socket;
    socket.watch(co_await asio::this_coro::executor, PQsocket(conn_.get()));
    co_await flush_statement(*socket, deadline, sql);
    Outcome outcome = co_await collect(*socket, deadline, sql);
    busy_ = false;
    if (PQstatus(conn_.get()) != CONNECTION_OK) broken_ = true;
    if (outcome.error) throw_result_error(outcome.error.get(), conn_.get(), sql);
    if (!outcome.last) co_return;
    if (many_rows(outcome.last.get())) {
      co_await read_in_turns(outcome.last.get(), out);
    } else {
      read_block(outcome.last.get(), conn_.get(), sql, out);
    }
  }

  bool reads_need_transaction() const override { return reads_need_transaction_; }

  // A result too large to turn into values in one turn of the loop.
  static bool many_rows(const PGresult* res) {
    return PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > kRowsPerTurn;
  }
  // Its rows a slice at a time, the loop's other work in between.
  template <class Out>
  static Task<void> read_in_turns(const PGresult* res, Out& out) {
    const int rows = PQntuples(res);
    for (int from = 0; from < rows; from += kRowsPerTurn) {
      if (from != 0) co_await let_others_run();
      detail::pg::read_rows(res, from, std::min(rows, from + kRowsPerTurn), out);
    }
  }

  /// True inside a transaction, also one whose BEGIN waits for its first statement.
  bool in_transaction() const override {
    if (pending_begin_) return true;
    if (rollback_in_flight_) return false;
    return server_in_transaction();
  }
  bool is_broken() const override {
    // A cancel request may still be on its way: it must not reach the next user's statement.
    return broken_ || busy_ || !conn_ || notes_.fatal || cancelled_.load(std::memory_order_relaxed) ||
           PQstatus(conn_.get()) != CONNECTION_OK;
  }

 private:
  enum class Control { kBegin, kCommit, kRollback, kOther };

  static Control control_of(const std::string& sql) {
    if (sql == "BEGIN") return Control::kBegin;
    if (sql == "COMMIT") return Control::kCommit;
    if (sql == "ROLLBACK") return Control::kRollback;
    return Control::kOther;
  }

  // A statement that may change the isolation level of later transactions
  // (SET, set_config, SESSION CHARACTERISTICS) leaves the connection's reads in
  // transactions until it is reopened.
  void note_isolation(const std::string& sql) {
    if (reads_need_transaction_) return;
    static constexpr std::string_view word = "isolation";
    auto same = [](char a, char b) { return korvantis::ascii::lower(a) == b; };
    if (std::search(sql.begin(), sql.end(), word.begin(), word.end(), same) != sql.end()) {
      reads_need_transaction_ = true;
    }
  }

  bool server_in_transaction() const {
    if (!conn_) return false;
    auto s = PQtransactionStatus(conn_.get());
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
  }

  struct Outcome {
    ResultPtr last;
    ResultPtr error;
  };

  // The results of one query, up to libpq's end-of-query marker.
  Task<Outcome> collect(asio::posix::stream_descriptor& socket, std::optional<Clock::time_point> deadline,
                        const std::string& sql) {
    Outcome out;
    for (;;) {
      co_await until_ready(socket, deadline, sql);
      ResultPtr res(PQgetResult(conn_.get()));
      if (!res) break;
      const auto status = PQresultStatus(res.get());
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
        notes_.note(res.get());
        if (!out.error) out.error = std::move(res);
      } else if (status != PGRES_PIPELINE_ABORTED) {
        out.last = std::move(res);
      }
    }
    co_return out;
  }

  Task<void> until_ready(asio::posix::stream_descriptor& socket, std::optional<Clock::time_point> deadline,
                         const std::string& sql) {
    while (PQisBusy(conn_.get())) {
      co_await wait(socket, asio::posix::descriptor_base::wait_read, deadline, sql);
      if (!PQconsumeInput(conn_.get())) fail(sql);
    }
  }

  // Takes the answers of the ROLLBACK in flight as far as they have come
  // (result, end of query, pipeline sync) without waiting; once complete, the
  // connection leaves pipeline mode when `leave`.
  void absorb_rollback(bool leave = true) {
    while (rollback_in_flight_ && PQstatus(conn_.get()) == CONNECTION_OK && !PQisBusy(conn_.get())) {
      ResultPtr res(PQgetResult(conn_.get()));
      if (res && PQresultStatus(res.get()) == PGRES_PIPELINE_SYNC) {
        rollback_in_flight_ = false;
        if (leave) PQexitPipelineMode(conn_.get());
      } else if (res && PQresultStatus(res.get()) == PGRES_FATAL_ERROR) {
        // terminated before it rolled back: no sync follows, the next statement reopens
        notes_.note(res.get());
        if (notes_.fatal) return;
      }
    }
  }

  // Reads a pipeline's sync marker; leaves pipeline mode when `leave`.
  Task<void> end_of_pipeline(asio::posix::stream_descriptor& socket, std::optional<Clock::time_point> deadline,
                             const std::string& sql, bool leave) {
    co_await until_ready(socket, deadline, sql);
    ResultPtr sync(PQgetResult(conn_.get()));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) fail(sql);
    if (leave && !PQexitPipelineMode(conn_.get())) fail(sql);
  }

  // Sends what libpq still holds for the server. While the socket is full it
  // waits for room and reads meanwhile: a server blocked on sending its
  // answers takes no more of ours. `fail` throws.
  template <class WaitForRoom, class Fail>
  static Task<void> flush(PGconn* c, WaitForRoom wait_for_room, Fail fail) {
    for (;;) {
      const int flushed = PQflush(c);
      if (flushed == 0) co_return;
      if (flushed < 0) fail();
      co_await wait_for_room();
      if (!PQconsumeInput(c)) fail();
    }
  }

  Task<void> flush_statement(asio::posix::stream_descriptor& socket, std::optional<Clock::time_point> deadline,
                             const std::string& sql) {
    // not a coroutine: `deadline` is copied into the callable, as this call ends first
    auto wait_for_room = [this, &socket, deadline, &sql] {
      return wait(socket, asio::posix::descriptor_base::wait_write, deadline, sql);
    };
    return flush(conn_.get(), wait_for_room, [this, &sql] { fail(sql); });
  }

  [[noreturn]] void fail(const std::string& sql) {
    broken_ = true;
    busy_ = false;
    throw OperationalError(connection_message(conn_.get()), {}, sql);
  }

  // Waits until the socket is ready for `what`. Ready already (data that an
  // earlier read left in the socket): no wait, as no new readiness edge
  // would come for it.
  Task<void> wait(asio::posix::stream_descriptor& socket, asio::posix::descriptor_base::wait_type what,
                  std::optional<Clock::time_point> deadline, const std::string& sql) {
    pollfd p{PQsocket(conn_.get()), static_cast<short>(what == asio::posix::descriptor_base::wait_read ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) co_return;
    if (!deadline) {
      auto [ec] = co_await socket.async_wait(what, asio::as_tuple(asio::use_awaitable));
      if (ec) fail(sql);
      co_return;
    }
    asio::steady_timer timer(socket.get_executor());
    timer.expires_at(*deadline);
    auto outcome = co_await (socket.async_wait(what, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      // ask the server to stop the statement; the connection is dropped either way
      cancel_later(cancel_);
      broken_ = true;
      busy_ = false;
      throw OperationalError(settings_->where + ": statement timed out after " +
                                 std::to_string(settings_->command_timeout->count()) + " ms",
                             "57014", sql);
    }
  }

  [[noreturn]] void fail_connect(PGconn* c) const {
    throw OperationalError(settings_->where + ": " + connection_message(c));
  }

  // Waits while connecting, within the connect timeout that `timer` keeps.
  Task<void> wait_connecting(asio::posix::stream_descriptor& socket, asio::steady_timer& timer,
                             asio::posix::descriptor_base::wait_type what) {
    auto outcome = co_await (socket.async_wait(what, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      throw OperationalError(settings_->where + ": connection timed out after " +
                             std::to_string(settings_->connect_timeout.count()) + " ms");
    }
  }

  void close() { conn_.reset(); }

  [[noreturn]] void stopped(const std::string& sql) const {
    throw OperationalError(settings_->where + ": statement cancelled: its caller stopped waiting for it", "57014",
                           sql);
  }

  // Runs on the thread that stopped the token.
  struct Canceller {
    AsyncPg* self;
    void operator()() const noexcept {
      self->cancelled_.store(true, std::memory_order_relaxed);
      try {
        cancel_later(self->cancel_);
      } catch (...) {
        // out of memory: the statement runs to its command timeout
      }
    }
  };
  void arm() {
    if (stop_.stop_possible() && cancel_) on_stop_.emplace(stop_, Canceller{this});
  }

  std::shared_ptr<const Settings> settings_;
  ConnPtr conn_;
  ServerNotes notes_;
  bool broken_ = false;
  bool busy_ = false;
  bool pending_begin_ = false;       // BEGIN asked for, to be sent with the next statement
  bool rollback_in_flight_ = false;  // ROLLBACK sent, its answer not read yet
  bool reads_need_transaction_ = true;
  std::string inline_sql_;  // sent by execute_inline(), for finish()'s messages
  std::optional<Clock::time_point> inline_deadline_;
  std::shared_ptr<PGcancel> cancel_;  // of the open connection, shared with cancel requests in flight
  std::atomic<bool> cancelled_{false};  // a cancel request was sent for the caller
  std::stop_token stop_;
  std::optional<std::stop_callback<Canceller>> on_stop_;  // last: deregistered before the rest goes
};

class PgConnector final : public Connector {
 public:
  explicit PgConnector(Settings settings) : settings_(std::make_shared<const Settings>(std::move(settings))) {}
  std::unique_ptr<Connection> connect() override { return std::make_unique<SyncPg>(settings_); }
  Task<std::unique_ptr<AsyncConnection>> async_connect() override {
    auto conn = std::make_unique<AsyncPg>(settings_);
    co_await conn->open();
    co_return conn;
  }

 private:
  std::shared_ptr<const Settings> settings_;
};

std::unique_ptr<Connector> make_pg_connector(const Url& url, const ConnectArgs& args) {
  return std::make_unique<PgConnector>(detail::pg::make_settings(url, args));
}

}  // namespace

namespace detail {
void register_postgresql_driver() {
  for (const char* dialect : {"postgresql", "postgres"}) {
    for (const char* name : {"", "asyncpg", "psycopg", "psycopg2", "pg8000"}) {
      register_driver(dialect, name, make_pg_connector);
    }
  }
}
}  // namespace detail

}  // namespace korvantis::sql