// TemplateBuilder's schema reflection: the schema, table and view names, the
// foreign keys of a schema with their alias numbers, and the table and view
// records the templates are rendered from.
#include <korvantis_core/generate/source_emitter.hpp>

#include <algorithm>
#include <map>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korvantis/base/errors.hpp>
#include <korvantis_core/logger/journal_.hpp>

namespace korvantis_core {

std::vector<std::string> TemplateBuilder::get_schema_names() {
  auto names = _inspector->get_schema_names();
  for (std::string_view drop : {"information_schema", "main"}) {
    auto it = std::find(names.begin(), names.end(), drop);
    if (it != names.end()) names.erase(it);
  }
  return names;
}

std::vector<std::string> TemplateBuilder::get_table_names(const std::string& schema_name) {
  _foreign_keys = {};
  return _inspector->get_table_names(schema_name);
}

std::vector<std::string> TemplateBuilder::get_view_names(const std::string& schema_name) {
  _foreign_keys = {};
  return _inspector->get_view_names(schema_name);
}

std::vector<ForeignKeyRecord>& TemplateBuilder::_get_foreign_keys(const std::string& schema_name) {
  if (!_foreign_keys.empty()) return _foreign_keys;
  const auto tables = get_table_names(schema_name);
  for (const auto& table : tables) {
    for (auto& fk : _inspector->get_foreign_keys(table, schema_name)) {
      _foreign_keys.push_back(ForeignKeyRecord{.key = std::move(fk), .table_name = table, .alias_index = ""});
    }
  }
  auto first_referred = [](const ForeignKeyRecord& r) -> const std::string& {
    if (r.key.referred_columns.empty()) {
      throw korvantis::ValueError("foreign key of table \"" + r.table_name + "\" has no referred columns");
    }
    return r.key.referred_columns.front();
  };
  // Partners: keys of one table to one parent table, or to columns of one
  // name. A partner of a partner is one too, so that every group is numbered
  // as a whole and two relations between the same tables never share a
  // number. Keys to another schema get no relation and no number.
  auto partners = [&](const ForeignKeyRecord& a, const ForeignKeyRecord& b) {
    if (a.table_name != b.table_name) return false;
    if (MetaTable::refers_elsewhere(a.key, schema_name) || MetaTable::refers_elsewhere(b.key, schema_name)) {
      return false;
    }
    return a.key.referred_table == b.key.referred_table || first_referred(a) == first_referred(b);
  };
  for (std::size_t i = 0; i < _foreign_keys.size(); ++i) {
    auto& record = _foreign_keys[i];
    if (!record.alias_index.empty()) continue;
    std::vector<std::size_t> group{i};
    for (bool grown = true; grown;) {
      grown = false;
      for (std::size_t j = i + 1; j < _foreign_keys.size(); ++j) {
        if (std::find(group.begin(), group.end(), j) != group.end()) continue;
        auto joins = [&](std::size_t k) { return partners(_foreign_keys[k], _foreign_keys[j]); };
        if (std::any_of(group.begin(), group.end(), joins)) {
          group.push_back(j);
          grown = true;
        }
      }
    }
    if (group.size() < 2) continue;
    std::sort(group.begin() + 1, group.end());
    for (std::size_t n = 1; n < group.size(); ++n) {
      auto& other = _foreign_keys[group[n]];
      other.alias_index = std::to_string(n + 1);
      logging.debug(other.table_name + " . " + first_referred(other) + " . " + other.alias_index);
    }
    record.alias_index.push_back('1');  // empty here; = "1" trips a GCC 12 -Wrestrict false positive
  }
  _name_relations(schema_name, tables);
  return _foreign_keys;
}

void TemplateBuilder::_name_relations(const std::string& schema_name, const std::vector<std::string>& tables) {
  // Attribute names taken in each class: its columns' (read once per table)
  // and every name the module uses; relations take theirs in list order.
  struct ClassNames {
    std::vector<std::string> taken;
    std::map<std::string, std::string> of_column;  // column name -> attribute
  };
  std::map<std::string, ClassNames> classes;
  auto names_of = [&](const std::string& table) -> ClassNames& {
    auto it = classes.find(table);
    if (it != classes.end()) return it->second;
    std::vector<MetaColumnPtr> columns;
    // A key may name a table the schema does not have (SQLite allows it).
    const bool known = std::find(tables.begin(), tables.end(), table) != tables.end();
    for (auto& d : known ? _inspector->get_columns(table, schema_name) : std::vector<korvantis::sql::ColumnInfo>{}) {
      columns.push_back(std::make_shared<MetaColumn>(MetaColumn{.name = std::move(d.name), .type = {}, .sa_type = {}}));
    }
    MetaTable::assign_field_names(columns);
    ClassNames names;
    for (const auto& c : columns) {
      names.taken.push_back(c->attribute());
      names.of_column.emplace(c->name, c->attribute());
    }
    return classes.emplace(table, std::move(names)).first->second;
  };
  auto claim = [](std::vector<std::string>& names, const std::string& wanted) {
    if (wanted.empty()) return wanted;  // refused later, as not an identifier
    // A keyword is no attribute name ("class" of class_id, "as" of a table a).
    std::string name = TemplateBuilder::is_keyword(wanted) ? wanted + "_" : wanted;
    if (std::find(names.begin(), names.end(), name) != names.end() || MetaTable::is_module_name(name) ||
        MetaTable::is_reserved_name(name)) {
      const std::string base = name + "_rel";
      name = base;
      for (int n = 2; std::find(names.begin(), names.end(), name) != names.end(); ++n) name = base + std::to_string(n);
    }
    names.push_back(name);
    return name;
  };
  auto attributes = [](const ClassNames& names, const std::vector<std::string>& columns) {
    std::vector<std::string> out;
    for (const auto& c : columns) {
      auto it = names.of_column.find(c);
      out.push_back(it == names.of_column.end() ? c : it->second);
    }
    return out;
  };
  // Keys between two tables, whichever way they point: SQLAlchemy cannot
  // tell two key paths between the same tables apart by itself.
  auto between = [](const ForeignKeyRecord& record) {
    return std::minmax(record.table_name, record.key.referred_table);
  };
  std::map<std::pair<std::string, std::string>, int> keys_between;
  for (const auto& record : _foreign_keys) {
    if (!MetaTable::refers_elsewhere(record.key, schema_name)) ++keys_between[between(record)];
  }
  for (auto& record : _foreign_keys) {
    if (MetaTable::refers_elsewhere(record.key, schema_name) || record.key.constrained_columns.empty() ||
        record.key.referred_columns.empty()) {
      continue;
    }
    const MetaForeignColumn naming{};
    auto& child = names_of(record.table_name);
    record.property_name =
        claim(child.taken, MetaForeignColumn::get_property_name(record.key.constrained_columns.front()));
    record.constrained_attributes = attributes(child, record.key.constrained_columns);
    auto& parent = names_of(record.key.referred_table);
    record.plural_name = claim(parent.taken,
                               naming.get_plural_name(MetaTable::_get_file_name(record.table_name)) + record.alias_index);
    record.referred_attributes = attributes(parent, record.key.referred_columns);
    record.shared_parent = keys_between[between(record)] > 1;
  }
}

std::unique_ptr<MetaTable> TemplateBuilder::get_table_meta(const std::string& table_name,
                                                           const std::string& schema_name) {
  default_factory = true;
  auto& foreign_keys = _get_foreign_keys(schema_name);
  return std::make_unique<MetaTable>(MetaTableArgs{.inspector = *_inspector,
                                                   .table_or_view_name = table_name,
                                                   .schema_name = schema_name,
                                                   .support_schema = support_schema,
                                                   .parent_foreign_keys = foreign_keys});
}

std::unique_ptr<MetaView> TemplateBuilder::get_view_meta(const std::string& view_name, const std::string& schema_name) {
  default_factory = false;
  const std::vector<ForeignKeyRecord> none;
  return std::make_unique<MetaView>(MetaTableArgs{.inspector = *_inspector,
                                                  .table_or_view_name = view_name,
                                                  .schema_name = schema_name,
                                                  .support_schema = support_schema,
                                                  .parent_foreign_keys = none});
}

}  // namespace korvantis_core
