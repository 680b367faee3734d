/*
 * Validates JSON into model objects and writes them back out. read_model walks a ModelMeta's
 * fields and passes each present value to that field's ops.validate. Failures are collected in an
 * Issues list, each located by a chain of PathNode parents, and one bad field does not stop the
 * others. The read_* functions apply a kind's coercion, then its length, pattern, email, URL and
 * finally bound, enum or literal checks, stopping at the first failure within that value. The
 * value_to_* functions convert runtime Values, such as those read back from SQLite, and throw on a
 * mismatch. validate_into, set_json and raise_if_failed turn a non-empty Issues list into a
 * ValidationError.
 */
#include <korvantis/model/model.hpp>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>

#include <fmt/core.h>

#include <korvantis/model/text.hpp>

namespace korvantis::model {

namespace detail {

// A compiled PCRE2 pattern; matched with one match-data block per thread.
struct Pattern {
  // Owned by this object and freed once in the destructor. Copying is deleted so that two objects
  // never free the same code.
  pcre2_code* code = nullptr;
  explicit Pattern(const std::string& source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UTF reads both the pattern and the subject as UTF-8. PCRE2_UCP makes classes such as
    // \d and \w use Unicode properties.
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP, &error,
                         &offset, nullptr);
    if (!code) {
      // pcre2_get_error_message truncates the text to fit this buffer of 256 code units.
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw ValueError(fmt::format("invalid pattern '{}' at offset {}: {}", source, offset,
                                   reinterpret_cast<const char*>(message)));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // optional speed-up; the interpreter is used when it fails
  }
  ~Pattern() { pcre2_code_free(code); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool search(std::string_view text) const {
    struct Data {
      // A single ovector pair is enough to learn whether a match happened. No captured groups are
      // read.
      pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
      ~Data() { pcre2_match_data_free(data); }
    };
    // thread_local gives each thread its own match block, so concurrent searches on one shared
    // Pattern never share match data. Each block is freed when its thread exits.
    thread_local Data match;
    // Starts at offset 0 with no options, so the search is not anchored. A pattern must use ^ and
    // $ to cover the whole text.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.data, nullptr);
    return rc >= 0 || rc == PCRE2_ERROR_NOMEMORY;  // NOMEMORY: matched, with more groups than the block holds
  }
};

}  // namespace detail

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
  // Reached only for a value outside the named enumerators.
  return "?";
}

std::string_view to_string(ColumnKind kind) noexcept {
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
  // Walks leaf to root through the parent links. The reverse below turns name, 2, items into
  // items, 2, name.
  for (const PathNode* n = at; n; n = n->parent) {
    if (n->is_index) {
      e.loc.emplace_back(n->index);
    } else {
      e.loc.emplace_back(std::string(n->name));
    }
  }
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
  // The table's schema is the starting value until set_schema replaces it.
  if (table_) schema_ = table_->schema;
}

const FieldInfo* ModelMeta::field(std::string_view name) const noexcept {
  for (const FieldInfo& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<std::string> ModelMeta::schema() const {
  // Taken under the mutex that set_schema also locks.
  std::lock_guard lock(schema_mutex_);
  return schema_;
}

void ModelMeta::set_schema(std::optional<std::string> schema) const {
  std::lock_guard lock(schema_mutex_);
  // The same schema again changes nothing: what was built for it stays valid.
  if (schema_ == schema) return;
  const_cast<ModelMeta*>(this)->schema_ = std::move(schema);
  // Bumped only on a real change, with release order, so the new schema is published before the
  // new count.
  schema_generation_.fetch_add(1, std::memory_order_release);
}

std::vector<const FieldInfo*> ModelMeta::primary_key() const {
  std::vector<const FieldInfo*> keys;
  for (const FieldInfo& f : fields_) {
    if (f.column.primary_key) keys.push_back(&f);
  }
  return keys;
}

FieldInfo& ModelMeta::add_field(FieldInfo field) {
  // Field indexes are bit positions in a FieldSet, which caps how many fields a model can hold.
  if (fields_.size() >= FieldSet().size()) throw ValueError(fmt::format("model {} has too many fields", name_));
  if (this->field(field.name)) throw ValueError(fmt::format("model {} declares field {} twice", name_, field.name));
  fields_.push_back(std::move(field));
  return fields_.back();
}

// ---- FieldInfo ------------------------------------------------------------

void FieldInfo::set(void* obj, const Value& value) const {
  // ops.set stores the value first. Only then is the field's bit raised in the object's set-fields
  // record, which dump_object reads for exclude_unset. If ops.set throws, the bit stays clear.
  ops.set(*this, obj, value);
  owner->fields_set(obj).set(index);
}

json::value FieldInfo::get_json(const void* obj) const {
  json::value out;
  // Written with default DumpOptions, so none of the exclude settings apply.
  ops.write_json(obj, out, DumpOptions{});
  return out;
}

void FieldInfo::set_json(void* obj, const json::value& input) const {
  ValidateOptions options;
  Issues is(options);
  // A root node carrying only this field's name, so any error location is just [name].
  PathNode node{nullptr, name, 0, false};
  ops.validate(*this, obj, input, is, &node);
  // The error is named after the owning model, or after the field itself when it has no owner.
  if (!is.empty()) throw ValidationError(owner ? owner->name() : name, std::move(is.errors()));
}

namespace detail {

namespace {

ColumnType derive_column(const FieldInfo& f) {
  // List fields are stored as JSON columns.
  const FieldKind k = f.kind == FieldKind::kList ? FieldKind::kJson : f.kind;
  switch (k) {
    case FieldKind::kBool: return col::Boolean();
    case FieldKind::kInt64: return col::BigInteger();
    case FieldKind::kInt32: return col::Integer();
    case FieldKind::kInt16: return col::SmallInteger();
    case FieldKind::kDouble: return col::Double();
    case FieldKind::kString:
      return col::String(f.constraints.max_length ? std::optional<int>(static_cast<int>(*f.constraints.max_length))
                                                  : std::nullopt);
    case FieldKind::kDecimal: return col::Numeric(f.constraints.max_digits, f.constraints.decimal_places);
    case FieldKind::kDateTime: return col::DateTime();
    case FieldKind::kDate: return col::Date();
    case FieldKind::kTime: return col::Time();
    case FieldKind::kBytes: return col::LargeBinary();
    default: return col::JSON();
  }
}

}  // namespace

void finish_field(ModelMeta& meta, FieldInfo& info, bool column_given, std::optional<bool> nullable) {
  info.index = meta.fields().size();
  info.owner = &meta;
  if (!column_given) info.column.type = derive_column(info);
  info.column.nullable = nullable ? *nullable : (info.is_optional && !info.column.primary_key);
  // An invalid pattern throws ValueError from Pattern's constructor when the field is declared.
  // shared_ptr lets copies of the FieldInfo share one compiled code.
  if (info.constraints.pattern) info.compiled_pattern = std::make_shared<Pattern>(*info.constraints.pattern);
  const Constraints& c = info.constraints;
  // When this is false, every reader skips check_value.
  info.value_checks = c.gt || c.ge || c.lt || c.le || !c.allowed.empty() || !c.literal.empty();
  meta.add_field(std::move(info));
}

namespace {

// Builds the one-key context object attached to most errors, for example {"gt": 5}.
json::object ctx1(std::string_view key, json::value v) {
  json::object o;
  o.emplace(key, std::move(v));
  return o;
}

// Three-way comparison of two values of comparable kinds; nullopt otherwise.
std::optional<std::partial_ordering> compare(const Value& a, const Value& b) {
  // Two ints compare exactly. Mixed int and double are compared as long double, which keeps more
  // of a large int64 where long double is wider than double.
  auto numeric = [](const Value& v) { return v.kind() == ValueKind::kInt || v.kind() == ValueKind::kDouble; };
  if (numeric(a) && numeric(b)) {
    if (a.kind() == ValueKind::kInt && b.kind() == ValueKind::kInt) return a.as<std::int64_t>() <=> b.as<std::int64_t>();
    auto ld = [](const Value& v) {
      return v.kind() == ValueKind::kInt ? static_cast<long double>(v.as<std::int64_t>())
                                         : static_cast<long double>(v.as<double>());
    };
    return ld(a) <=> ld(b);
  }
  // Both sides become Decimals when either one is a Decimal. A NaN or infinite double has no
  // Decimal form, so such a pair gets no order.
  auto to_decimal = [](const Value& v) -> std::optional<Decimal> {
    switch (v.kind()) {
      case ValueKind::kDecimal: return v.as<Decimal>();
      case ValueKind::kInt: return Decimal::from_int(v.as<std::int64_t>());
      case ValueKind::kDouble:
        if (!std::isfinite(v.as<double>())) return std::nullopt;
        return Decimal::from_double(v.as<double>());
      default: return std::nullopt;
    }
  };
  if (a.kind() == ValueKind::kDecimal || b.kind() == ValueKind::kDecimal) {
    auto da = to_decimal(a), db = to_decimal(b);
    if (da && db) return da->compare(*db);
    return std::nullopt;
  }
  // Apart from numbers, only values of the same kind are ordered. Text compares in byte order
  // through std::string.
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case ValueKind::kText: return a.as<std::string>() <=> b.as<std::string>();
    case ValueKind::kDateTime: return a.as<DateTime>() <=> b.as<DateTime>();
    case ValueKind::kDate: return a.as<Date>() <=> b.as<Date>();
    case ValueKind::kTime: return a.as<Time>() <=> b.as<Time>();
    case ValueKind::kBool: return a.as<bool>() <=> b.as<bool>();
    // Other kinds, such as JSON values, have no order, so any bound check against them fails.
    default: return std::nullopt;
  }
}

bool equal(const Value& a, const Value& b) {
  // Ordered values compare by that order, so int 1 equals double 1.0. Unordered pairs, such as
  // text "1" against int 1, fall back to Value's own ==.
  if (auto c = compare(a, b)) return *c == 0;
  return a == b;
}

// "'a', 'b' or 'c'", as the enum and literal messages list the choices.
std::string expected_text(const std::vector<Value>& choices) {
  // Each choice is shown through python_repr of its JSON form. Two choices give "'x' or 'y'", one
  // gives just 'x', and none gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += i + 1 == choices.size() ? " or " : ", ";
    out += python_repr(choices[i].to_json());
  }
  return out;
}

bool check_value(const FieldInfo& f, const Value& v, const json::value& in, Issues& is, const PathNode* at) {
  const Constraints& c = f.constraints;
  // Holds the bound by reference into the field's constraints. ok tells whether the ordering of
  // value against bound passes.
  struct Bound {
    const std::optional<Value>& bound;
    const char* key;
    const char* type;
    const char* words;
    bool (*ok)(std::partial_ordering);
  };
  const Bound bounds[] = {
      {c.gt, "gt", "greater_than", "greater than", [](std::partial_ordering o) { return o > 0; }},
      {c.ge, "ge", "greater_than_equal", "greater than or equal to", [](std::partial_ordering o) { return o >= 0; }},
      {c.lt, "lt", "less_than", "less than", [](std::partial_ordering o) { return o < 0; }},
      {c.le, "le", "less_than_equal", "less than or equal to", [](std::partial_ordering o) { return o <= 0; }},
  };
  for (const Bound& b : bounds) {
    if (!b.bound) continue;
    auto order = compare(v, *b.bound);
    // A value whose kind cannot be ordered against the bound counts as failing. For example, gt 5
    // with value 5 compares equal, o > 0 is false, and a greater_than error is raised with context
    // {"gt": 5}. Only the first failing bound, tested in the order gt, ge, lt, le, is reported.
    if (!order || !b.ok(*order)) {
      is.add(at, b.type, fmt::format("Input should be {} {}", b.words, b.bound->to_string()),
             ctx1(b.key, b.bound->to_json()), in);
      return false;
    }
  }
  // Runs only after every bound has passed. It fails when no allowed choice is equal() to the
  // value.
  if (!c.allowed.empty() &&
      std::none_of(c.allowed.begin(), c.allowed.end(), [&](const Value& a) { return equal(v, a); })) {
    std::string expected = expected_text(c.allowed);
    is.add(at, "enum", "Input should be " + expected, ctx1("expected", json::string(expected)), in);
    return false;
  }
  // Checked after the enum test, with the same equality rule, but reported as literal_error.
  if (!c.literal.empty() &&
      std::none_of(c.literal.begin(), c.literal.end(), [&](const Value& a) { return equal(v, a); })) {
    std::string expected = expected_text(c.literal);
    is.add(at, "literal_error", "Input should be " + expected, ctx1("expected", json::string(expected)), in);
    return false;
  }
  return true;
}

// Strips bytes for which std::isspace holds. The cast to unsigned char keeps bytes above 0x7f from
// reaching isspace as negative values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Names the bound that was crossed: hi when above, lo otherwise. For an int16 field, 40000 gives
// "less than or equal to 32767" with context {"le": 32767}.
void int_bound_error(std::int64_t lo, std::int64_t hi, bool above, const json::value& in, Issues& is,
                     const PathNode* at) {
  if (above) {
    is.add(at, "less_than_equal", fmt::format("Input should be less than or equal to {}", hi), ctx1("le", hi), in);
  } else {
    is.add(at, "greater_than_equal", fmt::format("Input should be greater than or equal to {}", lo), ctx1("ge", lo),
           in);
  }
}

bool email_ok(std::string_view s, std::string& reason) {
  const std::size_t at = s.rfind('@');
  if (at == std::string_view::npos) {
    reason = "An email address must have an @-sign.";
    return false;
  }
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.empty()) {
    reason = "There must be something before the @-sign.";
    return false;
  }
  if (domain.empty()) {
    reason = "There must be something after the @-sign.";
    return false;
  }
  // The limit counts bytes, not characters.
  if (local.size() > 64) {
    reason = "The email address is too long before the @-sign.";
    return false;
  }
  // Rejects control bytes, space, DEL and the listed specials. Bytes above 0x7f are let through.
  for (unsigned char ch : local) {
    if (ch <= 0x20 || ch == 0x7f || ch == '@' || ch == '"' || ch == '(' || ch == ')' || ch == ',' || ch == ':' ||
        ch == ';' || ch == '<' || ch == '>' || ch == '[' || ch == '\\' || ch == ']') {
      reason = "The email address contains invalid characters before the @-sign.";
      return false;
    }
  }
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    reason = "The email address contains a period in an invalid place.";
    return false;
  }
  if (domain.find('.') == std::string_view::npos) {
    reason = "The part after the @-sign is not valid. It should have a period.";
    return false;
  }
  std::size_t start = 0;
  // Walks the dot-separated labels. A trailing dot, as in "example.com.", leaves start equal to
  // the size, which yields an empty last label and a failure.
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    std::string_view label = domain.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      reason = "The part after the @-sign is not valid.";
      return false;
    }
    for (unsigned char ch : label) {
      // ASCII bytes in a label must be letters, digits or hyphens. Non-ASCII bytes are not checked
      // here.
      if (ch < 0x80 && !std::isalnum(ch) && ch != '-') {
        reason = "The part after the @-sign contains invalid characters.";
        return false;
      }
    }
    if (end == domain.size() && (label.size() < 2 || std::all_of(label.begin(), label.end(), [](unsigned char ch) {
                                   return std::isdigit(ch);
                                 }))) {
      reason = "The part after the @-sign is not valid. It is not within a valid top-level domain.";
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool url_ok(std::string_view s, std::string& error) {
  if (s.empty()) {
    error = "input is empty";
    return false;
  }
  std::size_t colon = s.find(':');
  // The scheme runs up to the first colon. It must start with a letter and continue with letters,
  // digits, +, - or .; "example.com/x" has no colon and is reported as relative.
  bool scheme_ok = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0]));
  for (std::size_t i = 1; scheme_ok && i < colon; ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    scheme_ok = std::isalnum(ch) || ch == '+' || ch == '-' || ch == '.';
  }
  if (!scheme_ok) {
    error = "relative URL without a base";
    return false;
  }
  // Control bytes, space and DEL are rejected anywhere in the text, not only in the host.
  for (unsigned char ch : s) {
    if (ch <= 0x20 || ch == 0x7f) {
      error = "invalid URL character";
      return false;
    }
  }
  std::string_view rest = s.substr(colon + 1);
  // A colon not followed by "//" has no host. For example, "localhost:8080" parses "localhost" as
  // a scheme and then fails here.
  if (rest.substr(0, 2) != "//") {
    error = "empty host";
    return false;
  }
  rest.remove_prefix(2);
  // The authority ends at the first /, ? or #. Any user info up to its last @ is then dropped.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host is kept up to and including its closing bracket.
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      error = "invalid IPv6 address";
      return false;
    }
    host = host.substr(0, close + 1);
  } else if (std::size_t c = host.rfind(':'); c != std::string_view::npos) {
    std::string_view port = host.substr(c + 1);
    host = host.substr(0, c);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char ch) { return std::isdigit(ch); }) ||
        port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
      error = "invalid port number";
      return false;
    }
  }
  if (host.empty()) {
    error = "empty host";
    return false;
  }
  return true;
}

}  // namespace

