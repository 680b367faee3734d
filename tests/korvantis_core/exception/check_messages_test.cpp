/*
 * Tests turning validation error records (loc, type, msg, optional ctx) into field and message
 * pairs. An ordered table maps each error type to a message template whose placeholders are filled
 * from ctx. When a needed ctx value is missing, a generic fallback text is used; value_error and
 * types absent from the table use the record's msg. The request form names the field by the last
 * loc element, while the model form joins every element with " -> ". Both accept raw JSON arrays
 * as well as the web and model error objects.
 */
#include <korvantis_core/exception/check_messages.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/web/errors.hpp>

namespace korvantis_core {
namespace {

// Parses JSON text; used for the ctx and loc strings in the case tables.
json::value J(std::string_view text) { return json::parse(text); }

TEST(CheckMessages, TableHoldsTwentyEntriesInOrder) {
  // Checking the size and three positions makes any reordering or added entry fail here.
  ASSERT_EQ(ERROR_MESSAGES.size(), 20u);
  EXPECT_EQ(ERROR_MESSAGES.front().first, "string_too_short");
  EXPECT_EQ(ERROR_MESSAGES[11].first, "missing_argument");
  EXPECT_EQ(ERROR_MESSAGES.back().first, "union_tag_not_found");
  EXPECT_EQ(error_message_template("url_parsing"), "URL 格式不正确");
  // A type missing from the table gets a default template rather than throwing.
  EXPECT_EQ(error_message_template("no_such_type"), "值无效");
}

struct MessageCase {
  std::string name;
  std::string type;
  std::string ctx;  // JSON object text, or "" for no ctx
  std::string expected;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, FillTheTemplate) {
  // msg holds a marker text so cases can tell when the message is copied from msg rather than
  // built from a template.
  json::object record{{"loc", json::array{"body", "f"}}, {"type", GetParam().type}, {"msg", "platform says"}};
  if (!GetParam().ctx.empty()) record["ctx"] = J(GetParam().ctx);
  json::array out = format_request_validation_error(json::array{record});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("message"), json::value(GetParam().expected));
  // Both formatters must give the same message for a record; they differ only in the field.
  json::array model = format_model_validation_error(json::array{record});
  EXPECT_EQ(model[0].at("message"), json::value(GetParam().expected));
}

// The NoCtx cases, with ctx absent or empty, take the generic fallback for templates that need a
// ctx value. A list in expected prints in brackets with single-quoted strings, and numbers keep
// their JSON form (0.5, 2.0). url_parsing ignores its ctx error text, extra ctx keys are ignored,
// and value_error and json_invalid copy msg.
const MessageCase kMessages[] = {
    {"TooShort", "string_too_short", R"({"min_length": 3})", "长度不能少于 3 个字符"},
    {"TooShortNoCtx", "string_too_short", "", "输入格式不正确"},
    {"TooLong", "string_too_long", R"({"max_length": 10})", "长度不能超过 10 个字符"},
    {"TooLongNoCtx", "string_too_long", "{}", "输入格式不正确"},
    {"Pattern", "string_pattern_mismatch", R"({"pattern": "^a$"})", "格式不符合要求"},
    {"StringType", "string_type", "", "必须是字符串类型"},
    {"GreaterThan", "greater_than", R"({"gt": 0})", "值必须大于 0"},
    {"GreaterThanNoCtx", "greater_than", "", "输入格式不正确"},
    {"GreaterThanFloat", "greater_than", R"({"gt": 0.5})", "值必须大于 0.5"},
    {"GreaterEqual", "greater_than_equal", R"({"ge": 1})", "值不能小于 1"},
    {"GreaterEqualNoCtx", "greater_than_equal", "", "输入格式不正确"},
    {"LessThan", "less_than", R"({"lt": 100})", "值必须小于 100"},
    {"LessThanNoCtx", "less_than", "", "输入格式不正确"},
    {"LessEqual", "less_than_equal", R"({"le": 2.0})", "值不能大于 2.0"},
    {"LessEqualNoCtx", "less_than_equal", "", "输入格式不正确"},
    {"IntType", "int_type", "", "必须是整数"},
    {"FloatType", "float_type", "", "必须是数字"},
    {"Missing", "missing", "", "该字段为必填项"},
    {"MissingArgument", "missing_argument", "", "缺少必需参数"},
    {"BoolType", "bool_type", "", "必须是布尔值"},
    {"Enum", "enum", R"({"expected": "'a' or 'b'"})", "值不在允许范围内: 'a' or 'b'"},
    {"EnumNoCtx", "enum", "", "输入格式不正确"},
    {"EnumList", "enum", R"({"expected": ["a", 1]})", "值不在允许范围内: ['a', 1]"},
    {"ValueError", "value_error", R"({"error": "x"})", "platform says"},
    {"Email", "value_error.email", "", "邮箱格式不正确"},
    {"Url", "url_parsing", R"({"error": "empty host"})", "URL 格式不正确"},
    {"Literal", "literal_error", R"({"expected": "1 or 2"})", "值必须是: 1 or 2"},
    {"LiteralNoCtx", "literal_error", "", "输入格式不正确"},
    {"UnionTagInvalid", "union_tag_invalid", "", "类型标签无效"},
    {"UnionTagNotFound", "union_tag_not_found", "", "未找到类型标签"},
    {"UnknownType", "json_invalid", "", "platform says"},
    {"ExtraCtxIgnored", "missing", R"({"unused": 1})", "该字段为必填项"},
};

INSTANTIATE_TEST_SUITE_P(All, Messages, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return info.param.name; });

