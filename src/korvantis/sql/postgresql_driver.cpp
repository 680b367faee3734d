// PostgreSQL through libpq. The libpq API stays in this file.
//
// Asynchronous connections use libpq's non-blocking interface (connect poll,
// send, flush, consume input, results) and wait for their socket on the
// caller's event loop, so a statement never blocks the loop. Values travel in
// text form: doubles typed float8, booleans bool, bytes as binary bytea;
// integers and text untyped, so that the server reads them as the type of
// their place (an int4 argument, a date, numeric or JSON column). Results are
// read by column type.
#include <korvantis/base/ascii.hpp>
#include <korvantis/sql/driver.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/url.hpp>

namespace korvantis::sql {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Type OIDs of pg_type that results are read by.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701;

struct PgConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;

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

struct PgResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

/// Connection parameters, as libpq keywords, built once per engine.
struct Settings {
  std::vector<std::pair<std::string, std::string>> params;
  std::chrono::milliseconds connect_timeout{10000};
  std::optional<std::chrono::milliseconds> command_timeout{};
  std::string where;  // "postgresql 127.0.0.1:5432/db" for messages; no credentials
};

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string connection_message(PGconn* c) { return trim(c ? PQerrorMessage(c) : "out of memory"); }

// ---------------------------------------------------------------- parameters

/// Parameters in libpq's text form; owns the texts the pointers refer to.
struct Bound {
  std::vector<std::string> texts;
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit Bound(const Params& params) {
    const std::size_t n = params.size();
    texts.resize(n);
    types.resize(n, 0);
    values.resize(n, nullptr);
    lengths.resize(n, 0);
    formats.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              values[i] = nullptr;
            } else if constexpr (std::is_same_v<T, bool>) {
              types[i] = kBool;
              texts[i] = v ? "t" : "f";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              texts[i] = std::to_string(v);  // untyped: takes the type of its place (int4 argument, bigint column)
            } else if constexpr (std::is_same_v<T, double>) {
              types[i] = kFloat8;
              if (std::isnan(v)) {
                texts[i] = "NaN";
              } else if (std::isinf(v)) {
                texts[i] = v > 0 ? "Infinity" : "-Infinity";
              } else {
                char buf[32];
                auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
                texts[i].assign(buf, end);
              }
            } else if constexpr (std::is_same_v<T, std::string>) {
              texts[i] = v;
            } else {
              types[i] = kBytea;
              formats[i] = 1;
              texts[i].assign(reinterpret_cast<const char*>(v.data()), v.size());
            }
          },
          params[i]);
      if (!std::holds_alternative<std::monostate>(params[i])) {
        values[i] = texts[i].data();
        lengths[i] = static_cast<int>(texts[i].size());
      }
    }
  }
  int count() const { return static_cast<int>(values.size()); }
};

// ---------------------------------------------------------------- results

Blob decode_bytea(const char* text) {
  std::size_t out_len = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &out_len);
  if (!raw) throw InterfaceError("cannot decode a bytea value");
  Blob out(raw, raw + out_len);
  PQfreemem(raw);
  return out;
}

// Parses one value of a result straight into `out` (no intermediate Datum).
void append_value(std::vector<Datum>& out, const PGresult* res, int row, int col, Oid type) {
  if (PQgetisnull(res, row, col)) {
    out.emplace_back();
    return;
  }
  const char* text = PQgetvalue(res, row, col);
  const auto len = static_cast<std::size_t>(PQgetlength(res, row, col));
  switch (type) {
    case kBool: out.emplace_back(text[0] == 't'); return;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(text, text + len, n);
      if (ec == std::errc() && end == text + len) {
        out.emplace_back(n);
      } else {
        out.emplace_back(std::in_place_type<std::string>, text, len);
      }
      return;
    }
    case kFloat4:
    case kFloat8: {
      // from_chars also reads "NaN", "Infinity" and "-Infinity"
      double d = 0;
      auto [end, ec] = std::from_chars(text, text + len, d);
      if (ec != std::errc() || end != text + len) d = std::strtod(text, nullptr);
      out.emplace_back(d);
      return;
    }
    case kBytea: out.emplace_back(decode_bytea(text)); return;
    default: out.emplace_back(std::in_place_type<std::string>, text, len); return;  // text, numeric, dates, JSON, ...
  }
}