// Replaces whatever out held with a JSON string holding a copy of the text.
void write_text(json::value& out, std::string_view text) { out.emplace_string().assign(text.data(), text.size()); }

// JSON booleans always pass. Strings are read only when from_text is set, after trimming and
// lowercasing, so " Yes " becomes true. Numbers, including 0 and 1, give bool_type.
bool read_bool(const FieldInfo& f, const json::value& in, bool& out, Issues& is, const PathNode* at) {
  if (in.is_bool()) {
    out = in.get_bool();
  } else if (is.options().from_text && in.is_string()) {
    std::string t(trim(std::string_view(in.get_string())));
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "t" || t == "y") {
      out = true;
    } else if (t == "false" || t == "0" || t == "no" || t == "off" || t == "f" || t == "n") {
      out = false;
    } else {
      is.add(at, "bool_parsing", "Input should be a valid boolean, unable to interpret input", {}, in);
      return false;
    }
  } else {
    is.add(at, "bool_type", "Input should be a valid boolean", {}, in);
    return false;
  }
  // Value checks run only after the type itself was read successfully.
  return !f.value_checks || check_value(f, Value(out), in, is, at);
}

// lo and hi give the range of the target integer width, so one reader serves int64, int32 and
// int16.
bool read_int(const FieldInfo& f, const json::value& in, std::int64_t& out, std::int64_t lo, std::int64_t hi,
              Issues& is, const PathNode* at) {
  switch (in.kind()) {
    case json::kind::int64: {
      std::int64_t v = in.get_int64();
      if (v < lo || v > hi) {
        int_bound_error(lo, hi, v > hi, in, is, at);
        return false;
      }
      out = v;
      break;
    }
    case json::kind::uint64:
      // Unsigned input cannot fall below lo. Anything above hi is reported against the upper
      // bound.
      if (in.get_uint64() > static_cast<std::uint64_t>(hi)) {
        int_bound_error(lo, hi, true, in, is, at);
        return false;
      }
      out = static_cast<std::int64_t>(in.get_uint64());
      break;
    case json::kind::double_: {
      double d = in.get_double();
      if (!std::isfinite(d)) {
        is.add(at, "finite_number", "Input should be a finite number", {}, in);
        return false;
      }
      // Whole doubles such as 3.0 are accepted. 3.5 fails here before any range test.
      if (d != std::trunc(d)) {
        is.add(at, "int_from_float", "Input should be a valid integer, got a number with a fractional part", {}, in);
        return false;
      }
      // Doubles at or past 2^63 do not fit, whatever the bound says.
      if (d >= 9223372036854775808.0 || d > static_cast<double>(hi)) {
        int_bound_error(lo, hi, true, in, is, at);
        return false;
      }
      // The same check on the low side. -2^63 itself is exact in double and passes the first test.
      if (d < -9223372036854775808.0 || d < static_cast<double>(lo)) {
        int_bound_error(lo, hi, false, in, is, at);
        return false;
      }
      // The range tests above make this conversion defined.
      out = static_cast<std::int64_t>(d);
      // Rechecks the bounds as integers, since the double comparisons above used a bound that
      // double may round.
      if (out < lo || out > hi) {
        int_bound_error(lo, hi, out > hi, in, is, at);
        return false;
      }
      break;
    }
    // Only with from_text: the text is trimmed, one leading + is dropped, and from_chars must
    // consume all of it. " 42 " gives 42 and "4 2" gives int_parsing. A digit string too large for
    // int64 reports the bound on the side its sign points to.
    case json::kind::string:
      if (is.options().from_text) {
        std::string_view t = trim(std::string_view(in.get_string()));
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        std::int64_t v = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec == std::errc::result_out_of_range) {
          int_bound_error(lo, hi, !t.empty() && t.front() != '-', in, is, at);
          return false;
        }
        if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
          is.add(at, "int_parsing", "Input should be a valid integer, unable to parse string as an integer", {}, in);
          return false;
        }
        if (v < lo || v > hi) {
          int_bound_error(lo, hi, v > hi, in, is, at);
          return false;
        }
        out = v;
        break;
      }
      // Without from_text, strings are treated like any other non-number.
      [[fallthrough]];
    default: is.add(at, "int_type", "Input should be a valid integer", {}, in); return false;
  }
  return !f.value_checks || check_value(f, Value(out), in, is, at);
}

