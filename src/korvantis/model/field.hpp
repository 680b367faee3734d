#pragma once

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/model/value.hpp>
#include <korvantis/regex/fwd.hpp>

namespace korvantis::model {

class ModelMeta;
class Issues;
struct PathNode;
struct FieldInfo;

/// The C++ type of a field.
enum class FieldKind {
  kBool,
  kInt64,
  kInt32,
  kInt16,
  kDouble,
  kString,
  kDecimal,
  kDateTime,
  kDate,
  kTime,
  kBytes,
  kJson,   ///< json::value: any JSON
  kModel,  ///< a nested model
  kList,   ///< std::vector of `element_kind`
};

std::string_view to_string(FieldKind kind) noexcept;

/// SQL column types.
enum class ColumnKind {
  kBigInteger,
  kInteger,
  kSmallInteger,
  kBoolean,
  kString,  ///< VARCHAR(length); no length: VARCHAR
  kText,
  kDouble,
  kFloat,
  kNumeric,  ///< NUMERIC(precision, scale)
  kDateTime,
  kDate,
  kTime,
  kLargeBinary,
  kJson,
};

std::string_view to_string(ColumnKind kind) noexcept;

struct ColumnType {
  ColumnKind kind = ColumnKind::kText;
  std::optional<int> length{};     ///< kString
  std::optional<int> precision{};  ///< kNumeric
  std::optional<int> scale{};      ///< kNumeric
  bool operator==(const ColumnType&) const = default;
};

/// Column constructors, for `.column(...)`.
namespace col {
inline ColumnType BigInteger() { return {ColumnKind::kBigInteger}; }
inline ColumnType Integer() { return {ColumnKind::kInteger}; }
inline ColumnType SmallInteger() { return {ColumnKind::kSmallInteger}; }
inline ColumnType Boolean() { return {ColumnKind::kBoolean}; }
inline ColumnType String(std::optional<int> length = std::nullopt) { return {ColumnKind::kString, length}; }
inline ColumnType Text() { return {ColumnKind::kText}; }
inline ColumnType Double() { return {ColumnKind::kDouble}; }
inline ColumnType Float() { return {ColumnKind::kFloat}; }
inline ColumnType Numeric(std::optional<int> precision = std::nullopt, std::optional<int> scale = std::nullopt) {
  return {ColumnKind::kNumeric, std::nullopt, precision, scale};
}
inline ColumnType DateTime() { return {ColumnKind::kDateTime}; }
inline ColumnType Date() { return {ColumnKind::kDate}; }
inline ColumnType Time() { return {ColumnKind::kTime}; }
inline ColumnType LargeBinary() { return {ColumnKind::kLargeBinary}; }
inline ColumnType JSON() { return {ColumnKind::kJson}; }
}  // namespace col

/// Column options of a field of a table model.
struct ColumnInfo {
  ColumnType type{};                       ///< given, or derived from the C++ type
  bool primary_key = false;
  bool nullable = true;                    ///< given, or: optional and not a primary key
  bool unique = false;
  bool index = false;
  std::optional<std::string> foreign_key{};  ///< "schema.table.column" or "table.column"
  std::optional<std::string> comment{};
  std::optional<std::string> server_default{};  ///< SQL text from the declaration, never from input
};

/// Validation constraints of a field. Lengths count code points of text and
/// items of lists; bounds, pattern, allowed values and literals apply to each
/// item of a list.
struct Constraints {
  std::optional<std::size_t> min_length{};
  std::optional<std::size_t> max_length{};
  std::optional<Value> gt{}, ge{}, lt{}, le{};
  std::optional<std::string> pattern{};  ///< PCRE2 syntax, searched (not anchored)
  bool email = false;                    ///< text must be an e-mail address ("value_error.email")
  bool url = false;                      ///< text must be an absolute URL ("url_parsing")
  std::vector<Value> allowed{};          ///< "enum" unless one matches
  std::vector<Value> literal{};          ///< "literal_error" unless one matches
  std::optional<int> max_digits{};       ///< Decimal
  std::optional<int> decimal_places{};   ///< Decimal
};

/// What a model's JSON output leaves out; applies to nested models too.
struct DumpOptions {
  bool exclude_unset = false;  ///< only the fields given a value
  bool exclude_none = false;   ///< leave out null values
};

/// A database value viewed in place, for FieldOps::set_plain: null, boolean,
/// integer, double or text (the text is not owned).
struct Plain {
  enum class Kind : unsigned char { kNull, kBool, kInt, kDouble, kText };
  Kind kind = Kind::kNull;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;
  std::string_view text{};
};

namespace detail {
/// Type-erased operations on one member of an object.
struct FieldOps {
  bool (*validate)(const FieldInfo&, void* obj, const json::value& input, Issues& issues,
                   const PathNode* at) = nullptr;
  void (*write_json)(const void* obj, json::value& out, const DumpOptions& options) = nullptr;
  Value (*get)(const void* obj) = nullptr;
  void (*set)(const FieldInfo&, void* obj, const Value& value) = nullptr;  // does not mark the field set
  // As set() with the Value of `value`, for the conversions that need no Value
  // (same results); false, member untouched, for the others. Null when the
  // member's type has none.
  bool (*set_plain)(void* obj, const Plain& value) = nullptr;
};
}  // namespace detail

/// Metadata of one field, in declaration order within its model.
struct FieldInfo {
  std::string name{};
  std::size_t index = 0;            ///< position in the model
  FieldKind kind = FieldKind::kJson;
  FieldKind element_kind = FieldKind::kJson;  ///< kList: the item kind
  bool is_optional = false;         ///< std::optional<...>: null allowed
  bool required = false;            ///< missing input is an error ("missing")
  const ModelMeta* (*nested)() = nullptr;  ///< kModel, or a list of models: the nested model
  std::optional<Value> default_value{};
  std::function<Value()> default_factory{};  ///< given as a plain function pointer
  Constraints constraints{};
  std::function<void(void* member)> validator{};  ///< custom check on the (inner) value; throws ValueError
  ColumnInfo column{};
  json::object extra{};             ///< free-form annotations (enumeration class, ...)
  // Filled by the declaration.
  const ModelMeta* owner = nullptr;
  bool value_checks = false;  ///< bounds, allowed values or literals to check
  std::shared_ptr<const regex::Regex> compiled_pattern{};
  detail::FieldOps ops{};

