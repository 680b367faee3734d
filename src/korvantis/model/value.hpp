#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>

namespace korvantis::model {

/// A calendar date (proleptic Gregorian, years 1 to 9999).
struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;

  /// Parses "YYYY-MM-DD". Throws korvantis::ValueError naming what is wrong.
  static Date parse(std::string_view text);
  /// Days since 1970-01-01 (negative before).
  std::int64_t days_since_epoch() const noexcept;
  static Date from_days(std::int64_t days) noexcept;
  /// "YYYY-MM-DD".
  std::string to_string() const;
  bool valid() const noexcept;
  auto operator<=>(const Date&) const = default;
};

/// A UTC offset in seconds east as ISO 8601 text: "+08:00", "-03:30", and
/// "+05:53:28" when there are seconds.
std::string format_utc_offset(int seconds);

/// A time of day with microsecond precision, with or without a UTC offset.
struct Time {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  /// Seconds east of UTC; none for a time without zone.
  std::optional<int> utc_offset{};

  /// Parses "HH:MM[:SS[.ffffff]]", then optionally "Z" or an offset
  /// ("+HH", "+HH:MM", "-HHMM", "+HH:MM:SS"), which is kept as it is given.
  /// Throws korvantis::ValueError.
  static Time parse(std::string_view text);
  /// "HH:MM:SS", then ".ffffff" when the microseconds are not zero, then the
  /// offset ("+08:00") when there is one.
  std::string to_string() const;
  /// The clock fields as microseconds since midnight (the offset left aside).
  std::int64_t micros_of_day() const noexcept;
  static Time from_micros(std::int64_t micros_of_day) noexcept;
  bool valid() const noexcept;
  /// Times with offsets compare as the UTC times they stand for; a time with
  /// an offset never equals one without, and orders after it at the same clock.
  friend bool operator==(const Time& a, const Time& b) noexcept;
  friend std::weak_ordering operator<=>(const Time& a, const Time& b) noexcept;
};

/// A date and time with microsecond precision, with or without a UTC offset.
/// The clock fields are kept as given; the offset, when there is one, says
/// which instant they stand for. A value without offset is UTC by convention.
class DateTime {
 public:
  DateTime() = default;
  /// The date and the clock fields of `time`, with its offset.
  DateTime(Date date, Time time) noexcept;

  /// Parses ISO 8601: "YYYY-MM-DD", then optionally "T" or " " and a time
  /// ("HH:MM[:SS[.f...]]", fractions past microseconds are cut), then optionally
  /// "Z" or an offset "+HH:MM" / "-HHMM" / "+HH", which is kept with the
  /// unchanged clock fields. Throws korvantis::ValueError.
  static DateTime parse(std::string_view text);
  /// The current UTC time, without offset.
  static DateTime now();
  /// A value without offset from microseconds since the Unix epoch.
  static DateTime from_unix_micros(std::int64_t micros) noexcept { DateTime d; d.micros_ = micros; return d; }
  /// Microseconds since the Unix epoch of the instant (the clock fields less the offset).
  std::int64_t unix_micros() const noexcept { return micros_ - (offset_ ? *offset_ * 1'000'000LL : 0); }
  /// Seconds east of UTC; none for a value without offset.
  std::optional<int> utc_offset() const noexcept { return offset_; }

  Date date() const noexcept;
  /// The clock fields, without the offset.
  Time time() const noexcept;
  /// "YYYY-MM-DD HH:MM:SS" of the clock fields (microseconds and offset left out).
  std::string format() const;
  /// "YYYY-MM-DDTHH:MM:SS", then ".ffffff" when the microseconds are not zero,
  /// then the offset ("+08:00") when there is one.
  std::string iso() const;
  /// Values with offsets compare as instants; a value with an offset never
  /// equals one without, and orders after it at the same instant.
  friend bool operator==(const DateTime& a, const DateTime& b) noexcept;
  friend std::weak_ordering operator<=>(const DateTime& a, const DateTime& b) noexcept;

 private:
  std::int64_t micros_ = 0;  // the clock fields, as microseconds since 1970-01-01T00:00:00
  std::optional<int> offset_{};
};

/// An exact decimal number, kept as its decimal text ("-12.50", "1E+3").
class Decimal {
 public:
  Decimal() : text_("0") {}
  /// Throws korvantis::ValueError unless `text` is a decimal number
  /// ([+-]digits[.digits][e[+-]digits]; "Infinity" and "NaN" are refused).
  explicit Decimal(std::string_view text);
  /// False when `text` is not a decimal number.
  static bool is_valid(std::string_view text) noexcept;
  static Decimal from_int(std::int64_t value);
  /// The shortest text that reads back as `value`; throws ValueError for inf and NaN.
  static Decimal from_double(double value);

  const std::string& text() const noexcept { return text_; }
  double to_double() const;
  /// Number of significant digits and of digits after the point, as a
  /// database column Numeric(precision, scale) counts them.
  int digits() const noexcept;
  int places() const noexcept;
  /// Numeric comparison (1.50 == 1.5).
  std::strong_ordering compare(const Decimal& other) const noexcept;
  bool operator==(const Decimal& other) const noexcept { return compare(other) == 0; }
  std::strong_ordering operator<=>(const Decimal& other) const noexcept { return compare(other); }

 private:
  std::string text_;
};

/// Raw bytes (a BLOB column). JSON carries them as text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

enum class ValueKind { kNull, kBool, kInt, kDouble, kText, kDecimal, kDateTime, kDate, kTime, kBytes, kJson };

/// Name of a kind for messages ("null", "bool", "int", ...).
std::string_view to_string(ValueKind kind) noexcept;

/// One runtime value: a field read or written without its C++ type, a bound SQL
/// parameter or a result column.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Decimal, DateTime, Date,
                               Time, Bytes, json::value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Decimal v) : v_(std::move(v)) {}
  Value(DateTime v) : v_(v) {}
  Value(Date v) : v_(v) {}
  Value(Time v) : v_(v) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(json::value v) : v_(std::move(v)) {}

  ValueKind kind() const noexcept { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }

  /// The held value; throws korvantis::TypeError when another kind is held.
  template <class T>
  const T& as() const {
    if (auto* p = std::get_if<T>(&v_)) return *p;
    throw_kind_mismatch(index_of<T>());
  }
  template <class T>
  const T* if_is() const noexcept { return std::get_if<T>(&v_); }

  const Storage& storage() const noexcept { return v_; }
  Storage& storage() noexcept { return v_; }

  /// Same kind and equal contents (a Decimal compares numerically).
  friend bool operator==(const Value& a, const Value& b);

  /// JSON form: DateTime, Date, Time as ISO text, Decimal and Bytes as text,
  /// JSON as itself.
  json::value to_json() const;
  /// From JSON: null, bool, int64, double and text as themselves; an integer
  /// beyond int64 as a Decimal (exact); arrays and objects as JSON.
  static Value from_json(const json::value& value);
  /// Readable form for messages and logs.
  std::string to_string() const;

 private:
  template <class T>
  static constexpr std::size_t index_of() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      std::size_t r = 0;
      (void)((std::is_same_v<T, std::variant_alternative_t<I, Storage>> ? (r = I, true) : false) || ...);
      return r;
    }(std::make_index_sequence<std::variant_size_v<Storage>>{});
  }
  [[noreturn]] void throw_kind_mismatch(std::size_t wanted) const;

  Storage v_;
};

}  // namespace korvantis::model