bool read_double(const FieldInfo& f, const json::value& in, double& out, Issues& is, const PathNode* at) {
  switch (in.kind()) {
    // Integers become doubles, which rounds values beyond 2^53.
    case json::kind::double_: out = in.get_double(); break;
    case json::kind::int64: out = static_cast<double>(in.get_int64()); break;
    case json::kind::uint64: out = static_cast<double>(in.get_uint64()); break;
    case json::kind::string:
      if (is.options().from_text) {
        std::string_view t = trim(std::string_view(in.get_string()));
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        // from_chars reads the general format, which also accepts inf and nan text. It must
        // consume the whole trimmed string.
        auto r = std::from_chars(t.data(), t.data() + t.size(), out);
        if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
          is.add(at, "float_parsing", "Input should be a valid number, unable to parse string as a number", {}, in);
          return false;
        }
        break;
      }
      [[fallthrough]];
    default: is.add(at, "float_type", "Input should be a valid number", {}, in); return false;
  }
  return !f.value_checks || check_value(f, Value(out), in, is, at);
}

// in_list skips min_length and max_length, which for a list field apply to the list's size through
// check_list_length.
bool read_string(const FieldInfo& f, const json::value& in, std::string& out, bool in_list, Issues& is,
                 const PathNode* at) {
  if (!in.is_string()) {
    is.add(at, "string_type", "Input should be a valid string", {}, in);
    return false;
  }
  const json::string& s = in.get_string();
  const Constraints& c = f.constraints;
  if (!in_list && (c.min_length || c.max_length)) {
    // Length counts UTF-8 code points, not bytes, so "héllo" has 5 characters in 6 bytes.
    const std::size_t n = utf8_length(std::string_view(s));
    if (c.min_length && n < *c.min_length) {
      is.add(at, "string_too_short",
             fmt::format("String should have at least {} character{}", *c.min_length, *c.min_length == 1 ? "" : "s"),
             ctx1("min_length", *c.min_length), in);
      return false;
    }
    if (c.max_length && n > *c.max_length) {
      is.add(at, "string_too_long",
             fmt::format("String should have at most {} character{}", *c.max_length, *c.max_length == 1 ? "" : "s"),
             ctx1("max_length", *c.max_length), in);
      return false;
    }
  }
  // The search is unanchored, so the pattern may match anywhere in the string.
  if (f.compiled_pattern && !f.compiled_pattern->search(std::string_view(s))) {
    is.add(at, "string_pattern_mismatch", fmt::format("String should match pattern '{}'", *c.pattern),
           ctx1("pattern", json::string(*c.pattern)), in);
    return false;
  }
  if (c.email) {
    std::string reason;
    if (!email_ok(std::string_view(s), reason)) {
      is.add(at, "value_error.email", "value is not a valid email address: " + reason,
             ctx1("reason", json::string(reason)), in);
      return false;
    }
  }
  if (c.url) {
    std::string error;
    if (!url_ok(std::string_view(s), error)) {
      is.add(at, "url_parsing", "Input should be a valid URL, " + error, ctx1("error", json::string(error)), in);
      return false;
    }
  }
  // The string is copied out only after every text check has passed.
  out.assign(s.data(), s.size());
  return !f.value_checks || check_value(f, Value(out), in, is, at);
}

