#include <korvantis/jinja/detail/parser.hpp>
#include <korvantis/jinja/detail/value.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/base/json_type_name.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <cmath>

namespace korvantis::jinja::detail {

namespace {

using Args = std::span<const json::value>;

const json::value* arg(Args args, std::size_t i) { return i < args.size() ? &args[i] : nullptr; }

void check_args(const char* name, Args args, std::size_t max) {
  if (args.size() > max)
    throw Fault(std::string("filter '") + name + "' takes at most " + std::to_string(max) + " argument(s)");
}

std::string_view text_arg(const char* name, Args args, std::size_t i) {
  const json::value* a = arg(args, i);
  if (!a || !a->is_string())
    throw Fault(std::string("filter '") + name + "' needs a string as argument " + std::to_string(i + 1));
  return a->get_string();
}

// String filters print any other value first, as the template would.
std::string text_input(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return to_str(v);
}

// Length in bytes of the UTF-8 character that starts at s[i].
std::size_t char_len(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// The characters of a string, or the items of a list, or the keys of a mapping.
json::array items_of(const char* name, const json::value& v) {
  json::array out;
  if (v.is_array()) return v.get_array();
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) out.emplace_back(kv.key());
    return out;
  }
  if (v.is_string()) {
    std::string_view s = v.get_string();
    for (std::size_t i = 0; i < s.size();) {
      std::size_t n = char_len(s, i);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  throw Fault(std::string("filter '") + name + "' needs a sequence, not '" + std::string(json_type_name(v)) + "'");
}

json::value join(const json::value& in, Args args) {
  check_args("join", args, 1);
  std::string_view sep = args.empty() ? std::string_view() : text_arg("join", args, 0);
  std::string out;
  bool first = true;
  auto add = [&](const json::value& x) {
    if (!first) out += sep;
    first = false;
    append_str(out, x);
  };
  if (in.is_array()) {
    for (const auto& x : in.get_array()) add(x);
  } else {
    for (const auto& x : items_of("join", in)) add(x);
  }
  return json::string(out);
}

json::value length(const json::value& in, Args args) {
  check_args("length", args, 0);
  switch (in.kind()) {
    case json::kind::string: return static_cast<std::int64_t>(char_count(in.get_string()));
    case json::kind::array: return static_cast<std::int64_t>(in.get_array().size());
    case json::kind::object: return static_cast<std::int64_t>(in.get_object().size());
    default: throw Fault("object of type '" + std::string(json_type_name(in)) + "' has no length");
  }
}

// Only reached with a defined input: the renderer answers for undefined ones.
json::value default_(const json::value& in, Args args) {
  check_args("default", args, 2);
  const bool boolean = args.size() > 1 && korvantis::truthy(args[1]);
  if (boolean && !korvantis::truthy(in)) return args.empty() ? json::value(json::string()) : args[0];
  return in;
}

json::value replace(const json::value& in, Args args) {
  check_args("replace", args, 3);
  const std::string s = text_input(in);
  std::string_view from = text_arg("replace", args, 0);
  std::string_view to = text_arg("replace", args, 1);
  std::int64_t count = -1;
  if (const json::value* c = arg(args, 2)) {
    if (!c->is_int64()) throw Fault("filter 'replace' needs a whole number as count");
    count = c->get_int64();
  }
  std::string out;
  if (from.empty()) {  // between every character and at both ends
    std::size_t i = 0;
    for (; count != 0; --count) {
      out += to;
      if (i >= s.size()) break;
      std::size_t n = char_len(s, i);
      out += s.substr(i, n);
      i += n;
    }
    out += s.substr(std::min(i, s.size()));
    return json::string(out);
  }
  std::size_t i = 0;
  for (; count != 0; --count) {
    std::size_t at = s.find(from, i);
    if (at == std::string_view::npos) break;
    out += s.substr(i, at - i);
    out += to;
    i = at + from.size();
  }
  out += s.substr(i);
  return json::string(out);
}

json::value trim(const json::value& in, Args args) {
  check_args("trim", args, 1);
  const std::string text = text_input(in);
  std::string_view s = text;
  std::string_view chars = args.empty() ? std::string_view(" \t\n\r\f\v") : text_arg("trim", args, 0);
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return json::string();
  std::size_t e = s.find_last_not_of(chars);
  return json::string(s.substr(b, e - b + 1));
}

// Case mapping of the Latin, Greek and Cyrillic letters in the two-byte
// range of UTF-8; other characters pass unchanged.
char32_t upper_of(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 0x20 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x131) return 'I';
    if (c == 0x17F) return 'S';
    if (c == 0x130 || c == 0x138 || c == 0x149) return c;
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    return (c % 2 == 0) == odd_upper ? c - 1 : c;
  }
  if ((c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F)) return c - 0x20;
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

char32_t lower_of(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    return (c % 2 == 0) != odd_upper ? c + 1 : c;
  }
  if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// Maps every character of `s` below U+0800; `first_upper` upper-cases the first one.
std::string map_case(std::string_view s, bool upper, bool first_upper = false) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const bool use_upper = upper || (first_upper && i == 0);
    if (b0 < 0x80) {
      out += static_cast<char>(use_upper ? upper_of(b0) : lower_of(b0));
      ++i;
      continue;
    }
    if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      if (use_upper && c == 0xDF) {
        out += "SS";  // sharp s has no single capital
      } else {
        c = use_upper ? upper_of(c) : lower_of(c);
        if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          out += static_cast<char>(0xC0 | (c >> 6));
          out += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      i += 2;
      continue;
    }
    std::size_t n = char_len(s, i);
    out.append(s, i, n);
    i += n;
  }
  return out;
}

