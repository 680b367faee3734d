#include <korvantis/base/seconds.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

#include <boost/json/value.hpp>
#include <fmt/core.h>

#include <korvantis/base/errors.hpp>

namespace korvantis {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-] (digits [. [digits]] | . digits) [(e|E) [+-] digits]: decimal only, so
// that "nan", "inf", hexadecimal and blanks, which strtod would take, are not.
bool decimal_form(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// None when `value` holds no finite number in a form the setting takes.
std::optional<double> number_of(const boost::json::value& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_double()) {
    const double d = value.get_double();
    return std::isfinite(d) ? std::optional(d) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_string();
  if (!decimal_form(text)) return std::nullopt;
  const bool negative = text.front() == '-';
  if (text.front() == '+' || negative) text.remove_prefix(1);  // from_chars takes no '+'
  double d = 0;
  // Beyond what a double holds either way ("1e400", "1e-400"): refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -d : d;
}

}  // namespace

std::chrono::milliseconds seconds_setting(std::string_view name, const boost::json::value& value, ZeroSeconds zero) {
  const std::optional<double> seconds = number_of(value);
  const bool zero_ok = zero == ZeroSeconds::kAccepted;
  // The value stays out of the message: settings documents hold secrets.
  if (!seconds || *seconds < 0 || (*seconds == 0 && !zero_ok) || *seconds > kMaxSettingSeconds) {
    throw ValueError(fmt::format("{} must be a number of seconds {} {}", name,
                                 zero_ok ? "from 0 to" : "above 0 and at most", kMaxSettingSeconds));
  }
  // Rounded up: a positive wait never becomes none.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*seconds * 1000)));
}

}  // namespace korvantis
