#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis::sql {

/// Column types of table models.
enum class TypeKind {
  kBigInteger, kInteger, kSmallInteger, kBoolean, kString, kText, kDouble, kFloat, kNumeric,
  kDateTime, kDate, kTime, kLargeBinary, kJson
};

struct ColumnType {
  TypeKind kind = TypeKind::kText;
  std::optional<int> length{};     // String(n)
  std::optional<int> precision{};  // Numeric(p, s)
  std::optional<int> scale{};
  bool operator==(const ColumnType&) const = default;
};

/// "BigInteger", "String", ...: the type's name as table models declare it.
std::string_view type_name(TypeKind kind) noexcept;

struct ForeignKey {
  std::string table;                       // referred table name
  std::string column;                      // referred column name
  std::optional<std::string> schema{};     // referred table's schema as declared
  std::optional<std::string> ondelete{};   // "CASCADE", "SET NULL", ...
  bool operator==(const ForeignKey&) const = default;
};

struct Column {
  std::string name;
  ColumnType type{};
  bool primary_key = false;
  bool nullable = true;
  bool unique = false;
  bool index = false;
  bool autoincrement = false;              // an integer key the database numbers
  std::optional<ForeignKey> foreign_key{};
  std::optional<std::string> comment{};
  std::optional<std::string> server_default{};  // SQL text from the declaration, never from input
  bool operator==(const Column&) const = default;
};

/// A table: name, schema, columns. The schema may be changed at run time (a
/// model used with SQLite drops it); everything else is fixed once built.
/// Reading and changing the schema are thread-safe.
class Table {
 public:
  Table(std::string name, std::vector<Column> columns, std::optional<std::string> schema = std::nullopt,
        std::optional<std::string> comment = std::nullopt);
  Table(const Table& other);
  Table& operator=(const Table&) = delete;

  const std::string& name() const noexcept { return name_; }
  std::optional<std::string> schema() const;
  void set_schema(std::optional<std::string> schema);
  const std::optional<std::string>& comment() const noexcept { return comment_; }
  const std::vector<Column>& columns() const noexcept { return columns_; }
  /// The column of that name, or nullptr.
  const Column* find(std::string_view column) const noexcept;
  /// Index of the column of that name; throws InvalidRequestError when absent.
  std::size_t index_of(std::string_view column) const;
  /// Primary-key columns in declaration order.
  std::vector<const Column*> primary_key() const;
  /// "schema.name", or "name" without a schema (none or empty).
  std::string key() const;

 private:
  std::string name_;
  std::vector<Column> columns_;
  std::optional<std::string> comment_;
  std::atomic<std::shared_ptr<const std::optional<std::string>>> schema_;
};

using TablePtr = std::shared_ptr<Table>;

/// A collection of tables keyed by Table::key(), in the order they were added.
class MetaData {
 public:
  /// Adds `table`; a table of the same key is replaced.
  void add(TablePtr table);
  const std::vector<TablePtr>& tables() const noexcept { return tables_; }
  std::size_t size() const noexcept { return tables_.size(); }
  bool empty() const noexcept { return tables_.empty(); }
  /// The table of that key, or nullptr.
  TablePtr find(std::string_view key) const;
  /// Tables ordered so that a table comes after the tables it refers to
  /// (foreign keys to tables outside the collection and self references are
  /// ignored); ties keep the order of addition. A cycle is broken in
  /// addition order.
  std::vector<TablePtr> sorted_tables() const;

 private:
  std::vector<TablePtr> tables_;
};

/// A copy of `table` placed in `target` under `schema` (none: no schema);
/// foreign keys to tables of the same schema follow the copy. Returns the copy.
TablePtr copy_table(const Table& table, MetaData& target, std::optional<std::string> schema);

}  // namespace korvantis::sql