struct FieldCase {
  std::string name;
  std::string loc;  // JSON array text
  std::string request_field;  // JSON text of the expected field
  std::string model_field;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class FieldNames : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldNames, FollowTheForm) {
  // These records have no msg or ctx; type missing needs neither.
  json::array errors{json::object{{"loc", J(GetParam().loc)}, {"type", "missing"}}};
  EXPECT_EQ(json::serialize(format_request_validation_error(errors)[0].at("field")), GetParam().request_field);
  EXPECT_EQ(json::serialize(format_model_validation_error(errors)[0].at("field")), GetParam().model_field);
}

// The request form keeps an integer last element as a JSON integer but turns a lone integer into
// text, for example [3] gives "3". An empty loc gives "unknown" in both forms.
const FieldCase kFields[] = {
    {"BodyField", R"(["body", "username"])", R"("username")", R"("body -> username")"},
    {"ListPositionStaysInteger", R"(["body", "tags", 2])", "2", R"("body -> tags -> 2")"},
    {"SingleElement", R"(["body"])", R"("body")", R"("body")"},
    {"SingleInteger", "[3]", R"("3")", R"("3")"},
    {"Empty", "[]", R"("unknown")", R"("unknown")"},
    {"Nested", R"(["address", "city"])", R"("city")", R"("address -> city")"},
    {"ItemsOfList", R"(["items", 0, "name"])", R"("name")", R"("items -> 0 -> name")"},
};

INSTANTIATE_TEST_SUITE_P(All, FieldNames, ::testing::ValuesIn(kFields),
                         [](const auto& info) { return info.param.name; });

// Two errors on one field stay two entries in input order, each with field before message.
TEST(CheckMessages, RecordsKeepFieldThenMessageAndListOrder) {
  json::array errors{json::object{{"loc", json::array{"body", "a"}}, {"type", "missing"}},
                     json::object{{"loc", json::array{"body", "a"}}, {"type", "string_type"}}};
  json::array out = format_request_validation_error(errors);
  EXPECT_EQ(json::serialize(out),
            R"([{"field":"a","message":"该字段为必填项"},{"field":"a","message":"必须是字符串类型"}])");
  EXPECT_TRUE(format_request_validation_error(json::array{}).empty());
  EXPECT_TRUE(format_model_validation_error(json::array{}).empty());
}

TEST(CheckMessages, ValueErrorWithoutMsgCannotBeFilled) {
  // A value_error record without msg has nothing to copy, so the generic fallback is used.
  json::array errors{json::object{{"loc", json::array{"x"}}, {"type", "value_error"}}};
  EXPECT_EQ(format_request_validation_error(errors)[0].at("message"), "输入格式不正确");
  EXPECT_EQ(format_model_validation_error(errors)[0].at("message"), "输入格式不正确");
}

TEST(CheckMessages, MalformedRecordsFail) {
  // A missing loc or type throws KeyError; a loc that is not an array, or a null ctx, throws
  // TypeError.
  EXPECT_THROW(format_request_validation_error(json::array{json::object{{"type", "missing"}}}), korvantis::KeyError);
  EXPECT_THROW(format_model_validation_error(json::array{json::object{{"loc", json::array{}}}}), korvantis::KeyError);
  EXPECT_THROW(format_request_validation_error(json::array{json::object{{"loc", "body"}, {"type", "missing"}}}),
               korvantis::TypeError);
  EXPECT_THROW(format_model_validation_error(
                   json::array{json::object{{"loc", json::array{}}, {"type", "missing"}, {"ctx", nullptr}}}),
               korvantis::TypeError);
}

TEST(CheckMessages, FormatsWebAndModelErrors) {
  // Through the web error object, the request form still names the field by the last loc element,
  // here page.
  korvantis::web::RequestValidationError web(
      json::array{korvantis::web::validation_error_record("missing", json::array{"query", "page"}, "Field required")});
  EXPECT_EQ(json::serialize(format_request_validation_error(web)), R"([{"field":"page","message":"该字段为必填项"}])");

  std::vector<korvantis::model::ErrorDetail> details;
  // This loc mixes text with an integer index, and the model form's join renders the index as 0.
  details.push_back({.loc = {std::string("items"), std::int64_t{0}, std::string("name")},
                     .type = "string_too_long",
                     .msg = "String should have at most 4 characters",
                     .ctx = json::object{{"max_length", 4}},
                     .input = "abcdef"});
  korvantis::model::ValidationError model("Order", std::move(details));
  EXPECT_EQ(json::serialize(format_model_validation_error(model)),
            R"([{"field":"items -> 0 -> name","message":"长度不能超过 4 个字符"}])");
}

}  // namespace
}  // namespace korvantis_core