bool read_decimal(const FieldInfo& f, const json::value& in, Decimal& out, Issues& is, const PathNode* at) {
  switch (in.kind()) {
    case json::kind::string: {
      std::string_view t = trim(std::string_view(in.get_string()));
      if (!Decimal::is_valid(t)) {
        is.add(at, "decimal_parsing", "Input should be a valid decimal", {}, in);
        return false;
      }
      out = Decimal(t);
      break;
    }
    case json::kind::int64: out = Decimal::from_int(in.get_int64()); break;
    // An unsigned value goes through its decimal text, so no digits are lost.
    case json::kind::uint64: out = Decimal(std::to_string(in.get_uint64())); break;
    case json::kind::double_:
      if (!std::isfinite(in.get_double())) {
        is.add(at, "finite_number", "Input should be a finite number", {}, in);
        return false;
      }
      out = Decimal::from_double(in.get_double());
      break;
    default:
      is.add(at, "decimal_type", "Decimal input should be an integer, float, string or Decimal object", {}, in);
      return false;
  }
  const Constraints& c = f.constraints;
  // Digit and place limits are checked after any successful conversion, whatever JSON kind the
  // input had.
  if (c.max_digits && out.digits() > *c.max_digits) {
    is.add(at, "decimal_max_digits",
           fmt::format("Decimal input should have no more than {} digit{} in total", *c.max_digits,
                       *c.max_digits == 1 ? "" : "s"),
           ctx1("max_digits", *c.max_digits), in);
    return false;
  }
  if (c.decimal_places && out.places() > *c.decimal_places) {
    is.add(at, "decimal_max_places",
           fmt::format("Decimal input should have no more than {} decimal place{}", *c.decimal_places,
                       *c.decimal_places == 1 ? "" : "s"),
           ctx1("decimal_places", *c.decimal_places), in);
    return false;
  }
  return !f.value_checks || check_value(f, Value(out), in, is, at);
}

