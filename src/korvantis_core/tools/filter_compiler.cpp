#include <korvantis_core/tools/filter_compiler.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <boost/json.hpp>
#include <fmt/core.h>

#include <korvantis/base/ascii.hpp>
#include <korvantis/base/errors.hpp>
#include <korvantis/model/text.hpp>
#include <korvantis/modules/module.hpp>
#include <korvantis/sql/orm.hpp>

namespace korvantis_core {

namespace model = korvantis::model;
namespace sql = korvantis::sql;

namespace {

using korvantis::ascii::to_lower;
using korvantis::ascii::to_upper;

// The only way a request's field name becomes a column: a lookup in the
// model's metadata, whose names alone reach the SQL text.
sql::ColumnRef column(const model::ModelMeta& model_class, const std::string& field) {
  if (!model_class.field(field)) {
    throw korvantis::ValueError(fmt::format("Field '{}' not found in model {}", field, model_class.name()));
  }
  return sql::column_of(model_class, field);
}

// The text a pattern operator puts between its two "%".
std::string pattern_text(const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return std::string(v.get_string());
    case boost::json::kind::int64: return std::to_string(v.get_int64());
    case boost::json::kind::uint64: return std::to_string(v.get_uint64());
    case boost::json::kind::double_: return model::format_double(v.get_double());  // 1.0 stays "1.0"
    default: return boost::json::serialize(v);
  }
}

std::vector<sql::Datum> list_values(const json::array& a) {
  std::vector<sql::Datum> out;
  out.reserve(a.size());
  for (const json::value& v : a) out.push_back(sql::json_to_datum(v));
  return out;
}

}  // namespace

sql::Expr QueryBuilder::build_where(const Condition& condition, const model::ModelMeta& model_class) {
  if (const auto* simple = condition.simple()) return _build_simple_condition(*simple, model_class);
  if (const auto* logic = condition.logic()) return _build_logic_operation(*logic, model_class);
  throw korvantis::ValueError(
      fmt::format("Unknown condition type: {}", std::string_view(boost::json::to_string(condition.raw()->kind()))));
}

sql::Expr QueryBuilder::build_where(const QueryLogicOperation& condition, const model::ModelMeta& model_class) {
  return _build_logic_operation(condition, model_class);
}

sql::Expr QueryBuilder::_build_simple_condition(const QuerySimpleCondition& condition,
                                                const model::ModelMeta& model_class) {
  const sql::ColumnRef field = column(model_class, condition.field);
  const json::value& value = condition.val;
  const std::string op = to_upper(condition.op);
  if (op == "=") return field.eq(sql::json_to_datum(value));
  if (op == "!=") return field.ne(sql::json_to_datum(value));
  if (op == ">") return field.gt(sql::json_to_datum(value));
  if (op == ">=") return field.ge(sql::json_to_datum(value));
  if (op == "<") return field.lt(sql::json_to_datum(value));
  if (op == "<=") return field.le(sql::json_to_datum(value));
  if (op == "LIKE") return field.like("%" + pattern_text(value) + "%");
  if (op == "ILIKE") return field.ilike("%" + pattern_text(value) + "%");
  if (op == "IN") {
    if (!value.is_array()) throw korvantis::ValueError("IN operator requires a list value");
    return field.in(list_values(value.get_array()));
  }
  if (op == "NOT_IN") {
    if (!value.is_array()) throw korvantis::ValueError("NOT_IN operator requires a list value");
    return field.not_in(list_values(value.get_array()));
  }
  if (op == "IS_NULL") return field.is_null();
  if (op == "IS_NOT_NULL") return field.is_not_null();
  throw korvantis::ValueError("Unsupported operator: " + op);
}

sql::Expr QueryBuilder::_build_logic_operation(const QueryLogicOperation& operation,
                                               const model::ModelMeta& model_class) {
  // Children first: a failing child is reported before an unknown type.
  std::vector<sql::Expr> children;
  if (operation.conditions) {
    children.reserve(operation.conditions->size());
    for (const Condition& c : *operation.conditions) children.push_back(build_where(c, model_class));
  }
  const std::string type = operation.type ? to_upper(*operation.type) : std::string();
  if (type == "AND") return sql::Expr::and_(std::move(children));
  if (type == "OR") return sql::Expr::or_(std::move(children));
  throw korvantis::ValueError("Unknown logic operation: " + (operation.type ? *operation.type : std::string("None")));
}

std::vector<sql::ColumnRef> QueryBuilder::build_fields(const QueryRequest& query, const model::ModelMeta& model_class) {
  std::vector<sql::ColumnRef> out;
  if (!query.fields) return out;
  out.reserve(query.fields->size());
  for (const std::string& name : *query.fields) {
    if (model_class.field(name)) out.push_back(sql::column_of(model_class, name));
  }
  return out;
}

std::vector<sql::OrderBy> QueryBuilder::build_order_by(const QueryRequest& query,
                                                       const model::ModelMeta& model_class) {
  std::vector<sql::OrderBy> out;
  if (!query.orderby) return out;
  out.reserve(query.orderby->size());
  for (const QueryOrderBy& entry : *query.orderby) {
    out.push_back(sql::OrderBy{column(model_class, entry.field), to_lower(entry.order) == "desc"});
  }
  return out;
}

