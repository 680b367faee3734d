/*
 * Implements calendar dates, times of day, date-times, exact decimals and the variant Value that
 * holds any of them. Small parsers for ISO 8601 text share helpers that advance a position and
 * leave an error message; the public parse methods turn that message into a ValueError. DateTime
 * keeps its clock fields as microseconds since 1970 plus an optional offset and converts to and
 * from Date and Time through day counts. Decimal keeps only its text and splits it again for every
 * query. Value's variant alternatives are in the same order as ValueKind, so a variant index
 * doubles as a kind.
 */
#include <korvantis/model/value.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/core.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/text.hpp>

namespace korvantis::model {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// 86,400,000,000 microseconds per day; all arithmetic with it is done in int64.
constexpr std::int64_t kMicrosPerDay = 86'400LL * kMicrosPerSecond;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // The bounds check comes before any read; on failure `pos` and `out` are left unchanged.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

// For example, 2024 and 2000 are leap years, while 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12; both callers check the month before calling, so the table index stays in
  // range.
  return m == 2 && leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// The date part at the start of `s`; advances `pos`. Leaves `error` set on failure.
bool parse_date_part(std::string_view s, std::size_t& pos, Date& d, const char*& error) {
  // The year must be exactly four digits followed by '-'; "2024-1-05" fails at the month, because
  // "1-" is not two digits.
  if (!read_digits(s, pos, 4, d.year) || pos >= s.size() || s[pos] != '-') {
    error = "invalid date separator, expected `-`";
    return false;
  }
  ++pos;
  if (!read_digits(s, pos, 2, d.month) || pos >= s.size() || s[pos] != '-') {
    error = "invalid date separator, expected `-`";
    return false;
  }
  ++pos;
  // A non-digit in the day also lands here and reports the input as too short.
  if (!read_digits(s, pos, 2, d.day)) {
    error = "input is too short";
    return false;
  }
  // Range checks run only after all three fields are read, with the month first so that
  // days_in_month gets a valid index.
  if (d.month < 1 || d.month > 12) {
    error = "month value is outside expected range of 1-12";
    return false;
  }
  // Four digits cannot exceed 9999, so only year 0000 needs rejecting here.
  if (d.year < 1) {
    error = "year 0 is out of range";
    return false;
  }
  // For example, 2023-02-29 is rejected because 2023 is not a leap year.
  if (d.day < 1 || d.day > days_in_month(d.year, d.month)) {
    error = "day value is outside expected range";
    return false;
  }
  return true;
}

bool parse_time_part(std::string_view s, std::size_t& pos, Time& t, const char*& error) {
  // Hour and minute are required and the seconds are optional, so "12:30" parses as 12:30:00.
  if (!read_digits(s, pos, 2, t.hour) || pos >= s.size() || s[pos] != ':' ) {
    error = "invalid character in hour";
    return false;
  }
  ++pos;
  if (!read_digits(s, pos, 2, t.minute)) {
    error = "invalid character in minute";
    return false;
  }
  t.second = 0;
  t.microsecond = 0;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!read_digits(s, pos, 2, t.second)) {
      error = "invalid character in second";
      return false;
    }
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      std::size_t start = pos;
      int micro = 0;
      while (pos < s.size() && is_digit(s[pos])) {
        // Digits past the sixth are consumed but dropped, so the fraction is truncated, not
        // rounded: ".1234567" gives 123456.
        if (pos - start < 6) micro = micro * 10 + (s[pos] - '0');
        ++pos;
      }
      if (pos == start) {
        error = "second fraction value is missing";
        return false;
      }
      // Short fractions are scaled up: ".5" has one digit and becomes 500000.
      for (std::size_t n = pos - start; n < 6; ++n) micro *= 10;
      t.microsecond = micro;
    }
  }
  // The ranges are checked after parsing, so "24:00" and a leap second ":60" are both rejected.
  if (t.hour > 23) {
    error = "hour value is outside expected range of 0-23";
    return false;
  }
  if (t.minute > 59) {
    error = "minute value is outside expected range of 0-59";
    return false;
  }
  if (t.second > 59) {
    error = "second value is outside expected range of 0-59";
    return false;
  }
  return true;
}