namespace {

template <class T>
bool read_temporal(const FieldInfo& f, const json::value& in, T& out, Issues& is, const PathNode* at,
                   const char* type_error, const char* type_msg, const char* parse_error, const char* parse_msg) {
  // Only strings are parsed, so numeric timestamps are reported as type errors.
  if (!in.is_string()) {
    is.add(at, type_error, type_msg, {}, in);
    return false;
  }
  // Any ValueError from T::parse becomes a parse error, with its text appended to parse_msg and
  // placed in the context.
  try {
    out = T::parse(trim(std::string_view(in.get_string())));
  } catch (const ValueError& e) {
    is.add(at, parse_error, std::string(parse_msg) + e.what(), ctx1("error", json::string(e.what())), in);
    return false;
  }
  return !f.value_checks || check_value(f, Value(out), in, is, at);
}

}  // namespace

bool read_datetime(const FieldInfo& f, const json::value& in, DateTime& out, Issues& is, const PathNode* at) {
  return read_temporal(f, in, out, is, at, "datetime_type", "Input should be a valid datetime", "datetime_parsing",
                       "Input should be a valid datetime, ");
}

bool read_date(const FieldInfo& f, const json::value& in, Date& out, Issues& is, const PathNode* at) {
  return read_temporal(f, in, out, is, at, "date_type", "Input should be a valid date", "date_parsing",
                       "Input should be a valid date in the format YYYY-MM-DD, ");
}