  bool is_primary_key() const noexcept { return column.primary_key; }

  /// The member of `obj` (an object of this field's model) as a Value: lists,
  /// nested models and JSON as kJson.
  Value get(const void* obj) const { return ops.get(obj); }
  /// Converts `value` into the member and marks it set. Accepts the member's
  /// own kind and the forms a database returns (integers for booleans, text for
  /// dates, decimals and JSON, ...). Constraints are not checked. Throws
  /// korvantis::TypeError or ValueError naming the field.
  void set(void* obj, const Value& value) const;
  /// The member as JSON (the model's JSON output form).
  json::value get_json(const void* obj) const;
  /// Validates `input` into the member (constraints and validator included)
  /// and marks it set. Throws ValidationError.
  void set_json(void* obj, const json::value& input) const;
};

/// Table options of a table model.
struct TableInfo {
  std::string name{};
  std::optional<std::string> schema{};  ///< as declared; ModelMeta::schema() is the current one
  std::optional<std::string> comment{};
  std::string registry{};               ///< engine name: the database the table lives in
};

/// Which fields of one object were given a value.
using FieldSet = std::bitset<128>;

/// Runtime metadata of one model type.
class ModelMeta {
 public:
  ModelMeta(std::string name, std::optional<TableInfo> table);
  ModelMeta(const ModelMeta&) = delete;
  ModelMeta& operator=(const ModelMeta&) = delete;

  /// The declared type name ("AuthUser").
  const std::string& name() const noexcept { return name_; }
  const std::vector<FieldInfo>& fields() const noexcept { return fields_; }
  /// The field called `name`, or nullptr.
  const FieldInfo* field(std::string_view name) const noexcept;

  /// A table model is a model with table options.
  bool is_table() const noexcept { return table_.has_value(); }
  /// The declared table options, or nullptr.
  const TableInfo* table() const noexcept { return table_ ? &*table_ : nullptr; }
  /// The current schema of the table (initially the declared one). Thread-safe.
  std::optional<std::string> schema() const;
  /// Changes the table's schema for the rest of the process (none: no schema). Thread-safe.
  void set_schema(std::optional<std::string> schema) const;
  /// Counts schema changes (setting the same schema again is none): a reader that saw this count before schema()
  /// still has the current schema while the count is unchanged.
  std::uint64_t schema_generation() const noexcept { return schema_generation_.load(std::memory_order_acquire); }
  /// Primary-key fields in declaration order.
  std::vector<const FieldInfo*> primary_key() const;

  // Filled by the declaration; not for general use.
  FieldInfo& add_field(FieldInfo field);
  FieldSet& (*fields_set)(void* obj) = nullptr;
  const FieldSet& fields_set_of(const void* obj) const { return fields_set(const_cast<void*>(obj)); }

 private:
  std::string name_;
  std::optional<TableInfo> table_;
  std::vector<FieldInfo> fields_;
  mutable std::mutex schema_mutex_;
  std::optional<std::string> schema_;
  mutable std::atomic<std::uint64_t> schema_generation_{0};
};

}  // namespace korvantis::model
