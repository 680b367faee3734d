#include <korvantis/sql/inspect.hpp>

#include <algorithm>
#include <cctype>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>

namespace asio = boost::asio;

// g++ 12 reports a false mismatch between the coroutine frame's operator new
// and delete in some coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvantis::sql {
namespace detail {

/// Runs statements for inspection and DDL on either kind of connection.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Task<Result> run(std::string sql, Params params) = 0;
  virtual const Dialect& dialect() const = 0;
};

namespace {

class AsyncRunner final : public Runner {
 public:
  explicit AsyncRunner(AsyncEngineConnection& c) : c_(c) {}
  Task<Result> run(std::string sql, Params params) override {
    co_return co_await c_.execute(std::move(sql), std::move(params));
  }
  const Dialect& dialect() const override { return c_.dialect(); }

 private:
  AsyncEngineConnection& c_;
};

class SyncRunner final : public Runner {
 public:
  explicit SyncRunner(EngineConnection& c) : c_(c) {}
  Task<Result> run(std::string sql, Params params) override { co_return c_.execute(sql, params); }
  const Dialect& dialect() const override { return c_.dialect(); }

 private:
  EngineConnection& c_;
};

std::optional<std::string> text(const Datum& d) {
  if (auto* s = std::get_if<std::string>(&d)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&d)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&d)) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

