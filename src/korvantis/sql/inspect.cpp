// The inspectors over either kind of connection, and creating tables from
// metadata. What is read of the catalog comes from the dialect's reader
// (detail/catalog.hpp).

#include <korvantis/sql/inspect.hpp>

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <korvantis/sql/detail/catalog.hpp>
#include <korvantis/base/ascii.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>

namespace asio = boost::asio;

namespace korvantis::sql {
namespace detail {
namespace {

// Adapts an asynchronous engine connection to the Runner interface, so catalog queries and DDL run
// through one code path. It holds the connection by reference, so the connection must outlive the
// runner.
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

// Wraps the blocking execute in a coroutine that finishes without suspending. This lets the same
// catalog and DDL coroutines run over a synchronous connection through block_on.
class SyncRunner final : public Runner {
 public:
  explicit SyncRunner(EngineConnection& c) : c_(c) {}
  Task<Result> run(std::string sql, Params params) override { co_return c_.execute(sql, params); }
  const Dialect& dialect() const override { return c_.dialect(); }

 private:
  EngineConnection& c_;
};

template <class T>
T block_on(Task<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace
}  // namespace detail

using detail::CatalogReader;
using detail::Runner;

namespace {
// An empty schema name means the default schema, as none does.
std::optional<std::string> schema_or_default(std::optional<std::string> schema) {
  if (schema && schema->empty()) return std::nullopt;
  return schema;
}
}  // namespace

// The catalog reader is picked once from the connection's dialect. The runner keeps a reference to
// the connection, so the connection must outlive this inspector.
AsyncInspector::AsyncInspector(AsyncEngineConnection& c)
    : runner_(std::make_unique<detail::AsyncRunner>(c)), catalog_(detail::catalog_reader(c.dialect())) {}
AsyncInspector::~AsyncInspector() = default;
// Each method hands back the catalog reader's task without awaiting it. That task refers to
// *runner_, so the inspector must stay alive until the task has finished.
Task<std::vector<std::string>> AsyncInspector::get_schema_names() { return catalog_.schema_names(*runner_); }
Task<std::vector<std::string>> AsyncInspector::get_table_names(std::optional<std::string> schema) {
  return catalog_.relation_names(*runner_, schema_or_default(std::move(schema)), false);
}
Task<std::vector<std::string>> AsyncInspector::get_view_names(std::optional<std::string> schema) {
  return catalog_.relation_names(*runner_, schema_or_default(std::move(schema)), true);
}
Task<std::vector<ColumnInfo>> AsyncInspector::get_columns(std::string table, std::optional<std::string> schema) {
  return catalog_.columns(*runner_, std::move(table), schema_or_default(std::move(schema)));
}
Task<PrimaryKeyInfo> AsyncInspector::get_pk_constraint(std::string table, std::optional<std::string> schema) {
  return catalog_.pk_constraint(*runner_, std::move(table), schema_or_default(std::move(schema)));
}
Task<std::vector<ForeignKeyInfo>> AsyncInspector::get_foreign_keys(std::string table,
                                                                   std::optional<std::string> schema) {
  return catalog_.foreign_keys(*runner_, std::move(table), schema_or_default(std::move(schema)));
}
Task<std::optional<std::string>> AsyncInspector::get_table_comment(std::string table,
                                                                   std::optional<std::string> schema) {
  return catalog_.table_comment(*runner_, std::move(table), schema_or_default(std::move(schema)));
}
Task<bool> AsyncInspector::has_table(std::string table, std::optional<std::string> schema) {
  return catalog_.table_exists(*runner_, std::move(table), schema_or_default(std::move(schema)));
}

// No connection is opened here; each query method below opens its own through with_runner.
Inspector::Inspector(Engine& engine) : engine_(engine), catalog_(detail::catalog_reader(engine.dialect())) {}

namespace {
// Opens one pooled connection per call, wraps it in a SyncRunner and blocks until the task is
// done. The callers' lambdas capture by reference, which holds because block_on has finished
// before the connection and runner go out of scope.
template <class F>
auto with_runner(Engine& engine, F f) {
  auto conn = engine.connect();
  detail::SyncRunner runner(conn);
  return detail::block_on(f(runner));
}
}  // namespace

std::vector<std::string> Inspector::get_schema_names() {
  return with_runner(engine_, [&](Runner& r) { return catalog_.schema_names(r); });
}
std::vector<std::string> Inspector::get_table_names(std::optional<std::string> schema) {
  // schema_or_default receives a copy of the captured schema; the lambda does not consume it.
  return with_runner(engine_, [&](Runner& r) { return catalog_.relation_names(r, schema_or_default(schema), false); });
}
std::vector<std::string> Inspector::get_view_names(std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return catalog_.relation_names(r, schema_or_default(schema), true); });
}
std::vector<ColumnInfo> Inspector::get_columns(const std::string& table, std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return catalog_.columns(r, table, schema_or_default(schema)); });
}
PrimaryKeyInfo Inspector::get_pk_constraint(const std::string& table, std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return catalog_.pk_constraint(r, table, schema_or_default(schema)); });
}
std::vector<ForeignKeyInfo> Inspector::get_foreign_keys(const std::string& table, std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return catalog_.foreign_keys(r, table, schema_or_default(schema)); });
}
std::optional<std::string> Inspector::get_table_comment(const std::string& table,
                                                        std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return catalog_.table_comment(r, table, schema_or_default(schema)); });
}
bool Inspector::has_table(const std::string& table, std::optional<std::string> schema) {
  return with_runner(engine_, [&](Runner& r) { return catalog_.table_exists(r, table, schema_or_default(schema)); });
}

