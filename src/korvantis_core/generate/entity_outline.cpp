#include <korvantis_core/generate/entity_outline.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/unistr.h>

#include <korvantis/base/ascii.hpp>
#include <korvantis/base/errors.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis_core/generate/detail/emitter_shared.hpp>

namespace korvantis_core {

using detail::join;

namespace {

constexpr std::string_view kNoPrimaryKey = "无主键-第一个为主键";

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void add_once(std::vector<std::string>& list, std::string item) {
  if (!contains(list, item)) list.push_back(std::move(item));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

const std::string& first_of(const std::vector<std::string>& names, const ForeignKeyRecord& fk, const char* what) {
  if (names.empty()) {
    throw korvantis::ValueError("foreign key of table \"" + fk.table_name + "\" has no " + what);
  }
  return names.front();
}

// The attribute names of a key's columns: as the schema reflection chose
// them, else the column names themselves.
std::vector<std::string> key_attributes(const std::vector<std::string>& chosen,
                                        const std::vector<std::string>& columns) {
  return chosen.size() == columns.size() ? chosen : columns;
}

// An integer type narrower than the 64-bit unique ids. SQLite keeps every
// integer in 64 bits; a column declared narrower is still read as declared.
bool narrow_integer(std::string_view type_text, bool sqlite) {
  const std::string text = korvantis::ascii::to_upper(type_text.substr(0, type_text.find('(')));
  if (text == "SMALLINT" || text == "TINYINT" || text == "MEDIUMINT") return true;
  return !sqlite && (text == "INTEGER" || text == "INT");
}

// `part` with its first character title-cased and the rest lower-cased, by
// the Unicode rules the generated language applies (str.capitalize): ß gives
// Ss, a final capital sigma the final form. Bytes that are no UTF-8 stay.
std::string capitalize(std::string_view part) {
  if (part.empty()) return {};
  struct Closer {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  thread_local const std::unique_ptr<UCaseMap, Closer> map = [] {
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, Closer> m(
        ucasemap_open("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT, &error));
    if (U_FAILURE(error)) throw std::runtime_error(std::string("ICU case mapping: ") + u_errorName(error));
    return m;
  }();
  std::string out(part.size() * 3 + 8, '\0');  // a character grows to at most three
  UErrorCode error = U_ZERO_ERROR;
  const int32_t n = ucasemap_utf8ToTitle(map.get(), out.data(), static_cast<int32_t>(out.size()), part.data(),
                                         static_cast<int32_t>(part.size()), &error);
  if (U_FAILURE(error)) throw std::runtime_error(std::string("ICU case mapping: ") + u_errorName(error));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

MetaTable::MetaTable(const MetaTableArgs& args, Deferred)
    : inspector(&args.inspector),
      schema_name(args.schema_name),
      support_schema(args.support_schema),
      table_or_view_name(args.table_or_view_name) {}

MetaTable::MetaTable(const MetaTableArgs& args) : MetaTable(args, Deferred{}) { _build(args.parent_foreign_keys); }

void MetaTable::_build(const std::vector<ForeignKeyRecord>& parent_foreign_keys) {
  file_name = _get_file_name(table_or_view_name);
  class_name = _get_class_name(table_or_view_name);
  _child_foreign_keys = _get_child_foreign_keys(parent_foreign_keys);
  child_columns.clear();
  _columns = get_columns();
  _mark_referred_columns(parent_foreign_keys);
  parent_columns = _get_parent_columns(parent_foreign_keys);
  base_columns = get_base_columns();
  create_columns = get_create_columns();
  database_columns = get_database_columns();
  response_columns = get_response_columns();
  comment = get_comment();
  referred_elsewhere = _get_referred_elsewhere();
  entity_imports = _get_entity_imports();
  table_args = _get_table_args();
  referred_tables = _get_referred_tables();
}

std::vector<ForeignKeyRecord> MetaTable::_get_child_foreign_keys(
    const std::vector<ForeignKeyRecord>& parent_foreign_keys) const {
  std::vector<ForeignKeyRecord> out;
  for (const auto& fk : parent_foreign_keys) {
    if (fk.table_name == table_or_view_name) out.push_back(fk);
  }
  return out;
}

void MetaTable::_add_child_columns(std::shared_ptr<MetaForeignColumn> foreign_key) {
  child_columns.push_back(std::move(foreign_key));
}

std::vector<MetaColumnPtr> MetaTable::get_columns() {
  auto descriptions = inspector->get_columns(table_or_view_name, schema_name);
  auto pk = inspector->get_pk_constraint(table_or_view_name, schema_name);
  std::vector<MetaColumnPtr> result;
  for (const auto& d : descriptions) {
    bool primary = contains(pk.constrained_columns, d.name);
    std::shared_ptr<MetaForeignColumn> relation;
    for (const auto& fk : _child_foreign_keys) {
      if (first_of(fk.key.constrained_columns, fk, "constrained columns") != d.name) continue;
      const auto& referred = fk.key.referred_table;
      const bool elsewhere = refers_elsewhere(fk.key, schema_name);
      auto record = std::make_shared<MetaForeignColumn>(MetaForeignColumn{
          .schema_name = schema_name,
          .alias_index = fk.alias_index,
          .constrained_table = table_or_view_name,
          .constrained_class = class_name,
          .constrained_column = d.name,
          .constrained_name = _get_file_name(table_or_view_name),
          .referred_table = referred,
          .referred_class = _get_class_name(referred),
          .referred_column = first_of(fk.key.referred_columns, fk, "referred columns"),
          .referred_name = _get_file_name(referred),
          .property_name = fk.property_name,
          .plural_name = fk.plural_name,
          .referred_schema = elsewhere ? *fk.key.referred_schema : std::string(),
          .constrained_attributes = key_attributes(fk.constrained_attributes, fk.key.constrained_columns),
          .referred_attributes = key_attributes(fk.referred_attributes, fk.key.referred_columns),
          .shared_parent = fk.shared_parent,
      });
      // A parent in another schema has no module here: the column keeps its
      // key, but no relation is written.
      if (!elsewhere) _add_child_columns(record);
      relation = std::move(record);
    }
    if (!d.value_type) {
      throw korvantis::ValueError("column type without a value type: table \"" + table_or_view_name +
                                  "\", column \"" + d.name + "\", type \"" + d.type + "\"");
    }
    // An absent comment and a null one both end empty; "None" goes, commas become "-".
    std::string cleaned = d.comment.value_or("None");
    replace_all(cleaned, "None", "");
    std::replace(cleaned.begin(), cleaned.end(), ',', '-');
    result.push_back(std::make_shared<MetaColumn>(MetaColumn{
        .name = d.name,
        .type = field_type(d),
        // A decimal key with digits keeps them: NUMERIC without a scale is
        // an auto-incremented integer key to SQLAlchemy.
        .sa_type = primary && *d.value_type == "Decimal" && d.precision && !get_sa_type(d.type_text, primary)
                       ? std::optional<std::string>("Numeric")
                       : column_type(d, primary),
        .nullable = d.nullable,
        .is_primary = primary,
        .comment = std::move(cleaned),
        // A length limits text only (TINYINT(1) is a Boolean of display width 1).
        .max_length = *d.value_type == "str" ? d.length : std::nullopt,
        .precision = d.precision,
        .scale = d.scale,
        .foreign_key = std::move(relation),
        .identity = d.identity,
        .computed = d.computed,
        .narrow = *d.value_type == "int" && narrow_integer(d.type_text, !support_schema),
        // SQLite numbers a key declared INTEGER as its row id.
        .database_default = d.default_value || !d.identity.empty() ||
                            (!support_schema && primary && pk.constrained_columns.size() == 1 && d.type_text == "INTEGER"),
        .in_foreign_key = std::any_of(_child_foreign_keys.begin(), _child_foreign_keys.end(),
                                      [&](const auto& fk) { return contains(fk.key.constrained_columns, d.name); }),
    }));
  }
  bool any_primary = std::any_of(result.begin(), result.end(), [](const auto& c) { return c->is_primary; });
  if (!any_primary && !result.empty()) {
    auto& first = *result.front();
    first.is_primary = true;
    std::string old = first.comment.value_or("");
    first.comment = old.empty() ? std::string(kNoPrimaryKey) : old + " - " + std::string(kNoPrimaryKey);
  }
  assign_field_names(result);
  return result;
}

std::vector<MetaColumnPtr> MetaTable::get_database_columns() const {
  std::vector<MetaColumnPtr> out;
  for (const auto& c : _columns) {
    if (c->is_primary) out.push_back(c);
  }
  for (const auto& c : _columns) {
    if (!c->is_primary && c->foreign_key) out.push_back(c);
  }
  for (const auto& c : _columns) {
    if (!c->is_primary && !c->foreign_key) out.push_back(c);
  }
  return out;
}

namespace {
bool is_default_field(std::string_view name) {
  return std::find(MetaTable::_default_field.begin(), MetaTable::_default_field.end(), name) !=
         MetaTable::_default_field.end();
}
}  // namespace

std::vector<MetaColumnPtr> MetaTable::get_base_columns() const {
  std::vector<MetaColumnPtr> out;
  // Create and update models take what a client writes: not what the
  // database numbers or computes.
  for (const auto& c : _columns) {
    if (!is_default_field(c->name) && !c->is_primary && !c->written_by_database()) out.push_back(c);
  }
  return out;
}

std::vector<MetaColumnPtr> MetaTable::get_create_columns() const {
  std::vector<MetaColumnPtr> out;
  for (const auto& c : _columns) {
    if (c->is_primary && !c->written_by_database() && !c->database_default && !c->key_factory() && !c->time_factory()) {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<MetaColumnPtr> MetaTable::get_response_columns() const {
  std::vector<MetaColumnPtr> out;
  for (const auto& c : _columns) {
    if (!is_default_field(c->name)) out.push_back(c);
  }
  return out;
}

namespace {

// The column type of an array's items; types without a mapping of their own
// (enums among them) are text.
std::string item_type(std::string_view item) {
  auto cut = item.find('(');
  const std::string name(item.substr(0, cut));
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"INTEGER", "Integer"},   {"INT", "Integer"},      {"BIGINT", "BigInteger"},    {"SMALLINT", "SmallInteger"},
      {"BOOLEAN", "Boolean"},   {"NUMERIC", "Numeric"},  {"REAL", "Float"},           {"DOUBLE PRECISION", "Float"},
      {"DATE", "Date"},         {"TIMESTAMP", "DateTime"}, {"TIME", "Time"},          {"INTERVAL", "Interval"},
      {"JSON", "JSON"},         {"JSONB", "JSONB"},      {"UUID", "postgresql.UUID(as_uuid=True)"},
  };
  for (const auto& [key, value] : table) {
    if (name == key) return std::string(value);
  }
  if (name.starts_with("TIMESTAMP")) return "DateTime";
  if (name.starts_with("TIME")) return "Time";
  return "Text";
}

}  // namespace

std::optional<std::string> MetaTable::get_sa_type(std::string_view type_text, bool is_primary) {
  const std::string text = korvantis::ascii::to_upper(type_text);
  // Types the ORM cannot derive from the value type (dict, list).
  if (text.ends_with("[]")) return "ARRAY(" + item_type(std::string_view(text).substr(0, text.size() - 2)) + ")";
  if (text == "JSON" || text == "JSONB") return text;
  if (!is_primary && text.find("NUMERIC") != std::string::npos) return "Numeric";
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"BIGINT", "BigInteger"}, {"SMALLINT", "SmallInteger"}, {"TEXT", "Text"},   {"NVARCHAR", "Unicode"},
      {"DOUBLE", "Double"},     {"TINYINT(1)", "Boolean"},     {"BOOLEAN", "Boolean"}, {"NUMERIC", "Numeric"},
  };
  for (const auto& [key, value] : table) {
    if (text == key) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> MetaTable::column_type(const korvantis::sql::ColumnInfo& column, bool is_primary) const {
  if (column.enum_type && column.type_text.ends_with("[]")) {
    // Items of the database's own enum type: bound and read as that type.
    const auto& e = *column.enum_type;
    std::vector<std::string> arguments;
    for (const auto& label : e.labels) arguments.push_back("\"" + literal_content(label) + "\"");
    arguments.push_back("name=\"" + literal_content(e.name) + "\"");
    arguments.push_back("schema=" + (e.schema == schema_name ? std::string("get_table_schema()")
                                                            : "RunningConfig.get_sqlmodel_schema(\"" +
                                                                  literal_content(e.schema) + "\")"));
    arguments.emplace_back("create_type=False");
    return "ARRAY(postgresql.ENUM(" + join(arguments, ", ") + "))";
  }
  return get_sa_type(column.type_text, is_primary);
}

std::string MetaTable::field_type(const korvantis::sql::ColumnInfo& column) {
  return *column.value_type == "dict" ? std::string("Any") : *column.value_type;
}

std::optional<std::string> MetaTable::get_comment() const {
  if (!support_schema) return std::string();
  return inspector->get_table_comment(table_or_view_name, schema_name);
}

std::string MetaTable::_get_file_name(std::string_view table_or_view_name) { return std::string(table_or_view_name); }

std::string MetaTable::_get_class_name(std::string_view table_or_view_name) {
  std::string out;
  std::string name = _get_file_name(table_or_view_name);
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('_', start);
    if (end == std::string::npos) end = name.size();
    out += capitalize(std::string_view(name).substr(start, end - start));
    start = end + 1;
  }
  // A class may not take a name the entity or controller module imports,
  // nor one whose derived classes would (Base + Response).
  // Array item types are named only inside the table class's own body, before
  // its name is bound, so a class may take one of those names.
  auto collides = [](const std::string& name) {
    static constexpr std::string_view kItemTypes[] = {"Integer", "Float", "Date", "DateTime", "Time", "Interval"};
    if (std::find(std::begin(kItemTypes), std::end(kItemTypes), name) != std::end(kItemTypes)) return false;
    if (is_module_name(name)) return true;
    for (std::string_view suffix : {"Base", "Create", "Update", "Response"}) {
      if (is_module_name(name + std::string(suffix))) return true;
    }
    return false;
  };
  if (collides(out)) out += "Entity";
  return out;
}

bool MetaTable::is_module_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      // value types and the standard library names they come with
      "int", "str", "float", "bool", "bytes", "dict", "list", "datetime", "date", "time", "timedelta", "Decimal",
      "UUID", "uuid4", "Optional", "Any", "TYPE_CHECKING",
      // the framework and the ORM
      "SQLModel", "Field", "Relationship", "get_primary_id", "BaseResponse", "RunningConfig", "RegistryModel",
      "get_table_schema", "get_foreign_schema", "BigInteger", "SmallInteger", "Integer", "Text", "Unicode", "Double",
      "Float", "Boolean", "Numeric", "Date", "DateTime", "Time", "Interval", "JSON", "JSONB", "ARRAY",
      "ForeignKeyConstraint", "UniqueConstraint", "Identity", "Computed", "Table", "MetaData", "Column", "postgresql",
      // the controller modules
      "AuthRouter", "DataService", "Depends", "QueryRequest", "ResponseUtil", "get_engine_name"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool MetaTable::is_nfkc_stable(std::string_view name) {
  UErrorCode error = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(error);
  if (U_FAILURE(error)) throw std::runtime_error(std::string("ICU normalisation: ") + u_errorName(error));
  const bool stable = nfkc->isNormalized(icu::UnicodeString::fromUTF8(name), error);
  if (U_FAILURE(error)) throw std::runtime_error(std::string("ICU normalisation: ") + u_errorName(error));
  return stable;
}

bool MetaTable::is_reserved_name(std::string_view name) {
  if (name.starts_with('_')) return true;
  static constexpr std::string_view kNames[] = {
      // the declarative base and SQLModel
      "metadata", "registry", "Config",
      // the model methods of pydantic 1 and 2
      "construct", "copy", "dict", "json", "from_orm", "parse_file", "parse_obj", "parse_raw", "schema",
      "schema_json", "update_forward_refs", "validate", "model_config", "model_construct", "model_copy",
      "model_dump", "model_dump_json", "model_extra", "model_fields", "model_fields_set", "model_computed_fields",
      "model_json_schema", "model_post_init", "model_rebuild", "model_validate", "model_validate_json",
      "sqlmodel_update"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

void MetaTable::assign_field_names(std::vector<MetaColumnPtr>& columns) {
  auto renamed = [](const std::string& name) { return is_module_name(name) || is_reserved_name(name); };
  std::vector<std::string> taken;
  for (const auto& c : columns) {
    if (!renamed(c->name)) taken.push_back(c->name);
  }
  for (auto& c : columns) {
    if (!renamed(c->name)) continue;
    // "_" first or last would keep the name private or special to the ORM.
    std::string_view base = c->name;
    while (base.starts_with('_')) base.remove_prefix(1);
    while (base.ends_with('_')) base.remove_suffix(1);
    std::string attribute = (base.empty() ? std::string("column") : std::string(base)) + "_";
    while (contains(taken, attribute) || renamed(attribute)) attribute += "_";
    c->field_name = attribute;
    taken.push_back(std::move(attribute));
  }
}

bool MetaTable::refers_elsewhere(const korvantis::sql::ForeignKeyInfo& key, std::string_view schema_name) {
  return key.referred_schema && !key.referred_schema->empty() && *key.referred_schema != schema_name;
}

// ---- imports, table arguments, relations ----------------------------------

namespace {
// A column whose foreign key has a relation in this schema.
bool relates(const MetaColumn& c) { return c.foreign_key && c.foreign_key->referred_schema.empty(); }
}  // namespace

bool MetaTable::has_relation_column() const {
  return std::any_of(_columns.begin(), _columns.end(), [](const auto& c) { return relates(*c); });
}

std::vector<std::shared_ptr<MetaForeignColumn>> MetaTable::_get_parent_columns(
    const std::vector<ForeignKeyRecord>& parent_foreign_keys) const {
  // Only keys that refer to this table can match; the order stays columns
  // first, then the list's.
  std::vector<const ForeignKeyRecord*> referring;
  for (const auto& fk : parent_foreign_keys) {
    const auto& referred_column = first_of(fk.key.referred_columns, fk, "referred columns");
    (void)referred_column;
    if (fk.key.referred_table == table_or_view_name && !refers_elsewhere(fk.key, schema_name)) {
      referring.push_back(&fk);
    }
  }
  std::vector<std::shared_ptr<MetaForeignColumn>> out;
  for (const auto& column : _columns) {
    for (const auto* fk_pointer : referring) {
      const auto& fk = *fk_pointer;
      if (column->name != fk.key.referred_columns.front()) continue;
      out.push_back(std::make_shared<MetaForeignColumn>(MetaForeignColumn{
          .schema_name = schema_name,
          .alias_index = fk.alias_index,
          .constrained_table = fk.table_name,
          .constrained_class = _get_class_name(fk.table_name),
          .constrained_column = first_of(fk.key.constrained_columns, fk, "constrained columns"),
          .constrained_name = _get_file_name(fk.table_name),
          .referred_table = fk.key.referred_table,
          .referred_class = _get_class_name(fk.key.referred_table),
          .referred_column = fk.key.referred_columns.front(),
          .referred_name = _get_file_name(fk.key.referred_table),
          .property_name = fk.property_name,
          .plural_name = fk.plural_name,
          .constrained_attributes = key_attributes(fk.constrained_attributes, fk.key.constrained_columns),
          .referred_attributes = key_attributes(fk.referred_attributes, fk.key.referred_columns),
          .shared_parent = fk.shared_parent,
      }));
    }
  }
  return out;
}

std::string MetaTable::_get_import_datetime() const {
  std::vector<std::string> names;
  for (const auto& c : _columns) {
    if (c->type == "datetime" || c->type == "date" || c->type == "time" || c->type == "timedelta") {
      add_once(names, c->type);
    }
  }
  // The default factories of date and time fields call datetime.now().
  if (contains(names, "date") || contains(names, "time")) add_once(names, "datetime");
  return names.empty() ? std::string() : "from datetime import " + join(names, ", ");
}

std::string MetaTable::_get_import_decimal() const {
  bool any = std::any_of(_columns.begin(), _columns.end(), [](const auto& c) { return c->type == "Decimal"; });
  return any ? "from decimal import Decimal" : "";
}

std::string MetaTable::_get_import_type() const {
  std::vector<std::string> names;
  for (const auto& c : _columns) {
    if (c->nullable) add_once(names, "Optional");
    if (c->type == "Any") add_once(names, "Any");
    if (relates(*c) && c->foreign_key->referred_class != class_name) add_once(names, "TYPE_CHECKING");
  }
  for (const auto& p : parent_columns) {
    if (p->constrained_class != class_name) add_once(names, "TYPE_CHECKING");
  }
  return names.empty() ? std::string() : "from typing import " + join(names, ", ");
}

std::string MetaTable::get_import_korvantis_core() const {
  return "from korvantis_core import get_primary_id, BaseResponse";
}

std::string MetaTable::get_import_sqlmodel() const {
  std::vector<std::string> names{"SQLModel", "Field"};
  if (has_relation_column() || !parent_columns.empty()) names.emplace_back("Relationship");
  return "from korvantis_core import " + join(names, ", ");
}

std::string MetaTable::_get_import_sqlalchemy() const {
  std::vector<std::string> names;
  for (const auto& c : _columns) {
    if (c->sa_type && !c->sa_type->empty()) {
      std::string_view type = *c->sa_type;
      if (type.starts_with("ARRAY(")) {
        add_once(names, "ARRAY");
        type = type.substr(6, type.size() - 7);
      }
      // The dialect's own types come from their own lines.
      if (type != "JSONB" && !type.starts_with("postgresql.")) {
        add_once(names, type.find("Numeric") != std::string::npos ? std::string("Numeric") : std::string(type));
      }
    }
    if (!c->identity.empty()) add_once(names, "Identity");
    if (c->computed) add_once(names, "Computed");
  }
  if (!constraint_keys().empty()) add_once(names, "ForeignKeyConstraint");
  if (!unique_column_sets.empty()) add_once(names, "UniqueConstraint");
  if (!referred_elsewhere.empty()) {
    for (const char* name : {"Table", "MetaData", "Column"}) add_once(names, name);
  }
  return names.empty() ? std::string() : "from sqlalchemy import " + join(names, ", ");
}

void MetaTable::_mark_referred_columns(const std::vector<ForeignKeyRecord>& parent_foreign_keys) {
  std::vector<std::string> primary;
  for (const auto& c : _columns) {
    if (c->is_primary) primary.push_back(c->name);
  }
  for (const auto& fk : parent_foreign_keys) {
    const auto& referred = fk.key.referred_columns;
    if (fk.key.referred_table != table_or_view_name || refers_elsewhere(fk.key, schema_name) || referred.empty()) {
      continue;
    }
    auto sorted = referred;
    std::sort(sorted.begin(), sorted.end());
    auto key = primary;
    std::sort(key.begin(), key.end());
    if (sorted == key) continue;
    if (referred.size() == 1) {
      for (auto& c : _columns) {
        if (c->name == referred.front()) c->unique = true;
      }
    } else if (std::find(unique_column_sets.begin(), unique_column_sets.end(), referred) == unique_column_sets.end()) {
      unique_column_sets.push_back(referred);
    }
  }
}

std::vector<const ForeignKeyRecord*> MetaTable::constraint_keys() const {
  std::vector<const ForeignKeyRecord*> out;
  for (const auto& fk : _child_foreign_keys) {
    if (fk.key.constrained_columns.size() > 1 || refers_elsewhere(fk.key, schema_name)) out.push_back(&fk);
  }
  return out;
}

std::vector<MetaTable::ReferredTable> MetaTable::_get_referred_elsewhere() const {
  std::vector<ReferredTable> out;
  for (const auto& fk : _child_foreign_keys) {
    if (!refers_elsewhere(fk.key, schema_name)) continue;
    const auto& schema = *fk.key.referred_schema;
    auto it = std::find_if(out.begin(), out.end(), [&](const ReferredTable& t) {
      return t.schema == schema && t.table == fk.key.referred_table;
    });
    if (it == out.end()) {
      // One variable per table, numbered where two would share a name.
      const std::string base = "_" + schema + "_" + fk.key.referred_table;
      std::string variable = base;
      for (int n = 2; std::any_of(out.begin(), out.end(), [&](const auto& t) { return t.variable == variable; }); ++n) {
        variable = base + std::to_string(n);
      }
      out.push_back(ReferredTable{.schema = schema, .table = fk.key.referred_table, .variable = variable, .columns = {}});
      it = std::prev(out.end());
    }
    for (const auto& c : fk.key.referred_columns) add_once(it->columns, c);
  }
  return out;
}

std::string MetaTable::_get_referred_tables() const {
  if (referred_elsewhere.empty()) return "";
  // The parent's module is another package's: the key names its columns
  // through a table of their own, which resolves without that package and
  // is never created from this one.
  std::vector<std::string> lines{"# Tables of other schemas that keys here refer to: only the columns the keys name,",
                                 "# in a metadata of their own that this package never creates."};
  for (const auto& t : referred_elsewhere) {
    std::vector<std::string> arguments{"\"" + literal_content(t.table) + "\"", "MetaData()"};
    for (const auto& c : t.columns) arguments.push_back("Column(\"" + literal_content(c) + "\")");
    arguments.push_back("schema=RunningConfig.get_sqlmodel_schema(\"" + literal_content(t.schema) + "\")");
    lines.push_back(t.variable + " = Table(");
    // Arguments fill lines of at most 116 characters after a 4-blank indent.
    std::string line = "   ";
    for (const auto& a : arguments) {
      if (line.size() > 3 && line.size() + 1 + a.size() + 1 > 116) {
        lines.push_back(line);
        line = "   ";
      }
      line += " " + a + ",";
    }
    line.back() = ')';
    lines.push_back(line);
  }
  return join(lines, "\n");
}

std::string MetaTable::key_literal(std::string_view referred_table, std::string_view referred_column) {
  return "f\"{get_foreign_schema()}" + literal_content(std::string(referred_table) + "." + std::string(referred_column)) +
         "\"";
}

std::string MetaTable::_get_import_foreign_key() const {
  std::vector<std::string> names{"RegistryModel", "get_table_schema"};
  if (has_relation_column()) names.emplace_back("get_foreign_schema");
  return "from ... import " + join(names, ", ");
}

std::string MetaTable::_get_foreign_key() const {
  const std::string header = "\nif TYPE_CHECKING:";
  std::vector<std::string> entries;
  if (has_relation_column()) entries.push_back(header);
  for (const auto& c : _columns) {
    if (relates(*c) && c->foreign_key->referred_class != class_name) {
      add_once(entries, "    from ." + c->foreign_key->referred_name + " import " + c->foreign_key->referred_class);
    }
  }
  if (!parent_columns.empty()) add_once(entries, header);
  for (const auto& p : parent_columns) {
    if (p->constrained_class != class_name) {
      add_once(entries, "    from ." + p->constrained_name + " import " + p->constrained_class);
    }
  }
  return entries.size() < 2 ? std::string() : join(entries, "\n");
}

std::vector<std::string> MetaTable::_get_entity_imports() const {
  std::vector<std::string> out;
  bool standard = false;
  const bool uuid = std::any_of(_columns.begin(), _columns.end(), [](const auto& c) { return c->type == "UUID"; });
  // A UUID key of a table gets a random UUID as its default.
  const bool uuid4 = key_factories() && std::any_of(_columns.begin(), _columns.end(), [](const auto& c) {
                       return c->is_primary && c->type == "UUID";
                     });
  for (auto line : {_get_import_datetime(), _get_import_decimal(), _get_import_type(),
                    std::string(uuid4 ? "from uuid import UUID, uuid4" : uuid ? "from uuid import UUID" : "")}) {
    if (line.empty()) continue;
    out.push_back(std::move(line));
    standard = true;
  }
  if (standard) out.emplace_back();
  const bool jsonb = std::any_of(_columns.begin(), _columns.end(), [](const auto& c) {
    return c->sa_type == "JSONB" || c->sa_type == "ARRAY(JSONB)";
  });
  const bool dialect = std::any_of(_columns.begin(), _columns.end(), [](const auto& c) {
    return c->sa_type && c->sa_type->find("(postgresql.") != std::string::npos;
  });
  if (auto line = _get_import_sqlalchemy(); !line.empty() || jsonb || dialect) {
    if (!line.empty()) out.push_back(std::move(line));
    if (dialect) out.emplace_back("from sqlalchemy.dialects import postgresql");
    if (jsonb) out.emplace_back("from sqlalchemy.dialects.postgresql import JSONB");
    out.emplace_back();
  }
  if (auto line = get_import_sqlmodel(); !line.empty()) out.push_back(std::move(line));
  // Other schemas are named through the host's schema mapping: the tables
  // keys refer to, enum types.
  const bool mapped = !referred_elsewhere.empty() || std::any_of(_columns.begin(), _columns.end(), [](const auto& c) {
    return c->sa_type && c->sa_type->find("RunningConfig.") != std::string::npos;
  });
  out.push_back(get_import_korvantis_core() + (mapped ? ", RunningConfig" : ""));
  if (auto line = _get_import_foreign_key(); !line.empty()) out.push_back(std::move(line));
  if (auto line = _get_foreign_key(); !line.empty()) out.push_back(std::move(line));
  return out;
}

std::string MetaTable::literal_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if ((c < 0x20 && ch != '\t') || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string MetaTable::_get_table_args() const {
  // The schema itself, not its text: a database without schemas answers None.
  std::vector<std::string> entries{R"("schema": get_table_schema())"};
  if (comment && !comment->empty()) entries.push_back("\"comment\": \"" + literal_content(*comment) + "\"");
  const std::string options = "{" + join(entries, ", ") + "}";
  const auto keys = constraint_keys();
  if (keys.empty() && unique_column_sets.empty()) return options;
  // A key of several columns is one constraint over all of them.
  std::vector<std::string> items;
  for (const auto& set : unique_column_sets) {
    std::vector<std::string> columns;
    for (const auto& c : set) columns.push_back("\"" + literal_content(c) + "\"");
    items.push_back("UniqueConstraint(" + join(columns, ", ") + ")");
  }
  for (const auto* fk : keys) {
    std::vector<std::string> columns;
    std::vector<std::string> referred;
    for (const auto& c : fk->key.constrained_columns) columns.push_back("\"" + literal_content(c) + "\"");
    // A table of another schema: its columns as this module declares them.
    const auto elsewhere = std::find_if(referred_elsewhere.begin(), referred_elsewhere.end(), [&](const auto& t) {
      return refers_elsewhere(fk->key, schema_name) && t.schema == *fk->key.referred_schema &&
             t.table == fk->key.referred_table;
    });
    for (const auto& c : fk->key.referred_columns) {
      referred.push_back(elsewhere == referred_elsewhere.end()
                             ? key_literal(fk->key.referred_table, c)
                             : elsewhere->variable + ".c[\"" + literal_content(c) + "\"]");
    }
    items.push_back("ForeignKeyConstraint([" + join(columns, ", ") + "], [" + join(referred, ", ") + "])");
  }
  return "(" + join(items, ", ") + ", " + options + ")";
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.generate.entity_outline", [](korvantis::modules::Module&) {});
