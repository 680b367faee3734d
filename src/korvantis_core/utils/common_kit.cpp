#include <korvantis_core/utils/common_kit.hpp>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/utf8.hpp>
#include <korvantis/modules/register.hpp>

namespace korvantis_core {
namespace {

namespace fs = std::filesystem;
namespace json = korvantis::json;

// ---- UTF-8 ------------------------------------------------------------------

template <class Text>
void encode_utf8(Text& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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

// ---- writer -----------------------------------------------------------------

constexpr int kMaxDepth = 512;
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
    if (depth > kMaxDepth) {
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

// ---- reader -----------------------------------------------------------------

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
    if (depth > kMaxDepth) throw Invalid{fmt::format("嵌套超过 {} 层", kMaxDepth)};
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
          encode_utf8(out, cp);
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

const char* kind_name(json::kind kind) {
  switch (kind) {
    case json::kind::array: return "list";
    case json::kind::string: return "str";
    case json::kind::bool_: return "bool";
    case json::kind::double_: return "float";
    default: return "int";
  }
}

// ---- paths ------------------------------------------------------------------

// Lexical normal form: repeated separators and "." components and a trailing
// separator drop out; ".." stays. The empty path is ".".
fs::path normalise(const fs::path& path) {
  const std::string& text = path.native();
  std::string out = !text.empty() && text.front() == '/' ? "/" : "";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string_view part(text.data() + i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? fs::path(".") : fs::path(out);
}

// Absolute, symbolic links followed as far as the path exists, ".." collapsed.
fs::path resolve(const fs::path& path) {
  fs::path result = fs::weakly_canonical(fs::absolute(path));
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
}

fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
    throw fs::filesystem_error("cannot determine the home directory", "~",
                               std::error_code(rc != 0 ? rc : ENOENT, std::generic_category()));
  return found->pw_dir;
}

// Searched under the mutex by the first successful call, then only read.
std::mutex root_mutex;
std::atomic<const fs::path*> root_path{nullptr};

}  // namespace

std::string CoreUtil::dict_to_str(const json::object& source) { return write_dict(source, "str"); }

CoreUtil::Bytes CoreUtil::dict_to_bytes(const json::object& source) {
  const std::string text = write_dict(source, "bytes");
  return Bytes(text.begin(), text.end());
}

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
                               kind_name(document.kind()) + " 而不是对象");
  return std::move(document.get_object());
}

std::optional<json::object> CoreUtil::bytes_to_dict(const Bytes& source) {
  return str_to_dict(std::string_view(reinterpret_cast<const char*>(source.data()), source.size()));
}

fs::path CoreUtil::get_root_path() {
  if (const fs::path* root = root_path.load(std::memory_order_acquire)) return *root;
  std::lock_guard guard(root_mutex);
  if (const fs::path* root = root_path.load(std::memory_order_acquire)) return *root;
  const fs::path start = fs::canonical(fs::current_path());
  fs::path directory = start;
  for (;;) {
    bool marked = false;
    for (const char* marker : kRootMarkers) {
      std::error_code ec;
      const bool exists = fs::exists(directory / marker, ec);
      if (ec) throw fs::filesystem_error("cannot probe the project root marker", directory / marker, ec);
      if (exists) {
        marked = true;
        break;
      }
    }
    if (marked) break;
    if (directory == directory.parent_path()) {
      std::cout << "没找到项目目录，设置项目目录为当前目录" << std::endl;
      directory = start;
      break;
    }
    directory = directory.parent_path();
  }
  root_path.store(new fs::path(directory), std::memory_order_release);  // kept for the process
  return directory;
}

fs::path CoreUtil::get_path(const std::optional<fs::path>& path) {
  const fs::path normal = normalise(path.value_or(fs::path()));
  auto part = normal.begin();
  if (part != normal.end() && *part == "~") {
    fs::path result = home_directory();
    for (++part; part != normal.end(); ++part) result /= *part;
    return result;
  }
  if (normal.is_absolute()) return normal;
  if (normal.native().front() == '.') return resolve(normal);
  return resolve(get_root_path() / normal);
}

fs::path CoreUtil::get_config_path() { return resolve(get_root_path() / "config"); }
fs::path CoreUtil::get_web_path() { return resolve(get_root_path() / "web"); }
fs::path CoreUtil::get_admin_path() { return resolve(get_root_path() / "admin"); }

void CoreUtil::remove_path(const std::optional<fs::path>& file_or_path) {
  if (!file_or_path) return;
  const fs::path& path = *file_or_path;
  const fs::file_status target = fs::status(path);  // follows links; a dangling one is "not found"
  if (!fs::exists(target)) return;
  if (fs::is_regular_file(target)) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot remove", path, ec);
    return;
  }
  if (fs::is_directory(target)) {
    if (fs::is_symlink(fs::symlink_status(path)))
      throw fs::filesystem_error("cannot remove a symbolic link to a directory", path,
                                 std::make_error_code(std::errc::not_a_directory));
    fs::remove_all(path);
  }
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.utils.common_kit", [](korvantis::modules::Module&) {});
