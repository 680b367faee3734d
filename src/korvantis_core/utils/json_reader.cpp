// CoreUtil's JSON text reader: str_to_dict and bytes_to_dict. Ours rather than
// Boost.JSON's parser because the texts it reads back may hold NaN, Infinity
// and -Infinity, which the writer produces and standard JSON refuses.
#include <korvantis_core/utils/common_kit.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/json_type_name.hpp>
#include <korvantis/base/utf8.hpp>
#include <korvantis_core/utils/detail/json_text.hpp>

namespace korvantis_core {
namespace {

namespace json = korvantis::json;

void validate_utf8(std::string_view s) {
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!korvantis::utf8::decode(s, i, cp))
      throw korvantis::ValueError(fmt::format("invalid UTF-8: cannot decode byte 0x{:02x} in position {}",
                                              static_cast<unsigned char>(s[i]), i));
  }
}

struct Invalid {
  std::string detail;  // empty: plain syntax error
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  json::value document() {
    json::value v = value(0);
    skip_space();
    if (i_ != s_.size()) throw Invalid{};
    return v;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool take(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  json::value value(int depth) {
    if (depth > detail::kMaxJsonDepth) throw Invalid{fmt::format("嵌套超过 {} 层", detail::kMaxJsonDepth)};
    skip_space();
    if (i_ == s_.size()) throw Invalid{};
    switch (s_[i_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': if (take("true")) return true; break;
      case 'f': if (take("false")) return false; break;
      case 'n': if (take("null")) return nullptr; break;
      case 'N': if (take("NaN")) return std::numeric_limits<double>::quiet_NaN(); break;
      case 'I': if (take("Infinity")) return std::numeric_limits<double>::infinity(); break;
      default: return number();
    }
    throw Invalid{};
  }

  json::value object(int depth) {
    ++i_;
    json::object o;
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return o;
    }
    for (;;) {
      skip_space();
      if (i_ == s_.size() || s_[i_] != '"') throw Invalid{};
      json::string key = string();
      skip_space();
      if (i_ == s_.size() || s_[i_] != ':') throw Invalid{};
      ++i_;
      o.insert_or_assign(key, value(depth + 1));
      skip_space();
      if (i_ == s_.size()) throw Invalid{};
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return o;
      }
      throw Invalid{};
    }
  }

  json::value array(int depth) {
    ++i_;
    json::array a;
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return a;
    }
    for (;;) {
      a.push_back(value(depth + 1));
      skip_space();
      if (i_ == s_.size()) throw Invalid{};
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return a;
      }
      throw Invalid{};
    }
  }

  char32_t hex4() {
    if (i_ + 4 > s_.size()) throw Invalid{};
    char32_t unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') unit |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') unit |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') unit |= static_cast<char32_t>(c - 'A' + 10);
      else throw Invalid{};
    }
    return unit;
  }

  json::string string() {
    ++i_;
    json::string out;
    for (;;) {
      std::size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20)
        ++run;
      out.append(s_.substr(i_, run - i_));  // input is already checked to be UTF-8
      i_ = run;
      if (i_ == s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) throw Invalid{};
      if (s_[i_++] == '"') return out;
      if (i_ == s_.size()) throw Invalid{};
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) throw Invalid{"孤立的代理项"};
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!take("\\u")) throw Invalid{"孤立的代理项"};
            const char32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw Invalid{"孤立的代理项"};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          korvantis::utf8::encode(out, cp);
          break;
        }
        default: throw Invalid{};
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  json::value number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (take("Infinity")) return -std::numeric_limits<double>::infinity();
    }
    if (i_ == s_.size() || !digit(s_[i_])) throw Invalid{};
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ == s_.size() || !digit(s_[i_])) throw Invalid{};
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ == s_.size() || !digit(s_[i_])) throw Invalid{};
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integral) {
      std::int64_t signed_value;
      if (auto r = std::from_chars(first, last, signed_value); r.ec == std::errc() && r.ptr == last)
        return signed_value;
      std::uint64_t unsigned_value;
      if (auto r = std::from_chars(first, last, unsigned_value); r.ec == std::errc() && r.ptr == last)
        return unsigned_value;
      throw Invalid{fmt::format("整数 {} 超出 64 位范围", text)};
    }
    double d;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) throw Invalid{fmt::format("数值 {} 超出浮点数范围", text)};
    return d;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<json::object> CoreUtil::str_to_dict(std::string_view source) {
  validate_utf8(source);
  json::value document;
  try {
    document = Reader(source).document();
  } catch (const Invalid& invalid) {
    std::string message = "无法将 str '" + std::string(source) + "' 转换为 dict";
    if (!invalid.detail.empty()) message += "：" + invalid.detail;
    throw korvantis::ValueError(message);
  }
  if (document.is_null()) return std::nullopt;
  if (!document.is_object())
    throw korvantis::TypeError("无法将 str '" + std::string(source) + "' 转换为 dict：JSON 顶层是 " +
                               std::string(korvantis::json_type_name(document)) + " 而不是对象");
  return std::move(document.get_object());
}

std::optional<json::object> CoreUtil::bytes_to_dict(const Bytes& source) {
  return str_to_dict(std::string_view(reinterpret_cast<const char*>(source.data()), source.size()));
}

}  // namespace korvantis_core
