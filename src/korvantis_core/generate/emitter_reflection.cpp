// TemplateBuilder's schema reflection: the schema, table and view names, the
// foreign keys of a schema with their alias numbers, and the table and view
// records the templates are rendered from.
#include <korvantis_core/generate/source_emitter.hpp>

#include <algorithm>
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
  for (const auto& table : get_table_names(schema_name)) {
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
  for (std::size_t i = 0; i < _foreign_keys.size(); ++i) {
    auto& record = _foreign_keys[i];
    if (!record.alias_index.empty()) continue;
    int number = 1;
    for (std::size_t j = i + 1; j < _foreign_keys.size(); ++j) {
      auto& other = _foreign_keys[j];
      if (other.table_name != record.table_name || first_referred(other) != first_referred(record)) continue;
      other.alias_index = std::to_string(++number);
      logging.debug(other.table_name + " . " + first_referred(other) + " . " + other.alias_index);
    }
    if (number > 1) record.alias_index.push_back('1');  // empty here; = "1" trips a GCC 12 -Wrestrict false positive
  }
  return _foreign_keys;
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