std::optional<std::int64_t> integer(const Datum& d) {
  if (auto* i = std::get_if<std::int64_t>(&d)) return *i;
  if (auto* b = std::get_if<bool>(&d)) return *b ? 1 : 0;
  if (auto* s = std::get_if<std::string>(&d)) {
    try {
      return std::stoll(*s);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool flag(const Datum& d) {
  if (auto* s = std::get_if<std::string>(&d)) return *s == "t" || *s == "true" || *s == "YES" || *s == "1";
  return integer(d).value_or(0) != 0;
}

std::vector<std::string> first_column(const Result& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(text(row.at(0)).value_or(""));
  return out;
}

bool pg(const Runner& r) { return r.dialect().kind() == Dialect::Kind::kPostgresql; }

// SQLite: the schema is an attached database name; none is "main".
std::string sqlite_master(const Runner& r, const std::optional<std::string>& schema) {
  return r.dialect().quote(schema.value_or("main")) + ".sqlite_master";
}

// PostgreSQL: "= $n" with the schema bound, or the session's current schema.
std::string pg_schema_test(Params& params, const std::optional<std::string>& schema) {
  if (!schema) return "= current_schema()";
  params.emplace_back(*schema);
  return "= $" + std::to_string(params.size());
}

void split_type(ColumnInfo& info) {
  auto open = info.type.find('(');
  std::string name = info.type.substr(0, open);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  info.type_name = name;
  if (open == std::string::npos) return;
  std::vector<int> args;
  std::string inner = info.type.substr(open + 1, info.type.find(')', open) - open - 1);
  std::size_t pos = 0;
  while (pos < inner.size()) {
    auto comma = inner.find(',', pos);
    try {
      args.push_back(std::stoi(inner.substr(pos, comma - pos)));
    } catch (const std::exception&) {
      return;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  bool numeric = name == "NUMERIC" || name == "DECIMAL";
  if (numeric) {
    if (!args.empty()) info.precision = args[0];
    if (args.size() > 1) info.scale = args[1];
  } else if (!args.empty()) {
    info.length = args[0];
  }
}

Task<std::vector<std::string>> relation_names(Runner& r, std::optional<std::string> schema, bool views) {
  if (pg(r)) {
    Params params;
    std::string sql =
        std::string("SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
                    "c.relnamespace WHERE c.relkind IN ") +
        (views ? "('v', 'm')" : "('r', 'p')") + " AND n.nspname " + pg_schema_test(params, schema) +
        " ORDER BY c.relname";
    co_return first_column(co_await r.run(std::move(sql), std::move(params)));
  }
  std::string sql = "SELECT name FROM " + sqlite_master(r, schema) + " WHERE type = " +
                    (views ? "'view'" : "'table'") + " AND name NOT LIKE 'sqlite~_%' ESCAPE '~' ORDER BY name";
  co_return first_column(co_await r.run(std::move(sql), {}));
}

Task<std::vector<std::string>> schema_names(Runner& r) {
  if (pg(r)) {
    co_return first_column(co_await r.run(
        "SELECT nspname FROM pg_catalog.pg_namespace WHERE nspname NOT LIKE 'pg~_%' ESCAPE '~' "
        "AND nspname <> 'information_schema' ORDER BY nspname",
        {}));
  }
  auto result = co_await r.run("SELECT name FROM pragma_database_list WHERE name <> 'temp' ORDER BY seq", {});
  co_return first_column(result);
}

Task<std::vector<ColumnInfo>> columns(Runner& r, std::string table, std::optional<std::string> schema) {
  std::vector<ColumnInfo> out;
  if (pg(r)) {
    Params params{table};
    std::string sql =
        "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
        "pg_catalog.pg_get_expr(d.adbin, d.adrelid), pg_catalog.col_description(c.oid, a.attnum), "
        "COALESCE((SELECT true FROM pg_catalog.pg_index i WHERE i.indrelid = c.oid AND i.indisprimary AND "
        "a.attnum = ANY(i.indkey)), false) "
        "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE c.relname = $1 AND a.attnum > 0 AND NOT a.attisdropped AND n.nspname " +
        pg_schema_test(params, schema) + " ORDER BY a.attnum";
    auto result = co_await r.run(std::move(sql), std::move(params));
    for (const auto& row : result.rows) {
      ColumnInfo info;
      info.name = text(row[0]).value_or("");
      info.type = text(row[1]).value_or("");
      info.nullable = flag(row[2]);
      info.default_value = text(row[3]);
      info.comment = text(row[4]);
      info.primary_key = flag(row[5]);
      split_type(info);
      describe_type(info, true);
      out.push_back(std::move(info));
    }
    co_return out;
  }
  Params params{table, schema.value_or("main")};
  auto result = co_await r.run(
      "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?, ?) WHERE hidden = 0 ORDER BY cid",
      std::move(params));
  for (const auto& row : result.rows) {
    ColumnInfo info;
    info.name = text(row[0]).value_or("");
    info.type = text(row[1]).value_or("");
    info.nullable = !flag(row[2]);
    info.default_value = text(row[3]);
    info.primary_key = integer(row[4]).value_or(0) > 0;
    split_type(info);
    describe_type(info, false);
    out.push_back(std::move(info));
  }
  co_return out;
}

Task<PrimaryKeyInfo> pk_constraint(Runner& r, std::string table, std::optional<std::string> schema) {
  PrimaryKeyInfo out;
  if (pg(r)) {
    Params params{table};
    std::string sql =
        "SELECT a.attname, con.conname FROM pg_catalog.pg_constraint con "
        "JOIN pg_catalog.pg_class c ON c.oid = con.conrelid JOIN pg_catalog.pg_namespace n ON n.oid = "
        "c.relnamespace CROSS JOIN LATERAL unnest(con.conkey) WITH ORDINALITY AS k(attnum, ord) "
        "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum "
        "WHERE con.contype = 'p' AND c.relname = $1 AND n.nspname " +
        pg_schema_test(params, schema) + " ORDER BY k.ord";
    auto result = co_await r.run(std::move(sql), std::move(params));
    for (const auto& row : result.rows) {
      out.constrained_columns.push_back(text(row[0]).value_or(""));
      out.name = text(row[1]);
    }
    co_return out;
  }
  Params params{table, schema.value_or("main")};
  auto result =
      co_await r.run("SELECT name FROM pragma_table_info(?, ?) WHERE pk > 0 ORDER BY pk", std::move(params));
  out.constrained_columns = first_column(result);
  co_return out;
}

Task<std::vector<ForeignKeyInfo>> foreign_keys(Runner& r, std::string table, std::optional<std::string> schema) {
  std::vector<ForeignKeyInfo> out;
  if (pg(r)) {
    Params params{table};
    std::string sql =
        "SELECT con.conname, a.attname, fn.nspname, fc.relname, fa.attname, n.nspname "
        "FROM pg_catalog.pg_constraint con "
        "JOIN pg_catalog.pg_class c ON c.oid = con.conrelid JOIN pg_catalog.pg_namespace n ON n.oid = "
        "c.relnamespace JOIN pg_catalog.pg_class fc ON fc.oid = con.confrelid "
        "JOIN pg_catalog.pg_namespace fn ON fn.oid = fc.relnamespace "
        "CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(attnum, fattnum, ord) "
        "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum "
        "JOIN pg_catalog.pg_attribute fa ON fa.attrelid = fc.oid AND fa.attnum = k.fattnum "
        "WHERE con.contype = 'f' AND c.relname = $1 AND n.nspname " +
        pg_schema_test(params, schema) + " ORDER BY con.conname, k.ord";
    auto result = co_await r.run(std::move(sql), std::move(params));
    for (const auto& row : result.rows) {
      auto name = text(row[0]);
      if (out.empty() || out.back().name != name) {
        ForeignKeyInfo fk;
        fk.name = name;
        auto referred_schema = text(row[2]);
        if (referred_schema != text(row[5])) fk.referred_schema = referred_schema;
        fk.referred_table = text(row[3]).value_or("");
        out.push_back(std::move(fk));
      }
      out.back().constrained_columns.push_back(text(row[1]).value_or(""));
      out.back().referred_columns.push_back(text(row[4]).value_or(""));
    }
    co_return out;
  }
  Params params{table, schema.value_or("main")};
  auto result = co_await r.run(
      "SELECT id, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?, ?) ORDER BY id, seq",
      std::move(params));
  std::optional<std::int64_t> current;
  std::vector<std::size_t> missing_to;
  for (const auto& row : result.rows) {
    auto id = integer(row[0]);
    if (out.empty() || id != current) {
      current = id;
      ForeignKeyInfo fk;
      fk.referred_table = text(row[1]).value_or("");
      out.push_back(std::move(fk));
    }
    out.back().constrained_columns.push_back(text(row[2]).value_or(""));
    out.back().referred_columns.push_back(text(row[3]).value_or(""));
    if (!text(row[3])) missing_to.push_back(out.size() - 1);
  }
  // "REFERENCES parent" without columns refers to the parent's primary key.
  for (auto i : missing_to) {
    auto pk = co_await pk_constraint(r, out[i].referred_table, schema);
    out[i].referred_columns = pk.constrained_columns;
  }
  co_return out;
}

Task<std::optional<std::string>> table_comment(Runner& r, std::string table, std::optional<std::string> schema) {
  if (!pg(r)) co_return std::nullopt;
  Params params{table};
  std::string sql =
      "SELECT pg_catalog.obj_description(c.oid, 'pg_class') FROM pg_catalog.pg_class c JOIN "
      "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relname = $1 AND n.nspname " +
      pg_schema_test(params, schema);
  auto result = co_await r.run(std::move(sql), std::move(params));
  if (result.rows.empty()) throw ProgrammingError("No such table: " + table);
  co_return text(result.rows[0][0]);
}

Task<bool> table_exists(Runner& r, std::string table, std::optional<std::string> schema) {
  if (pg(r)) {
    Params params{table};
    std::string sql =
        "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE "
        "c.relkind IN ('r', 'p', 'v', 'm', 'f') AND c.relname = $1 AND n.nspname " +
        pg_schema_test(params, schema);
    co_return !(co_await r.run(std::move(sql), std::move(params))).rows.empty();
  }
  std::string sql = "SELECT 1 FROM " + sqlite_master(r, schema) + " WHERE type IN ('table', 'view') AND name = ?";
  Params params{table};
  co_return !(co_await r.run(std::move(sql), std::move(params))).rows.empty();
}

template <class T>
T block_on(Task<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace
}  // namespace detail

using detail::Runner;

void describe_type(ColumnInfo& info, bool postgresql) {
  std::string full = info.type;
  while (!full.empty() && full.back() == ' ') full.pop_back();
  std::transform(full.begin(), full.end(), full.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string& name = info.type_name;
  std::string args;
  if (info.precision) {
    args = "(" + std::to_string(*info.precision) + (info.scale ? ", " + std::to_string(*info.scale) : "") + ")";
  } else if (info.length) {
    args = "(" + std::to_string(*info.length) + ")";
  }
  auto set = [&](std::string text, const char* value_type) {
    info.type_text = std::move(text);
    info.value_type = value_type ? std::optional<std::string>(value_type) : std::nullopt;
  };
  // A time type's argument is its fractional-second precision, not a length.
  auto time_type = [&](std::string text, const char* value_type) {
    info.length.reset();
    set(std::move(text), value_type);
  };
  if (postgresql) {
    if (full.ends_with("[]")) return set(full, "list");
    bool tz = full.find("WITH TIME ZONE") != std::string::npos;
    if (name == "INTEGER") return set("INTEGER", "int");
    if (name == "BIGINT") return set("BIGINT", "int");
    if (name == "SMALLINT") return set("SMALLINT", "int");
    if (name == "CHARACTER VARYING") return set("VARCHAR" + args, "str");
    if (name == "CHARACTER") return set("CHAR" + args, "str");
    if (name == "TEXT") return set("TEXT", "str");
    if (name == "BOOLEAN") return set("BOOLEAN", "bool");
    if (name == "NUMERIC") return set("NUMERIC" + args, "Decimal");
    if (name == "REAL") return set("REAL", "float");
    if (name == "DOUBLE PRECISION") return set("DOUBLE PRECISION", "float");
    if (full.starts_with("TIMESTAMP")) return time_type(tz ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP", "datetime");
    if (full.starts_with("TIME")) return time_type(tz ? "TIME WITH TIME ZONE" : "TIME", "time");
    if (name == "DATE") return set("DATE", "date");
    if (full.starts_with("INTERVAL")) return set("INTERVAL", "timedelta");
    if (name == "BYTEA") return set("BYTEA", "bytes");
    if (name == "JSON" || name == "JSONB") return set(name, "dict");
    if (name == "UUID") return set("UUID", "UUID");
    return set(full, nullptr);
  }
  // SQLite keeps the declared name; names it does not know go by type affinity.
  if (name == "INTEGER" || name == "INT" || name == "MEDIUMINT" || name == "BIGINT" || name == "SMALLINT" ||
      name == "TINYINT") {
    return set(name + args, "int");
  }
  if (name == "VARCHAR" || name == "CHAR" || name == "NVARCHAR" || name == "NCHAR" || name == "TEXT" ||
      name == "CLOB" || name == "CHARACTER VARYING" || name == "CHARACTER") {
    return set(name + args, "str");
  }
  if (name == "BOOLEAN" || name == "BOOL") return set("BOOLEAN", "bool");
  if (name == "NUMERIC" || name == "DECIMAL") return set(name + args, "Decimal");
  if (name == "REAL" || name == "FLOAT" || name == "DOUBLE" || name == "DOUBLE PRECISION") return set(name, "float");
  if (name == "DATETIME" || name == "TIMESTAMP") return time_type(name, "datetime");
  if (name == "DATE") return set("DATE", "date");
  if (name == "TIME") return time_type("TIME", "time");
  if (name == "BLOB") return set("BLOB", "bytes");
  if (name == "JSON") return set("JSON", "dict");
  if (name.find("INT") != std::string::npos) return set("INTEGER", "int");
  if (name.find("CHAR") != std::string::npos || name.find("CLOB") != std::string::npos ||
      name.find("TEXT") != std::string::npos) {
    return set("TEXT", "str");
  }
  if (name.empty() || name.find("BLOB") != std::string::npos) return set(full, nullptr);
  if (name.find("REAL") != std::string::npos || name.find("FLOA") != std::string::npos || name.find("DOUB") != std::string::npos) {
    return set("REAL", "float");
  }
  return set("NUMERIC" + args, "Decimal");
}

namespace {
// An empty schema name means the default schema, as none does.
std::optional<std::string> schema_or_default(std::optional<std::string> schema) {
  if (schema && schema->empty()) return std::nullopt;
  return schema;
}
}  // namespace

AsyncInspector::AsyncInspector(AsyncEngineConnection& c) : runner_(std::make_unique<detail::AsyncRunner>(c)) {}
AsyncInspector::~AsyncInspector() = default;
Task<std::vector<std::string>> AsyncInspector::get_schema_names() { return detail::schema_names(*runner_); }
Task<std::vector<std::string>> AsyncInspector::get_table_names(std::optional<std::string> schema) {
  return detail::relation_names(*runner_, schema_or_default(std::move(schema)), false);
}
Task<std::vector<std::string>> AsyncInspector::get_view_names(std::optional<std::string> schema) {
  return detail::relation_names(*runner_, schema_or_default(std::move(schema)), true);
}
Task<std::vector<ColumnInfo>> AsyncInspector::get_columns(std::string table, std::optional<std::string> schema) {
  return detail::columns(*runner_, std::move(table), schema_or_default(std::move(schema)));
}
Task<PrimaryKeyInfo> AsyncInspector::get_pk_constraint(std::string table, std::optional<std::string> schema) {
  return detail::pk_constraint(*runner_, std::move(table), schema_or_default(std::move(schema)));
}
Task<std::vector<ForeignKeyInfo>> AsyncInspector::get_foreign_keys(std::string table,
                                                                   std::optional<std::string> schema) {
  return detail::foreign_keys(*runner_, std::move(table), schema_or_default(std::move(schema)));
}
Task<std::optional<std::string>> AsyncInspector::get_table_comment(std::string table,
                                                                   std::optional<std::string> schema) {
  return detail::table_comment(*runner_, std::move(table), schema_or_default(std::move(schema)));
}
Task<bool> AsyncInspector::has_table(std::string table, std::optional<std::string> schema) {
  return detail::table_exists(*runner_, std::move(table), schema_or_default(std::move(schema)));
}

Inspector::Inspector(Engine& engine) : engine_(engine) {}

namespace {
template <class F>
auto with_runner(Engine& engine, F f) {
  auto conn = engine.connect();
  detail::SyncRunner runner(conn);
  return detail::block_on(f(runner));
}
}  // namespace

std::vector<std::string> Inspector::get_schema_names() {
  return with_runner(engine_, [](Runner& r) { return detail::schema_names(r); });
}
std::vector<std::string> Inspector::get_table_names(std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return detail::relation_names(r, schema_or_default(schema), false); });
}
std::vector<std::string> Inspector::get_view_names(std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return detail::relation_names(r, schema_or_default(schema), true); });
}
std::vector<ColumnInfo> Inspector::get_columns(const std::string& table, std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return detail::columns(r, table, schema_or_default(schema)); });
}
PrimaryKeyInfo Inspector::get_pk_constraint(const std::string& table, std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return detail::pk_constraint(r, table, schema_or_default(schema)); });
}
std::vector<ForeignKeyInfo> Inspector::get_foreign_keys(const std::string& table, std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return detail::foreign_keys(r, table, schema_or_default(schema)); });
}
std::optional<std::string> Inspector::get_table_comment(const std::string& table,
                                                        std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return detail::table_comment(r, table, schema_or_default(schema)); });
}
bool Inspector::has_table(const std::string& table, std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return detail::table_exists(r, table, schema_or_default(schema)); });
}

