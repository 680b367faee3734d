// PostgreSQL values both ways: parameters bound in libpq's text form, and
// results read back by column type.
//
// Values travel in text form: doubles typed float8, booleans bool, bytes as
// binary bytea; integers and text untyped, so that the server reads them as
// the type of their place (an int4 argument, a date, numeric or JSON column).
#include <korvantis/sql/detail/postgresql.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <korvantis/sql/errors.hpp>

namespace korvantis::sql::detail::pg {
namespace {

// Type OIDs of pg_type that results are read by.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701;

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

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

}  // namespace

std::string connection_message(PGconn* c) { return trim(c ? PQerrorMessage(c) : "out of memory"); }

bool send_statement(PGconn* c, const char* sql, const Params& params) {
  Bound bound(params);
  return PQsendQueryParams(c, sql, bound.count(), bound.types.data(), bound.values.data(), bound.lengths.data(),
                           bound.formats.data(), 0) != 0;
}

ResultPtr exec_statement(PGconn* c, const char* sql, const Params& params) {
  Bound bound(params);
  return ResultPtr(PQexecParams(c, sql, bound.count(), bound.types.data(), bound.values.data(), bound.lengths.data(),
                                bound.formats.data(), 0));
}

void throw_result_error(const PGresult* res, PGconn* conn, const std::string& sql) {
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

void read_rows(const PGresult* res, int from, int to, Result& out) {
  const auto types = column_types(res);
  if (from == 0) {
    out.columns.reserve(types.size());
    for (std::size_t c = 0; c < types.size(); ++c) out.columns.emplace_back(PQfname(res, static_cast<int>(c)));
    out.rows.reserve(static_cast<std::size_t>(PQntuples(res)));
    out.rowcount = rows_changed(res);
  }
  for (int r = from; r < to; ++r) {
    Row& row = out.rows.emplace_back();
    row.reserve(types.size());
    for (std::size_t c = 0; c < types.size(); ++c) append_value(row, res, r, static_cast<int>(c), types[c]);
  }
}

void read_rows(const PGresult* res, int from, int to, RowBlock& out) {
  const auto types = column_types(res);
  if (from == 0) {
    out.width = types.size();
    out.values.reserve(out.values.size() + static_cast<std::size_t>(PQntuples(res)) * types.size());
    out.rowcount = rows_changed(res);
  }
  for (int r = from; r < to; ++r) {
    for (std::size_t c = 0; c < types.size(); ++c) append_value(out.values, res, r, static_cast<int>(c), types[c]);
  }
}

Result read_result(const PGresult* res, PGconn* conn, const std::string& sql) {
  switch (PQresultStatus(res)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK: {
      Result out;
      read_rows(res, 0, PQntuples(res), out);
      return out;
    }
    case PGRES_EMPTY_QUERY: return Result{};
    default: throw_result_error(res, conn, sql);
  }
}

void read_block(const PGresult* res, PGconn* conn, const std::string& sql, RowBlock& out) {
  switch (PQresultStatus(res)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK: read_rows(res, 0, PQntuples(res), out); return;
    case PGRES_EMPTY_QUERY: return;
    default: throw_result_error(res, conn, sql);
  }
}

}  // namespace korvantis::sql::detail::pg
