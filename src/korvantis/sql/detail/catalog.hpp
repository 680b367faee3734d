#pragma once

// The inspector's inner seam: a runner for statements on either kind of
// connection, and one catalog reader per dialect behind a common interface.
// Not API.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <korvantis/base/task.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/driver.hpp>
#include <korvantis/sql/inspect.hpp>

namespace korvantis::sql::detail {

/// Runs statements for inspection and DDL on either kind of connection.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Task<Result> run(std::string sql, Params params) = 0;
  virtual const Dialect& dialect() const = 0;
};

/// Reads one dialect's catalog. Stateless: one instance per dialect serves
/// every inspector; the runner says where the statements go. `schema` none
/// means the default schema.
class CatalogReader {
 public:
  virtual ~CatalogReader() = default;
  virtual Task<std::vector<std::string>> schema_names(Runner& r) const = 0;
  /// Tables, or with `views` views (and, where there are any, materialised views).
  virtual Task<std::vector<std::string>> relation_names(Runner& r, std::optional<std::string> schema,
                                                        bool views) const = 0;
  virtual Task<std::vector<ColumnInfo>> columns(Runner& r, std::string table,
                                                std::optional<std::string> schema) const = 0;
  virtual Task<PrimaryKeyInfo> pk_constraint(Runner& r, std::string table,
                                             std::optional<std::string> schema) const = 0;
  virtual Task<std::vector<ForeignKeyInfo>> foreign_keys(Runner& r, std::string table,
                                                         std::optional<std::string> schema) const = 0;
  /// ProgrammingError when the table is not there (where comments are kept at all).
  virtual Task<std::optional<std::string>> table_comment(Runner& r, std::string table,
                                                         std::optional<std::string> schema) const = 0;
  /// A table or a view of that name.
  virtual Task<bool> table_exists(Runner& r, std::string table, std::optional<std::string> schema) const = 0;
};

/// The reader of `dialect`'s catalog, chosen once by its owner.
const CatalogReader& catalog_reader(const Dialect& dialect);
const CatalogReader& sqlite_catalog_reader();
const CatalogReader& postgresql_catalog_reader();

/// Each dialect's half of describe_type().
void describe_sqlite_type(ColumnInfo& info);
void describe_postgresql_type(ColumnInfo& info);

/// What the readers share.
namespace catalog {

/// A catalog value as text; none for NULL or a value of another kind.
std::optional<std::string> text(const Datum& d);
/// A catalog value as a whole number; none for NULL or text that is not one.
std::optional<std::int64_t> integer(const Datum& d);
/// A catalog truth value, as either dialect spells it.
bool flag(const Datum& d);
/// The first value of every row, NULL as "".
std::vector<std::string> first_column(const Result& r);

/// Fills `type_name`, `length`, `precision` and `scale` of `info` from `type`.
void split_type(ColumnInfo& info);

/// The declared type as describe_type() reads it: trimmed and upper case,
/// and its arguments as the toolkit writes them ("(10, 2)", "(50)" or "").
struct DeclaredType {
  std::string full;
  std::string args;
};
DeclaredType declared_type(const ColumnInfo& info);
/// Sets `type_text` and `value_type` (none for a null `value_type`).
void set_type(ColumnInfo& info, std::string type_text, const char* value_type);
/// The same for a time type, whose argument is its fractional-second
/// precision, not a length.
void set_time_type(ColumnInfo& info, std::string type_text, const char* value_type);

}  // namespace catalog
}  // namespace korvantis::sql::detail
