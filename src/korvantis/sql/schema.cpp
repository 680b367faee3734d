#include <korvantis/sql/schema.hpp>

#include <algorithm>
#include <map>
#include <set>

#include <korvantis/sql/errors.hpp>

namespace korvantis::sql {

std::string_view type_name(TypeKind kind) noexcept {
  switch (kind) {
    case TypeKind::kBigInteger: return "BigInteger";
    case TypeKind::kInteger: return "Integer";
    case TypeKind::kSmallInteger: return "SmallInteger";
    case TypeKind::kBoolean: return "Boolean";
    case TypeKind::kString: return "String";
    case TypeKind::kText: return "Text";
    case TypeKind::kDouble: return "Double";
    case TypeKind::kFloat: return "Float";
    case TypeKind::kNumeric: return "Numeric";
    case TypeKind::kDateTime: return "DateTime";
    case TypeKind::kDate: return "Date";
    case TypeKind::kTime: return "Time";
    case TypeKind::kLargeBinary: return "LargeBinary";
    case TypeKind::kJson: return "JSON";
  }
  return "Text";
}

Table::Table(std::string name, std::vector<Column> columns, std::optional<std::string> schema,
             std::optional<std::string> comment)
    : name_(std::move(name)),
      columns_(std::move(columns)),
      comment_(std::move(comment)),
      schema_(std::make_shared<const std::optional<std::string>>(std::move(schema))) {}

Table::Table(const Table& other)
    : name_(other.name_), columns_(other.columns_), comment_(other.comment_), schema_(other.schema_.load()) {}

std::optional<std::string> Table::schema() const { return *schema_.load(); }

void Table::set_schema(std::optional<std::string> schema) {
  schema_.store(std::make_shared<const std::optional<std::string>>(std::move(schema)));
}

const Column* Table::find(std::string_view column) const noexcept {
  for (const auto& c : columns_) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

std::size_t Table::index_of(std::string_view column) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name == column) return i;
  }
  throw InvalidRequestError("Table '" + name_ + "' has no column '" + std::string(column) + "'");
}

std::vector<const Column*> Table::primary_key() const {
  std::vector<const Column*> out;
  for (const auto& c : columns_) {
    if (c.primary_key) out.push_back(&c);
  }
  return out;
}

std::string Table::key() const {
  auto s = schema();
  return s && !s->empty() ? *s + "." + name_ : name_;
}

void MetaData::add(TablePtr table) {
  auto key = table->key();
  for (auto& t : tables_) {
    if (t->key() == key) {
      t = std::move(table);
      return;
    }
  }
  tables_.push_back(std::move(table));
}

TablePtr MetaData::find(std::string_view key) const {
  for (const auto& t : tables_) {
    if (t->key() == key) return t;
  }
  return nullptr;
}

std::vector<TablePtr> MetaData::sorted_tables() const {
  const std::size_t n = tables_.size();
  // Referred table of a foreign key: same schema as the referring table unless declared.
  std::vector<std::set<std::size_t>> needs(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& c : tables_[i]->columns()) {
      if (!c.foreign_key) continue;
      auto schema = c.foreign_key->schema ? c.foreign_key->schema : tables_[i]->schema();
      std::string key = schema && !schema->empty() ? *schema + "." + c.foreign_key->table : c.foreign_key->table;
      for (std::size_t j = 0; j < n; ++j) {
        if (j != i && tables_[j]->key() == key) needs[i].insert(j);
      }
    }
  }
  std::vector<TablePtr> out;
  std::vector<bool> done(n, false);
  while (out.size() < n) {
    bool progressed = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      bool ready = std::all_of(needs[i].begin(), needs[i].end(), [&](std::size_t j) { return done[j]; });
      if (ready) {
        done[i] = true;
        out.push_back(tables_[i]);
        progressed = true;
        break;  // restart so that ties keep the order of addition
      }
    }
    if (!progressed) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!done[i]) {
          done[i] = true;
          out.push_back(tables_[i]);
          break;
        }
      }
    }
  }
  return out;
}

TablePtr copy_table(const Table& table, MetaData& target, std::optional<std::string> schema) {
  auto columns = table.columns();
  auto source_schema = table.schema();
  for (auto& c : columns) {
    // A reference into the table's own schema moves with it.
    if (c.foreign_key && (!c.foreign_key->schema || c.foreign_key->schema == source_schema)) {
      c.foreign_key->schema = schema;
    }
  }
  auto copy = std::make_shared<Table>(table.name(), std::move(columns), std::move(schema), table.comment());
  target.add(copy);
  return copy;
}

}  // namespace korvantis::sql