bool read_time(const FieldInfo& f, const json::value& in, Time& out, Issues& is, const PathNode* at) {
  return read_temporal(f, in, out, is, at, "time_type", "Input should be a valid time", "time_parsing",
                       "Input should be in a valid time format, ");
}

// Limits here count bytes of the JSON string, not characters. Unlike the other readers, bytes are
// never passed to check_value.
bool read_bytes(const FieldInfo& f, const json::value& in, Bytes& out, bool in_list, Issues& is, const PathNode* at) {
  if (!in.is_string()) {
    is.add(at, "bytes_type", "Input should be a valid bytes", {}, in);
    return false;
  }
  const json::string& s = in.get_string();
  const Constraints& c = f.constraints;
  if (!in_list && c.min_length && s.size() < *c.min_length) {
    is.add(at, "bytes_too_short",
           fmt::format("Data should have at least {} byte{}", *c.min_length, *c.min_length == 1 ? "" : "s"),
           ctx1("min_length", *c.min_length), in);
    return false;
  }
  if (!in_list && c.max_length && s.size() > *c.max_length) {
    is.add(at, "bytes_too_long",
           fmt::format("Data should have at most {} byte{}", *c.max_length, *c.max_length == 1 ? "" : "s"),
           ctx1("max_length", *c.max_length), in);
    return false;
  }
  out.data.assign(s.data(), s.size());
  return true;
}

bool read_json(const FieldInfo& f, const json::value& in, json::value& out, Issues& is, const PathNode* at) {
  // Any JSON value is accepted and copied before the value checks run. So out is filled even when
  // a check fails.
  out = in;
  return !f.value_checks || check_value(f, Value::from_json(in), in, is, at);
}

// The returned pointer refers into in and lives only as long as in. nullptr means a list_type
// error was already recorded.
const json::array* read_list(const FieldInfo&, const json::value& in, Issues& is, const PathNode* at) {
  if (!in.is_array()) {
    is.add(at, "list_type", "Input should be a valid list", {}, in);
    return nullptr;
  }
  return &in.get_array();
}

