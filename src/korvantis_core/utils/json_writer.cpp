// CoreUtil's JSON text writer: dict_to_str and dict_to_bytes in the fixed
// layout (", " and ": ", ASCII only, shortest round-trip floats, NaN/Infinity).
#include <korvantis_core/utils/common_kit.hpp>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/json/value.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/utf8.hpp>
#include <korvantis_core/utils/detail/json_text.hpp>

namespace korvantis_core {
namespace {

namespace json = korvantis::json;

constexpr char kHex[] = "0123456789abcdef";

struct NotEncodable {};

// Writes the fixed text layout. In display mode (for error messages) bytes that
// are not UTF-8 are shown as \xNN instead of failing.
class Writer {
 public:
  explicit Writer(bool display) : display_(display) {}

  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

  void value(const json::value& v, int depth) {
    if (depth > detail::kMaxJsonDepth) {
      if (!display_) throw NotEncodable{};
      out_ += "...";
      return;
    }
    switch (v.kind()) {
      case json::kind::null: out_ += "null"; break;
      case json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      case json::kind::int64: integer(v.get_int64()); break;
      case json::kind::uint64: integer(v.get_uint64()); break;
      case json::kind::double_: number(v.get_double()); break;
      case json::kind::string: string(v.get_string()); break;
      case json::kind::array: {
        out_ += '[';
        bool first = true;
        for (const auto& item : v.get_array()) {
          if (!first) out_ += ", ";
          first = false;
          value(item, depth + 1);
        }
        out_ += ']';
        break;
      }
      case json::kind::object: object(v.get_object(), depth); break;
    }
  }

  void object(const json::object& o, int depth) {
    out_ += '{';
    bool first = true;
    for (const auto& member : o) {
      if (!first) out_ += ", ";
      first = false;
      string(member.key());
      out_ += ": ";
      value(member.value(), depth + 1);
    }
    out_ += '}';
  }

 private:
  template <class I>
  void integer(I n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  // The shortest text that reads back to the same double, with a fixed
  // notation for exponents -4..15 ("1.0", "0.0001") and a signed two-digit
  // exponent beyond ("1e+16", "1e-05").
  void number(double d) {
    if (std::isnan(d)) {
      out_ += "NaN";
      return;
    }
    if (std::isinf(d)) {
      out_ += d > 0 ? "Infinity" : "-Infinity";
      return;
    }
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    if (s.front() == '-') {
      out_ += '-';
      s.remove_prefix(1);
    }
    const std::size_t e = s.find('e');
    char digits[24];
    int n = 0;
    for (char c : s.substr(0, e))
      if (c != '.') digits[n++] = c;
    std::string_view exponent_text = s.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    const auto count = [](int k) { return static_cast<std::size_t>(k); };
    if (exponent >= -4 && exponent < 16) {
      if (exponent >= 0) {
        const int whole = exponent + 1;
        if (n <= whole) {
          out_.append(digits, count(n));
          out_.append(count(whole - n), '0');
          out_ += ".0";
        } else {
          out_.append(digits, count(whole));
          out_ += '.';
          out_.append(digits + whole, count(n - whole));
        }
      } else {
        out_ += "0.";
        out_.append(count(-exponent - 1), '0');
        out_.append(digits, count(n));
      }
    } else {
      out_ += digits[0];
      if (n > 1) {
        out_ += '.';
        out_.append(digits + 1, count(n - 1));
      }
      out_ += exponent < 0 ? "e-" : "e+";
      const int magnitude = exponent < 0 ? -exponent : exponent;
      if (magnitude < 10) out_ += '0';
      integer(magnitude);
    }
  }

  void escape_unit(char32_t unit) {
    const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
    out_.append(text, sizeof text);
  }

  void string(std::string_view s) {
    out_ += '"';
    std::size_t i = 0;
    while (i < s.size()) {
      // Copy the run of characters that need no escape in one go.
      std::size_t run = i;
      while (run < s.size()) {
        const auto c = static_cast<unsigned char>(s[run]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++run;
      }
      out_.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
      const auto c = static_cast<unsigned char>(s[i]);
      switch (c) {
        case '"': out_ += "\\\""; ++i; continue;
        case '\\': out_ += "\\\\"; ++i; continue;
        case '\n': out_ += "\\n"; ++i; continue;
        case '\r': out_ += "\\r"; ++i; continue;
        case '\t': out_ += "\\t"; ++i; continue;
        case '\b': out_ += "\\b"; ++i; continue;
        case '\f': out_ += "\\f"; ++i; continue;
        default: break;
      }
      char32_t cp;
      if (!korvantis::utf8::decode(s, i, cp)) {
        if (!display_) throw NotEncodable{};
        out_ += "\\x";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
        ++i;
        continue;
      }
      if (cp >= 0x10000) {
        escape_unit(0xD800 + ((cp - 0x10000) >> 10));
        escape_unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        escape_unit(cp);
      }
    }
    out_ += '"';
  }

  bool display_;
  std::string out_;
};

std::string write_dict(const json::object& source, const char* target) {
  Writer writer(false);
  writer.reserve(source.size() * 24 + 2);
  try {
    writer.object(source, 0);
  } catch (const NotEncodable&) {
    Writer display(true);
    display.object(source, 0);
    throw korvantis::TypeError("无法将 dict：" + display.take() + " 转为 " + target);
  }
  return writer.take();
}

}  // namespace

std::string CoreUtil::dict_to_str(const json::object& source) { return write_dict(source, "str"); }

CoreUtil::Bytes CoreUtil::dict_to_bytes(const json::object& source) {
  const std::string text = write_dict(source, "bytes");
  return Bytes(text.begin(), text.end());
}

}  // namespace korvantis_core