std::vector<Oid> column_types(const PGresult* res) {
  const int cols = PQnfields(res);
  std::vector<Oid> types(static_cast<std::size_t>(cols));
  for (int c = 0; c < cols; ++c) types[static_cast<std::size_t>(c)] = PQftype(res, c);
  return types;
}

std::int64_t rows_changed(const PGresult* res) {
  const char* status = PQcmdStatus(const_cast<PGresult*>(res));
  const char* tuples = PQcmdTuples(const_cast<PGresult*>(res));
  const bool query = std::strncmp(status, "SELECT", 6) == 0 || std::strncmp(status, "FETCH", 5) == 0 ||
                     std::strncmp(status, "SHOW", 4) == 0;
  if (!query && tuples && *tuples) return std::strtoll(tuples, nullptr, 10);
  return -1;
}

[[noreturn]] void throw_result_error(const PGresult* res, PGconn* conn, const std::string& sql) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (state && *state && primary) {
    // the primary text only: the detail line quotes row values
    std::string message = primary;
    if (state[0] == '2' && state[1] == '2') {
      // data errors quote the offending input after ': "'
      if (auto cut = message.find(": \""); cut != std::string::npos) message.erase(cut);
    }
    throw_for_sqlstate(state, message, sql);
  }
  std::string message = trim(PQresultErrorMessage(res));
  if (message.empty()) message = connection_message(conn);
  // no SQLSTATE: the client side failed (lost connection, protocol)
  throw OperationalError(message, {}, sql);
}

/// Turns one finished result into a Result, or throws its error.
Result read_result(const PGresult* res, PGconn* conn, const std::string& sql) {
  switch (PQresultStatus(res)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK: {
      Result out;
      const auto types = column_types(res);
      const int rows = PQntuples(res);
      out.columns.reserve(types.size());
      for (std::size_t c = 0; c < types.size(); ++c) out.columns.emplace_back(PQfname(res, static_cast<int>(c)));
      out.rows.reserve(static_cast<std::size_t>(rows));
      for (int r = 0; r < rows; ++r) {
        Row& row = out.rows.emplace_back();
        row.reserve(types.size());
        for (std::size_t c = 0; c < types.size(); ++c) append_value(row, res, r, static_cast<int>(c), types[c]);
      }
      out.rowcount = rows_changed(res);
      return out;
    }
    case PGRES_EMPTY_QUERY: return Result{};
    default: throw_result_error(res, conn, sql);
  }
}

/// As read_result(), into one block of values.
void read_block(const PGresult* res, PGconn* conn, const std::string& sql, RowBlock& out) {
  switch (PQresultStatus(res)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK: {
      const auto types = column_types(res);
      const int rows = PQntuples(res);
      out.width = types.size();
      out.values.reserve(out.values.size() + static_cast<std::size_t>(rows) * types.size());
      for (int r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < types.size(); ++c) append_value(out.values, res, r, static_cast<int>(c), types[c]);
      }
      out.rowcount = rows_changed(res);
      return;
    }
    case PGRES_EMPTY_QUERY: return;
    default: throw_result_error(res, conn, sql);
  }
}

// ---------------------------------------------------------------- settings

