#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korvantis/sql/driver.hpp>
#include <korvantis/sql/fwd.hpp>
#include <korvantis/sql/schema.hpp>

namespace korvantis::sql {

/// A column of a table, as statements name it. Identifiers always come from
/// the table's metadata.
struct ColumnRef {
  TablePtr table;
  std::size_t index = 0;

  /// The column `name` of `table`; throws InvalidRequestError when absent.
  static ColumnRef of(TablePtr table, std::string_view name);
  const Column& column() const { return table->columns()[index]; }

  Expr eq(Datum value) const;      // a NULL value gives IS NULL
  Expr ne(Datum value) const;      // a NULL value gives IS NOT NULL
  Expr gt(Datum value) const;
  Expr ge(Datum value) const;
  Expr lt(Datum value) const;
  Expr le(Datum value) const;
  Expr like(Datum pattern) const;
  /// Case-insensitive LIKE (lower() on both sides where the dialect lacks ILIKE).
  Expr ilike(Datum pattern) const;
  /// An empty list compiles to a constant false (IN) or true (NOT IN).
  Expr in(std::vector<Datum> values) const;
  Expr not_in(std::vector<Datum> values) const;
  Expr is_null() const;
  Expr is_not_null() const;
};

/// A boolean SQL expression tree; cheap to copy (shared, immutable).
class Expr {
 public:
  enum class Kind { kEmpty, kConst, kCompare, kIn, kNotIn, kIsNull, kIsNotNull, kLike, kILike, kAnd, kOr };
  struct Node {
    Kind kind = Kind::kEmpty;
    std::optional<ColumnRef> column{};
    std::string op{};              // kCompare: "=", "<>", ">", ">=", "<", "<="
    Datum value{};                 // kCompare, kLike, kILike
    std::vector<Datum> values{};   // kIn, kNotIn
    std::vector<Expr> children{};  // kAnd, kOr
    bool truth = false;            // kConst
  };

  /// The empty expression: restricts nothing, and drops out of AND/OR groups.
  Expr();
  explicit Expr(Node node);
  bool empty() const noexcept { return node_->kind == Kind::kEmpty; }
  const Node& node() const noexcept { return *node_; }

  /// Conjunction / disjunction of the non-empty children; one child is itself,
  /// none gives the empty expression.
  static Expr and_(std::vector<Expr> children);
  static Expr or_(std::vector<Expr> children);
  static Expr constant(bool truth);

 private:
  std::shared_ptr<const Node> node_;
};

Expr operator&&(Expr a, Expr b);
Expr operator||(Expr a, Expr b);

struct OrderBy {
  ColumnRef column;
  bool descending = false;
};

/// SELECT of whole rows of a table, of some of its columns, or of its count.
class Select {
 public:
  /// Every column of `table`, in declaration order.
  explicit Select(TablePtr table);
  /// These columns (repetitions kept), from the table of the first one. Throws
  /// InvalidRequestError when empty or when they come from several tables.
  explicit Select(std::vector<ColumnRef> columns);
  /// SELECT count(*) FROM table.
  static Select count(TablePtr table);

  /// ANDs `condition` onto the where clause.
  Select& where(Expr condition);
  Select& order_by(ColumnRef column, bool descending = false);
  /// Throw ValueError for a negative number.
  Select& offset(std::int64_t rows);
  Select& limit(std::int64_t rows);

  const TablePtr& table() const noexcept { return table_; }
  const std::vector<ColumnRef>& columns() const noexcept { return columns_; }
  bool is_count() const noexcept { return count_; }
  const Expr& condition() const noexcept { return where_; }
  const std::vector<OrderBy>& ordering() const noexcept { return order_; }
  std::optional<std::int64_t> offset_rows() const noexcept { return offset_; }
  std::optional<std::int64_t> limit_rows() const noexcept { return limit_; }

 private:
  TablePtr table_;
  std::vector<ColumnRef> columns_;
  bool count_ = false;
  Expr where_;
  std::vector<OrderBy> order_;
  std::optional<std::int64_t> offset_, limit_;
};

/// One column value of an INSERT or UPDATE, by column index.
struct Assignment {
  std::size_t column = 0;
  Datum value{};
};

/// INSERT INTO table (columns) VALUES (...) [RETURNING columns].
struct Insert {
  TablePtr table;
  std::vector<Assignment> values{};
  std::vector<std::size_t> returning{};
};

/// UPDATE table SET ... WHERE ...; an empty where updates every row.
struct Update {
  TablePtr table;
  std::vector<Assignment> values{};
  Expr where{};
};

/// DELETE FROM table WHERE ...; an empty where deletes every row.
struct Delete {
  TablePtr table;
  Expr where{};
};

/// SQL text and its parameters. `param_columns` names the column each
/// parameter is compared with or stored into ("" for none): echo masks the
/// values of password-like columns by it.
struct Compiled {
  std::string sql;
  Params params{};
  std::vector<std::string> param_columns{};
  /// The statement may scan, as its shape tells before it runs: a select or
  /// count that its where clause does not pin to one row (every primary-key
  /// column, or a unique column, compared with = in its top-level AND) and
  /// that is not a short read from the start of the table. Outside a write
  /// transaction a session runs it only with a place in its engine's lane of
  /// long statements. Writes by key, transaction control and SQL text written
  /// by hand are not heavy.
  bool heavy = false;
};

Compiled compile(const Select& statement, const Dialect& dialect);
Compiled compile(const Insert& statement, const Dialect& dialect);
Compiled compile(const Update& statement, const Dialect& dialect);
Compiled compile(const Delete& statement, const Dialect& dialect);
/// Only the boolean expression (a where clause without the keyword).
Compiled compile(const Expr& expression, const Dialect& dialect);

/// The quoted, schema-qualified name of `table`.
std::string table_sql(const Table& table, const Dialect& dialect);

/// A value as text for logs ("NULL", 12, 'text', <3 bytes>).
std::string datum_repr(const Datum& value);

}  // namespace korvantis::sql
