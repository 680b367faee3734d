/*
 * Renders JSON values as Python's str() and repr() would show the equivalent objects, formats
 * doubles the way Python prints floats, and counts UTF-8 code points. python_str and python_repr
 * both build their text through the recursive repr helper, which uses quote for strings. The two
 * differ only in whether a top-level string gets quotes; strings inside arrays and objects are
 * always quoted.
 */
#include <korvantis/model/text.hpp>

#include <charconv>
#include <cmath>

#include <boost/json/value.hpp>

namespace korvantis::model {

std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a format argument, to_chars writes the shortest text that reads back exactly, so 1.0
  // comes out as "1" and 1e16 as "1e+16".
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, r.ptr);
  // A text with a point or exponent is kept as it is; "1" becomes "1.0", matching Python's float
  // output.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

namespace {

void quote(std::string& out, std::string_view s) {
  // Python prefers single quotes unless the text holds one and no double quote.
  const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  // For example, it's is written as "it's", while a'b"c keeps single quotes and escapes the inner
  // one.
  const char q = dq ? '"' : '\'';
  out += q;
  for (char c : s) {
    // Only the chosen quote and backslash are escaped; the other quote character and control bytes
    // other than newline, tab and carriage return pass through unchanged.
    if (c == q || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += q;
}

void repr(std::string& out, const boost::json::value& v, bool quote_text) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "None"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "True" : "False"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: out += format_double(v.get_double()); return;
    case boost::json::kind::string:
      if (quote_text) {
        quote(out, v.get_string());
      } else {
        out.append(v.get_string().data(), v.get_string().size());
      }
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        // Nested values are always quoted, so python_str of ["a", 1] gives ['a', 1].
        repr(out, item, true);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted whatever quote_text says, as in Python's dict repr.
        quote(out, kv.key());
        out += ": ";
        repr(out, kv.value(), true);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string python_str(const boost::json::value& value) {
  std::string out;
  repr(out, value, false);
  return out;
}

std::string python_repr(const boost::json::value& value) {
  std::string out;
  repr(out, value, true);
  return out;
}

std::size_t utf8_length(std::string_view text) noexcept {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Only bytes of the form 10xxxxxx are skipped, so "é" (0xC3 0xA9) counts as 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace korvantis::model
