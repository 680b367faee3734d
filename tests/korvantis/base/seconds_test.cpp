#include <korvantis/base/seconds.hpp>

#include <chrono>
#include <limits>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

namespace korvantis {
namespace {

using std::chrono::milliseconds;

struct SecondsCase {
  std::string name;
  boost::json::value value;
  ZeroSeconds zero;
  milliseconds expected;  // unused when refused
  bool accepted;
};

SecondsCase accepted(std::string name, boost::json::value value, milliseconds expected,
                     ZeroSeconds zero = ZeroSeconds::kRefused) {
  return {std::move(name), std::move(value), zero, expected, true};
}

SecondsCase refused(std::string name, boost::json::value value, ZeroSeconds zero = ZeroSeconds::kAccepted) {
  return {std::move(name), std::move(value), zero, milliseconds(0), false};
}

const double kInf = std::numeric_limits<double>::infinity();

const SecondsCase kSecondsCases[] = {
    accepted("Integer", 5, milliseconds(5000)),
    accepted("Unsigned", boost::json::value(std::uint64_t{86400}), milliseconds(86400000)),
    accepted("Fraction", 0.05, milliseconds(50)),
    accepted("FractionRoundsUp", 0.0001, milliseconds(1)),
    accepted("TinyStaysAWait", 1e-300, milliseconds(1)),
    accepted("ADay", 86400.0, milliseconds(86400000)),
    accepted("ZeroWhereItMeansNoWait", 0, milliseconds(0), ZeroSeconds::kAccepted),
    accepted("NegativeZeroWhereZeroIsTaken", -0.0, milliseconds(0), ZeroSeconds::kAccepted),
    accepted("Text", "2.5", milliseconds(2500)),
    accepted("TextExponentForm", "1.0e+3", milliseconds(1000000)),
    accepted("TextExponentWithoutPoint", "1E2", milliseconds(100000)),
    accepted("TextLeadingPoint", ".5", milliseconds(500)),
    accepted("TextTrailingPoint", "5.", milliseconds(5000)),
    accepted("TextPlusSign", "+3", milliseconds(3000)),
    refused("Zero", 0, ZeroSeconds::kRefused),
    refused("ZeroText", "0.0", ZeroSeconds::kRefused),
    refused("Negative", -1),
    refused("NegativeFraction", -0.001),
    refused("NegativeText", "-2"),
    refused("JustOverADay", 86400.001),
    refused("OneE16", 10000000000000000),
    refused("OneE16Unsigned", boost::json::value(std::uint64_t{10000000000000000000u})),
    refused("OneE300", 1e300),
    refused("OneE300Text", "1e300"),
    refused("BeyondDoubleText", "1e400"),
    refused("BelowDoubleText", "1e-400"),
    refused("NaN", std::numeric_limits<double>::quiet_NaN()),
    refused("Infinity", kInf),
    refused("NegativeInfinity", -kInf),
    refused("NaNText", "nan"),
    refused("InfinityText", "inf"),
    refused("HexText", "0x10"),
    refused("Word", "soon"),
    refused("Unit", "5s"),
    refused("LeadingBlank", " 5"),
    refused("Empty", ""),
    refused("Point", "."),
    refused("ExponentWithoutDigits", "1e"),
    refused("TwoSigns", "+-1"),
    refused("Boolean", true),
    refused("Null", nullptr),
    refused("List", boost::json::array{5}),
    refused("Mapping", boost::json::object{{"seconds", 5}}),
};

class SecondsSetting : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(SecondsSetting, TakesOnlyNumbersOfSecondsWithinADay) {
  const SecondsCase& c = GetParam();
  if (c.accepted) {
    EXPECT_EQ(seconds_setting("connect argument 'timeout'", c.value, c.zero), c.expected);
    return;
  }
  try {
    seconds_setting("connect argument 'timeout'", c.value, c.zero);
    FAIL() << "accepted";
  } catch (const ValueError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("connect argument 'timeout' must be a number of seconds ", 0), 0u) << what;
    EXPECT_NE(what.find("86400"), std::string::npos) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(All, SecondsSetting, ::testing::ValuesIn(kSecondsCases),
                         [](const auto& info) { return info.param.name; });

TEST(SecondsSetting, MessageNamesTheSettingNeverTheValue) {
  try {
    seconds_setting("redis option 'pool_timeout'", boost::json::value("hunter2"));
    FAIL() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "redis option 'pool_timeout' must be a number of seconds above 0 and at most 86400");
  }
}

}  // namespace
}  // namespace korvantis