// ---- DDL -------------------------------------------------------------------

std::vector<std::string> create_table_ddl(const Table& table, const Dialect& d) {
  std::vector<std::string> out;
  // The name is built once and reused by CREATE TABLE, every CREATE INDEX and every COMMENT ON
  // statement.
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
    // The inline key column gets its whole type clause here and skips DEFAULT and NOT NULL. The
    // table-level PRIMARY KEY clause below is then left out.
    if (inline_pk && c.primary_key) {
      sql += "INTEGER PRIMARY KEY AUTOINCREMENT";
      continue;
    }
    // A PostgreSQL autoincrement key becomes a serial type matched to its width: BigInteger gives
    // BIGSERIAL, SmallInteger gives SMALLSERIAL, and any other kind gives SERIAL.
    if (c.primary_key && c.autoincrement && d.kind() == Dialect::Kind::kPostgresql) {
      sql += c.type.kind == TypeKind::kBigInteger ? "BIGSERIAL" : c.type.kind == TypeKind::kSmallInteger
                                                                      ? "SMALLSERIAL"
                                                                      : "SERIAL";
    } else {
      sql += d.type_ddl(c.type);
    }
    // The server default is SQL text and goes into the statement as written.
    if (c.server_default) sql += " DEFAULT " + *c.server_default;
    // Primary key columns get NOT NULL even when the column is marked nullable.
    if (!c.nullable || c.primary_key) sql += " NOT NULL";
  }
  // Key columns are listed in the order primary_key() returns them; two keys id and code give
  // PRIMARY KEY ("id", "code").
  if (!pk.empty() && !inline_pk) {
    sql += ", \n\tPRIMARY KEY (";
    for (std::size_t i = 0; i < pk.size(); ++i) sql += (i ? ", " : "") + d.quote(pk[i]->name);
    sql += ")";
  }
  for (const auto& c : table.columns()) {
    // A column that is both unique and indexed gets a CREATE UNIQUE INDEX below instead, so
    // uniqueness is not declared twice.
    if (c.unique && !c.index) sql += ", \n\tUNIQUE (" + d.quote(c.name) + ")";
  }
  for (const auto& c : table.columns()) {
    if (!c.foreign_key) continue;
    const auto& fk = *c.foreign_key;
    // The reference falls back to the table's own schema. The schema prefix is written only when
    // it is non-empty and the dialect supports schemas; a table in schema sales referring to
    // orders.id on PostgreSQL gives "sales"."orders" ("id").
    auto fk_schema = fk.schema ? fk.schema : table.schema();
    std::string target = (fk_schema && !fk_schema->empty() && d.supports_schema() ? d.quote(*fk_schema) + "." : "") +
                         d.quote(fk.table);
    sql += ", \n\tFOREIGN KEY(" + d.quote(c.name) + ") REFERENCES " + target + " (" + d.quote(fk.column) + ")";
    if (fk.ondelete) {
      // The action is upper-cased and checked against a fixed list because it becomes SQL text:
      // "set null" is written as SET NULL. Anything else throws before any statement is returned.
      static const char* kActions[] = {"CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT", "NO ACTION"};
      const std::string action = korvantis::ascii::to_upper(*fk.ondelete);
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
  // Only PostgreSQL gets COMMENT ON statements; on other dialects, table and column comments are
  // dropped from the DDL.
  if (d.kind() == Dialect::Kind::kPostgresql) {
    // COMMENT ON takes no parameters: the text is written as a literal, quotes doubled.
    auto literal = [](const std::string& s) {
      std::string out = "'";
      for (char ch : s) {
        // The quote is doubled by pushing it once more before the character itself, so O'Brien
        // becomes 'O''Brien'.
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
// Tables are taken in sorted_tables order, and each table's statements are awaited one after
// another. The first failure propagates and leaves the remaining tables uncreated, while earlier
// statements have already run in the connection's transaction.
Task<void> create_all_on(Runner& r, const MetaData& metadata, bool checkfirst) {
  const CatalogReader& catalog = detail::catalog_reader(r.dialect());
  for (const auto& table : metadata.sorted_tables()) {
    // Locals, not temporaries, around co_await: g++ 12 destroys some temporaries of a co_await expression twice.
    std::optional<std::string> schema;
    // A schema is passed to the existence check only where the dialect has schemas; otherwise the
    // check looks in the default.
    if (r.dialect().supports_schema()) schema = schema_or_default(table->schema());
    std::string name = table->name();
    if (checkfirst) {
      bool exists = co_await catalog.table_exists(r, std::move(name), std::move(schema));
      if (exists) continue;
    }
    // Statements run in the order create_table_ddl returns them, so CREATE TABLE comes before the
    // indexes and comments that name the table.
    for (auto& sql : create_table_ddl(*table, r.dialect())) co_await r.run(std::move(sql), {});
  }
}
}  // namespace

Task<void> create_all(AsyncEngineConnection& connection, const MetaData& metadata, bool checkfirst) {
  // A transaction is begun only when none is open, and nothing is committed here: the caller
  // commits, or the work stays pending.
  if (!connection.in_transaction()) co_await connection.begin();
  detail::AsyncRunner runner(connection);
  co_await create_all_on(runner, metadata, checkfirst);
}

// Uses its own connection and transaction. commit is reached only after every statement has
// succeeded; an exception skips it.
void create_all(Engine& engine, const MetaData& metadata, bool checkfirst) {
  auto conn = engine.connect();
  conn.begin();
  detail::SyncRunner runner(conn);
  detail::block_on(create_all_on(runner, metadata, checkfirst));
  conn.commit();
}

}  // namespace korvantis::sql
