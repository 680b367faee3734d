#include <korvantis/sql/statement.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/errors.hpp>

namespace korvantis::sql {
namespace {

Expr leaf(Expr::Kind kind, const ColumnRef& column, std::string op = {}, Datum value = {},
          std::vector<Datum> values = {}) {
  Expr::Node node;
  node.kind = kind;
  node.column = column;
  node.op = std::move(op);
  node.value = std::move(value);
  node.values = std::move(values);
  return Expr(std::move(node));
}

bool null_datum(const Datum& d) { return std::holds_alternative<std::monostate>(d); }

Expr group(Expr::Kind kind, std::vector<Expr> children) {
  std::vector<Expr> kept;
  kept.reserve(children.size());
  for (auto& c : children) {
    if (c.empty()) continue;
    if (c.node().kind == kind) {  // (a AND b) AND c == a AND b AND c
      for (const auto& g : c.node().children) kept.push_back(g);
    } else {
      kept.push_back(std::move(c));
    }
  }
  if (kept.empty()) return Expr();
  if (kept.size() == 1) return kept.front();
  Expr::Node node;
  node.kind = kind;
  node.children = std::move(kept);
  return Expr(std::move(node));
}

class Writer {
 public:
  explicit Writer(const Dialect& dialect) : d_(dialect) {}

  void bind(Datum value, const std::string& column) {
    out_.params.push_back(std::move(value));
    out_.param_columns.push_back(column);
    out_.sql += d_.placeholder(out_.params.size());
  }
  void column(const ColumnRef& c) { out_.sql += d_.quote(c.column().name); }
  void text(std::string_view s) { out_.sql += s; }

  void expr(const Expr& e, Expr::Kind parent) {
    const auto& n = e.node();
    switch (n.kind) {
      case Expr::Kind::kEmpty:
      case Expr::Kind::kConst: text(n.kind == Expr::Kind::kConst && !n.truth ? "1 = 0" : "1 = 1"); return;
      case Expr::Kind::kCompare:
        column(*n.column);
        text(" " + n.op + " ");
        bind(n.value, n.column->column().name);
        return;
      case Expr::Kind::kIsNull:
      case Expr::Kind::kIsNotNull:
        column(*n.column);
        text(n.kind == Expr::Kind::kIsNull ? " IS NULL" : " IS NOT NULL");
        return;
      case Expr::Kind::kLike:
        column(*n.column);
        text(" LIKE ");
        bind(n.value, n.column->column().name);
        return;
      case Expr::Kind::kILike:
        if (d_.supports_ilike()) {
          column(*n.column);
          text(" ILIKE ");
          bind(n.value, n.column->column().name);
        } else {
          text("lower(");
          column(*n.column);
          text(") LIKE lower(");
          bind(n.value, n.column->column().name);
          text(")");
        }
        return;
      case Expr::Kind::kIn:
      case Expr::Kind::kNotIn: {
        column(*n.column);
        text(n.kind == Expr::Kind::kIn ? " IN (" : " NOT IN (");
        for (std::size_t i = 0; i < n.values.size(); ++i) {
          if (i) text(", ");
          bind(n.values[i], n.column->column().name);
        }
        text(")");
        return;
      }
      case Expr::Kind::kAnd:
      case Expr::Kind::kOr: {
        bool paren = parent != Expr::Kind::kEmpty && parent != n.kind;
        if (paren) text("(");
        for (std::size_t i = 0; i < n.children.size(); ++i) {
          if (i) text(n.kind == Expr::Kind::kAnd ? " AND " : " OR ");
          expr(n.children[i], n.kind);
        }
        if (paren) text(")");
        return;
      }
    }
  }

  void where(const Expr& e) {
    if (e.empty()) return;
    text(" WHERE ");
    expr(e, Expr::Kind::kEmpty);
  }

  Compiled take() { return std::move(out_); }
  const Dialect& dialect() const { return d_; }

