// Readers: JSON input into members, field by field and for whole models,
// with the errors each kind of input gets.

#include <korvantis/model/model.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include <korvantis/base/ascii.hpp>
#include <korvantis/model/detail/checks.hpp>

namespace korvantis::model {

namespace detail {

namespace {

using korvantis::ascii::trim;

void int_bound_error(std::int64_t lo, std::int64_t hi, bool above, const json::value& in, Issues& is,
                     const PathNode* at) {
  if (above) {
    is.add(at, "less_than_equal", fmt::format("Input should be less than or equal to {}", hi), ctx1("le", hi), in);
  } else {
    is.add(at, "greater_than_equal", fmt::format("Input should be greater than or equal to {}", lo), ctx1("ge", lo),
           in);
  }
}

// The text of a JSON body's integer: decimal digits after an optional sign,
// leading zeros allowed ("007" is 7), nothing else (no blank, point, exponent
// or digit separator). The digits with a minus sign kept, or none.
std::optional<std::string_view> decimal_integer_text(std::string_view text) {
  std::string_view digits = text;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return text.front() == '-' ? text : digits;
}

}  // namespace

bool read_bool(const FieldInfo& f, const json::value& in, bool& out, Issues& is, const PathNode* at) {
  if (in.is_bool()) {
    out = in.get_bool();
  } else if (is.options().from_text && in.is_string()) {
    const std::string t = korvantis::ascii::to_lower(trim(std::string_view(in.get_string())));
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
  return !f.value_checks || check_value(f, Value(out), in, is, at);
}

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
      if (d != std::trunc(d)) {
        is.add(at, "int_from_float", "Input should be a valid integer, got a number with a fractional part", {}, in);
        return false;
      }
      // Doubles at or past 2^63 do not fit, whatever the bound says.
      if (d >= 9223372036854775808.0 || d > static_cast<double>(hi)) {
        int_bound_error(lo, hi, true, in, is, at);
        return false;
      }
      if (d < -9223372036854775808.0 || d < static_cast<double>(lo)) {
        int_bound_error(lo, hi, false, in, is, at);
        return false;
      }
      out = static_cast<std::int64_t>(d);
      if (out < lo || out > hi) {
        int_bound_error(lo, hi, out > hi, in, is, at);
        return false;
      }
      break;
    }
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
      if (const auto digits = decimal_integer_text(in.get_string())) {
        // A 64-bit id comes back from records as text: the same text is taken back.
        std::int64_t v = 0;
        auto r = std::from_chars(digits->data(), digits->data() + digits->size(), v);
        if (r.ec == std::errc::result_out_of_range || v < lo || v > hi) {
          int_bound_error(lo, hi, r.ec == std::errc() ? v > hi : digits->front() != '-', in, is, at);
          return false;
        }
        out = v;
        break;
      }
      [[fallthrough]];
    default: is.add(at, "int_type", "Input should be a valid integer", {}, in); return false;
  }
  return !f.value_checks || check_value(f, Value(out), in, is, at);
}

bool read_double(const FieldInfo& f, const json::value& in, double& out, Issues& is, const PathNode* at) {
  switch (in.kind()) {
    case json::kind::double_: out = in.get_double(); break;
    case json::kind::int64: out = static_cast<double>(in.get_int64()); break;
    case json::kind::uint64: out = static_cast<double>(in.get_uint64()); break;
    case json::kind::string:
      if (is.options().from_text) {
        std::string_view t = trim(std::string_view(in.get_string()));
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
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

bool read_string(const FieldInfo& f, const json::value& in, std::string& out, bool in_list, Issues& is,
                 const PathNode* at) {
  if (!in.is_string()) {
    is.add(at, "string_type", "Input should be a valid string", {}, in);
    return false;
  }
  const json::string& s = in.get_string();
  const Constraints& c = f.constraints;
  // One call for all text checks, none when the field has no constraint.
  if ((c.min_length || c.max_length || f.compiled_pattern || c.email || c.url) &&
      !check_text(f, std::string_view(s), in_list, in, is, at)) {
    return false;
  }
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
  if (!in.is_string()) {
    is.add(at, type_error, type_msg, {}, in);
    return false;
  }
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
  out = in;
  return !f.value_checks || check_value(f, Value::from_json(in), in, is, at);
}

const json::array* read_list(const FieldInfo&, const json::value& in, Issues& is, const PathNode* at) {
  if (!in.is_array()) {
    is.add(at, "list_type", "Input should be a valid list", {}, in);
    return nullptr;
  }
  return &in.get_array();
}

bool read_model(const ModelMeta& meta, void* obj, const json::value& in, Issues& is, const PathNode* at) {
  if (!in.is_object()) {
    is.add(at, "model_type", "Input should be a valid dictionary or instance of " + meta.name(),
           ctx1("class_name", json::string(meta.name())), in);
    return false;
  }
  const json::object& o = in.get_object();
  const std::size_t before = is.errors().size();
  for (const FieldInfo& f : meta.fields()) {
    PathNode node{at, f.name, 0, false};
    const json::value* v = o.if_contains(f.name);
    if (!v) {
      if (f.required) {
        // No copy of the whole input per missing field: a large body with many
        // gaps would cost its size times their number.
        static const json::value kNone;
        is.add(&node, "missing", "Field required", {}, kNone);
      } else if (f.default_factory) {
        f.ops.set(f, obj, f.default_factory());
      }
      continue;
    }
    f.ops.validate(f, obj, *v, is, &node);
  }
  return is.errors().size() == before;
}

bool run_validator(const FieldInfo& f, void* inner, const json::value& in, Issues& is, const PathNode* at) {
  try {
    f.validator(inner);
    return true;
  } catch (const FieldError& e) {
    is.add(at, e.type(), e.what(), e.ctx(), in);
  } catch (const ValidationError& e) {
    for (const ErrorDetail& d : e.details()) is.errors().push_back(d);
  } catch (const ValueError& e) {
    is.add(at, "value_error", std::string("Value error, ") + e.what(), ctx1("error", json::string(e.what())), in);
  }
  return false;
}

}  // namespace detail

void validate_into(const ModelMeta& meta, void* obj, const json::value& input, ValidateOptions options) {
  Issues is(options);
  detail::read_model(meta, obj, input, is, nullptr);
  if (!is.empty()) throw ValidationError(meta.name(), std::move(is.errors()));
}

void FieldInfo::set_json(void* obj, const json::value& input) const {
  ValidateOptions options;
  Issues is(options);
  PathNode node{nullptr, name, 0, false};
  ops.validate(*this, obj, input, is, &node);
  if (!is.empty()) throw ValidationError(owner ? owner->name() : name, std::move(is.errors()));
}

void assign_json(const ModelMeta& meta, void* obj, std::string_view name, const json::value& value) {
  const FieldInfo* f = meta.field(name);
  if (!f) throw ValueError(fmt::format("\"{}\" object has no field \"{}\"", meta.name(), name));
  f->set_json(obj, value);
}

}  // namespace korvantis::model