json::value change_case(const char* name, const json::value& in, Args args, bool upper) {
  check_args(name, args, 0);
  return json::string(map_case(text_input(in), upper));
}

json::value capitalize(const json::value& in, Args args) {
  check_args("capitalize", args, 0);
  return json::string(map_case(text_input(in), false, true));
}

json::value first_or_last(const char* name, const json::value& in, Args args, bool first) {
  check_args(name, args, 0);
  if (in.is_array() && !in.get_array().empty()) return first ? in.get_array().front() : in.get_array().back();
  json::array items = items_of(name, in);
  if (items.empty()) throw Fault(std::string("filter '") + name + "' of an empty sequence");
  return first ? items.front() : items.back();
}

json::value to_int(const json::value& in, Args args) {
  check_args("int", args, 1);
  const json::value fallback = args.empty() ? json::value(0) : args[0];
  switch (in.kind()) {
    case json::kind::int64:
    case json::kind::uint64: return in;
    case json::kind::bool_: return in.get_bool() ? 1 : 0;
    case json::kind::double_: {
      double d = std::trunc(in.get_double());
      if (!(std::abs(d) < 9.2e18)) return fallback;
      return static_cast<std::int64_t>(d);
    }
    case json::kind::string: {
      std::string_view s = in.get_string();
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return fallback;
      return v;
    }
    default: return fallback;
  }
}

json::value items(const json::value& in, Args args) {
  check_args("items", args, 0);
  if (!in.is_object()) throw Fault("filter 'items' needs a mapping, not '" + std::string(json_type_name(in)) + "'");
  json::array out;
  for (const auto& kv : in.get_object()) out.push_back(json::array{json::string(kv.key()), kv.value()});
  return out;
}

template <json::value (*F)(const json::value&, Args)>
std::shared_ptr<const Filter> make() {
  return std::make_shared<const Filter>(F);
}
std::shared_ptr<const Filter> make(Filter f) { return std::make_shared<const Filter>(std::move(f)); }

// ---- tests -----------------------------------------------------------------

