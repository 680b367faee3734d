/*
 * Tests the model's date, time, decimal and value types through their parsing, text output,
 * ordering and JSON conversion. A DateTime is read from ISO-like text with a 'T' or a space
 * between date and clock, keeps any UTC offset as written, and compares as an instant, but a naive
 * value never equals a zoned one. Date and Time are checked for round trips, and Time keeps an
 * offset the same way DateTime does. Decimal keeps its text but compares by numeric value. The
 * text helpers are expected to print values the way Python would.
 */
#include <korvantis/model/value.hpp>

#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/text.hpp>

namespace korvantis::model {
namespace {

TEST(DateTime, ParsesIsoFormsAndWritesThemBack) {
  EXPECT_EQ(DateTime::parse("2024-02-29T13:45:07").iso(), "2024-02-29T13:45:07");
  // iso() pads the fraction to six digits, so ".5" is written as ".500000".
  EXPECT_EQ(DateTime::parse("2024-02-29 13:45:07.5").iso(), "2024-02-29T13:45:07.500000");
  // A seventh fractional digit is cut off rather than rounded: .1234567 gives 123456, not 123457.
  EXPECT_EQ(DateTime::parse("2024-02-29 13:45:07.1234567").time().microsecond, 123456);
  // Text with only a date reads as midnight.
  EXPECT_EQ(DateTime::parse("2024-02-29").format(), "2024-02-29 00:00:00");
  // format() drops the fraction and uses a space separator.
  EXPECT_EQ(DateTime::parse("2024-02-29T13:45:07.25").format(), "2024-02-29 13:45:07");
  // One second before the epoch gives -1,000,000. The naive case in the table below shows that
  // naive values are counted as UTC here.
  EXPECT_EQ(DateTime::parse("1969-12-31T23:59:59").unix_micros(), -1'000'000);
}

// One row for each input text. The offset is in seconds east of UTC, or nullopt when the text has
// none.
struct ZonedCase {
  const char* text;
  const char* iso;     // written back, offset kept
  const char* format;  // the clock fields, unchanged
  std::optional<int> offset;
  std::int64_t unix_seconds;  // the instant
};

TEST(DateTime, KeepsClockFieldsAndOffset) {
  // Compact offsets such as "-0330" and "+05" are written back in colon form, "Z" becomes
  // "+00:00", and seconds in an offset are kept (+05:53:28 is 21208 s). Each instant is the local
  // clock minus the offset, e.g. 01:30+05 gives 1704072600 - 18000 = 1704054600.
  const ZonedCase cases[] = {
      {"2024-05-06T07:08:09.123456+08:00", "2024-05-06T07:08:09.123456+08:00", "2024-05-06 07:08:09", 8 * 3600,
       1714950489},
      {"2024-01-01T01:30:00-0330", "2024-01-01T01:30:00-03:30", "2024-01-01 01:30:00", -(3 * 3600 + 1800),
       1704085200},
      {"2024-01-01 01:30:00+05", "2024-01-01T01:30:00+05:00", "2024-01-01 01:30:00", 5 * 3600, 1704054600},
      {"2024-01-01T01:30:00Z", "2024-01-01T01:30:00+00:00", "2024-01-01 01:30:00", 0, 1704072600},
      {"1900-01-01T00:00:00+05:53:28", "1900-01-01T00:00:00+05:53:28", "1900-01-01 00:00:00", 21208,
       -2208988800 - 21208},
      {"2024-01-01T01:30:00", "2024-01-01T01:30:00", "2024-01-01 01:30:00", std::nullopt, 1704072600},
  };
  for (const auto& c : cases) {
    const DateTime d = DateTime::parse(c.text);
    EXPECT_EQ(d.iso(), c.iso) << c.text;
    EXPECT_EQ(d.format(), c.format) << c.text;
    EXPECT_EQ(d.utc_offset(), c.offset) << c.text;
    EXPECT_EQ(d.unix_micros() / 1'000'000, c.unix_seconds) << c.text;
    // Parsing the iso() output must give back an equal value, offset included.
    EXPECT_EQ(DateTime::parse(d.iso()), d) << c.text;
  }
}

TEST(DateTime, ComparesInstantsAndTellsZonedFromNaive) {
  // 07:08:09 at +08:00 is 23:08:09 UTC on the day before, so the two are the same instant.
  EXPECT_EQ(DateTime::parse("2024-05-06T07:08:09+08:00"), DateTime::parse("2024-05-05T23:08:09Z"));
  EXPECT_LT(DateTime::parse("2024-05-06T07:08:09+08:00"), DateTime::parse("2024-05-06T01:00:00+00:00"));
  // These share unix_micros, yet stay unequal because only one of them is zoned.
  EXPECT_NE(DateTime::parse("2024-05-05T23:08:09"), DateTime::parse("2024-05-05T23:08:09Z"));
  // Value equality keeps the same split between naive and zoned.
  EXPECT_NE(Value(DateTime::parse("2024-05-05T23:08:09")), Value(DateTime::parse("2024-05-05T23:08:09+00:00")));
}

TEST(DateTime, RefusesBadText) {
  // Cases: 2023 is not a leap year, year zero, month 13, hour 25, a wrong separator, a two-digit
  // year, empty text, a dangling sign and trailing text.
  for (const char* bad : {"2023-02-29", "0000-01-01", "2024-13-01", "2024-01-01T25:00", "2024-01-01X10:00", "24-01-01", "",
                          "2024-01-01T10:00:00+", "2024-01-01T10:00:00 trailing"}) {
    EXPECT_THROW(DateTime::parse(bad), ValueError) << bad;
  }
}

TEST(Date, RoundTripsThroughDays) {
  // The years run from 0001 to 9999, so the day count must be exact at both ends.
  for (const char* text : {"0001-01-01", "1970-01-01", "2000-02-29", "9999-12-31"}) {
    Date d = Date::parse(text);
    EXPECT_EQ(Date::from_days(d.days_since_epoch()), d) << text;
    EXPECT_EQ(d.to_string(), text);
  }
}

TEST(Time, ParsesAndFormats) {
  // Missing seconds are written as ":00".
  EXPECT_EQ(Time::parse("08:05").to_string(), "08:05:00");
  EXPECT_EQ(Time::parse("08:05:09.000001").to_string(), "08:05:09.000001");
  // 24:00 is out of range, not read as end of day.
  EXPECT_THROW(Time::parse("24:00"), ValueError);
}

TEST(Time, KeepsItsOffset) {
  const std::pair<const char*, const char*> cases[] = {
      {"07:08:09+08:00", "07:08:09+08:00"},
      {"07:08:09.5-0330", "07:08:09.500000-03:30"},
      {"07:08:09+08", "07:08:09+08:00"},
      {"07:08Z", "07:08:00+00:00"},
      {"07:08:09", "07:08:09"},
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(Time::parse(text).to_string(), written) << text;
    EXPECT_EQ(Time::parse(Time::parse(text).to_string()), Time::parse(text)) << text;
  }
  EXPECT_EQ(Time::parse("07:08:09+08:00").utc_offset, 8 * 3600);
  // Both are 23:08:09 UTC.
  EXPECT_EQ(Time::parse("07:08:09+08:00"), Time::parse("01:08:09+02:00"));
  // Shifted to UTC, 07:08:09+08:00 is 51:51 before midnight. It sorts before 00:08:09Z only if the
  // shift does not wrap into the same day.
  EXPECT_LT(Time::parse("07:08:09+08:00"), Time::parse("00:08:09Z"));
  // As with DateTime, a naive time and a zoned time never compare equal.
  EXPECT_NE(Time::parse("07:08:09"), Time::parse("07:08:09Z"));
  // Cases: a dangling sign, a one-digit hour, an offset hour of 24, an offset minute of 60, and a
  // space before the offset.
  for (const char* bad : {"07:08:09+", "07:08:09+8", "07:08:09+24:00", "07:08:09+08:60", "07:08:09 +08:00"}) {
    EXPECT_THROW(Time::parse(bad), ValueError) << bad;
  }
}

TEST(Decimal, KeepsTextAndComparesNumerically) {
  EXPECT_EQ(Decimal("12.50").text(), "12.50");
  // A leading plus is dropped from the kept text.
  EXPECT_EQ(Decimal("+3").text(), "3");
  EXPECT_EQ(Decimal("1.50"), Decimal("1.5"));
  EXPECT_LT(Decimal("-2"), Decimal("-1.5"));
  EXPECT_GT(Decimal("1E+3"), Decimal("999.99"));
  EXPECT_EQ(Decimal("0.000"), Decimal("-0"));
  // digits() counts the trailing zero: 123.450 has six digits, three of them after the point.
  EXPECT_EQ(Decimal("123.450").digits(), 6);
  EXPECT_EQ(Decimal("123.450").places(), 3);
  // from_double gives the shortest text, not the double's full binary expansion.
  EXPECT_EQ(Decimal::from_double(0.1).text(), "0.1");
  // NaN, Infinity and malformed exponents are refused. is_valid and the constructor must agree on
  // each case.
  for (const char* bad : {"", "abc", "1.2.3", "NaN", "Infinity", "1e", "--1"}) {
    EXPECT_FALSE(Decimal::is_valid(bad)) << bad;
    EXPECT_THROW(Decimal{bad}, ValueError) << bad;
  }
}

TEST(Value, ConvertsToAndFromJson) {
  EXPECT_TRUE(Value::from_json(json::value(nullptr)).is_null());
  EXPECT_EQ(Value::from_json(json::value(7)), Value(7));
  EXPECT_EQ(Value::from_json(json::value("x")), Value("x"));
  // An unsigned integer beyond int64 stays exact.
  Value big = Value::from_json(json::value(18446744073709551615ULL));
  // Any value beyond int64 becomes a Decimal, not a double, so no digit is lost.
  ASSERT_EQ(big.kind(), ValueKind::kDecimal);
  EXPECT_EQ(big.as<Decimal>().text(), "18446744073709551615");
  // DateTime goes to JSON as its iso() string.
  EXPECT_EQ(Value(DateTime::parse("2024-01-02 03:04:05")).to_json(), json::value("2024-01-02T03:04:05"));
  // Decimal goes to JSON as a string, so the trailing zero survives.
  EXPECT_EQ(Value(Decimal("1.10")).to_json(), json::value("1.10"));
  // as<> does not convert, so asking an integer for a string throws TypeError.
  EXPECT_THROW(Value(1).as<std::string>(), TypeError);
  // A bool is its own kind and never equals the integer 1.
  EXPECT_NE(Value(1), Value(true));
}

TEST(Text, PrintsValuesAsPythonDoes) {
  // Whole doubles keep ".0", and 1e16 switches to exponent form.
  EXPECT_EQ(format_double(1.0), "1.0");
  EXPECT_EQ(format_double(0.5), "0.5");
  EXPECT_EQ(format_double(1e16), "1e+16");
  EXPECT_EQ(python_str(json::value("abc")), "abc");
  EXPECT_EQ(python_str(json::value(true)), "True");
  EXPECT_EQ(python_str(json::value(nullptr)), "None");
  // At top level strings print without quotes, but inside a list they are quoted, as Python's str
  // does.
  EXPECT_EQ(python_str(json::value{"a", 1, nullptr}), "['a', 1, None]");
  // Counts code points: the two CJK characters take three bytes each, so 8 bytes give 4.
  EXPECT_EQ(utf8_length("中文ab"), 4u);
}

}  // namespace
}  // namespace korvantis::model
