// Conversions of runtime values (from the database or the caller) into
// members of each field kind.

#include <korvantis/model/model.hpp>

#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include <korvantis/model/text.hpp>

namespace korvantis::model {

// Converts and stores the value through the kind's ops.set, then marks the field in the owner's
// fields-set. If ops.set throws, the mark is not made. owner must be non-null here.
void FieldInfo::set(void* obj, const Value& value) const {
  ops.set(*this, obj, value);
  owner->fields_set(obj).set(index);
}

namespace detail {

namespace {

// A TypeError means the Value's kind is not accepted at all; a value of an accepted kind with bad
// content raises ValueError instead.
[[noreturn]] void bad_value(const FieldInfo& f, const Value& v) {
  throw TypeError(fmt::format("field {} ({}) cannot take a {} value", f.name, to_string(f.kind), to_string(v.kind())));
}

// A parse failure is re-thrown with the field name prefixed; other exceptions pass through
// unchanged.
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
    // Any other integer, such as 2, is rejected rather than treated as true.
    if (*i == 0 || *i == 1) return *i == 1;  // SQLite keeps booleans as 0 and 1
    throw ValueError(fmt::format("field {}: {} is not a boolean", f.name, *i));
  }
  bad_value(f, v);
}

std::int64_t value_to_int(const FieldInfo& f, const Value& v, std::int64_t lo, std::int64_t hi) {
  std::int64_t r = 0;
  if (auto* i = v.if_is<std::int64_t>()) {
    r = *i;
  } else if (auto* b = v.if_is<bool>()) {
    r = *b ? 1 : 0;
  } else if (auto* d = v.if_is<Decimal>()) {
    // The Decimal's text must be a plain integer that from_chars consumes entirely and that fits
    // in int64, so "3.0" and "1e3" fail.
    auto [ptr, ec] = std::from_chars(d->text().data(), d->text().data() + d->text().size(), r);
    if (ec != std::errc() || ptr != d->text().data() + d->text().size()) {
      throw ValueError(fmt::format("field {}: {} is not an integer in range", f.name, d->text()));
    }
  } else if (auto* x = v.if_is<double>()) {
    // The double must be finite and whole. The upper limit 2^63 is excluded and -2^63 is included,
    // matching int64's range, so the cast below is defined.
    if (!std::isfinite(*x) || *x != std::trunc(*x) || *x >= 9223372036854775808.0 || *x < -9223372036854775808.0) {
      throw ValueError(fmt::format("field {}: {} is not an integer", f.name, format_double(*x)));
    }
    r = static_cast<std::int64_t>(*x);
  } else {
    bad_value(f, v);
  }
  // lo and hi are the target member's limits; for example, 40000 for an int16 field fails here.
  if (r < lo || r > hi) throw ValueError(fmt::format("field {}: {} is out of range", f.name, r));
  return r;
}

double value_to_double(const FieldInfo& f, const Value& v) {
  if (auto* d = v.if_is<double>()) return *d;
  if (auto* i = v.if_is<std::int64_t>()) return static_cast<double>(*i);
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
  // A Date becomes a DateTime at the default Time{}.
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
  if (auto* s = v.if_is<std::string>()) return Bytes{*s};
  bad_value(f, v);
}

json::value value_to_json(const FieldInfo& f, const Value& v) {
  if (auto* j = v.if_is<json::value>()) return *j;
  // Text is parsed as JSON only when the field kind is not kString, and a parse failure becomes a
  // ValueError. Every other kind goes through Value::to_json.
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
  // The error is titled with the owning model's name, or with the field name when the field has no
  // owner; the collected errors are moved out of is.
  if (!is.empty()) throw ValidationError(f.owner ? f.owner->name() : f.name, std::move(is.errors()));
}

}  // namespace detail

}  // namespace korvantis::model
