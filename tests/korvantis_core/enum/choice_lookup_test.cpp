/*
 * Tests resolving two record keys into one: a value key, and the same name with "_label" appended.
 * Each case runs twice, once through choice_lookup_field directly and once through
 * EnumService::resolve_field, and both must give the same outcome. A successful resolve removes
 * the label key and writes the value key, as null when neither key is set. A failure throws
 * ValueError and leaves the record exactly as it was.
 */
#include <korvantis_core/enum/choice_lookup.hpp>

#include <exception>
#include <functional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis_core/services/choice_catalog.hpp>

namespace korvantis_core {
namespace test {

KORVANTIS_LABEL_ENUM(Status, (ENABLED, 1, "启用"), (DISABLED, 2, "停用"))
// Labels that hold the words a failed lookup's message is known by.
KORVANTIS_LABEL_ENUM(Verdict, (VALID, 1, "有效"), (INVALID, 2, "无效"), (ODD, 3, "not a valid one"))

namespace {

namespace json = boost::json;

using Resolver = std::function<void(json::object&, std::string_view, const LabelEnumClass&)>;

struct ResolveCase {
  std::string name;
  std::string input;
  // Its content is compared after both sides are parsed and serialised, so spacing and key order
  // in the expected text follow JSON output.
  std::string output{};   // the mapping afterwards, as JSON text; empty: fails
  std::string message{};  // the failure's message
  const LabelEnumClass* enum_cls = &Status::enum_class();
  // Whether the thrown ValueError wraps a nested ValueError; only the mismatch cases expect none.
  bool has_cause = true;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class ResolveField : public ::testing::TestWithParam<std::tuple<ResolveCase, bool>> {};

TEST_P(ResolveField, NormalisesTheRecordOrFailsLeavingItUnchanged) {
  const auto& [c, through_service] = GetParam();
  // The static_cast selects the non-template overload of each function. Both names also have forms
  // templated on the enum type (used in the last test), and an overloaded name's address cannot
  // convert to std::function without it.
  const Resolver resolve = through_service ? Resolver(static_cast<void (*)(json::object&, std::string_view,
                                                                              const LabelEnumClass&)>(
                                                 &EnumService::resolve_field))
                                           : Resolver(static_cast<void (*)(json::object&, std::string_view,
                                                                              const LabelEnumClass&)>(
                                                 &choice_lookup_field));
  json::object data = json::parse(c.input).as_object();
  // The key follows the enum: every Status case uses "status" and every Verdict case uses
  // "verdict".
  const std::string field = c.enum_cls == &Status::enum_class() ? "status" : "verdict";
  if (!c.output.empty()) {
    resolve(data, field, *c.enum_cls);
    EXPECT_EQ(json::serialize(data), json::serialize(json::parse(c.output)));
    return;
  }
  try {
    resolve(data, field, *c.enum_cls);
    FAIL() << "resolved to " << json::serialize(data);
  } catch (const korvantis::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
    bool cause = false;
    try {
      // rethrow_if_nested rethrows only a nested cause; with none it returns and cause stays
      // false.
      std::rethrow_if_nested(e);
    } catch (const korvantis::ValueError&) {
      cause = true;
    }
    EXPECT_EQ(cause, c.has_cause);
  }
  // Only failure cases reach here, since success returns early; a throw must not leave the record
  // partly edited.
  EXPECT_EQ(json::serialize(data), json::serialize(json::parse(c.input)));
}

const std::string kCombined =
    "status 或 status_label 无效。允许的 status: [1, 2]，允许的 status_label: ['启用', '停用']";

// A lone value is kept, and a lone label becomes the value key, appended after the other keys. A
// matching pair keeps the value, and neither key gives an explicit null. A text value equal to a
// label stays text, and zero counts as present, so it fails. A non-text label is quoted as text in
// the message, and an unknown value with a label gives the combined message.
INSTANTIATE_TEST_SUITE_P(
    All, ResolveField,
    ::testing::Combine(
        ::testing::Values(
            ResolveCase{"OnlyValue", R"({"status": 1})", R"({"status": 1})"},
            ResolveCase{"OnlyLabel", R"({"status_label": "停用", "x": 0})", R"({"x": 0, "status": 2})"},
            ResolveCase{"BothAgree", R"({"status": 1, "status_label": "启用"})", R"({"status": 1})"},
            ResolveCase{"Neither", R"({"name": "a"})", R"({"name": "a", "status": null})"},
            ResolveCase{"BothNull", R"({"status": null, "status_label": null})", R"({"status": null})"},
            ResolveCase{"LabelTextAsValueStaysText", R"({"status": "启用"})", R"({"status": "启用"})"},
            ResolveCase{"Mismatch", R"({"status": 1, "status_label": "停用"})", "",
                        "status(1) 与 status_label('停用') 不一致，应为 '启用'", &Status::enum_class(), false},
            ResolveCase{"EmptyLabelMismatches", R"({"status": 1, "status_label": ""})", "",
                        "status(1) 与 status_label('') 不一致，应为 '启用'", &Status::enum_class(), false},
            ResolveCase{"UnknownValue", R"({"status": 3})", "", "无效的 status: 3，允许值: [1, 2]"},
            ResolveCase{"ZeroIsPresent", R"({"status": 0})", "", "无效的 status: 0，允许值: [1, 2]"},
            ResolveCase{"UnknownText", R"({"status": "暂停"})", "", "无效的 status: 暂停，允许值: [1, 2]"},
            ResolveCase{"UnknownLabel", R"({"status_label": "暂停"})", "",
                        "无效的 status_label: '暂停'，允许值: ['启用', '停用']"},
            ResolveCase{"LabelNotText", R"({"status_label": 1})", "",
                        "无效的 status_label: '1'，允许值: ['启用', '停用']"},
            ResolveCase{"UnknownValueWithLabel", R"({"status": 3, "status_label": "启用"})", "", kCombined},
            ResolveCase{"MismatchWhoseLabelReadsInvalid", R"({"verdict": 1, "verdict_label": "无效"})", "",
                        "verdict(1) 与 verdict_label('无效') 不一致，应为 '有效'", &Verdict::enum_class(), false},
            ResolveCase{"MismatchWhoseLabelReadsNotAValid", R"({"verdict": 3, "verdict_label": "有效"})", "",
                        "verdict(3) 与 verdict_label('有效') 不一致，应为 'not a valid one'", &Verdict::enum_class(),
                        false}),
        ::testing::Bool()),
    [](const auto& info) {
      // The second run gets "ThroughService" appended so every test name stays unique.
      return std::get<0>(info.param).name + (std::get<1>(info.param) ? "ThroughService" : "");
    });

// The template forms take the enum as a type argument instead of its enum_class() object.
TEST(ChoiceLookupField, TypedFormsResolveTheSame) {
  json::object data{{"status_label", "启用"}};
  choice_lookup_field<Status>(data, "status");
  EXPECT_EQ(data.at("status").as_int64(), 1);
  json::object other{{"status", 2}};
  EnumService::resolve_field<Status>(other, "status");
  EXPECT_EQ(other.at("status").as_int64(), 2);
}

}  // namespace
}  // namespace test
}  // namespace korvantis_core
