/*
 * Stores policy rows in an SQL table through an asynchronous engine. Each operation first resolves
 * a Layout, the positions of the `ptype` and `v0` to `v5` columns, from the table model, so a
 * missing column fails the call before any connection is opened. Loading selects those seven
 * columns ordered by primary key and drops trailing NULL values; saving and adding compile every
 * insert before the transaction begins. Every operation opens its own connection from the engine
 * and closes it when done.
 */
#include <korvantis/policy/adapter.hpp>

#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/field.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/sql/statement.hpp>

namespace korvantis::policy {

namespace {

// Position i names the column that holds PolicyLine::values[i].
const char* const kValueColumns[SqlAdapter::kMaxValues] = {"v0", "v1", "v2", "v3", "v4", "v5"};

// Column positions within the table, as ColumnRef and Insert take them, resolved anew for each
// operation.
struct Layout {
  sql::TablePtr table;
  std::size_t ptype;
  std::size_t values[SqlAdapter::kMaxValues];
};

// Checks `ptype` first, then `v0` to `v5`; the first missing column throws ValueError naming the
// table and that column.
Layout layout_of(const model::ModelMeta& meta) {
  Layout l{sql::table_of(meta), 0, {}};
  auto find = [&](const char* name) {
    const sql::Column* c = l.table->find(name);
    if (!c) throw ValueError("policy table " + l.table->name() + " has no column " + name);
    return l.table->index_of(name);
  };
  l.ptype = find("ptype");
  for (std::size_t i = 0; i < SqlAdapter::kMaxValues; ++i) l.values[i] = find(kValueColumns[i]);
  return l;
}

// Every insert sets all seven columns: values past the row's own count get a default-constructed
// Datum, so {"alice", "data1"} fills v0 and v1 and leaves v2 to v5 default.
sql::Compiled insert_of(const Layout& l, const PolicyLine& line, const sql::Dialect& dialect) {
  if (line.ptype.empty()) throw ValueError("a policy row needs a type");
  if (line.values.size() > SqlAdapter::kMaxValues) {
    throw ValueError("a policy row of type " + line.ptype + " holds more than 6 values");
  }
  sql::Insert insert{l.table, {}, {}};
  insert.values.push_back({l.ptype, sql::Datum(line.ptype)});
  for (std::size_t i = 0; i < SqlAdapter::kMaxValues; ++i) {
    insert.values.push_back({l.values[i], i < line.values.size() ? sql::Datum(line.values[i]) : sql::Datum()});
  }
  return sql::compile(insert, dialect);
}

// Texts come back as they are and integers as decimal text; any other Datum, NULL included, reads
// as "".
std::string text_of(const sql::Datum& d) {
  if (const auto* s = std::get_if<std::string>(&d)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&d)) return std::to_string(*i);
  return {};
}

}  // namespace

Adapter::~Adapter() = default;

SqlAdapter::SqlAdapter(std::shared_ptr<sql::AsyncEngine> engine, const model::ModelMeta& db_class)
    : engine_(std::move(engine)), meta_(db_class) {
  if (!engine_) throw ValueError("SqlAdapter needs an engine");
  // The Layout is thrown away: the call is made only so that it can throw.
  layout_of(meta_);  // fails now rather than at the first load
}

SqlAdapter::~SqlAdapter() = default;

Task<std::vector<PolicyLine>> SqlAdapter::load_policy() {
  Layout l = layout_of(meta_);
  // Column 0 of each result row is `ptype` and columns 1 to 6 are `v0` to `v5`, so value i of a
  // line comes from column i + 1.
  std::vector<sql::ColumnRef> columns{sql::ColumnRef{l.table, l.ptype}};
  for (std::size_t v : l.values) columns.push_back(sql::ColumnRef{l.table, v});
  sql::Select select(std::move(columns));
  // Ordering by the primary key returns the rows in the order they were stored.
  for (const sql::Column* key : l.table->primary_key()) select.order_by(sql::ColumnRef::of(l.table, key->name));
  auto connection = co_await engine_->connect();
  sql::Result result = co_await connection.execute(std::move(select));
  co_await connection.close();
  std::vector<PolicyLine> lines;
  lines.reserve(result.rows.size());
  for (const sql::Row& row : result.rows) {
    PolicyLine line{text_of(row[0]), {}};
    std::size_t used = 0;  // up to the last non-NULL value; NULLs before it read as ""
    for (std::size_t i = 1; i < row.size(); ++i) {
      if (!std::holds_alternative<std::monostate>(row[i])) used = i;
    }
    // A row holding "a", NULL, "c" and then NULLs gives used = 3 and so the values {"a", "", "c"}.
    for (std::size_t i = 1; i <= used; ++i) line.values.push_back(text_of(row[i]));
    lines.push_back(std::move(line));
  }
  co_return lines;
}

Task<void> SqlAdapter::save_policy(std::vector<PolicyLine> lines) {
  Layout l = layout_of(meta_);
  auto connection = co_await engine_->connect();
  // Checked before anything is deleted: a bad row loses no stored row.
  std::vector<sql::Compiled> inserts;
  inserts.reserve(lines.size());
  // insert_of throws on an empty type or more than six values; doing this first means that throw
  // leaves the table as it was.
  for (const PolicyLine& line : lines) inserts.push_back(insert_of(l, line, connection.dialect()));
  co_await connection.begin();
  // A Delete with no condition, so the table is emptied before the new rows go in, inside the same
  // transaction.
  sql::Compiled clear = sql::compile(sql::Delete{l.table, {}}, connection.dialect());
  co_await connection.execute(std::move(clear));
  for (sql::Compiled& insert : inserts) co_await connection.execute(std::move(insert));
  co_await connection.commit();
  co_await connection.close();
}

Task<void> SqlAdapter::add_policy(PolicyLine line) {
  Layout l = layout_of(meta_);
  auto connection = co_await engine_->connect();
  // Compiled before the transaction begins, so a bad row throws before anything is opened on the
  // connection.
  sql::Compiled insert = insert_of(l, line, connection.dialect());
  co_await connection.begin();
  co_await connection.execute(std::move(insert));
  co_await connection.commit();
  co_await connection.close();
}

Task<void> SqlAdapter::create_table() {
  sql::MetaData metadata;
  metadata.add(sql::table_of(meta_));
  auto connection = co_await engine_->connect();
  co_await sql::create_all(connection, metadata, true);
  // Commits only when create_all left a transaction open on the connection.
  if (connection.in_transaction()) co_await connection.commit();
  co_await connection.close();
}

}  // namespace korvantis::policy
