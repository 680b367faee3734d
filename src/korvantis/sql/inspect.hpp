#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <korvantis/base/task.hpp>
#include <korvantis/sql/fwd.hpp>
#include <korvantis/sql/schema.hpp>

namespace korvantis::sql {

namespace detail {
class Runner;
class CatalogReader;
}

/// An enum type: its name, its schema and its labels in their order.
struct EnumTypeInfo {
  std::string name;
  std::string schema;
  std::vector<std::string> labels;
  bool operator==(const EnumTypeInfo&) const = default;
};

/// One column as the database describes it.
struct ColumnInfo {
  std::string name;
  std::string type;                       // as declared: "VARCHAR(50)", "NUMERIC(10, 2)", "integer"
  std::string type_name;                  // without arguments, upper case: "VARCHAR", "NUMERIC", "INTEGER"
  std::optional<int> length{};
  std::optional<int> precision{};
  std::optional<int> scale{};
  bool nullable = true;
  std::optional<std::string> default_value{};  // SQL text of the default
  bool primary_key = false;
  std::optional<std::string> comment{};   // none on SQLite (it keeps no comments)
  std::string type_text{};                // as the toolkit writes it: "VARCHAR(50)", "NUMERIC(10, 2)", "TIMESTAMP"
  std::optional<std::string> value_type{};  // the value type it maps to: "int", "str", "Decimal"...; none: unknown
  // Values the database writes itself (PostgreSQL): an identity column's
  // kind ("always" or "by default"; empty: none), a generated column's
  // expression (then `default_value` is none).
  std::string identity{};
  std::optional<std::string> computed{};
  // The enum type of an enum column or of the items of an array of enums.
  std::optional<EnumTypeInfo> enum_type{};
  bool operator==(const ColumnInfo&) const = default;
};

/// Fills `type_text` and `value_type` of `info` from its declared type
/// (`postgresql` false: SQLite's declared type names and type affinity).
void describe_type(ColumnInfo& info, bool postgresql);

struct PrimaryKeyInfo {
  std::vector<std::string> constrained_columns{};
  std::optional<std::string> name{};
};

struct ForeignKeyInfo {
  std::optional<std::string> name{};
  std::vector<std::string> constrained_columns{};
  std::optional<std::string> referred_schema{};   // none: the table's own schema
  std::string referred_table{};
  std::vector<std::string> referred_columns{};
  bool operator==(const ForeignKeyInfo&) const = default;
};

/// Reads a database's schema through one pooled connection of an
/// asynchronous engine. `schema` none means the default schema. Names are
/// bound as parameters or quoted; they never become SQL text of their own.
class AsyncInspector {
 public:
  explicit AsyncInspector(AsyncEngineConnection& connection);
  ~AsyncInspector();
  Task<std::vector<std::string>> get_schema_names();
  Task<std::vector<std::string>> get_table_names(std::optional<std::string> schema = std::nullopt);
  Task<std::vector<std::string>> get_view_names(std::optional<std::string> schema = std::nullopt);
  Task<std::vector<ColumnInfo>> get_columns(std::string table, std::optional<std::string> schema = std::nullopt);
  Task<PrimaryKeyInfo> get_pk_constraint(std::string table, std::optional<std::string> schema = std::nullopt);
  Task<std::vector<ForeignKeyInfo>> get_foreign_keys(std::string table,
                                                     std::optional<std::string> schema = std::nullopt);
  Task<std::optional<std::string>> get_table_comment(std::string table,
                                                     std::optional<std::string> schema = std::nullopt);
  Task<bool> has_table(std::string table, std::optional<std::string> schema = std::nullopt);

 private:
  std::unique_ptr<detail::Runner> runner_;
  const detail::CatalogReader& catalog_;
};

/// The same, blocking, over a synchronous engine (one pooled connection per call).
class Inspector {
 public:
  explicit Inspector(Engine& engine);
  std::vector<std::string> get_schema_names();
  std::vector<std::string> get_table_names(std::optional<std::string> schema = std::nullopt);
  std::vector<std::string> get_view_names(std::optional<std::string> schema = std::nullopt);
  std::vector<ColumnInfo> get_columns(const std::string& table, std::optional<std::string> schema = std::nullopt);
  PrimaryKeyInfo get_pk_constraint(const std::string& table, std::optional<std::string> schema = std::nullopt);
  std::vector<ForeignKeyInfo> get_foreign_keys(const std::string& table,
                                               std::optional<std::string> schema = std::nullopt);
  std::optional<std::string> get_table_comment(const std::string& table,
                                               std::optional<std::string> schema = std::nullopt);
  bool has_table(const std::string& table, std::optional<std::string> schema = std::nullopt);

 private:
  Engine& engine_;
  const detail::CatalogReader& catalog_;
};

/// CREATE TABLE for `table` followed by its CREATE INDEX statements (and, on
/// PostgreSQL, its COMMENT ON statements).
std::vector<std::string> create_table_ddl(const Table& table, const class Dialect& dialect);

/// Creates the tables of `metadata` in dependency order; with `checkfirst`,
/// tables that exist already are left alone. Runs in the connection's current
/// transaction (begun when none is open); the caller commits.
Task<void> create_all(AsyncEngineConnection& connection, const MetaData& metadata, bool checkfirst = true);
void create_all(Engine& engine, const MetaData& metadata, bool checkfirst = true);

}  // namespace korvantis::sql
