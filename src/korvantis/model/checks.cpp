// Constraint checks: bounds, allowed values and literals, text length,
// pattern, e-mail address and URL, list length.

#include <korvantis/model/detail/checks.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <compare>

#include <fmt/core.h>

#include <korvantis/model/text.hpp>
#include <korvantis/regex/regex.hpp>

namespace korvantis::model::detail {

// Builds the context object that accompanies an issue; for example, ctx1("gt", 5) gives {"gt": 5}.
json::object ctx1(std::string_view key, json::value v) {
  json::object o;
  o.emplace(key, std::move(v));
  return o;
}

namespace {

// A search the engine could not finish (a backtracking limit) is no match:
// the check fails rather than letting unchecked text through.
bool matches(const regex::Regex& pattern, std::string_view s) {
  // Only ValueError is turned into a mismatch; any other exception from search reaches the caller.
  try {
    return pattern.search(s);
  } catch (const ValueError&) {
    return false;
  }
}

// Three-way comparison of two values of comparable kinds; nullopt otherwise.
std::optional<std::partial_ordering> compare(const Value& a, const Value& b) {
  // Two ints compare exactly as int64. An int and a double, or two doubles, compare as long
  // double, so 3 and 3.0 compare equal. A NaN gives an unordered result, which makes every bound
  // test in check_value false.
  auto numeric = [](const Value& v) { return v.kind() == ValueKind::kInt || v.kind() == ValueKind::kDouble; };
  if (numeric(a) && numeric(b)) {
    if (a.kind() == ValueKind::kInt && b.kind() == ValueKind::kInt) return a.as<std::int64_t>() <=> b.as<std::int64_t>();
    auto ld = [](const Value& v) {
      return v.kind() == ValueKind::kInt ? static_cast<long double>(v.as<std::int64_t>())
                                         : static_cast<long double>(v.as<double>());
    };
    return ld(a) <=> ld(b);
  }
  // When either side is a Decimal, the other side is converted to Decimal. An infinite or NaN
  // double, or a non-numeric kind, gives nullopt, and check_value reports that as a failed bound.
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
  // The remaining kinds compare only with the same kind. Text compares byte by byte in std::string
  // order, so "B" sorts before "a".
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case ValueKind::kText: return a.as<std::string>() <=> b.as<std::string>();
    case ValueKind::kDateTime: return a.as<DateTime>() <=> b.as<DateTime>();
    case ValueKind::kDate: return a.as<Date>() <=> b.as<Date>();
    case ValueKind::kTime: return a.as<Time>() <=> b.as<Time>();
    case ValueKind::kBool: return a.as<bool>() <=> b.as<bool>();
    default: return std::nullopt;
  }
}

// Kinds that compare use compare(), so int 1 equals double 1.0; an unordered result (NaN) is
// unequal. Kinds with no ordering fall back to Value's operator==.
bool equal(const Value& a, const Value& b) {
  if (auto c = compare(a, b)) return *c == 0;
  return a == b;
}

// "'a', 'b' or 'c'", as the enum and literal messages list the choices.
std::string expected_text(const std::vector<Value>& choices) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // Every separator is ", " except the last, which is " or ": three choices give "x, y or z",
    // one choice gives just its repr, and no choices give an empty string.
    if (i > 0) out += i + 1 == choices.size() ? " or " : ", ";
    out += python_repr(choices[i].to_json());
  }
  return out;
}

}  // namespace