// An optional zone at `pos`: "Z", or a sign and "HH", "HH:MM", "HHMM" or
// "HH:MM:SS"; stored as seconds east of UTC. Leaves `error` set on failure.
bool parse_offset_part(std::string_view s, std::size_t& pos, std::optional<int>& offset, const char*& error) {
  // With no zone, the offset is left as it was; both callers pass one that is still empty.
  if (pos >= s.size()) return true;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
    offset = 0;
    return true;
  }
  // Any other character is not consumed; the caller then reports extra characters at the end.
  if (s[pos] != '+' && s[pos] != '-') return true;
  const int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int oh = 0, om = 0, os = 0;
  // The message is set up front so that every early false from a digit read reports it.
  error = "invalid timezone sign";
  if (!read_digits(s, pos, 2, oh)) return false;
  // Text after the hours must start two minute digits, optionally after a colon; "+05" alone is
  // accepted, but "+05x" is not.
  if (pos < s.size()) {
    const bool colon = s[pos] == ':';
    if (colon) ++pos;
    if (!read_digits(s, pos, 2, om)) return false;
    // Seconds are accepted only in the colon form "+HH:MM:SS".
    if (colon && pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!read_digits(s, pos, 2, os)) return false;
    }
  }
  if (oh > 23 || om > 59 || os > 59) {
    error = "timezone offset must be less than 24 hours";
    return false;
  }
  // For example, "-03:30" gives -(3 * 60 + 30) * 60 = -12600.
  offset = sign * ((oh * 60 + om) * 60 + os);
  return true;
}

}  // namespace

std::string format_utc_offset(int seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  if (seconds < 0) seconds = -seconds;
  // For example, -12600 gives '-', h = 3, m = 30, s = 0, so "-03:30"; 21208 gives "+05:53:28".
  const int h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  return s != 0 ? fmt::format("{}{:02d}:{:02d}:{:02d}", sign, h, m, s) : fmt::format("{}{:02d}:{:02d}", sign, h, m);
}

// ---- Date ---------------------------------------------------------------

Date Date::parse(std::string_view text) {
  Date d;
  std::size_t pos = 0;
  const char* error = nullptr;
  if (!parse_date_part(text, pos, d, error)) throw ValueError(error);
  // A date with a time after it is refused here; DateTime::parse accepts that form.
  if (pos != text.size()) throw ValueError("unexpected extra characters at the end of the input");
  return d;
}

