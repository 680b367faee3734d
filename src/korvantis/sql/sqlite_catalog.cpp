// The SQLite catalog reader: sqlite_master and the table pragmas, and the
// value types of SQLite's declared type names.

#include <korvantis/sql/detail/catalog.hpp>

#include <utility>

namespace korvantis::sql::detail {
namespace {

using namespace catalog;

// The schema is an attached database name; none is "main".
std::string sqlite_master(const Runner& r, const std::optional<std::string>& schema) {
  // A missing schema reads the main database; the name is quoted by the dialect before
  // ".sqlite_master" is appended.
  return r.dialect().quote(schema.value_or("main")) + ".sqlite_master";
}

class SqliteCatalogReader final : public CatalogReader {
 public:
  Task<std::vector<std::string>> schema_names(Runner& r) const override {
    // The temp database is left out; the rest come in the order SQLite lists attached databases.
    auto result = co_await r.run("SELECT name FROM pragma_database_list WHERE name <> 'temp' ORDER BY seq", {});
    co_return first_column(result);
  }

  Task<std::vector<std::string>> relation_names(Runner& r, std::optional<std::string> schema,
                                                bool views) const override {
    // The ESCAPE makes the underscore literal, so only names starting with "sqlite_" (SQLite's
    // internal tables) are dropped; a table named "sqliteX" is kept.
    std::string sql = "SELECT name FROM " + sqlite_master(r, schema) + " WHERE type = " +
                      (views ? "'view'" : "'table'") + " AND name NOT LIKE 'sqlite~_%' ESCAPE '~' ORDER BY name";
    co_return first_column(co_await r.run(std::move(sql), {}));
  }

  Task<std::vector<ColumnInfo>> columns(Runner& r, std::string table,
                                        std::optional<std::string> schema) const override {
    std::vector<ColumnInfo> out;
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
      // pk is the column's 1-based position in the primary key and 0 for columns outside it.
      info.primary_key = integer(row[4]).value_or(0) > 0;
      // The declared type is split first; describe_sqlite_type reads the parts this leaves in
      // info.
      split_type(info);
      describe_sqlite_type(info);
      out.push_back(std::move(info));
    }
    co_return out;
  }

  Task<PrimaryKeyInfo> pk_constraint(Runner& r, std::string table,
                                     std::optional<std::string> schema) const override {
    PrimaryKeyInfo out;
    Params params{table, schema.value_or("main")};
    auto result =
        co_await r.run("SELECT name FROM pragma_table_info(?, ?) WHERE pk > 0 ORDER BY pk", std::move(params));
    out.constrained_columns = first_column(result);
    co_return out;
  }

  Task<std::vector<ForeignKeyInfo>> foreign_keys(Runner& r, std::string table,
                                                 std::optional<std::string> schema) const override {
    std::vector<ForeignKeyInfo> out;
    Params params{table, schema.value_or("main")};
    auto result = co_await r.run(
        "SELECT id, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?, ?) ORDER BY id, seq",
        std::move(params));
    // Rows of one foreign key share an id and arrive together, ordered by seq; a new entry starts
    // whenever the id changes.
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
      // A NULL "to" leaves an empty placeholder and records the key's index; a key with several
      // such columns is recorded once per column.
      if (!text(row[3])) missing_to.push_back(out.size() - 1);
    }
    // "REFERENCES parent" without columns refers to the parent's primary key.
    for (auto i : missing_to) {
      // Resolved after the loop, in the same schema; a repeated index repeats the lookup and
      // assigns the same list again.
      auto pk = co_await pk_constraint(r, out[i].referred_table, schema);
      out[i].referred_columns = pk.constrained_columns;
    }
    co_return out;
  }

  // SQLite keeps no comments.
  Task<std::optional<std::string>> table_comment(Runner&, std::string, std::optional<std::string>) const override {
    co_return std::nullopt;
  }

  Task<bool> table_exists(Runner& r, std::string table, std::optional<std::string> schema) const override {
    std::string sql = "SELECT 1 FROM " + sqlite_master(r, schema) + " WHERE type IN ('table', 'view') AND name = ?";
    Params params{table};
    // True for a view as well as a table of that name.
    co_return !(co_await r.run(std::move(sql), std::move(params))).rows.empty();
  }
};

}  // namespace

const CatalogReader& sqlite_catalog_reader() {
  // A function-local static, so it is built once, on first call.
  static const SqliteCatalogReader reader;
  return reader;
}

// SQLite keeps the declared name; names it does not know go by type affinity.
void describe_sqlite_type(ColumnInfo& info) {
  const auto [full, args] = declared_type(info);
  const std::string& name = info.type_name;
  auto set = [&](std::string type_text, const char* value_type) { set_type(info, std::move(type_text), value_type); };
  // Known integer names keep their arguments, appended as is to the name.
  if (name == "INTEGER" || name == "INT" || name == "MEDIUMINT" || name == "BIGINT" || name == "SMALLINT" ||
      name == "TINYINT") {
    return set(name + args, "int");
  }
  if (name == "VARCHAR" || name == "CHAR" || name == "NVARCHAR" || name == "NCHAR" || name == "TEXT" ||
      name == "CLOB" || name == "CHARACTER VARYING" || name == "CHARACTER") {
    return set(name + args, "str");
  }
  // Boolean names drop any arguments.
  if (name == "BOOLEAN" || name == "BOOL") return set("BOOLEAN", "bool");
  if (name == "NUMERIC" || name == "DECIMAL") return set(name + args, "Decimal");
  if (name == "REAL" || name == "FLOAT" || name == "DOUBLE" || name == "DOUBLE PRECISION") return set(name, "float");
  if (name == "DATETIME" || name == "TIMESTAMP") return set_time_type(info, name, "datetime");
  if (name == "DATE") return set("DATE", "date");
  if (name == "TIME") return set_time_type(info, "TIME", "time");
  if (name == "BLOB") return set("BLOB", "bytes");
  if (name == "JSON") return set("JSON", "dict");
  // The affinity rules run in SQLite's order, so "FLOATING POINT" contains "INT" and becomes
  // INTEGER before the REAL rule below is reached.
  if (name.find("INT") != std::string::npos) return set("INTEGER", "int");
  if (name.find("CHAR") != std::string::npos || name.find("CLOB") != std::string::npos ||
      name.find("TEXT") != std::string::npos) {
    return set("TEXT", "str");
  }
  // No declared type, or one naming BLOB, keeps the full declared text and gets no value type.
  if (name.empty() || name.find("BLOB") != std::string::npos) return set(full, nullptr);
  if (name.find("REAL") != std::string::npos || name.find("FLOA") != std::string::npos ||
      name.find("DOUB") != std::string::npos) {
    return set("REAL", "float");
  }
  // Whatever matches no rule takes numeric affinity: "MONEY" becomes NUMERIC with its arguments,
  // as a Decimal.
  return set("NUMERIC" + args, "Decimal");
}

}  // namespace korvantis::sql::detail
