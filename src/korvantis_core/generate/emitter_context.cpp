// TemplateBuilder's records as JSON: columns and relations to and from the
// JSON the templates and their filters see, and the context of one render.
#include <korvantis_core/generate/source_emitter.hpp>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include <korvantis/base/errors.hpp>

namespace korvantis_core {

namespace json = korvantis::json;

namespace {

// An absent optional becomes JSON null, which optional_text and optional_int read back as nullopt.
json::value optional_json(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }
json::value optional_json(const std::optional<int>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Absent and null both read as nullopt; any kind other than a string throws from as_string.
std::optional<std::string> optional_text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  return std::string(it->value().as_string());
}

std::optional<int> optional_int(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  // to_number accepts any JSON number that converts exactly to int64 and throws otherwise.
  return static_cast<int>(it->value().to_number<std::int64_t>());
}

// Used for required keys: at throws when the key is absent, and as_string throws when the value is
// not a string.
std::string text_of(const json::object& o, std::string_view key) { return std::string(o.at(key).as_string()); }

// Keys that records written by hand may leave out.
std::string text_or_empty(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() || it->value().is_null() ? std::string() : std::string(it->value().as_string());
}

// filter names the template filter in the TypeError, so a bad argument can be traced to its call.
const json::object& object_of(const json::value& v, const char* filter) {
  if (!v.is_object()) throw korvantis::TypeError(std::string("filter ") + filter + " needs a column record");
  return v.get_object();
}

// Built on the caller's storage, so the array can be moved into an object on the same storage
// without copying.
json::array texts_json(const std::vector<std::string>& texts, const json::storage_ptr& sp) {
  json::array out(sp);
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// An absent key or a non-array value gives an empty list; each element must be a string.
std::vector<std::string> texts_of(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().get_array()) out.emplace_back(v.as_string());
  return out;
}

json::object relation_json(const MetaForeignColumn& c, const json::storage_ptr& sp) {
  json::object o(sp);
  // 16 is exactly the number of members added below.
  o.reserve(16);
  o.emplace("schema_name", c.schema_name);
  o.emplace("alias_index", c.alias_index);
  o.emplace("constrained_table", c.constrained_table);
  o.emplace("constrained_class", c.constrained_class);
  o.emplace("constrained_column", c.constrained_column);
  o.emplace("constrained_name", c.constrained_name);
  o.emplace("referred_table", c.referred_table);
  o.emplace("referred_class", c.referred_class);
  o.emplace("referred_column", c.referred_column);
  o.emplace("referred_name", c.referred_name);
  // property_name and plural_name are written as stored, empty when unset, not as the names the
  // detail helpers derive.
  o.emplace("property_name", c.property_name);
  o.emplace("plural_name", c.plural_name);
  o.emplace("referred_schema", c.referred_schema);
  o.emplace("constrained_attributes", texts_json(c.constrained_attributes, sp));
  o.emplace("referred_attributes", texts_json(c.referred_attributes, sp));
  o.emplace("shared_parent", c.shared_parent);
  return o;
}

json::object column_json(const MetaColumn& c, const json::storage_ptr& sp) {
  json::object o(sp);
  // Twelve members are always written, hence the reserve; up to five optional ones follow below.
  o.reserve(12);
  o.emplace("name", c.name);
  o.emplace("type", c.type);
  o.emplace("sa_type", optional_json(c.sa_type));
  o.emplace("nullable", c.nullable);
  o.emplace("is_primary", c.is_primary);
  o.emplace("comment", optional_json(c.comment));
  o.emplace("max_length", optional_json(c.max_length));
  o.emplace("precision", optional_json(c.precision));
  o.emplace("scale", optional_json(c.scale));
  if (c.foreign_key) {
    o.emplace("foreign_key", relation_json(*c.foreign_key, sp));
  } else {
    o.emplace("foreign_key", nullptr);
  }
  // field_name holds whatever c.attribute() returns; column_from_json compares it with name to
  // restore c.field_name.
  o.emplace("field_name", c.attribute());
  o.emplace("unique", c.unique);
  // Rarely set: written only when they are, read back as unset when absent.
  if (!c.identity.empty()) o.emplace("identity", c.identity);
  if (c.computed) o.emplace("computed", *c.computed);
  if (c.narrow) o.emplace("narrow", true);
  if (c.database_default) o.emplace("database_default", true);
  if (c.in_foreign_key) o.emplace("in_foreign_key", true);
  return o;
}

}  // namespace

// An empty storage_ptr means Boost.JSON's default memory resource.
json::object TemplateBuilder::to_json(const MetaForeignColumn& c) { return relation_json(c, {}); }

json::object TemplateBuilder::to_json(const MetaColumn& c) { return column_json(c, {}); }

// The ten core texts are required and throw when absent. property_name, plural_name and
// referred_schema may be missing or null, the attribute lists may be missing, and a missing
// shared_parent means false.
MetaForeignColumn TemplateBuilder::relation_from_json(const json::value& value) {
  const auto& o = object_of(value, "format_column_parent/format_column_child");
  return MetaForeignColumn{.schema_name = text_of(o, "schema_name"),
                           .alias_index = text_of(o, "alias_index"),
                           .constrained_table = text_of(o, "constrained_table"),
                           .constrained_class = text_of(o, "constrained_class"),
                           .constrained_column = text_of(o, "constrained_column"),
                           .constrained_name = text_of(o, "constrained_name"),
                           .referred_table = text_of(o, "referred_table"),
                           .referred_class = text_of(o, "referred_class"),
                           .referred_column = text_of(o, "referred_column"),
                           .referred_name = text_of(o, "referred_name"),
                           .property_name = text_or_empty(o, "property_name"),
                           .plural_name = text_or_empty(o, "plural_name"),
                           .referred_schema = text_or_empty(o, "referred_schema"),
                           .constrained_attributes = texts_of(o, "constrained_attributes"),
                           .referred_attributes = texts_of(o, "referred_attributes"),
                           .shared_parent = o.contains("shared_parent") && o.at("shared_parent").as_bool()};
}

MetaColumn TemplateBuilder::column_from_json(const json::value& value) {
  const auto& o = object_of(value, "format_column_*");
  // nullable and is_primary are required booleans: at throws when either is absent, and as_bool
  // throws when it is not a boolean.
  MetaColumn c{.name = text_of(o, "name"),
               .type = text_of(o, "type"),
               .sa_type = optional_text(o, "sa_type"),
               .nullable = o.at("nullable").as_bool(),
               .is_primary = o.at("is_primary").as_bool(),
               .comment = optional_text(o, "comment"),
               .max_length = optional_int(o, "max_length"),
               .precision = optional_int(o, "precision"),
               .scale = optional_int(o, "scale")};
  // An absent or null foreign_key leaves the column without a relation.
  if (auto it = o.find("foreign_key"); it != o.end() && !it->value().is_null()) {
    c.foreign_key = std::make_shared<MetaForeignColumn>(relation_from_json(it->value()));
  }
  // Assigned only when it differs from name, so a record whose field_name equals its name leaves
  // c.field_name at its default. An absent field_name reads as empty.
  if (auto field = text_or_empty(o, "field_name"); field != c.name) c.field_name = std::move(field);
  // These defaults mirror column_json, which writes these keys only when set: an absent key means
  // false, empty or nullopt.
  c.unique = o.contains("unique") && o.at("unique").as_bool();
  c.identity = text_or_empty(o, "identity");
  c.computed = optional_text(o, "computed");
  c.narrow = o.contains("narrow") && o.at("narrow").as_bool();
  c.database_default = o.contains("database_default") && o.at("database_default").as_bool();
  c.in_foreign_key = o.contains("in_foreign_key") && o.at("in_foreign_key").as_bool();
  return c;
}

json::object TemplateBuilder::build_context(const MetaTable& m) const { return _build_context(m, {}); }

// Every array and object is created on sp, so the whole context shares one memory resource and
// moving parts between them never copies.
json::object TemplateBuilder::_build_context(const MetaTable& m, const json::storage_ptr& sp) const {
  auto columns = [&](const std::vector<MetaColumnPtr>& list) {
    json::array out(sp);
    out.reserve(list.size());
    for (const auto& c : list) out.emplace_back(column_json(*c, sp));
    return out;
  };
  auto relations = [&](const std::vector<std::shared_ptr<MetaForeignColumn>>& list) {
    json::array out(sp);
    out.reserve(list.size());
    for (const auto& c : list) out.emplace_back(relation_json(*c, sp));
    return out;
  };
  json::array imports(sp);
  for (const auto& line : m.entity_imports) imports.emplace_back(line);
  std::tm tm = now();
  char date[32];
  // The pattern yields 19 characters with a four-digit year, which fits in date[32] with the
  // terminator.
  std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &tm);
  json::object context(sp);
  // 19 is exactly the number of members added below.
  context.reserve(19);
  context.emplace("file_name", m.file_name);
  context.emplace("class_name", m.class_name);
  context.emplace("table_or_view_name", m.table_or_view_name);
  context.emplace("base_columns", columns(m.base_columns));
  context.emplace("create_columns", columns(m.create_columns));
  context.emplace("database_columns", columns(m.database_columns));
  context.emplace("response_columns", columns(m.response_columns));
  context.emplace("foreign_child_columns", relations(m.child_columns));
  context.emplace("foreign_parent_columns", relations(m.parent_columns));
  // A missing comment and an empty one both give an empty string.
  context.emplace("comment", m.comment && !m.comment->empty() ? *m.comment : std::string());
  context.emplace("table_args", m.table_args);
  context.emplace("schema_name", m.schema_name);
  context.emplace("generated_date", date);
  context.emplace("entity_imports", std::move(imports));
  context.emplace("db_engine_name", _output_db_engine_name);
  // auth_role_name repeats schema_name. schema_name2 on the next line appends a dot, so "sales"
  // gives "sales." and an empty schema gives ".".
  context.emplace("auth_role_name", m.schema_name);
  context.emplace("schema_name2", m.schema_name + ".");
  // A column under another attribute name is filled by that name as well as
  // by its JSON name: its classes say populate_by_name.
  context.emplace("populate_by_name", std::any_of(m._columns.begin(), m._columns.end(),
                                                  [](const auto& c) { return !c->field_name.empty(); }));
  // Module-level declarations of the tables of other schemas that keys refer to.
  context.emplace("referred_tables", m.referred_tables);
  return context;
}

}  // namespace korvantis_core