bool Date::valid() const noexcept {
  // Unlike parse, this also bounds the year at 9999 for values built field by field.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// Civil-from-days and days-from-civil after the well-known era algorithm.
std::int64_t Date::days_since_epoch() const noexcept {
  // Years are shifted to start in March, so the leap day is the last day of the year and January
  // and February count as part of the year before.
  std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Division rounds toward negative infinity for negative years, so each 400-year era starts on
  // its own boundary.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y = 1969, era = 4, yoe = 369, mp = 10, doy = 306, doe = 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

Date Date::from_days(std::int64_t z) noexcept {
  // Inverse of days_since_epoch: z = 0 gives back 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Months January and February (m <= 2) belong to the next civil year after the March-based year.
  return Date{static_cast<int>(y + (m <= 2 ? 1 : 0)), static_cast<int>(m), static_cast<int>(d)};
}

namespace {
// Zero-padded decimal digits of `v` (0 <= v < 10^width) at `out`; rows with
// dates and times are formatted per request, where snprintf costs more.
void put_digits(char* out, int v, int width) {
  // Digits are written from the right; a `v` too wide for `width` loses its high digits, which is
  // why callers check ranges first.
  for (int i = width - 1; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
}
}  // namespace

std::string Date::to_string() const {
  // The fast path needs every field to fit its width; negative or wider values fall back to
  // snprintf.
  if (year >= 0 && year <= 9999 && month >= 0 && month <= 99 && day >= 0 && day <= 99) {
    // The '-' fill supplies the separators at offsets 4 and 7.
    std::string out(10, '-');
    put_digits(out.data(), year, 4);
    put_digits(out.data() + 5, month, 2);
    put_digits(out.data() + 8, day, 2);
    return out;
  }
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return std::string(buf, static_cast<std::size_t>(n));
}

// ---- Time ---------------------------------------------------------------

Time Time::parse(std::string_view text) {
  Time t;
  std::size_t pos = 0;
  const char* error = nullptr;
  if (!parse_time_part(text, pos, t, error)) throw ValueError(error);
  // The offset is read after the time, so "12:30Z" and "12:30:00+05:30" both parse.
  if (!parse_offset_part(text, pos, t.utc_offset, error)) throw ValueError(error);
  if (pos != text.size()) throw ValueError("unexpected extra characters at the end of the input");
  return t;
}

bool Time::valid() const noexcept {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 && microsecond >= 0 &&
         microsecond < 1'000'000;
}

std::int64_t Time::micros_of_day() const noexcept {
  // The 60LL makes the whole product 64-bit before scaling to microseconds.
  return ((hour * 60LL + minute) * 60 + second) * kMicrosPerSecond + microsecond;
}

Time Time::from_micros(std::int64_t m) noexcept {
  Time t;
  // The input is expected to be non-negative; the hour is not reduced modulo 24, so more than a
  // day gives hour >= 24.
  t.microsecond = static_cast<int>(m % kMicrosPerSecond);
  m /= kMicrosPerSecond;
  t.second = static_cast<int>(m % 60);
  m /= 60;
  t.minute = static_cast<int>(m % 60);
  t.hour = static_cast<int>(m / 60);
  return t;
}

std::string Time::to_string() const {
  if (hour >= 0 && hour <= 99 && minute >= 0 && minute <= 99 && second >= 0 && second <= 99 && microsecond >= 0 &&
      microsecond <= 999999) {
    // The ':' fill supplies the separators at offsets 2 and 5; 15 characters leave room for
    // ".ffffff".
    std::string out(microsecond != 0 ? 15 : 8, ':');
    put_digits(out.data(), hour, 2);
    put_digits(out.data() + 3, minute, 2);
    put_digits(out.data() + 6, second, 2);
    if (microsecond != 0) {
      out[8] = '.';
      put_digits(out.data() + 9, microsecond, 6);
    }
    if (utc_offset) out += format_utc_offset(*utc_offset);
    return out;
  }
  char buf[64];
  int n = microsecond != 0
              ? std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d", hour, minute, second, microsecond)
              : std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (utc_offset) out += format_utc_offset(*utc_offset);
  return out;
}

namespace {

// The clock of `t` moved to UTC; the day may wrap, as for times with offsets elsewhere.
std::int64_t utc_micros_of_day(const Time& t) noexcept {
  // The result is not wrapped into a single day: 01:00+02:00 gives minus one hour in microseconds.
  return t.micros_of_day() - (t.utc_offset ? *t.utc_offset * kMicrosPerSecond : 0);
}

}  // namespace

bool operator==(const Time& a, const Time& b) noexcept { return (a <=> b) == 0; }

std::weak_ordering operator<=>(const Time& a, const Time& b) noexcept {
  if (auto c = utc_micros_of_day(a) <=> utc_micros_of_day(b); c != 0) return c;
  // At the same UTC time, false < true, so 10:00+02:00 orders after a plain 08:00 and the two are
  // never equal.
  return a.utc_offset.has_value() <=> b.utc_offset.has_value();
}

// ---- DateTime -----------------------------------------------------------

DateTime::DateTime(Date date, Time time) noexcept
    : micros_(date.days_since_epoch() * kMicrosPerDay + time.micros_of_day()), offset_(time.utc_offset) {}

bool operator==(const DateTime& a, const DateTime& b) noexcept { return (a <=> b) == 0; }

std::weak_ordering operator<=>(const DateTime& a, const DateTime& b) noexcept {
  // unix_micros subtracts the offset, so a value without an offset counts as UTC here.
  if (auto c = a.unix_micros() <=> b.unix_micros(); c != 0) return c;
  return a.offset_.has_value() <=> b.offset_.has_value();
}

DateTime DateTime::parse(std::string_view s) {
  Date d;
  Time t;
  std::size_t pos = 0;
  const char* error = nullptr;
  if (!parse_date_part(s, pos, d, error)) throw ValueError(error);
  if (pos < s.size()) {
    // Only 'T', 't' or a space is accepted between the date and the time.
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') {
      throw ValueError("invalid date separator, expected `T`, `t`, `_` or space");
    }
    ++pos;
    // A date-only text leaves `t` at midnight with no offset.
    if (!parse_time_part(s, pos, t, error)) throw ValueError(error);
    if (!parse_offset_part(s, pos, t.utc_offset, error)) throw ValueError(error);
  }
  if (pos != s.size()) throw ValueError("unexpected extra characters at the end of the input");
  // The clock fields are stored as given, together with the offset; they are not moved to UTC.
  return DateTime(d, t);
}

DateTime DateTime::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // system_clock measures from the Unix epoch, so the count is used directly.
  return from_unix_micros(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

Date DateTime::date() const noexcept {
  // Floor division: micros_ = -1 gives day -1 (1969-12-31), and time() gives 23:59:59.999999.
  std::int64_t days = micros_ / kMicrosPerDay;
  if (micros_ % kMicrosPerDay < 0) --days;
  return Date::from_days(days);
}

Time DateTime::time() const noexcept {
  std::int64_t rem = micros_ % kMicrosPerDay;
  if (rem < 0) rem += kMicrosPerDay;
  return Time::from_micros(rem);
}

std::string DateTime::format() const {
  Time t = time();
  // time() carries no offset, so this text has no zone either.
  t.microsecond = 0;
  return date().to_string() + " " + t.to_string();
}

std::string DateTime::iso() const {
  // time() carries no offset, so the offset is appended only once, here.
  std::string out = date().to_string() + "T" + time().to_string();
  if (offset_) out += format_utc_offset(*offset_);
  return out;
}

// ---- Decimal ------------------------------------------------------------

namespace {

// The parts of a decimal text: sign, digits without leading zeros (integer and
// fraction concatenated, trailing zeros removed) and the power of ten of the
// last digit.
struct DecimalParts {
  bool negative = false;
  std::string digits;  // empty: zero
  std::int64_t exponent = 0;
  int places = 0;      // digits after the point as written (exponent applied)
  int total = 0;       // significant digits as written
};

bool split_decimal(std::string_view s, DecimalParts& p) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) p.negative = s[i++] == '-';
  std::string all;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) all += s[i++], ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) all += s[i++], ++frac_digits;
  }
  // An empty text, a lone sign or a lone "." is refused; "5." and ".5" are accepted.
  if (int_digits + frac_digits == 0) return false;
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) {
      // Accumulation stops growing past 10^8, so very long exponents cannot overflow; the
      // remaining digits are still consumed.
      if (exp < 100'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    // An exponent marker with no digits, such as "1e", is refused.
    if (i == start) return false;
    if (eneg) exp = -exp;
  }
  // Any other trailing text, including "Infinity", "NaN" or spaces, makes the whole text invalid.
  if (i != s.size()) return false;
  // Power of ten of the last written digit: "12.50" gives all = "1250" and power = -2.
  std::int64_t power = exp - static_cast<std::int64_t>(frac_digits);
  std::size_t first = all.find_first_not_of('0');
  // All zeros: "0.00" gives empty digits, total 1 and places 2.
  if (first == std::string::npos) {
    p.digits.clear();
    p.exponent = 0;
    p.total = 1;
    p.places = power < 0 ? static_cast<int>(-power) : 0;
    return true;
  }
  std::string sig = all.substr(first);
  // Places count written trailing zeros: "12.50" has places 2 and total 4, then is trimmed to
  // digits "125" with exponent -1.
  p.places = power < 0 ? static_cast<int>(-power) : 0;
  // Total is at least places, so "0.001" gives total 3 with digits "1", as a Numeric precision
  // would count it.
  p.total = static_cast<int>(std::max<std::int64_t>(static_cast<std::int64_t>(sig.size()), p.places));
  std::size_t last = sig.find_last_not_of('0');
  power += static_cast<std::int64_t>(sig.size() - 1 - last);
  sig.resize(last + 1);
  p.digits = std::move(sig);
  p.exponent = power;
  return true;
}

}  // namespace