// n is the item count after validation. The error context records the field type, the limit and
// the actual length.
bool check_list_length(const FieldInfo& f, std::size_t n, const json::value& in, Issues& is, const PathNode* at) {
  const Constraints& c = f.constraints;
  auto ctx = [&](const char* key, std::size_t limit) {
    json::object o;
    o.emplace("field_type", "List");
    o.emplace(key, limit);
    o.emplace("actual_length", n);
    return o;
  };
  if (c.min_length && n < *c.min_length) {
    is.add(at, "too_short",
           fmt::format("List should have at least {} item{} after validation, not {}", *c.min_length,
                       *c.min_length == 1 ? "" : "s", n),
           ctx("min_length", *c.min_length), in);
    return false;
  }
  if (c.max_length && n > *c.max_length) {
    is.add(at, "too_long",
           fmt::format("List should have at most {} item{} after validation, not {}", *c.max_length,
                       *c.max_length == 1 ? "" : "s", n),
           ctx("max_length", *c.max_length), in);
    return false;
  }
  return true;
}

bool read_model(const ModelMeta& meta, void* obj, const json::value& in, Issues& is, const PathNode* at) {
  if (!in.is_object()) {
    is.add(at, "model_type", "Input should be a valid dictionary or instance of " + meta.name(),
           ctx1("class_name", json::string(meta.name())), in);
    return false;
  }
  const json::object& o = in.get_object();
  // Success is judged by counting new errors, so errors already held in is from elsewhere do not
  // fail this model.
  const std::size_t before = is.errors().size();
  for (const FieldInfo& f : meta.fields()) {
    PathNode node{at, f.name, 0, false};
    // Input keys that match no field are never looked at.
    const json::value* v = o.if_contains(f.name);
    if (!v) {
      if (f.required) {
        // No copy of the whole input per missing field: a large body with many
        // gaps would cost its size times their number.
        static const json::value kNone;
        // The missing error carries a null input.
        is.add(&node, "missing", "Field required", {}, kNone);
      } else if (f.default_factory) {
        // The default goes through ops.set, not FieldInfo::set, so its field is not marked as set
        // and exclude_unset leaves it out. An optional field without a factory is left untouched.
        f.ops.set(f, obj, f.default_factory());
      }
      continue;
    }
    // Validation continues with the next field whatever this one produced.
    f.ops.validate(f, obj, *v, is, &node);
  }
  return is.errors().size() == before;
}

bool run_validator(const FieldInfo& f, void* inner, const json::value& in, Issues& is, const PathNode* at) {
  // The validator runs on the already-read inner value and reports failure by throwing.
  try {
    f.validator(inner);
    return true;
  } catch (const FieldError& e) {
    is.add(at, e.type(), e.what(), e.ctx(), in);
  } catch (const ValidationError& e) {
    // Nested details are copied as they are, keeping their own locations rather than at.
    for (const ErrorDetail& d : e.details()) is.errors().push_back(d);
  } catch (const ValueError& e) {
    is.add(at, "value_error", std::string("Value error, ") + e.what(), ctx1("error", json::string(e.what())), in);
  }
  return false;
}

// ---- conversions from runtime values ----------------------------------------

namespace {

// Throws TypeError naming the field, its kind and the kind of the value it was offered.
[[noreturn]] void bad_value(const FieldInfo& f, const Value& v) {
  throw TypeError(fmt::format("field {} ({}) cannot take a {} value", f.name, to_string(f.kind), to_string(v.kind())));
}

// Parse errors are rethrown with the field name prefixed.
template <class T>
T parse_text(const FieldInfo& f, const std::string& text) {
  try {
    return T::parse(text);
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("field {}: {}", f.name, e.what()));
  }
}

}  // namespace

bool value_to_bool(const FieldInfo& f, const Value& v) {
  if (auto* b = v.if_is<bool>()) return *b;
  if (auto* i = v.if_is<std::int64_t>()) {
    if (*i == 0 || *i == 1) return *i == 1;  // SQLite keeps booleans as 0 and 1
    // Any other integer, such as 2, is refused rather than mapped to true.
    throw ValueError(fmt::format("field {}: {} is not a boolean", f.name, *i));
  }
  bad_value(f, v);
}

// bool gives 0 or 1. A Decimal must be a whole number written without a point, so "5.0" fails. A
// double must be finite, whole and inside int64. The result is then checked against lo and hi.
std::int64_t value_to_int(const FieldInfo& f, const Value& v, std::int64_t lo, std::int64_t hi) {
  std::int64_t r = 0;
  if (auto* i = v.if_is<std::int64_t>()) {
    r = *i;
  } else if (auto* b = v.if_is<bool>()) {
    r = *b ? 1 : 0;
  } else if (auto* d = v.if_is<Decimal>()) {
    auto [ptr, ec] = std::from_chars(d->text().data(), d->text().data() + d->text().size(), r);
    if (ec != std::errc() || ptr != d->text().data() + d->text().size()) {
      throw ValueError(fmt::format("field {}: {} is not an integer in range", f.name, d->text()));
    }
  } else if (auto* x = v.if_is<double>()) {
    if (!std::isfinite(*x) || *x != std::trunc(*x) || *x >= 9223372036854775808.0 || *x < -9223372036854775808.0) {
      throw ValueError(fmt::format("field {}: {} is not an integer", f.name, format_double(*x)));
    }
    r = static_cast<std::int64_t>(*x);
  } else {
    bad_value(f, v);
  }
  if (r < lo || r > hi) throw ValueError(fmt::format("field {}: {} is out of range", f.name, r));
  return r;
}

