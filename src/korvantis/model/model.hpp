#pragma once

// Models: one declaration gives a plain struct with typed members and the
// runtime metadata that validation, JSON output and the SQL layer share.
//
//   struct AuthUser {
//     KORVANTIS_TABLE(.name = "auth_user", .schema = "auth", .registry = "Auth")
//     KORVANTIS_MODEL(AuthUser,
//       (std::int64_t, auth_user_id, .primary_key().default_factory(&get_primary_id)),
//       (std::string, username, .max_length(32).unique().comment("user name")),
//       (bool, is_active, .default_value(true)),
//       (std::optional<korvantis::model::DateTime>, last_login))
//   };
//
// Each field is `(type, name[, .option(...)...])`. Non-optional fields without
// a default are required; std::optional fields default to none. A type whose
// name holds a comma needs an alias. Up to 128 fields.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/errors.hpp>
#include <korvantis/model/field.hpp>
#include <korvantis/model/value.hpp>

namespace korvantis::model {

/// A type declared with KORVANTIS_MODEL.
template <class T>
concept Model = requires(T& t) {
  { T::korvantis_meta() } -> std::same_as<const ModelMeta&>;
  t.korvantis_fields_set_;
};

/// The metadata of model `T`.
template <Model T>
const ModelMeta& meta() {
  return T::korvantis_meta();
}

/// The declared name of model `T` ("AuthUser"); never a compiler type name.
template <Model T>
const std::string& type_name() {
  return T::korvantis_meta().name();
}

/// A failure that a custom validator throws to report its own error type
/// (other ValueErrors become "value_error").
class FieldError : public ValueError {
 public:
  FieldError(std::string type, std::string msg, json::object ctx = {});
  ~FieldError() override;
  const std::string& type() const noexcept { return type_; }
  const json::object& ctx() const noexcept { return ctx_; }

 private:
  std::string type_;
  json::object ctx_;
};

struct ValidateOptions {
  /// Texts are read as numbers and booleans ("12", "true"): for path, query
  /// and header parameters. JSON bodies keep this off.
  bool from_text = false;
};

/// Where a value sits in the input: a chain from the innermost step outwards.
struct PathNode {
  const PathNode* parent = nullptr;
  std::string_view name{};
  std::int64_t index = 0;
  bool is_index = false;
};

/// Collects validation failures.
class Issues {
 public:
  explicit Issues(const ValidateOptions& options) : options_(options) {}
  const ValidateOptions& options() const noexcept { return options_; }
  void add(const PathNode* at, std::string_view type, std::string msg, json::object ctx, const json::value& input);
  bool empty() const noexcept { return errors_.empty(); }
  std::vector<ErrorDetail>& errors() noexcept { return errors_; }

 private:
  const ValidateOptions& options_;
  std::vector<ErrorDetail> errors_;
};

/// Validates `input` (a JSON object) into `obj`, a default-constructed object of
/// the model `meta` describes. Fields not given take their default (factories
/// run); given fields are marked set. Throws ValidationError listing every
/// failure; `obj` is then partly filled and must not be used.
void validate_into(const ModelMeta& meta, void* obj, const json::value& input, ValidateOptions options = {});

/// Writes the fields of `obj` as a JSON object in declaration order.
json::object dump_object(const ModelMeta& meta, const void* obj, DumpOptions options = {});

/// Validates a JSON object into a new `T`. Throws ValidationError.
template <Model T>
T validate(const json::value& input, ValidateOptions options = {}) {
  T obj{};
  validate_into(T::korvantis_meta(), &obj, input, options);
  return obj;
}

/// The fields of `obj` as a JSON object (DateTime, Date, Time as ISO text,
/// Decimal and Bytes as text, nested models as objects).
template <Model T>
json::object dump(const T& obj, DumpOptions options = {}) {
  return dump_object(T::korvantis_meta(), &obj, options);
}

/// As dump with every field.
template <Model T>
json::value to_json(const T& obj) {
  return dump_object(T::korvantis_meta(), &obj, {});
}

/// Builds a `T` from the fields of another model object (the ones it has set
/// when `only_set`), validated as `T`'s input. Throws ValidationError.
template <Model T, Model U>
T validate_from(const U& other, bool only_set = false) {
  return validate<T>(dump(other, DumpOptions{.exclude_unset = only_set}));
}

/// A `T` holding its defaults, default factories run; nothing marked set.
template <Model T>
T make() {
  T obj{};
  for (const FieldInfo& f : T::korvantis_meta().fields()) {
    if (f.default_factory) f.ops.set(f, &obj, f.default_factory());
  }
  return obj;
}

/// Which fields of `obj` were given a value (validation, assign, mark_set).
template <Model T>
const FieldSet& fields_set(const T& obj) {
  return obj.korvantis_fields_set_;
}

/// Whether field `name` of `obj` was given a value. Throws KeyError for an unknown field.
template <Model T>
bool is_set(const T& obj, std::string_view name) {
  const FieldInfo* f = T::korvantis_meta().field(name);
  if (!f) throw KeyError(std::string(name));
  return obj.korvantis_fields_set_.test(f->index);
}

/// Marks field `name` as given (after assigning the member directly).
template <Model T>
void mark_set(T& obj, std::string_view name) {
  const FieldInfo* f = T::korvantis_meta().field(name);
  if (!f) throw KeyError(std::string(name));
  obj.korvantis_fields_set_.set(f->index);
}

/// Assigns field `name` from JSON (validated) and marks it set. Throws
/// ValueError for a name that is no field, ValidationError for a bad value.
void assign_json(const ModelMeta& meta, void* obj, std::string_view name, const json::value& value);

template <Model T>
void assign(T& obj, std::string_view name, const json::value& value) {
  assign_json(T::korvantis_meta(), &obj, name, value);
}

/// Calls `f(name, member)` for every field of `obj` in declaration order.
template <Model T, class F>
void visit_fields(T& obj, F&& f) {
  obj.korvantis_visit(f);
}
template <Model T, class F>
void visit_fields(const T& obj, F&& f) {
  obj.korvantis_visit(f);
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Item = T;
};

template <class T>
struct Unwrap {
  using Type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using Type = T;
};

}  // namespace detail