Decimal::Decimal(std::string_view text) {
  DecimalParts p;
  if (!split_decimal(text, p)) throw ValueError(fmt::format("not a decimal number: '{}'", text));
  // Only a leading '+' is dropped; the rest is kept verbatim, so "1.50" stays "1.50".
  text_ = std::string(!text.empty() && text.front() == '+' ? text.substr(1) : text);
}

bool Decimal::is_valid(std::string_view text) noexcept {
  DecimalParts p;
  try {
    // Building the strings inside may throw; any exception counts as not valid, so the function
    // stays noexcept.
    return split_decimal(text, p);
  } catch (...) {
    return false;
  }
}

Decimal Decimal::from_int(std::int64_t value) { return Decimal(std::to_string(value)); }

Decimal Decimal::from_double(double value) {
  // Refused here with a specific message rather than passing "inf" or "nan" text to the
  // constructor.
  if (!std::isfinite(value)) throw ValueError("not a decimal number: infinite or NaN");
  return Decimal(format_double(value));
}

double Decimal::to_double() const {
  double v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // When from_chars reports an error, such as a value out of range, strtod's result is returned
  // instead.
  if (r.ec != std::errc()) return std::strtod(text_.c_str(), nullptr);
  return v;
}

int Decimal::digits() const noexcept {
  DecimalParts p;
  // text_ was checked at construction, so the boolean result is not needed.
  split_decimal(text_, p);
  return p.total;
}

int Decimal::places() const noexcept {
  DecimalParts p;
  split_decimal(text_, p);
  return p.places;
}