double value_to_double(const FieldInfo& f, const Value& v) {
  if (auto* d = v.if_is<double>()) return *d;
  if (auto* i = v.if_is<std::int64_t>()) return static_cast<double>(*i);
  // The conversion can round the Decimal.
  if (auto* d = v.if_is<Decimal>()) return d->to_double();
  bad_value(f, v);
}

std::string value_to_string(const FieldInfo& f, const Value& v) {
  if (auto* s = v.if_is<std::string>()) return *s;
  bad_value(f, v);
}

Decimal value_to_decimal(const FieldInfo& f, const Value& v) {
  if (auto* d = v.if_is<Decimal>()) return *d;
  if (auto* i = v.if_is<std::int64_t>()) return Decimal::from_int(*i);
  if (auto* x = v.if_is<double>()) return Decimal::from_double(*x);
  if (auto* s = v.if_is<std::string>()) {
    if (!Decimal::is_valid(*s)) throw ValueError(fmt::format("field {}: not a decimal number", f.name));
    return Decimal(*s);
  }
  bad_value(f, v);
}

DateTime value_to_datetime(const FieldInfo& f, const Value& v) {
  if (auto* d = v.if_is<DateTime>()) return *d;
  // A Date gets a default-constructed Time.
  if (auto* d = v.if_is<Date>()) return DateTime(*d, Time{});
  if (auto* s = v.if_is<std::string>()) return parse_text<DateTime>(f, *s);
  bad_value(f, v);
}

Date value_to_date(const FieldInfo& f, const Value& v) {
  if (auto* d = v.if_is<Date>()) return *d;
  if (auto* s = v.if_is<std::string>()) return parse_text<Date>(f, *s);
  bad_value(f, v);
}

Time value_to_time(const FieldInfo& f, const Value& v) {
  if (auto* t = v.if_is<Time>()) return *t;
  if (auto* s = v.if_is<std::string>()) return parse_text<Time>(f, *s);
  bad_value(f, v);
}

Bytes value_to_bytes(const FieldInfo& f, const Value& v) {
  if (auto* b = v.if_is<Bytes>()) return *b;
  // Text is taken as raw bytes with no decoding.
  if (auto* s = v.if_is<std::string>()) return Bytes{*s};
  bad_value(f, v);
}

json::value value_to_json(const FieldInfo& f, const Value& v) {
  if (auto* j = v.if_is<json::value>()) return *j;
  // For non-string fields, text is parsed as JSON, for example '[1,2]' gives an array. String
  // fields take the branch below instead, which gives a JSON string.
  if (auto* s = v.if_is<std::string>(); s && f.kind != FieldKind::kString) {
    // JSON columns come back from SQLite as text.
    try {
      return parse_json(*s);
    } catch (const ValidationError&) {
      throw ValueError(fmt::format("field {}: stored text is not JSON", f.name));
    }
  }
  return v.to_json();
}

void raise_if_failed(const FieldInfo& f, Issues& is) {
  // Moves the collected errors into the exception, so is must not be used afterwards.
  if (!is.empty()) throw ValidationError(f.owner ? f.owner->name() : f.name, std::move(is.errors()));
}

}  // namespace detail

// ---- whole models ---------------------------------------------------------

void validate_into(const ModelMeta& meta, void* obj, const json::value& input, ValidateOptions options) {
  // Fields that fail or are missing keep whatever obj held before. The throw comes only after
  // every field was tried.
  Issues is(options);
  detail::read_model(meta, obj, input, is, nullptr);
  if (!is.empty()) throw ValidationError(meta.name(), std::move(is.errors()));
}

json::object dump_object(const ModelMeta& meta, const void* obj, DumpOptions options) {
  json::object out;
  out.reserve(meta.fields().size());
  // With exclude_unset, only fields whose bit is raised in the object's FieldSet are written.
  const FieldSet* set = options.exclude_unset ? &meta.fields_set_of(obj) : nullptr;
  for (const FieldInfo& f : meta.fields()) {
    if (set && !set->test(f.index)) continue;
    // Each field is written in place into its own slot. Keys follow field declaration order.
    json::value& slot = out.emplace(f.name, nullptr).first->value();
    f.ops.write_json(obj, slot, options);
    // The null check runs after writing, so a field that writes null is removed again.
    if (options.exclude_none && slot.is_null()) out.erase(f.name);
  }
  return out;
}

void assign_json(const ModelMeta& meta, void* obj, std::string_view name, const json::value& value) {
  const FieldInfo* f = meta.field(name);
  // An unknown name throws before anything is validated. A known one is validated through
  // set_json, which throws ValidationError on bad input.
  if (!f) throw ValueError(fmt::format("\"{}\" object has no field \"{}\"", meta.name(), name));
  f->set_json(obj, value);
}

}  // namespace korvantis::model
