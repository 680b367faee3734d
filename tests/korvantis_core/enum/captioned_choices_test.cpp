/*
 * Tests the label enum macro, whose members each carry an integer value, a name, a label and an
 * optional description, and convert to their integer. Building a member from a JSON value, an
 * integer or a string looks it up by value and then by label. When labels are shared, the
 * first-declared member wins; otherwise the lookup throws ValueError with a fixed message. The
 * second half uses enums as model fields: validation accepts either a value or a label, dumping
 * writes the integer, and the field metadata treats the enum as an int64 field.
 */
#include <korvantis_core/enum/captioned_choices.hpp>

#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

namespace korvantis_core {
namespace test {

// CRIMSON shares RED's label, giving the lookups below a duplicate to resolve; only GREEN has a
// description.
KORVANTIS_LABEL_ENUM(Colour,
                     (RED, 1, "红"),
                     (GREEN, 2, "绿", "the colour of grass"),
                     (CRIMSON, 3, "红"))

// Members are constants: usable where an integer constant is expected.
static_assert(Colour::GREEN == 2);
static_assert(Colour::GREEN.label() == "绿");
// Two members of one value fail the build; one label twice is allowed.
constexpr LabelEnumItem kSameValue[] = {{"A", 1, "a"}, {"B", 1, "b"}};
constexpr LabelEnumItem kSameLabel[] = {{"A", 1, "a"}, {"B", 2, "a"}};
// distinct_values runs at compile time over plain item arrays, so duplicate values can be checked
// without declaring an enum that would fail the build.
static_assert(!detail::distinct_values(kSameValue));
static_assert(detail::distinct_values(kSameLabel));

namespace {

namespace json = boost::json;

TEST(LabelEnum, MembersCarryValueNameLabelAndDescription) {
  EXPECT_EQ(Colour::RED.value(), 1);
  EXPECT_EQ(Colour::RED.name(), "RED");
  EXPECT_EQ(Colour::RED.label(), "红");
  EXPECT_EQ(Colour::RED.description(), "");
  EXPECT_EQ(Colour::GREEN.description(), "the colour of grass");
  // The implicit conversion to std::int64_t yields the member's value, here 3.
  std::int64_t as_integer = Colour::CRIMSON;
  EXPECT_EQ(as_integer, 3);
  EXPECT_TRUE(Colour::RED == 1);
  EXPECT_FALSE(Colour::RED == 3);
  EXPECT_EQ(Colour::enum_class().name(), "Colour");
  // members() keeps declaration order, so index 2 is the third declared member.
  ASSERT_EQ(Colour::members().size(), 3u);
  EXPECT_EQ(Colour::members()[2].name(), "CRIMSON");
}

struct LookupCase {
  std::string name;
  json::value input;
  // Zero can mark failure because no Colour member has value 0; the Zero case below relies on the
  // same fact.
  std::int64_t member;  // 0: the lookup fails
  std::string message{};
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class LookupByValue : public ::testing::TestWithParam<LookupCase> {};

// Success cases compare only the value. Failure cases need exactly ValueError and an exact what()
// text; any other exception escapes the catch and fails the test.
TEST_P(LookupByValue, FindsByValueOrLabelElseFailsWithNotAValid) {
  if (GetParam().member != 0) {
    EXPECT_EQ(Colour(GetParam().input).value(), GetParam().member);
    return;
  }
  try {
    Colour c(GetParam().input);
    FAIL() << "found " << c.name();
  } catch (const korvantis::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// The messages render the input as JSON: text in single quotes, a float with its decimal point,
// and the uint64 maximum in full rather than wrapped to a negative int64. Float 1.0 and true fail
// although they equal 1, so value lookup takes only an integer JSON kind. The label with a
// trailing blank fails because labels match exactly, with no trimming.
INSTANTIATE_TEST_SUITE_P(
    All, LookupByValue,
    ::testing::Values(LookupCase{"Integer", 2, 2}, LookupCase{"Label", "绿", 2},
                      LookupCase{"SharedLabelFindsFirst", "红", 1},
                      LookupCase{"UnknownInteger", 4, 0, "4 is not a valid Colour"},
                      LookupCase{"Zero", 0, 0, "0 is not a valid Colour"},
                      LookupCase{"UnknownText", "x", 0, "'x' is not a valid Colour"},
                      LookupCase{"LabelWithBlank", "绿 ", 0, "'绿 ' is not a valid Colour"},
                      LookupCase{"Float", 1.0, 0, "1.0 is not a valid Colour"},
                      LookupCase{"Bool", true, 0, "true is not a valid Colour"},
                      LookupCase{"Null", nullptr, 0, "null is not a valid Colour"},
                      LookupCase{"Huge", std::numeric_limits<std::uint64_t>::max(), 0,
                                 "18446744073709551615 is not a valid Colour"}),
    [](const auto& info) { return info.param.name; });

TEST(LabelEnum, TypedLookupsMatchTheJsonOnes) {
  EXPECT_EQ(Colour(std::int64_t{3}).name(), "CRIMSON");
  EXPECT_EQ(Colour("红").name(), "RED");
  EXPECT_EQ(Colour(std::string_view("绿")).name(), "GREEN");
  EXPECT_THROW(Colour(std::int64_t{9}), korvantis::ValueError);
  // _missing_ is the label fallback alone: it finds a member by label, and returns an empty
  // optional both for an integer (even a valid value such as 2) and for an unknown label.
  EXPECT_EQ(Colour::_missing_(json::value("绿"))->name(), "GREEN");
  EXPECT_FALSE(Colour::_missing_(json::value(2)).has_value());
  EXPECT_FALSE(Colour::_missing_(json::value("蓝")).has_value());
}

TEST(LabelEnum, FromLabelIsExactAndFindsTheFirstOfASharedLabel) {
  EXPECT_EQ(Colour::from_label("红").name(), "RED");
  EXPECT_EQ(Colour::from_label("绿").name(), "GREEN");
  // Padded labels, the member name, the empty string and the value's text are all rejected, so
  // from_label compares whole labels only; its message differs from the constructor's.
  for (const char* label : {"红 ", " 绿", "GREEN", "", "2"}) {
    try {
      Colour::from_label(label);
      FAIL() << label;
    } catch (const korvantis::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("无效的标签: '") + label + "' in Colour");
    }
  }
}

// labels() returns a new vector each call, so editing one leaves later results unchanged; the
// shared label appears once per member.
TEST(LabelEnum, LabelsAreANewListInDeclarationOrder) {
  std::vector<std::string> labels = Colour::labels();
  EXPECT_EQ(labels, (std::vector<std::string>{"红", "绿", "红"}));
  labels[0] = "changed";
  EXPECT_EQ(Colour::labels()[0], "红");
}

}  // namespace
}  // namespace test
}  // namespace korvantis_core

// ---- as model fields -------------------------------------------------------

namespace korvantis_core {
namespace test {

KORVANTIS_LABEL_ENUM(Level, (LOW, 1, "低"), (HIGH, 2, "高"))

struct Ticket {
  // fallback defaults to HIGH and history to an empty list, so both may be absent from input;
  // level has no default and previous may be left empty.
  KORVANTIS_MODEL(Ticket,
                  (Level, level),
                  (std::optional<Level>, previous),
                  (Level, fallback, .default_value(Level::HIGH)),
                  (std::vector<Level>, history, .default_value({})))
};

namespace {

namespace json = boost::json;
namespace km = korvantis::model;

TEST(LabelEnumField, ValidatesFromValueOrLabelAndWritesTheInteger) {
  // The input mixes forms: a label for level, an integer for previous, and both inside history;
  // the dump below shows each written as its integer.
  const Ticket t = km::validate<Ticket>(json::parse(R"({"level": "高", "previous": 1, "history": [2, "低"]})"));
  EXPECT_EQ(t.level, Level::HIGH);
  ASSERT_TRUE(t.previous.has_value());
  EXPECT_EQ(t.previous->name(), "LOW");
  EXPECT_EQ(t.fallback, Level::HIGH);
  EXPECT_EQ(json::serialize(km::dump(t)), R"({"level":2,"previous":1,"fallback":2,"history":[2,1]})");
  const km::FieldInfo* level = km::meta<Ticket>().field("level");
  ASSERT_NE(level, nullptr);
  // The field is reported as kInt64, and get yields the stored integer rather than the enum.
  EXPECT_EQ(level->kind, km::FieldKind::kInt64);
  EXPECT_EQ(level->get(&t), km::Value(std::int64_t{2}));
}

TEST(LabelEnumField, UnknownValuesFailWithEnumAndTheAllowedValues) {
  try {
    // There is one bad input per field: an unknown integer, an unknown label in the optional
    // field, and a bool inside the list. All three report type enum, with the allowed values
    // joined by "or".
    km::validate<Ticket>(json::parse(R"({"level": 3, "previous": "中", "history": [1, true]})"));
    FAIL() << "validated";
  } catch (const km::ValidationError& e) {
    ASSERT_EQ(e.details().size(), 3u);
    for (const auto& detail : e.details()) {
      EXPECT_EQ(detail.type, "enum");
      EXPECT_EQ(detail.msg, "Input should be 1 or 2");
      EXPECT_EQ(detail.ctx.at("expected"), "1 or 2");
    }
    EXPECT_EQ(e.details()[0].input, 3);
    EXPECT_EQ(e.details()[1].input, "中");
  }
}

TEST(LabelEnumField, TextFormsOfValuesCountOnlyForTextParameters) {
  // The quoted digit "2" is rejected by default and accepted with from_text, where it reads as
  // value 2.
  EXPECT_THROW(km::validate<Ticket>(json::parse(R"({"level": "2"})")), km::ValidationError);
  const Ticket t = km::validate<Ticket>(json::parse(R"({"level": "2"})"), {.from_text = true});
  EXPECT_EQ(t.level, Level::HIGH);
}

TEST(LabelEnumField, SetFromAStoredValue) {
  Ticket t = km::make<Ticket>();
  // set maps a stored integer to its member; an integer with no member throws ValueError instead
  // of being stored.
  km::meta<Ticket>().field("level")->set(&t, km::Value(std::int64_t{2}));
  EXPECT_EQ(t.level, Level::HIGH);
  EXPECT_THROW(km::meta<Ticket>().field("level")->set(&t, km::Value(std::int64_t{7})), korvantis::ValueError);
}

}  // namespace
}  // namespace test
}  // namespace korvantis_core