 private:
  const Dialect& d_;
  Compiled out_;
};

void check_table(const TablePtr& table) {
  if (!table) throw InvalidRequestError("A statement needs a table");
}

// Rows a select without a where clause may read from the start of its table
// (offset and limit together) and still count as a short read.
constexpr std::int64_t kShortReadRows = 1000;

// Whether `where` matches one row at most: its top-level AND compares every
// primary-key column, or one unique column, with = (or is constant false).
bool pins_one_row(const Table& table, const Expr& where) {
  if (where.empty()) return false;
  const auto& cols = table.columns();
  bool pinned_unique = false;
  std::size_t pinned_keys = 0;  // key columns compared with =, each counted once
  std::uint64_t seen_low = 0;   // those of the first 64 columns, as bits
  std::vector<std::size_t> seen;  // the others
  auto note = [&](const Expr& e) {
    const auto& n = e.node();
    if (n.kind == Expr::Kind::kConst && !n.truth) return true;
    if (n.kind != Expr::Kind::kCompare || n.op != "=" || null_datum(n.value) || !n.column ||
        n.column->table.get() != &table || n.column->index >= cols.size()) {
      return false;
    }
    const Column& c = cols[n.column->index];
    if (c.unique) pinned_unique = true;
    if (!c.primary_key) return false;
    const std::size_t i = n.column->index;
    if (i < 64) {
      if ((seen_low >> i & 1U) == 0) ++pinned_keys;
      seen_low |= std::uint64_t{1} << i;
    } else if (std::find(seen.begin(), seen.end(), i) == seen.end()) {
      seen.push_back(i);
      ++pinned_keys;
    }
    return false;
  };
  if (where.node().kind == Expr::Kind::kAnd) {
    for (const auto& child : where.node().children) {
      if (note(child)) return true;
    }
  } else if (note(where)) {
    return true;
  }
  if (pinned_unique) return true;
  if (pinned_keys == 0) return false;
  std::size_t keys = 0;
  for (const Column& c : cols) keys += c.primary_key ? 1 : 0;
  return pinned_keys == keys;
}

// A read of a few rows from the start of the table, in the table's order or
// along one column the database keeps an index of (its only key column, a
// unique or an indexed one): bounded by its limit.
bool short_read(const Select& s) {
  if (s.is_count() || !s.condition().empty() || !s.limit_rows()) return false;
  const std::int64_t limit = *s.limit_rows(), offset = s.offset_rows().value_or(0);
  if (limit > kShortReadRows || offset > kShortReadRows - limit) return false;
  if (s.ordering().empty()) return true;
  if (s.ordering().size() != 1) return false;
  const Column& c = s.ordering().front().column.column();
  if (c.unique || c.index) return true;
  return c.primary_key && s.table()->primary_key().size() == 1;
}

}  // namespace

ColumnRef ColumnRef::of(TablePtr table, std::string_view name) {
  check_table(table);
  auto index = table->index_of(name);
  return ColumnRef{std::move(table), index};
}

Expr ColumnRef::eq(Datum v) const { return null_datum(v) ? is_null() : leaf(Expr::Kind::kCompare, *this, "=", std::move(v)); }
Expr ColumnRef::ne(Datum v) const {
  return null_datum(v) ? is_not_null() : leaf(Expr::Kind::kCompare, *this, "<>", std::move(v));
}
Expr ColumnRef::gt(Datum v) const { return leaf(Expr::Kind::kCompare, *this, ">", std::move(v)); }
Expr ColumnRef::ge(Datum v) const { return leaf(Expr::Kind::kCompare, *this, ">=", std::move(v)); }
Expr ColumnRef::lt(Datum v) const { return leaf(Expr::Kind::kCompare, *this, "<", std::move(v)); }
Expr ColumnRef::le(Datum v) const { return leaf(Expr::Kind::kCompare, *this, "<=", std::move(v)); }
Expr ColumnRef::like(Datum p) const { return leaf(Expr::Kind::kLike, *this, {}, std::move(p)); }
Expr ColumnRef::ilike(Datum p) const { return leaf(Expr::Kind::kILike, *this, {}, std::move(p)); }
Expr ColumnRef::in(std::vector<Datum> values) const {
  if (values.empty()) return Expr::constant(false);
  return leaf(Expr::Kind::kIn, *this, {}, {}, std::move(values));
}
Expr ColumnRef::not_in(std::vector<Datum> values) const {
  if (values.empty()) return Expr::constant(true);
  return leaf(Expr::Kind::kNotIn, *this, {}, {}, std::move(values));
}
Expr ColumnRef::is_null() const { return leaf(Expr::Kind::kIsNull, *this); }
Expr ColumnRef::is_not_null() const { return leaf(Expr::Kind::kIsNotNull, *this); }

Expr::Expr() : node_(std::make_shared<const Node>()) {}
Expr::Expr(Node node) : node_(std::make_shared<const Node>(std::move(node))) {}
Expr Expr::and_(std::vector<Expr> children) { return group(Kind::kAnd, std::move(children)); }
Expr Expr::or_(std::vector<Expr> children) { return group(Kind::kOr, std::move(children)); }
Expr Expr::constant(bool truth) {
  Node node;
  node.kind = Kind::kConst;
  node.truth = truth;
  return Expr(std::move(node));
}
Expr operator&&(Expr a, Expr b) {
  std::vector<Expr> children{std::move(a), std::move(b)};
  return Expr::and_(std::move(children));
}
Expr operator||(Expr a, Expr b) {
  std::vector<Expr> children{std::move(a), std::move(b)};
  return Expr::or_(std::move(children));
}

Select::Select(TablePtr table) : table_(std::move(table)) { check_table(table_); }

Select::Select(std::vector<ColumnRef> columns) : columns_(std::move(columns)) {
  if (columns_.empty()) throw InvalidRequestError("A select needs at least one column");
  table_ = columns_.front().table;
  check_table(table_);
  for (const auto& c : columns_) {
    if (c.table != table_) throw InvalidRequestError("A select takes columns of one table");
  }
}

Select Select::count(TablePtr table) {
  Select s(std::move(table));
  s.count_ = true;
  return s;
}

Select& Select::where(Expr condition) {
  where_ = where_ && std::move(condition);
  return *this;
}

Select& Select::order_by(ColumnRef column, bool descending) {
  if (column.table != table_) throw InvalidRequestError("order_by takes a column of the selected table");
  order_.push_back(OrderBy{std::move(column), descending});
  return *this;
}

Select& Select::offset(std::int64_t rows) {
  if (rows < 0) throw ValueError("offset must not be negative");
  offset_ = rows;
  return *this;
}

Select& Select::limit(std::int64_t rows) {
  if (rows < 0) throw ValueError("limit must not be negative");
  limit_ = rows;
  return *this;
}

std::string table_sql(const Table& table, const Dialect& dialect) {
  auto schema = table.schema();
  if (schema && !schema->empty() && dialect.supports_schema()) {
    return dialect.quote(*schema) + "." + dialect.quote(table.name());
  }
  return dialect.quote(table.name());
}

Compiled compile(const Select& s, const Dialect& dialect) {
  Writer w(dialect);
  w.text("SELECT ");
  if (s.is_count()) {
    w.text("count(*) AS ");
    w.text(dialect.quote("count"));
  } else if (s.columns().empty()) {
    const auto& cols = s.table()->columns();
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (i) w.text(", ");
      w.column(ColumnRef{s.table(), i});
    }
  } else {
    for (std::size_t i = 0; i < s.columns().size(); ++i) {
      if (i) w.text(", ");
      w.column(s.columns()[i]);
    }
  }
  w.text(" FROM ");
  w.text(table_sql(*s.table(), dialect));
  w.where(s.condition());
  if (!s.is_count() && !s.ordering().empty()) {
    w.text(" ORDER BY ");
    for (std::size_t i = 0; i < s.ordering().size(); ++i) {
      if (i) w.text(", ");
      w.column(s.ordering()[i].column);
      if (s.ordering()[i].descending) w.text(" DESC");
    }
  }
  if (!s.is_count() && (s.limit_rows() || s.offset_rows())) {
    w.text(" LIMIT ");
    if (s.limit_rows()) {
      w.bind(*s.limit_rows(), "");
    } else {
      w.text(dialect.kind() == Dialect::Kind::kSqlite ? "-1" : "ALL");
    }
    if (s.offset_rows()) {
      w.text(" OFFSET ");
      w.bind(*s.offset_rows(), "");
    }
  }
  Compiled out = w.take();
  out.heavy = !pins_one_row(*s.table(), s.condition()) && !short_read(s);
  return out;
}