/// The options of one field, written after its name as `.option(...)` chains.
template <class T>
class FieldSpec {
 public:
  using Inner = typename detail::Unwrap<T>::Type;

  FieldSpec& default_value(T value) {
    initial_ = std::move(value);
    return *this;
  }
  /// A plain function returning the default, run for each new object
  /// (`&get_primary_id`).
  template <class R>
  FieldSpec& default_factory(R (*factory)()) {
    factory_ = [factory] { return T(factory()); };
    return *this;
  }
  /// Makes an optional field required (given, possibly null).
  FieldSpec& required() {
    required_ = true;
    return *this;
  }

  FieldSpec& min_length(std::size_t n) {
    info_.constraints.min_length = n;
    return *this;
  }
  FieldSpec& max_length(std::size_t n) {
    info_.constraints.max_length = n;
    return *this;
  }
  FieldSpec& gt(Value v) {
    info_.constraints.gt = std::move(v);
    return *this;
  }
  FieldSpec& ge(Value v) {
    info_.constraints.ge = std::move(v);
    return *this;
  }
  FieldSpec& lt(Value v) {
    info_.constraints.lt = std::move(v);
    return *this;
  }
  FieldSpec& le(Value v) {
    info_.constraints.le = std::move(v);
    return *this;
  }
  FieldSpec& pattern(std::string regex) {
    info_.constraints.pattern = std::move(regex);
    return *this;
  }
  FieldSpec& email() {
    info_.constraints.email = true;
    return *this;
  }
  FieldSpec& url() {
    info_.constraints.url = true;
    return *this;
  }
  FieldSpec& allowed(std::vector<Value> values) {
    info_.constraints.allowed = std::move(values);
    return *this;
  }
  FieldSpec& literal(std::vector<Value> values) {
    info_.constraints.literal = std::move(values);
    return *this;
  }
  FieldSpec& max_digits(int n) {
    info_.constraints.max_digits = n;
    return *this;
  }
  FieldSpec& decimal_places(int n) {
    info_.constraints.decimal_places = n;
    return *this;
  }
  /// A check run on the value (the contained one of an optional, the whole
  /// list of a list) after the built-in checks; it may change the value.
  /// Throwing ValueError gives "value_error" with its text; FieldError gives
  /// its own type.
  FieldSpec& validator(std::function<void(Inner&)> check) {
    validator_ = std::move(check);
    return *this;
  }
  FieldSpec& extra(std::string key, json::value value) {
    info_.extra[key] = std::move(value);
    return *this;
  }

  FieldSpec& column(ColumnType type) {
    info_.column.type = type;
    column_given_ = true;
    return *this;
  }
  FieldSpec& primary_key(bool on = true) {
    info_.column.primary_key = on;
    return *this;
  }
  FieldSpec& nullable(bool on = true) {
    nullable_ = on;
    return *this;
  }
  FieldSpec& unique(bool on = true) {
    info_.column.unique = on;
    return *this;
  }
  FieldSpec& index(bool on = true) {
    info_.column.index = on;
    return *this;
  }
  FieldSpec& foreign_key(std::string target) {
    info_.column.foreign_key = std::move(target);
    return *this;
  }
  FieldSpec& comment(std::string text) {
    info_.column.comment = std::move(text);
    return *this;
  }
  FieldSpec& server_default(std::string sql) {
    info_.column.server_default = std::move(sql);
    return *this;
  }

  /// The member's initial value in a default-constructed object.
  const std::optional<T>& initial() const noexcept { return initial_; }

  // Read by the declaration.
  FieldInfo info_{};
  std::optional<T> initial_{};
  std::function<T()> factory_{};
  std::function<void(Inner&)> validator_{};
  bool required_ = false;
  bool column_given_ = false;
  std::optional<bool> nullable_{};
};

}  // namespace korvantis::model

#include <korvantis/model/detail/model_impl.hpp>