bool t_defined(const json::value* v, Args) { return v != nullptr; }
bool t_undefined(const json::value* v, Args) { return v == nullptr; }
bool t_none(const json::value* v, Args) { return v->is_null(); }
bool t_string(const json::value* v, Args) { return v->is_string(); }
bool t_number(const json::value* v, Args) { return v->is_number() || v->is_bool(); }
bool t_integer(const json::value* v, Args) { return v->is_int64() || v->is_uint64(); }
bool t_float(const json::value* v, Args) { return v->is_double(); }
bool t_boolean(const json::value* v, Args) { return v->is_bool(); }
bool t_true(const json::value* v, Args) { return v->is_bool() && v->get_bool(); }
bool t_false(const json::value* v, Args) { return v->is_bool() && !v->get_bool(); }
bool t_mapping(const json::value* v, Args) { return v->is_object(); }
bool t_sequence(const json::value* v, Args) { return v->is_array() || v->is_string() || v->is_object(); }
double number(const json::value* v, const char* test) {
  if (v->is_bool()) return v->get_bool() ? 1 : 0;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  throw Fault(std::string("test '") + test + "' needs a number");
}
bool t_odd(const json::value* v, Args) {
  if (v->is_int64()) return v->get_int64() % 2 != 0;
  double r = std::fmod(number(v, "odd"), 2.0);
  return (r < 0 ? r + 2.0 : r) == 1.0;  // Python's x % 2 == 1
}
bool t_even(const json::value* v, Args) {
  if (v->is_int64()) return v->get_int64() % 2 == 0;
  return std::fmod(number(v, "even"), 2.0) == 0;
}
bool t_divisibleby(const json::value* v, Args args) {
  if (args.size() != 1) throw Fault("test 'divisibleby' needs one argument");
  const json::value* d = &args[0];
  if (v->is_int64() && d->is_int64() && d->get_int64() != 0) return v->get_int64() % d->get_int64() == 0;
  const double by = number(d, "divisibleby");
  if (by == 0) throw Fault("test 'divisibleby' of zero");
  return std::fmod(number(v, "divisibleby"), by) == 0;
}
bool t_eq(const json::value* v, Args args) {
  if (args.size() != 1) throw Fault("test 'eq' needs one argument");
  return equals(*v, args[0]);
}
bool t_in(const json::value* v, Args args) {
  if (args.size() != 1) throw Fault("test 'in' needs one argument");
  return contains(args[0], *v);
}

}  // namespace

FilterMap builtin_filters() {
  FilterMap m;
  m["join"] = make<join>();
  m["length"] = m["count"] = make<length>();
  m["default"] = m["d"] = make<default_>();
  m["replace"] = make<replace>();
  m["trim"] = make<trim>();
  m["upper"] = make([](const json::value& in, Args a) { return change_case("upper", in, a, true); });
  m["lower"] = make([](const json::value& in, Args a) { return change_case("lower", in, a, false); });
  m["capitalize"] = make<capitalize>();
  m["first"] = make([](const json::value& in, Args a) { return first_or_last("first", in, a, true); });
  m["last"] = make([](const json::value& in, Args a) { return first_or_last("last", in, a, false); });
  m["string"] = make([](const json::value& in, Args a) {
    check_args("string", a, 0);
    return json::value(json::string(to_str(in)));
  });
  m["int"] = make<to_int>();
  m["items"] = make<items>();
  m["list"] = make([](const json::value& in, Args a) {
    check_args("list", a, 0);
    return json::value(items_of("list", in));
  });
  return m;
}

TestFn find_test(std::string_view name) {
  static const std::pair<std::string_view, TestFn> tests[] = {
      {"defined", t_defined}, {"undefined", t_undefined}, {"none", t_none},       {"string", t_string},
      {"number", t_number},   {"integer", t_integer},     {"float", t_float},     {"boolean", t_boolean},
      {"true", t_true},       {"false", t_false},         {"mapping", t_mapping}, {"sequence", t_sequence},
      {"iterable", t_sequence}, {"odd", t_odd},           {"even", t_even},       {"divisibleby", t_divisibleby},
      {"eq", t_eq},           {"equalto", t_eq},          {"in", t_in},
  };
  for (const auto& [n, fn] : tests)
    if (n == name) return fn;
  return nullptr;
}

}  // namespace korvantis::jinja::detail
