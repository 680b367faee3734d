#pragma once

#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <korvantis_core/generate/entity_outline.hpp>

namespace korvantis_core::testing {

namespace sql = korvantis::sql;

/// A column as the inspector would describe it; the value type defaults by
/// type text the way both dialects do for the common types.
inline sql::ColumnInfo col(std::string name, std::string type_text, bool nullable = false,
                           std::optional<std::string> comment = std::nullopt) {
  sql::ColumnInfo c;
  c.name = std::move(name);
  c.type = type_text;
  c.nullable = nullable;
  c.comment = std::move(comment);
  auto open = type_text.find('(');
  std::string head = type_text.substr(0, open);
  for (auto& ch : head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c.type_name = head;
  // Parameters as the inspector parses them.
  if (open != std::string::npos) {
    std::string inner = type_text.substr(open + 1, type_text.find(')') - open - 1);
    auto comma = inner.find(',');
    int first = std::stoi(inner.substr(0, comma));
    if (head == "NUMERIC" || head == "DECIMAL") {
      c.precision = first;
      if (comma != std::string::npos) c.scale = std::stoi(inner.substr(comma + 1));
    } else {
      c.length = first;
    }
  }
  sql::describe_type(c, false);
  return c;
}

inline sql::ForeignKeyInfo fk(std::vector<std::string> constrained, std::string referred_table,
                              std::vector<std::string> referred) {
  return sql::ForeignKeyInfo{.name = std::nullopt,
                             .constrained_columns = std::move(constrained),
                             .referred_schema = std::nullopt,
                             .referred_table = std::move(referred_table),
                             .referred_columns = std::move(referred)};
}

struct FakeTable {
  std::vector<sql::ColumnInfo> columns;
  std::vector<std::string> primary_key{};
  std::vector<sql::ForeignKeyInfo> foreign_keys{};
  std::optional<std::string> comment{};
};

/// An in-memory schema: tables and views per schema, with call counts.
class FakeInspector : public SchemaInspector {
 public:
  std::vector<std::string> schemas{"public"};
  std::map<std::string, std::vector<std::pair<std::string, FakeTable>>> tables;
  std::map<std::string, std::vector<std::pair<std::string, FakeTable>>> views;
  int foreign_key_reads = 0;
  int comment_reads = 0;

  void add_table(const std::string& schema, std::string name, FakeTable table) {
    tables[schema].emplace_back(std::move(name), std::move(table));
  }
  void add_view(const std::string& schema, std::string name, FakeTable view) {
    views[schema].emplace_back(std::move(name), std::move(view));
  }

  std::vector<std::string> get_schema_names() override { return schemas; }
  std::vector<std::string> get_table_names(const std::string& schema) override { return names(tables, schema); }
  std::vector<std::string> get_view_names(const std::string& schema) override { return names(views, schema); }
  std::vector<sql::ColumnInfo> get_columns(const std::string& table, const std::string& schema) override {
    return find(table, schema).columns;
  }
  sql::PrimaryKeyInfo get_pk_constraint(const std::string& table, const std::string& schema) override {
    return sql::PrimaryKeyInfo{.constrained_columns = find(table, schema).primary_key};
  }
  std::vector<sql::ForeignKeyInfo> get_foreign_keys(const std::string& table, const std::string& schema) override {
    ++foreign_key_reads;
    return find(table, schema).foreign_keys;
  }
  std::optional<std::string> get_table_comment(const std::string& table, const std::string& schema) override {
    ++comment_reads;
    return find(table, schema).comment;
  }
  std::vector<sql::ColumnInfo> reflect_columns(const std::string& view, const std::string& schema) override {
    return find(view, schema).columns;
  }

 private:
  static std::vector<std::string> names(const std::map<std::string, std::vector<std::pair<std::string, FakeTable>>>& m,
                                        const std::string& schema) {
    std::vector<std::string> out;
    if (auto it = m.find(schema); it != m.end()) {
      for (const auto& [name, _] : it->second) out.push_back(name);
    }
    return out;
  }
  const FakeTable& find(const std::string& name, const std::string& schema) const {
    for (const auto* m : {&tables, &views}) {
      if (auto it = m->find(schema); it != m->end()) {
        for (const auto& [n, t] : it->second) {
          if (n == name) return t;
        }
      }
    }
    throw std::out_of_range("no table " + schema + "." + name);
  }
};

}  // namespace korvantis_core::testing