// Tests run in a fixed order: gt, ge, lt, le, then the allowed values, then the literals. The
// first failure adds one issue and returns false, so a value that breaks several constraints
// reports only the first. For example, ge=10 and value 3 report "greater_than_equal" with context
// {"ge": 10}.
bool check_value(const FieldInfo& f, const Value& v, const json::value& in, Issues& is, const PathNode* at) {
  const Constraints& c = f.constraints;
  // Each entry refers to the optional bound inside Constraints, so the table copies no values. A
  // value whose kind cannot be compared with the bound, such as text against an int, fails that
  // bound.
  struct Bound {
    const std::optional<Value>& bound;
    const char* key;
    const char* type;
    const char* words;
    bool (*ok)(std::partial_ordering);
  };
  // The test lambdas capture nothing, so they convert to the plain function pointer in Bound.
  const Bound bounds[] = {
      {c.gt, "gt", "greater_than", "greater than", [](std::partial_ordering o) { return o > 0; }},
      {c.ge, "ge", "greater_than_equal", "greater than or equal to", [](std::partial_ordering o) { return o >= 0; }},
      {c.lt, "lt", "less_than", "less than", [](std::partial_ordering o) { return o < 0; }},
      {c.le, "le", "less_than_equal", "less than or equal to", [](std::partial_ordering o) { return o <= 0; }},
  };
  for (const Bound& b : bounds) {
    if (!b.bound) continue;
    auto order = compare(v, *b.bound);
    if (!order || !b.ok(*order)) {
      is.add(at, b.type, fmt::format("Input should be {} {}", b.words, b.bound->to_string()),
             ctx1(b.key, b.bound->to_json()), in);
      return false;
    }
  }
  // An empty allowed list means no restriction; otherwise the value must be equal, in the sense of
  // equal(), to one of the entries.
  if (!c.allowed.empty() &&
      std::none_of(c.allowed.begin(), c.allowed.end(), [&](const Value& a) { return equal(v, a); })) {
    std::string expected = expected_text(c.allowed);
    is.add(at, "enum", "Input should be " + expected, ctx1("expected", json::string(expected)), in);
    return false;
  }
  if (!c.literal.empty() &&
      std::none_of(c.literal.begin(), c.literal.end(), [&](const Value& a) { return equal(v, a); })) {
    std::string expected = expected_text(c.literal);
    is.add(at, "literal_error", "Input should be " + expected, ctx1("expected", json::string(expected)), in);
    return false;
  }
  return true;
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
  // This counts bytes of the local part, not characters.
  if (local.size() > 64) {
    reason = "The email address is too long before the @-sign.";
    return false;
  }
  // Rejects control bytes and space (up to 0x20), DEL and the listed specials. Bytes from 0x80 up
  // pass, so non-ASCII local parts are accepted.
  for (unsigned char ch : local) {
    if (ch <= 0x20 || ch == 0x7f || ch == '@' || ch == '"' || ch == '(' || ch == ')' || ch == ',' || ch == ':' ||
        ch == ';' || ch == '<' || ch == '>' || ch == '[' || ch == '\\' || ch == ']') {
      reason = "The email address contains invalid characters before the @-sign.";
      return false;
    }
  }
  // Rejects a leading, trailing or doubled period, such as ".a", "a." or "a..b".
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    reason = "The email address contains a period in an invalid place.";
    return false;
  }
  if (domain.find('.') == std::string_view::npos) {
    reason = "The part after the @-sign is not valid. It should have a period.";
    return false;
  }
  std::size_t start = 0;
  // Walks the labels between periods; after the last label, start becomes size+1 and the loop
  // ends. For "x.com." the loop runs once more at start==size, finds an empty final label and
  // rejects it.
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    std::string_view label = domain.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      reason = "The part after the @-sign is not valid.";
      return false;
    }
    for (unsigned char ch : label) {
      // ASCII bytes must be letters, digits or '-'; bytes from 0x80 up are not checked.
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

// A structural test only: a scheme, no control or space bytes, "//" and a non-empty host, tested
// in that order with the first failure reported.
bool url_ok(std::string_view s, std::string& error) {
  if (s.empty()) {
    error = "input is empty";
    return false;
  }
  std::size_t colon = s.find(':');
  bool scheme_ok = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0]));
  for (std::size_t i = 1; scheme_ok && i < colon; ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    scheme_ok = std::isalnum(ch) || ch == '+' || ch == '-' || ch == '.';
  }
  if (!scheme_ok) {
    error = "relative URL without a base";
    return false;
  }
  for (unsigned char ch : s) {
    if (ch <= 0x20 || ch == 0x7f) {
      error = "invalid URL character";
      return false;
    }
  }
  std::string_view rest = s.substr(colon + 1);
  // A scheme without "//", such as "mailto:x", fails here with "empty host".
  if (rest.substr(0, 2) != "//") {
    error = "empty host";
    return false;
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      error = "invalid IPv6 address";
      return false;
    }
    host = host.substr(0, close + 1);
  } else if (std::size_t c = host.rfind(':'); c != std::string_view::npos) {
    // The port follows the last ':' and must be digits only, at most 5 of them, and no more than
    // 65535. The length test runs before stoul, so stoul never sees a number too large for it.
    // "h:70000" fails, while "h:" passes with an empty port.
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

// Compiles with Unicode classes and strict UTF-8, and converts a RegexError into a ValueError that
// carries the pattern source, the offset and the reason.
std::shared_ptr<const regex::Regex> compile_pattern(const std::string& source) {
  // Invalid UTF-8 never matches, so that such text fails the check.
  try {
    return std::make_shared<const regex::Regex>(source,
                                                regex::RegexOptions{.unicode_classes = true, .strict_utf8 = true});
  } catch (const regex::RegexError& e) {
    throw ValueError(fmt::format("invalid pattern '{}' at offset {}: {}", source, e.offset(), e.reason()));
  }
}

bool check_text(const FieldInfo& f, std::string_view s, bool in_list, const json::value& in, Issues& is,
                const PathNode* at) {
  const Constraints& c = f.constraints;
  // List items skip the length test because, for a list field, min_length and max_length bound the
  // list and are checked by check_list_length.
  if (!in_list && (c.min_length || c.max_length)) {
    const std::size_t n = utf8_length(s);
    // The plural follows the limit: min_length 1 gives "at least 1 character", 3 gives "at least 3
    // characters".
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
  // The message reads *c.pattern, so a field with compiled_pattern set must also have c.pattern
  // set.
  if (f.compiled_pattern && !matches(*f.compiled_pattern, s)) {
    is.add(at, "string_pattern_mismatch", fmt::format("String should match pattern '{}'", *c.pattern),
           ctx1("pattern", json::string(*c.pattern)), in);
    return false;
  }
  if (c.email) {
    std::string reason;
    if (!email_ok(s, reason)) {
      is.add(at, "value_error.email", "value is not a valid email address: " + reason,
             ctx1("reason", json::string(reason)), in);
      return false;
    }
  }
  if (c.url) {
    std::string error;
    if (!url_ok(s, error)) {
      is.add(at, "url_parsing", "Input should be a valid URL, " + error, ctx1("error", json::string(error)), in);
      return false;
    }
  }
  return true;
}

// Runs after the items are read; the context records "field_type", the limit and "actual_length".
// For example, max_length 2 with 3 items reports "List should have at most 2 items after
// validation, not 3".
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

}  // namespace korvantis::model::detail