json::value QueryBuilder::_format_datetime(const model::Value& value) {
  switch (value.kind()) {
    case model::ValueKind::kDateTime: return json::string(value.as<model::DateTime>().format());
    case model::ValueKind::kDate: return json::string(value.as<model::Date>().to_string());
    case model::ValueKind::kTime: return json::string(value.as<model::Time>().to_string());
    case model::ValueKind::kNull: return nullptr;
    case model::ValueKind::kBool: return value.as<bool>();
    case model::ValueKind::kInt: return value.as<std::int64_t>();
    case model::ValueKind::kText: return json::string(value.as<std::string>());
    default: return value.to_json();
  }
}

namespace {

// Some drivers hand temporal columns over as text; they get the same form.
json::value temporal_text(const std::string& text, model::FieldKind kind, const json::storage_ptr& sp) {
  try {
    switch (kind) {
      case model::FieldKind::kDateTime:
        if (text.size() >= 19 && (text[10] == ' ' || text[10] == 'T')) {
          std::string iso = text;
          iso[10] = 'T';
          return json::string(convert_datetime_iso_to_standard(iso), sp);
        }
        break;
      case model::FieldKind::kDate: return json::string(model::Date::parse(text.substr(0, 10)).to_string(), sp);
      case model::FieldKind::kTime: return json::string(model::Time::parse(text).to_string(), sp);
      default: break;
    }
  } catch (const korvantis::ValueError&) {
  }
  return json::string(text, sp);
}

// A value as it goes into a record, made on `sp` (the record's storage).
json::value convert(const model::Value& value, bool big, model::FieldKind kind, const json::storage_ptr& sp) {
  if (big && !value.is_null()) {
    if (const auto* i = value.if_is<std::int64_t>()) return json::string(std::to_string(*i), sp);
    if (const auto* t = value.if_is<std::string>()) return json::string(*t, sp);
    return json::string(value.to_string(), sp);
  }
  if (const auto* t = value.if_is<std::string>()) {
    if (kind == model::FieldKind::kDateTime || kind == model::FieldKind::kDate || kind == model::FieldKind::kTime) {
      return temporal_text(*t, kind, sp);
    }
    if (value.kind() == model::ValueKind::kText) return json::string(*t, sp);
  }
  return json::value(QueryBuilder::_format_datetime(value), sp);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

json::array QueryBuilder::build_result(const std::vector<sql::ColumnRef>& selected_fields,
                                       const std::vector<std::vector<model::Value>>& results,
                                       const model::ModelMeta& model_class, const model::ModelMeta* response_class,
                                       const json::storage_ptr& storage) {
  if (selected_fields.empty()) return json::array(storage);
  const model::ModelMeta& record_class = response_class ? *response_class : model_class;
  auto [field_all, field_sa_type] = get_class_fields_with_sa_type(record_class, model::ColumnKind::kBigInteger);
  struct Slot {
    std::string key;
    bool big;
    model::FieldKind kind;
  };
  std::vector<Slot> slots;
  slots.reserve(selected_fields.size());
  for (const sql::ColumnRef& c : selected_fields) {
    const std::string& key = c.column().name;
    const model::FieldInfo* f = model_class.field(key);
    slots.push_back(Slot{key, contains(field_sa_type, key), f ? f->kind : model::FieldKind::kJson});
  }
  json::array out(storage);
  out.reserve(results.size());
  for (const auto& row : results) {
    json::object record(storage);
    record.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size() && i < row.size(); ++i) {
      record[slots[i].key] = convert(row[i], slots[i].big, slots[i].kind, storage);
    }
    out.emplace_back(std::move(record));
  }
  return out;
}

json::array QueryBuilder::build_result(const std::vector<const void*>& results, const model::ModelMeta& model_class,
                                       const model::ModelMeta* response_class, const json::storage_ptr& storage) {
  const model::ModelMeta& record_class = response_class ? *response_class : model_class;
  auto [field_all, field_sa_type] = get_class_fields_with_sa_type(record_class, model::ColumnKind::kBigInteger);
  struct Slot {
    const model::FieldInfo* field;  // of the table model
    bool big;
  };
  std::vector<Slot> slots;
  slots.reserve(field_all.size());
  for (const std::string& name : field_all) {
    if (const model::FieldInfo* f = model_class.field(name)) slots.push_back(Slot{f, contains(field_sa_type, name)});
  }
  json::array out(storage);
  out.reserve(results.size());
  for (const void* row : results) {
    json::object record(storage);
    record.reserve(slots.size());
    for (const Slot& s : slots) record[s.field->name] = convert(s.field->get(row), s.big, s.field->kind, storage);
    out.emplace_back(std::move(record));
  }
  return out;
}

json::object QueryBuilder::build_record(const model::ModelMeta& record_class, const void* object) {
  json::array one = build_result(std::vector<const void*>{object}, record_class, nullptr);
  return std::move(one.front().as_object());
}

KORVANTIS_DEFINE_CLASS(QueryBuilder, "korvantis_core.tools.filter_compiler");

void load_filter_compiler() { load_attribute_typing(); }

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.tools.filter_compiler", [](korvantis::modules::Module& m) {
  m.bind_class<korvantis_core::QueryBuilder>();
});
