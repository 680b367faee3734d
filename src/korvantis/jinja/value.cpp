#include <korvantis/jinja/detail/value.hpp>

#include <korvantis/base/json_type_name.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace korvantis::jinja::detail {

namespace {

__extension__ typedef __int128 Int128;  // every int64 and uint64 fits

// Python's repr of a float: shortest round-trip digits, positional between
// 1e-4 and 1e16, else scientific with a two-digit exponent at least.
void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string digits;
  std::size_t i = 0;
  if (sci[i] == '-') {
    out += '-';
    ++i;
  }
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int exp = std::atoi(std::string(sci.substr(i + 1)).c_str());
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp < 0 ? "e-" : "e+";
  const int a = std::abs(exp);
  if (a < 10) out += '0';
  out += std::to_string(a);
}

template <class T>
void append_int(std::string& out, T v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_quoted(std::string& out, std::string_view s) {
  const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char q = dq ? '"' : '\'';
  out += q;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == q || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  out += q;
}

bool is_number(const json::value& v) { return v.is_number() || v.is_bool(); }

bool integral(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_bool(); }

Int128 as_int128(const json::value& v) {
  if (v.is_bool()) return v.get_bool() ? 1 : 0;
  if (v.is_uint64()) return static_cast<Int128>(v.get_uint64());
  return v.get_int64();
}

double as_double(const json::value& v) {
  if (v.is_double()) return v.get_double();
  return static_cast<double>(as_int128(v));
}

}  // namespace

void append_str(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: out.append(v.get_string().data(), v.get_string().size()); break;
    case json::kind::null: out += "None"; break;
    case json::kind::bool_: out += v.get_bool() ? "True" : "False"; break;
    case json::kind::int64: append_int(out, v.get_int64()); break;
    case json::kind::uint64: append_int(out, v.get_uint64()); break;
    case json::kind::double_: append_double(out, v.get_double()); break;
    default: append_repr(out, v);
  }
}

std::string to_str(const json::value& v) {
  std::string s;
  append_str(s, v);
  return s;
}

void append_repr(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: append_quoted(out, v.get_string()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, kv.key());
        out += ": ";
        append_repr(out, kv.value());
      }
      out += '}';
      break;
    }
    default: append_str(out, v);
  }
}

bool equals(const json::value& a, const json::value& b) {
  if (is_number(a) && is_number(b)) {
    if (integral(a) && integral(b)) return as_int128(a) == as_int128(b);
    return as_double(a) == as_double(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equals(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !equals(kv.value(), it->value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

bool less(const json::value& a, const json::value& b) {
  if (is_number(a) && is_number(b)) {
    if (integral(a) && integral(b)) return as_int128(a) < as_int128(b);
    return as_double(a) < as_double(b);
  }
  if (a.is_string() && b.is_string()) return a.get_string() < b.get_string();
  if (a.is_array() && b.is_array()) {  // lexicographic, as Python orders lists
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
      if (!equals(x[i], y[i])) return less(x[i], y[i]);
    return x.size() < y.size();
  }
  throw Fault("ordering is not supported between '" + std::string(json_type_name(a)) + "' and '" +
              std::string(json_type_name(b)) + "'");
}

bool contains(const json::value& container, const json::value& item) {
  switch (container.kind()) {
    case json::kind::string:
      if (!item.is_string())
        throw Fault("'in <string>' requires a string as left operand, not '" + std::string(json_type_name(item)) + "'");
      return std::string_view(container.get_string()).find(item.get_string()) != std::string_view::npos;
    case json::kind::array:
      for (const auto& x : container.get_array())
        if (equals(x, item)) return true;
      return false;
    case json::kind::object:
      return item.is_string() && container.get_object().contains(item.get_string());
    default:
      throw Fault("argument of type '" + std::string(json_type_name(container)) + "' is not a container");
  }
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace korvantis::jinja::detail