std::chrono::milliseconds seconds_arg(std::string_view key, const boost::json::value& v) {
  double seconds = 0;
  if (v.is_number()) {
    seconds = v.to_number<double>();
  } else if (v.is_string()) {
    const std::string s(v.get_string());
    char* end = nullptr;
    seconds = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0') seconds = -1;
  } else {
    seconds = -1;
  }
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
    throw ValueError("connect argument '" + std::string(key) + "' must be a positive number of seconds");
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

std::string text_arg(std::string_view key, const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_bool()) return v.get_bool() ? "1" : "0";
  throw ValueError("connect argument '" + std::string(key) + "' must be a text or a number");
}

// libpq keywords that may be passed as they are.
bool is_passthrough(std::string_view key) {
  for (std::string_view k : {"application_name", "sslmode", "sslrootcert", "sslcert", "sslkey", "sslpassword",
                             "sslcrl", "target_session_attrs", "keepalives", "keepalives_idle",
                             "keepalives_interval", "keepalives_count", "tcp_user_timeout", "gssencmode",
                             "channel_binding", "passfile", "service"}) {
    if (key == k) return true;
  }
  return false;
}

Settings make_settings(const Url& url, const ConnectArgs& args) {
  Settings s;
  auto set = [&](std::string key, std::string value) {
    for (auto& [k, v] : s.params) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    s.params.emplace_back(std::move(key), std::move(value));
  };
  if (url.host) set("host", *url.host);
  if (url.port) set("port", std::to_string(*url.port));
  if (url.username) set("user", *url.username);
  if (url.password) set("password", *url.password);
  if (url.database) set("dbname", *url.database);
  // dead peers are noticed within about a minute even while a statement waits
  set("keepalives", "1");
  set("keepalives_idle", "30");
  set("keepalives_interval", "10");
  set("keepalives_count", "3");
  set("client_encoding", "UTF8");
  set("options", "-c DateStyle=ISO");

  auto apply = [&](std::string_view key, const boost::json::value& v) {
    if (key == "connect_timeout" || key == "timeout") {
      s.connect_timeout = seconds_arg(key, v);
    } else if (key == "command_timeout") {
      if (!v.is_null()) s.command_timeout = seconds_arg(key, v);
    } else if (key == "host" || key == "port" || key == "user" || key == "password" || key == "dbname" ||
               is_passthrough(key)) {
      set(std::string(key), text_arg(key, v));
    } else if (key == "statement_cache_size" || key == "prepared_statement_cache_size" || key == "ssl") {
      // options of other PostgreSQL bindings with no meaning here
      if (key == "ssl" && v.is_bool() && v.get_bool()) set("sslmode", "require");
    } else {
      throw InterfaceError("Unknown PostgreSQL connect argument '" + std::string(key) + "'");
    }
  };
  for (const auto& [key, value] : url.query) apply(key, boost::json::value(value));
  for (const auto& [key, value] : args) apply(key, value);
  set("connect_timeout", std::to_string(std::max<std::int64_t>(1, (s.connect_timeout.count() + 999) / 1000)));
  if (s.command_timeout) {
    // the server stops a longer statement too, which also bounds blocking connections
    set("options", "-c DateStyle=ISO -c statement_timeout=" + std::to_string(s.command_timeout->count()));
  }

  std::string host = "localhost", port = "5432", db;
  for (const auto& [k, v] : s.params) {
    if (k == "host") host = v;
    if (k == "port") port = v;
    if (k == "dbname") db = v;
  }
  s.where = "postgresql " + host + ":" + port + (db.empty() ? "" : "/" + db);
  return s;
}

struct ParamArrays {
  std::vector<const char*> keys, values;
  explicit ParamArrays(const Settings& s) {
    for (const auto& [k, v] : s.params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
  }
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
    Bound bound(params);
    PgResultPtr res(PQexecParams(conn_.get(), sql.c_str(), bound.count(), bound.types.data(), bound.values.data(),
                                 bound.lengths.data(), bound.formats.data(), 0));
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
    PgConnPtr c(PQconnectdbParams(p.keys.data(), p.values.data(), 0));
    if (!c || PQstatus(c.get()) != CONNECTION_OK) {
      throw OperationalError(settings_->where + ": " + connection_message(c.get()));
    }
    notes_ = ServerNotes{};
    notes_.attach(c.get());
    conn_ = std::move(c);
    broken_ = false;
  }