Compiled compile(const Insert& s, const Dialect& dialect) {
  check_table(s.table);
  Writer w(dialect);
  const auto& cols = s.table->columns();
  w.text("INSERT INTO ");
  w.text(table_sql(*s.table, dialect));
  if (s.values.empty()) {
    w.text(" DEFAULT VALUES");
  } else {
    w.text(" (");
    for (std::size_t i = 0; i < s.values.size(); ++i) {
      if (i) w.text(", ");
      w.column(ColumnRef{s.table, s.values[i].column});
    }
    w.text(") VALUES (");
    for (std::size_t i = 0; i < s.values.size(); ++i) {
      if (i) w.text(", ");
      w.bind(s.values[i].value, cols.at(s.values[i].column).name);
    }
    w.text(")");
  }
  if (!s.returning.empty()) {
    w.text(" RETURNING ");
    for (std::size_t i = 0; i < s.returning.size(); ++i) {
      if (i) w.text(", ");
      w.column(ColumnRef{s.table, s.returning[i]});
    }
  }
  return w.take();
}

Compiled compile(const Update& s, const Dialect& dialect) {
  check_table(s.table);
  if (s.values.empty()) throw InvalidRequestError("An update needs at least one value");
  Writer w(dialect);
  w.text("UPDATE ");
  w.text(table_sql(*s.table, dialect));
  w.text(" SET ");
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    if (i) w.text(", ");
    w.column(ColumnRef{s.table, s.values[i].column});
    w.text(" = ");
    w.bind(s.values[i].value, s.table->columns().at(s.values[i].column).name);
  }
  w.where(s.where);
  return w.take();
}

Compiled compile(const Delete& s, const Dialect& dialect) {
  check_table(s.table);
  Writer w(dialect);
  w.text("DELETE FROM ");
  w.text(table_sql(*s.table, dialect));
  w.where(s.where);
  return w.take();
}

Compiled compile(const Expr& e, const Dialect& dialect) {
  Writer w(dialect);
  w.expr(e, Expr::Kind::kEmpty);
  return w.take();
}

std::string datum_repr(const Datum& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "'" + v + "'";
        } else {
          return "<" + std::to_string(v.size()) + " bytes>";
        }
      },
      value);
}

}  // namespace korvantis::sql
