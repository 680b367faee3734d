#pragma once

// What the PostgreSQL driver's files share: connect settings, sending a
// statement with its values, and reading results back. Includes libpq; not API.

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <korvantis/sql/driver.hpp>

namespace korvantis::sql::detail::pg {

struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// ---------------------------------------------------------------- settings

/// Connection parameters, as libpq keywords, built once per engine.
/// The server's statement_timeout when no command_timeout is given.
inline constexpr std::chrono::milliseconds kCommandTimeout{30000};

struct Settings {
  std::vector<std::pair<std::string, std::string>> params;
  std::chrono::milliseconds connect_timeout{10000};
  // Given as a connect argument: the client's own limit too. The server's
  // statement_timeout is kCommandTimeout without it, and none when it is null.
  std::optional<std::chrono::milliseconds> command_timeout{};
  std::string where;  // "postgresql 127.0.0.1:5432/db" for messages; no credentials
};

/// Reads the URL and the connect arguments; throws ValueError for a bad
/// value, InterfaceError for an unknown argument.
Settings make_settings(const Url& url, const ConnectArgs& args);

/// The settings as the null-terminated keyword and value arrays libpq takes.
struct ParamArrays {
  std::vector<const char*> keys, values;
  explicit ParamArrays(const Settings& s);
};

// ---------------------------------------------------------------- values

/// libpq's message for the connection, without its trailing newline.
std::string connection_message(PGconn* c);

/// Sends one statement with its values without waiting (non-blocking
/// connections); false when libpq refused, with the reason on the connection.
bool send_statement(PGconn* c, const char* sql, const Params& params);
/// Runs one statement with its values and waits for its result (blocking
/// connections); null when libpq ran out of memory or lost the connection.
ResultPtr exec_statement(PGconn* c, const char* sql, const Params& params);

/// Turns one finished result into a Result, or throws its error.
Result read_result(const PGresult* res, PGconn* conn, const std::string& sql);
/// As read_result(), into one block of values.
void read_block(const PGresult* res, PGconn* conn, const std::string& sql, RowBlock& out);
/// Of a result with rows (PGRES_TUPLES_OK), the rows [from, to) appended to
/// `out`, for a large result read a slice at a time; the first slice (from 0)
/// also sets the columns (Result) or width (RowBlock) and the row count.
void read_rows(const PGresult* res, int from, int to, Result& out);
void read_rows(const PGresult* res, int from, int to, RowBlock& out);
/// Throws the error of a failed result: by SQLSTATE when the server sent one.
[[noreturn]] void throw_result_error(const PGresult* res, PGconn* conn, const std::string& sql);

}  // namespace korvantis::sql::detail::pg