// ---- DDL -------------------------------------------------------------------

std::vector<std::string> create_table_ddl(const Table& table, const Dialect& d) {
  std::vector<std::string> out;
  const std::string name = table_sql(table, d);
  auto pk = table.primary_key();
  // SQLite numbers a lone INTEGER PRIMARY KEY itself (the rowid).
  bool inline_pk = pk.size() == 1 && pk[0]->autoincrement && d.kind() == Dialect::Kind::kSqlite;
  std::string sql = "CREATE TABLE " + name + " (";
  bool first = true;
  for (const auto& c : table.columns()) {
    if (!first) sql += ", ";
    first = false;
    sql += "\n\t" + d.quote(c.name) + " ";
    if (inline_pk && c.primary_key) {
      sql += "INTEGER PRIMARY KEY AUTOINCREMENT";
      continue;
    }
    if (c.primary_key && c.autoincrement && d.kind() == Dialect::Kind::kPostgresql) {
      sql += c.type.kind == TypeKind::kBigInteger ? "BIGSERIAL" : c.type.kind == TypeKind::kSmallInteger
                                                                      ? "SMALLSERIAL"
                                                                      : "SERIAL";
    } else {
      sql += d.type_ddl(c.type);
    }
    if (c.server_default) sql += " DEFAULT " + *c.server_default;
    if (!c.nullable || c.primary_key) sql += " NOT NULL";
  }
  if (!pk.empty() && !inline_pk) {
    sql += ", \n\tPRIMARY KEY (";
    for (std::size_t i = 0; i < pk.size(); ++i) sql += (i ? ", " : "") + d.quote(pk[i]->name);
    sql += ")";
  }
  for (const auto& c : table.columns()) {
    if (c.unique && !c.index) sql += ", \n\tUNIQUE (" + d.quote(c.name) + ")";
  }
  for (const auto& c : table.columns()) {
    if (!c.foreign_key) continue;
    const auto& fk = *c.foreign_key;
    auto fk_schema = fk.schema ? fk.schema : table.schema();
    std::string target = (fk_schema && !fk_schema->empty() && d.supports_schema() ? d.quote(*fk_schema) + "." : "") +
                         d.quote(fk.table);
    sql += ", \n\tFOREIGN KEY(" + d.quote(c.name) + ") REFERENCES " + target + " (" + d.quote(fk.column) + ")";
    if (fk.ondelete) {
      static const char* kActions[] = {"CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT", "NO ACTION"};
      std::string action = *fk.ondelete;
      std::transform(action.begin(), action.end(), action.begin(), [](unsigned char ch) { return std::toupper(ch); });
      if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions)) {
        throw InvalidRequestError("Unknown ON DELETE action for column '" + c.name + "'");
      }
      sql += " ON DELETE " + action;
    }
  }
  sql += "\n)";
  out.push_back(std::move(sql));
  auto schema = table.schema();
  for (const auto& c : table.columns()) {
    if (!c.index) continue;
    // An index lives in its table's schema; its name takes no schema.
    out.push_back(std::string("CREATE ") + (c.unique ? "UNIQUE " : "") + "INDEX " +
                  d.quote("ix_" + (schema && d.supports_schema() ? *schema + "_" : "") + table.name() + "_" + c.name) +
                  " ON " + name + " (" + d.quote(c.name) + ")");
  }
  if (d.kind() == Dialect::Kind::kPostgresql) {
    // COMMENT ON takes no parameters: the text is written as a literal, quotes doubled.
    auto literal = [](const std::string& s) {
      std::string out = "'";
      for (char ch : s) {
        if (ch == '\'') out.push_back('\'');
        if (ch == '\0') throw InvalidRequestError("A comment may not hold a NUL character");
        out.push_back(ch);
      }
      return out + "'";
    };
    if (table.comment()) out.push_back("COMMENT ON TABLE " + name + " IS " + literal(*table.comment()));
    for (const auto& c : table.columns()) {
      if (c.comment) out.push_back("COMMENT ON COLUMN " + name + "." + d.quote(c.name) + " IS " + literal(*c.comment));
    }
  }
  return out;
}

namespace {
Task<void> create_all_on(Runner& r, const MetaData& metadata, bool checkfirst) {
  for (const auto& table : metadata.sorted_tables()) {
    // Locals, not temporaries, around co_await: g++ 12 destroys some temporaries of a co_await expression twice.
    std::optional<std::string> schema;
    if (r.dialect().supports_schema()) schema = schema_or_default(table->schema());
    std::string name = table->name();
    if (checkfirst) {
      bool exists = co_await detail::table_exists(r, std::move(name), std::move(schema));
      if (exists) continue;
    }
    for (auto& sql : create_table_ddl(*table, r.dialect())) co_await r.run(std::move(sql), {});
  }
}
}  // namespace

Task<void> create_all(AsyncEngineConnection& connection, const MetaData& metadata, bool checkfirst) {
  if (!connection.in_transaction()) co_await connection.begin();
  detail::AsyncRunner runner(connection);
  co_await create_all_on(runner, metadata, checkfirst);
}

void create_all(Engine& engine, const MetaData& metadata, bool checkfirst) {
  auto conn = engine.connect();
  conn.begin();
  detail::SyncRunner runner(conn);
  detail::block_on(create_all_on(runner, metadata, checkfirst));
  conn.commit();
}

}  // namespace korvantis::sql
