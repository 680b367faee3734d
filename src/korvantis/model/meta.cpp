// Model and field metadata: names of kinds, Issues, ModelMeta, FieldInfo and
// the completion of a field declaration.

#include <korvantis/model/model.hpp>

#include <algorithm>

#include <fmt/core.h>

#include <korvantis/model/detail/checks.hpp>

namespace korvantis::model {

// ---- names ----------------------------------------------------------------

std::string_view to_string(FieldKind kind) noexcept {
  switch (kind) {
    case FieldKind::kBool: return "bool";
    case FieldKind::kInt64: return "int64";
    case FieldKind::kInt32: return "int32";
    case FieldKind::kInt16: return "int16";
    case FieldKind::kDouble: return "double";
    case FieldKind::kString: return "string";
    case FieldKind::kDecimal: return "decimal";
    case FieldKind::kDateTime: return "datetime";
    case FieldKind::kDate: return "date";
    case FieldKind::kTime: return "time";
    case FieldKind::kBytes: return "bytes";
    case FieldKind::kJson: return "json";
    case FieldKind::kModel: return "model";
    case FieldKind::kList: return "list";
  }
  // Reached only for a value outside the named enumerators, since the switch has no default.
  return "?";
}

std::string_view to_string(ColumnKind kind) noexcept {
  // Column kinds are named in the capitalised form of their column type names, unlike the
  // lowercase field kind names above.
  switch (kind) {
    case ColumnKind::kBigInteger: return "BigInteger";
    case ColumnKind::kInteger: return "Integer";
    case ColumnKind::kSmallInteger: return "SmallInteger";
    case ColumnKind::kBoolean: return "Boolean";
    case ColumnKind::kString: return "String";
    case ColumnKind::kText: return "Text";
    case ColumnKind::kDouble: return "Double";
    case ColumnKind::kFloat: return "Float";
    case ColumnKind::kNumeric: return "Numeric";
    case ColumnKind::kDateTime: return "DateTime";
    case ColumnKind::kDate: return "Date";
    case ColumnKind::kTime: return "Time";
    case ColumnKind::kLargeBinary: return "LargeBinary";
    case ColumnKind::kJson: return "JSON";
  }
  return "?";
}

// ---- FieldError -----------------------------------------------------------

FieldError::FieldError(std::string type, std::string msg, json::object ctx)
    : ValueError(msg), type_(std::move(type)), ctx_(std::move(ctx)) {}
FieldError::~FieldError() = default;

// ---- Issues ---------------------------------------------------------------

void Issues::add(const PathNode* at, std::string_view type, std::string msg, json::object ctx,
                 const json::value& input) {
  ErrorDetail e;
  // Climbs from the innermost node through parent links, so the location is gathered leaf first.
  // For example, nodes items, 2, name are collected as name, 2, items.
  for (const PathNode* n = at; n; n = n->parent) {
    if (n->is_index) {
      e.loc.emplace_back(n->index);
    } else {
      e.loc.emplace_back(std::string(n->name));
    }
  }
  // Puts the location root first, so the example becomes items, 2, name.
  std::reverse(e.loc.begin(), e.loc.end());
  e.type = std::string(type);
  e.msg = std::move(msg);
  e.ctx = std::move(ctx);
  e.input = input;
  errors_.push_back(std::move(e));
}

// ---- ModelMeta ------------------------------------------------------------

ModelMeta::ModelMeta(std::string name, std::optional<TableInfo> table)
    : name_(std::move(name)), table_(std::move(table)) {
  // The table's schema is the starting value. set_schema can replace it later, even on a const
  // ModelMeta.
  if (table_) schema_ = table_->schema;
}

const FieldInfo* ModelMeta::field(std::string_view name) const noexcept {
  for (const FieldInfo& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<std::string> ModelMeta::schema() const {
  // Read under the same mutex as set_schema, because the schema can change on a shared const
  // object.
  std::lock_guard lock(schema_mutex_);
  return schema_;
}

void ModelMeta::set_schema(std::optional<std::string> schema) const {
  std::lock_guard lock(schema_mutex_);
  // The same schema again changes nothing: what was built for it stays valid.
  if (schema_ == schema) return;
  // set_schema is a const member, so the write goes through const_cast. The lock taken above
  // guards it.
  const_cast<ModelMeta*>(this)->schema_ = std::move(schema);
  // The counter rises once per real change, so a reader comparing counts can tell that the schema
  // moved on. Release order makes the new schema visible before the new count.
  schema_generation_.fetch_add(1, std::memory_order_release);
}

// Returns the fields flagged as primary key in declaration order. The vector is empty when no
// field is flagged.
std::vector<const FieldInfo*> ModelMeta::primary_key() const {
  std::vector<const FieldInfo*> keys;
  for (const FieldInfo& f : fields_) {
    if (f.column.primary_key) keys.push_back(&f);
  }
  return keys;
}

FieldInfo& ModelMeta::add_field(FieldInfo field) {
  // Each field takes one position in a FieldSet, so a model can hold no more fields than a default
  // FieldSet has positions.
  if (fields_.size() >= FieldSet().size()) throw ValueError(fmt::format("model {} has too many fields", name_));
  // A duplicate name is found by the linear lookup in field(), and the model is left unchanged.
  if (this->field(field.name)) throw ValueError(fmt::format("model {} declares field {} twice", name_, field.name));
  fields_.push_back(std::move(field));
  // The reference points into the vector, so a later add_field may move the element it refers to.
  return fields_.back();
}

// ---- declaring fields ----------------------------------------------------

namespace detail {

namespace {

ColumnType derive_column(const FieldInfo& f) {
  // List fields are stored as JSON columns, so they are routed to the JSON branch.
  const FieldKind k = f.kind == FieldKind::kList ? FieldKind::kJson : f.kind;
  switch (k) {
    case FieldKind::kBool: return col::Boolean();
    case FieldKind::kInt64: return col::BigInteger();
    case FieldKind::kInt32: return col::Integer();
    case FieldKind::kInt16: return col::SmallInteger();
    case FieldKind::kDouble: return col::Double();
    case FieldKind::kString:
      // max_length becomes the column length. Without it the string column is built with no
      // length.
      return col::String(f.constraints.max_length ? std::optional<int>(static_cast<int>(*f.constraints.max_length))
                                                  : std::nullopt);
    case FieldKind::kDecimal: return col::Numeric(f.constraints.max_digits, f.constraints.decimal_places);
    case FieldKind::kDateTime: return col::DateTime();
    case FieldKind::kDate: return col::Date();
    case FieldKind::kTime: return col::Time();
    case FieldKind::kBytes: return col::LargeBinary();
    // Covers kJson, kModel, and kList, which was mapped to kJson above.
    default: return col::JSON();
  }
}

}  // namespace

// Must run once per field in declaration order, because the index comes from the current field
// count.
void finish_field(ModelMeta& meta, FieldInfo& info, bool column_given, std::optional<bool> nullable) {
  // Equals the field's position once add_field appends it. For example, the third declared field
  // gets 2.
  info.index = meta.fields().size();
  info.owner = &meta;
  // A column type the caller supplied is kept as is. Otherwise the type is derived from the field
  // kind.
  if (!column_given) info.column.type = derive_column(info);
  // An explicit nullable setting wins. Otherwise an optional field is nullable unless it is part
  // of the primary key.
  info.column.nullable = nullable ? *nullable : (info.is_optional && !info.column.primary_key);
  // The pattern is compiled once, when the field is declared, rather than for each validated
  // value.
  if (info.constraints.pattern) info.compiled_pattern = compile_pattern(*info.constraints.pattern);
  const Constraints& c = info.constraints;
  // Records whether any bound, enum or literal constraint exists. The readers skip check_value
  // entirely when this is false.
  info.value_checks = c.gt || c.ge || c.lt || c.le || !c.allowed.empty() || !c.literal.empty();
  // info is moved from here, so the caller must not use it afterwards.
  meta.add_field(std::move(info));
}

}  // namespace detail

}  // namespace korvantis::model