  std::shared_ptr<const Settings> settings_;
  PgConnPtr conn_;
  ServerNotes notes_;
  bool broken_ = false;
};

// ---------------------------------------------------------------- async

class AsyncPg final : public AsyncConnection {
 public:
  explicit AsyncPg(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}
  ~AsyncPg() override { close(); }

  /// Opens the connection within the connect timeout, waiting on the caller's executor.
  Task<void> open() {
    close();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_after(settings_->connect_timeout);
    ParamArrays p(*settings_);
    PgConnPtr c(PQconnectStartParams(p.keys.data(), p.values.data(), 0));
    if (!c || PQstatus(c.get()) == CONNECTION_BAD) {
      throw OperationalError(settings_->where + ": " + connection_message(c.get()));
    }
    BorrowedSocket socket;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
      if (state == PGRES_POLLING_OK) break;
      if (state == PGRES_POLLING_FAILED) {
        throw OperationalError(settings_->where + ": " + connection_message(c.get()));
      }
      // libpq may have moved to another socket (another address of the host),
      // possibly under the same number: watch afresh each round
      socket.watch(executor, PQsocket(c.get()));
      const auto wait = state == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                       : asio::posix::descriptor_base::wait_write;
      auto outcome = co_await (socket->async_wait(wait, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 1) {
        throw OperationalError(settings_->where + ": connection timed out after " +
                               std::to_string(settings_->connect_timeout.count()) + " ms");
      }
      state = PQconnectPoll(c.get());
    }
    if (PQsetnonblocking(c.get(), 1) != 0) {
      throw OperationalError(settings_->where + ": " + connection_message(c.get()));
    }
    // Reads outside a transaction match reads inside one only under READ
    // COMMITTED (a snapshot per statement either way); other defaults keep BEGIN.
    const std::string show = "SHOW default_transaction_isolation";
    if (!PQsendQuery(c.get(), show.c_str())) {
      throw OperationalError(settings_->where + ": " + connection_message(c.get()));
    }
    PgResultPtr isolation;
    bool reading = false;
    for (;;) {
      if (!reading) {
        const int flushed = PQflush(c.get());
        if (flushed < 0) throw OperationalError(settings_->where + ": " + connection_message(c.get()));
        reading = flushed == 0;
      }
      if (reading && !PQisBusy(c.get())) {
        PgResultPtr res(PQgetResult(c.get()));
        if (!res) break;
        if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) read_result(res.get(), c.get(), show);  // throws
        isolation = std::move(res);
        continue;
      }
      const auto wait = reading ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
      auto outcome = co_await (socket->async_wait(wait, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 1) {
        throw OperationalError(settings_->where + ": connection timed out after " +
                               std::to_string(settings_->connect_timeout.count()) + " ms");
      }
      if (!PQconsumeInput(c.get())) throw OperationalError(settings_->where + ": " + connection_message(c.get()));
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
  }

  Task<Result> execute(std::string sql, Params params) override {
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
    if (with_begin && !PQsendQueryParams(conn_.get(), "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0)) fail(sql);
    Bound bound(params);
    if (!PQsendQueryParams(conn_.get(), sql.c_str(), bound.count(), bound.types.data(), bound.values.data(),
                           bound.lengths.data(), bound.formats.data(), 0)) {
      fail(sql);
    }
    if (pipelined && !PQpipelineSync(conn_.get())) fail(sql);
    for (;;) {
      const int flushed = PQflush(conn_.get());
      if (flushed == 0) break;
      if (flushed < 0) fail(sql);
      co_await wait(*socket, asio::posix::descriptor_base::wait_write, deadline, sql);
      if (!PQconsumeInput(conn_.get())) fail(sql);
    }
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
    co_return read_result(outcome.last.get(), conn_.get(), sql);
  }

  // A plain statement on a settled connection is sent here, without waiting;
  // finish() reads its rows straight into the block. Anything else (BEGIN
  // pending, ROLLBACK in flight, a connection to reopen) goes through execute().
  Inline execute_inline(const std::string& sql, const Params& params, RowBlock&) override {
    if (!conn_ || busy_ || pending_begin_ || rollback_in_flight_ || control_of(sql) != Control::kOther ||
        PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF) {
      return Inline::kNotRun;
    }
    if (!server_in_transaction() && !idle_connection_alive(conn_.get(), notes_)) return Inline::kNotRun;
    note_isolation(sql);
    busy_ = true;  // stays set if finish() never runs: the pool drops the connection
    Bound bound(params);
    if (!PQsendQueryParams(conn_.get(), sql.c_str(), bound.count(), bound.types.data(), bound.values.data(),
                           bound.lengths.data(), bound.formats.data(), 0)) {
      fail(sql);
    }
    if (PQflush(conn_.get()) < 0) fail(sql);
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
    for (;;) {
      const int flushed = PQflush(conn_.get());
      if (flushed == 0) break;
      if (flushed < 0) fail(sql);
      co_await wait(*socket, asio::posix::descriptor_base::wait_write, deadline, sql);
      if (!PQconsumeInput(conn_.get())) fail(sql);
    }
    Outcome outcome = co_await collect(*socket, deadline, sql);
    busy_ = false;
    if (PQstatus(conn_.get()) != CONNECTION_OK) broken_ = true;
    if (outcome.error) throw_result_error(outcome.error.get(), conn_.get(), sql);
    if (outcome.last) read_block(outcome.last.get(), conn_.get(), sql, out);
  }

  bool reads_need_transaction() const override { return reads_need_transaction_; }

  /// True inside a transaction, also one whose BEGIN waits for its first statement.
  bool in_transaction() const override {
    if (pending_begin_) return true;
    if (rollback_in_flight_) return false;
    return server_in_transaction();
  }
  bool is_broken() const override {
    return broken_ || busy_ || !conn_ || notes_.fatal || PQstatus(conn_.get()) != CONNECTION_OK;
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
    PgResultPtr last;
    PgResultPtr error;
  };

  // The results of one query, up to libpq's end-of-query marker.
  Task<Outcome> collect(asio::posix::stream_descriptor& socket, std::optional<Clock::time_point> deadline,
                        const std::string& sql) {
    Outcome out;
    for (;;) {
      co_await until_ready(socket, deadline, sql);
      PgResultPtr res(PQgetResult(conn_.get()));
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
      PgResultPtr res(PQgetResult(conn_.get()));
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
    PgResultPtr sync(PQgetResult(conn_.get()));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) fail(sql);
    if (leave && !PQexitPipelineMode(conn_.get())) fail(sql);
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
      if (PGcancel* cancel = PQgetCancel(conn_.get())) {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
      }
      broken_ = true;
      busy_ = false;
      throw OperationalError(settings_->where + ": statement timed out after " +
                                 std::to_string(settings_->command_timeout->count()) + " ms",
                             "57014", sql);
    }
  }

  void close() { conn_.reset(); }

  std::shared_ptr<const Settings> settings_;
  PgConnPtr conn_;
  ServerNotes notes_;
  bool broken_ = false;
  bool busy_ = false;
  bool pending_begin_ = false;       // BEGIN asked for, to be sent with the next statement
  bool rollback_in_flight_ = false;  // ROLLBACK sent, its answer not read yet
  bool reads_need_transaction_ = true;
  std::string inline_sql_;  // sent by execute_inline(), for finish()'s messages
  std::optional<Clock::time_point> inline_deadline_;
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
  return std::make_unique<PgConnector>(make_settings(url, args));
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