std::strong_ordering Decimal::compare(const Decimal& other) const noexcept {
  DecimalParts a, b;
  split_decimal(text_, a);
  split_decimal(other.text_, b);
  const bool az = a.digits.empty(), bz = b.digits.empty();
  // Zeros of any sign or scale are equal: "-0.0" equals "0".
  if (az && bz) return std::strong_ordering::equal;
  const int sa = az ? 0 : (a.negative ? -1 : 1);
  const int sb = bz ? 0 : (b.negative ? -1 : 1);
  if (sa != sb) return sa <=> sb;
  // Same sign, both non-zero: compare magnitudes, then flip for negatives.
  const std::int64_t ma = a.exponent + static_cast<std::int64_t>(a.digits.size());
  const std::int64_t mb = b.exponent + static_cast<std::int64_t>(b.digits.size());
  std::strong_ordering mag = std::strong_ordering::equal;
  if (ma != mb) {
    mag = ma <=> mb;
  } else {
    // With the same leading position, digits are compared one by one, padding the shorter with
    // zeros; 1.50 and 1.5 both reduce to "15" and are equal.
    std::size_t n = std::max(a.digits.size(), b.digits.size());
    for (std::size_t i = 0; i < n && mag == 0; ++i) {
      char ca = i < a.digits.size() ? a.digits[i] : '0';
      char cb = i < b.digits.size() ? b.digits[i] : '0';
      mag = ca <=> cb;
    }
  }
  // For negatives the magnitude order is reversed, so -2 < -1.
  return sa < 0 ? 0 <=> mag : mag;
}

// ---- Value --------------------------------------------------------------

std::string_view to_string(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::kNull: return "null";
    case ValueKind::kBool: return "bool";
    case ValueKind::kInt: return "int";
    case ValueKind::kDouble: return "double";
    case ValueKind::kText: return "text";
    case ValueKind::kDecimal: return "decimal";
    case ValueKind::kDateTime: return "datetime";
    case ValueKind::kDate: return "date";
    case ValueKind::kTime: return "time";
    case ValueKind::kBytes: return "bytes";
    case ValueKind::kJson: return "json";
  }
  return "?";
}

void Value::throw_kind_mismatch(std::size_t wanted) const {
  // `wanted` is a variant index, which names the kind because ValueKind lists the alternatives in
  // Storage order.
  throw TypeError(fmt::format("value holds {}, not {}", model::to_string(kind()), model::to_string(static_cast<ValueKind>(wanted))));
}

bool operator==(const Value& a, const Value& b) {
  // Different kinds never compare equal, so Decimal 1 and int 1 differ; within the same kind, a
  // Decimal compares numerically through its own ==.
  if (a.kind() != b.kind()) return false;
  return a.v_ == b.v_;
}

json::value Value::to_json() const {
  return std::visit(
      [](const auto& v) -> json::value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, double>) {
          return json::value(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json::string(v);
        } else if constexpr (std::is_same_v<T, Decimal>) {
          return json::string(v.text());
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return json::string(v.iso());
        } else if constexpr (std::is_same_v<T, Date> || std::is_same_v<T, Time>) {
          return json::string(v.to_string());
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // The bytes are placed in the JSON string unchanged, without any encoding.
          return json::string(v.data);
        } else {
          // Only json::value remains, and it is returned as itself.
          return v;
        }
      },
      v_);
}

Value Value::from_json(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return Value();
    case json::kind::bool_: return Value(value.get_bool());
    case json::kind::int64: return Value(value.get_int64());
    case json::kind::uint64: {
      std::uint64_t u = value.get_uint64();
      // Values up to INT64_MAX become int; larger ones, such as 18446744073709551615, become exact
      // Decimal text.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
      return Value(Decimal(std::to_string(u)));
    }
    case json::kind::double_: return Value(value.get_double());
    case json::kind::string: return Value(std::string(value.get_string()));
    case json::kind::array:
    case json::kind::object: return Value(value);
  }
  return Value();
}

std::string Value::to_string() const {
  switch (kind()) {
    case ValueKind::kNull: return "None";
    case ValueKind::kBool: return as<bool>() ? "True" : "False";
    case ValueKind::kInt: return std::to_string(as<std::int64_t>());
    case ValueKind::kDouble: return format_double(as<double>());
    case ValueKind::kText: return as<std::string>();
    // python_str leaves a top-level JSON string unquoted, while strings nested inside arrays or
    // objects are quoted.
    case ValueKind::kJson: return python_str(as<json::value>());
    // The remaining kinds are Decimal, DateTime, Date, Time and Bytes; to_json gives a string for
    // each, so get_string holds.
    default: return std::string(to_json().get_string());
  }
}

}  // namespace korvantis::model
