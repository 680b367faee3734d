/*
 * Tests QueryRequest, a JSON query made of conditions, field lists, ordering and paging. The tests
 * cover reading every member and refusing malformed bodies with a located error type. They also
 * cover the bound on nested group depth, the byte bound on texts and serialised values, overflow
 * checks on paging, and a byte-exact round trip of the JSON form. A route test shows the webapp
 * setting bounding a query read from a request body, and a last test covers Paging's JSON form.
 * Refusals arrive as ValidationError, whose details carry a loc of keys and indices, a type and a
 * message. The parameterised suites compare against that loc joined with dots.
 */
#include <korvantis_core/schemas/query_schema.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <korvantis/web/application.hpp>
#include <korvantis/web/test_client.hpp>

#include "support.hpp"

namespace json = boost::json;
namespace km = korvantis::model;
namespace web = korvantis::web;

namespace korvantis_core {
namespace {

TEST(QueryRequest, ReadsEveryMember) {
  // The first condition, holding field, op and val, reads as a simple comparison. The second,
  // holding type and conditions, reads as a nested group. The group type is kept as written
  // ("and").
  const auto q = QueryRequest::from_json(json::parse(R"({"type":"and","conditions":[
      {"field":"a","op":"=","val":1},{"type":"OR","conditions":[{"field":"b","op":"in","val":[1,2]}]}],
      "fields":["a","b"],"orderby":[{"field":"a","order":"desc"},{"field":"b"}],"page":2,"size":10,"paging":true})"));
  ASSERT_TRUE(q.type && q.conditions);
  EXPECT_EQ(*q.type, "and");
  ASSERT_EQ(q.conditions->size(), 2u);
  ASSERT_NE((*q.conditions)[0].simple(), nullptr);
  EXPECT_EQ((*q.conditions)[0].simple()->val, json::value(1));
  ASSERT_NE((*q.conditions)[1].logic(), nullptr);
  EXPECT_EQ((*q.conditions)[1].logic()->conditions->size(), 1u);
  EXPECT_EQ(q.fields->size(), 2u);
  // An orderby entry without an order reads as "asc".
  EXPECT_EQ((*q.orderby)[1].order, "asc");
  EXPECT_EQ(q.page, 2);
  EXPECT_EQ(q.size, 10);
  EXPECT_TRUE(q.paging);
}

TEST(QueryRequest, EverythingIsOptional) {
  const auto q = QueryRequest::from_json(json::parse("{}"));
  // Every member except paging is an empty optional when absent; paging is a plain bool that
  // defaults to false.
  EXPECT_FALSE(q.type || q.conditions || q.fields || q.orderby || q.page || q.size);
  EXPECT_FALSE(q.paging);
}

struct BadCase {
  std::string name;
  std::string body;
  // An index in the loc is written as a number, so the second entry of fields is "fields.1". An
  // empty loc stands for the root itself.
  std::string loc;   // joined by "."
  std::string type;
  // Makes gtest print just the case name when it shows a parameter.
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<BadCase>& bad_cases() {
  // Built once on first call and returned by reference. In OffsetOverflows, a page of 2^63 − 1
  // with a size of 2 cannot give an offset in 64 signed bits. In SizeBeyond64Bits, 2^64 − 1 lies
  // past the signed range and fails the upper bound on size.
  static const std::vector<BadCase> cases = {
      {"NotAnObject", "[1]", "", "model_type"},
      {"TypeNotText", R"({"type":1})", "type", "string_type"},
      {"ConditionsNotList", R"({"conditions":{"field":"a"}})", "conditions", "list_type"},
      {"ConditionNotObject", R"({"conditions":[3]})", "conditions.0", "model_type"},
      {"ConditionMissingOp", R"({"conditions":[{"field":"a","val":1}]})", "conditions.0.op", "missing"},
      {"ConditionMissingVal", R"({"conditions":[{"field":"a","op":"="}]})", "conditions.0.val", "missing"},
      {"FieldNotText", R"({"conditions":[{"field":1,"op":"=","val":1}]})", "conditions.0.field", "string_type"},
      {"NestedGroupMissingType", R"({"conditions":[{"conditions":[]}]})", "conditions.0.type", "missing"},
      {"DeepConditionError", R"({"conditions":[{"type":"or","conditions":[{"field":"a","op":[],"val":1}]}]})",
       "conditions.0.conditions.0.op", "string_type"},
      {"FieldsNotTexts", R"({"fields":["a",2]})", "fields.1", "string_type"},
      {"OrderByMissingField", R"({"orderby":[{"order":"desc"}]})", "orderby.0.field", "missing"},
      {"PageNotInteger", R"({"page":"x"})", "page", "int_type"},
      {"NegativePage", R"({"page":-1})", "page", "greater_than_equal"},
      {"NegativeSize", R"({"size":-5})", "size", "greater_than_equal"},
      {"OffsetOverflows", R"({"page":9223372036854775807,"size":2})", "page", "value_error"},
      {"SizeBeyond64Bits", R"({"size":18446744073709551615})", "size", "less_than_equal"},
      {"PagingNotBool", R"({"paging":"maybe"})", "paging", "bool_type"},
  };
  return cases;
}

class QueryRequestRefuses : public ::testing::TestWithParam<BadCase> {};

std::string joined(const std::vector<km::LocItem>& loc) {
  // Each loc item is either a key or an int64 index. For example, ["conditions", 0, "op"] becomes
  // "conditions.0.op".
  std::string out;
  for (const auto& item : loc) {
    if (!out.empty()) out += ".";
    out += std::holds_alternative<std::string>(item) ? std::get<std::string>(item)
                                                      : std::to_string(std::get<std::int64_t>(item));
  }
  return out;
}

TEST_P(QueryRequestRefuses, WithLocationAndType) {
  try {
    QueryRequest::from_json(json::parse(GetParam().body));
    FAIL() << "accepted";
  } catch (const km::ValidationError& e) {
    ASSERT_FALSE(e.details().empty());
    bool found = false;
    // A body may give several errors, so only one detail needs to match both the loc and the type.
    for (const auto& d : e.details()) {
      if (joined(d.loc) == GetParam().loc && d.type == GetParam().type) found = true;
    }
    EXPECT_TRUE(found) << json::serialize(e.errors());
  }
}

// The name generator uses each case's name, so a failure is reported under, for instance,
// NegativePage.
INSTANTIATE_TEST_SUITE_P(All, QueryRequestRefuses, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return info.param.name; });

// A request whose root holds `groups` groups, each inside the one before, the innermost holding one comparison.
std::string nested_groups(int groups) {
  // For nested_groups(2) the text is the root AND group, then two OR groups opened one inside the
  // other, then the comparison. Two "]}" close the OR groups and a last "]}" closes the root.
  std::string text = R"({"type":"AND","conditions":[)";
  for (int i = 0; i < groups; ++i) text += R"({"type":"OR","conditions":[)";
  text += R"({"field":"a","op":"=","val":1})";
  for (int i = 0; i < groups; ++i) text += "]}";
  return text + "]}";
}

TEST(QueryRequest, GroupsNestDeepAndTheBoundIsNamed) {
  // The parser's max_depth is raised to 1024 so that JSON nesting is not what fails. The bound
  // under test is QueryRequest's own: 256 groups below the root.
  const QueryRequest deep = QueryRequest::from_json(json::parse(nested_groups(256), {}, {.max_depth = 1024}));
  const Condition* c = &deep.conditions->front();
  int depth = 0;
  // Follows the first condition of each group down, counting groups, until a simple comparison is
  // reached.
  while (c->logic()) {
    ++depth;
    c = &c->logic()->conditions->front();
  }
  EXPECT_EQ(depth, 256);
  ASSERT_NE(c->simple(), nullptr);

  try {
    // One group more than the bound gives a single value_error, not one error per level.
    QueryRequest::from_json(json::parse(nested_groups(257), {}, {.max_depth = 1024}));
    FAIL() << "accepted";
  } catch (const km::ValidationError& e) {
    ASSERT_EQ(e.details().size(), 1u);
    EXPECT_EQ(e.details()[0].type, "value_error");
    EXPECT_EQ(e.details()[0].msg, "Value error, condition groups nested deeper than 256 levels");
    EXPECT_EQ(e.details()[0].loc.size(), 2u * 257 + 1);  // conditions, 0, ... down to the refused group's list
    EXPECT_EQ(std::get<std::string>(e.details()[0].loc.back()), "conditions");
  }
}

// A condition's text, alone or in a list, at any depth: refused past the limit
// with its location and field, the text itself not echoed; at the limit, taken.
struct TextCase {
  std::string name;
  std::string conditions;  // the request's "conditions", with @ for the text
  std::string loc;         // joined by "."
  std::string field;
};

class QueryRequestTextLimit : public ::testing::TestWithParam<TextCase> {
 protected:
  static json::value body(const std::string& text) {
    std::string conditions = GetParam().conditions;
    // The text is serialised as a JSON string literal, so quotes are escaped, and it replaces the
    // only @ in the case's conditions.
    conditions.replace(conditions.find('@'), 1, json::serialize(json::value(text)));
    return json::parse(R"({"type":"AND","conditions":)" + conditions + "}");
  }
};

TEST_P(QueryRequestTextLimit, RefusesALongerTextNamingItsField) {
  // A text of exactly kMaxTextBytes is accepted. The second argument of from_json sets the bound
  // for that one call, here 5000.
  EXPECT_NO_THROW(QueryRequest::from_json(body(std::string(QueryRequest::kMaxTextBytes, 'a'))));
  EXPECT_NO_THROW(QueryRequest::from_json(body(std::string(5000, 'a')), 5000));
  try {
    // One byte over, and it ends in "b", so the check on "ab" below shows whether the refused text
    // was echoed back.
    QueryRequest::from_json(body(std::string(QueryRequest::kMaxTextBytes, 'a') + "b"));
    FAIL() << "accepted";
  } catch (const km::ValidationError& e) {
    ASSERT_EQ(e.details().size(), 1u) << json::serialize(e.errors());
    const auto& d = e.details()[0];
    EXPECT_EQ(joined(d.loc), GetParam().loc);
    EXPECT_EQ(d.type, "value_error");
    // The message names the comparison's field, not its location.
    EXPECT_EQ(d.msg, "Value error, the value for field '" + GetParam().field + "' is longer than 4096 bytes");
    EXPECT_EQ(json::serialize(e.errors()).find("ab"), std::string::npos);  // not echoed
  }
}

// Covers the text as a whole value, as an item of an IN list (the loc ends in the item's index)
// and inside a nested group.
INSTANTIATE_TEST_SUITE_P(
    All, QueryRequestTextLimit,
    ::testing::Values(
        TextCase{"Value", R"([{"field":"body","op":"like","val":@}])", "conditions.0.val", "body"},
        TextCase{"ListItem", R"([{"field":"a","op":"=","val":1},{"field":"title","op":"in","val":["x",@]}])",
                 "conditions.1.val.1", "title"},
        TextCase{"NestedGroup", R"([{"type":"OR","conditions":[{"field":"body","op":"ilike","val":@}]}])",
                 "conditions.0.conditions.0.val", "body"}),
    [](const auto& info) { return info.param.name; });

// A value of any other shape is bounded by its serialised JSON, which is what
// reaches the database (a pattern's text, a bound text); an IN list binds each
// item alone, so each item is bounded, not the list.
struct ShapeCase {
  std::string name;
  std::string op;
  std::string val;  // with @ for a text of letters
  std::string loc;  // joined by "."
};

class QueryRequestValueLimit : public ::testing::TestWithParam<ShapeCase> {
 protected:
  // The request whose value serialises to `bytes` bytes (the part at the loc).
  static json::value body(std::size_t bytes) {
    const ShapeCase& c = GetParam();
    const std::string empty = "\"\"";
    std::string val = c.val;
    val.replace(val.find('@'), 1, empty);
    // Measures the located part with an empty string in place of @. For {"a":@} that part is
    // {"a":""}, 8 bytes.
    const std::size_t overhead = json::serialize(located(json::parse(val))).size();
    val = c.val;
    // The padding gives the located part exactly `bytes` bytes. For 4096 and an overhead of 8, the
    // string holds 4087 a's and a "b", 4088 characters that together with the 8 bytes make 4096.
    val.replace(val.find('@'), 1, "\"" + std::string(bytes - overhead - 1, 'a') + "b\"");
    // The comparison on "title" is the second condition, so every loc starts with "conditions.1".
    return json::parse(R"({"conditions":[{"field":"f","op":"=","val":1},{"field":"title","op":")" + c.op +
                       R"(","val":)" + val + "}]}");
  }
  // The part of `val` that the loc names: the whole value, or one item of it.
  static json::value located(const json::value& val) {
    const std::string& loc = GetParam().loc;
    // For all but the IN operators the whole value is measured.
    if (loc == "conditions.1.val") return val;
    // For an IN operator only the item at the loc's last index is measured. For example,
    // "conditions.1.val.1" picks array item 1.
    return val.as_array().at(std::stoul(loc.substr(loc.rfind('.') + 1)));
  }
};

TEST_P(QueryRequestValueLimit, RefusesALongerSerialisedValueNamingItsField) {
  const std::size_t limit = QueryRequest::kMaxTextBytes;
  // At exactly the limit the value passes; one byte more gives a single detail.
  EXPECT_NO_THROW(QueryRequest::from_json(body(limit)));
  try {
    QueryRequest::from_json(body(limit + 1));
    FAIL() << "accepted";
  } catch (const km::ValidationError& e) {
    ASSERT_EQ(e.details().size(), 1u) << json::serialize(e.errors());
    const auto& d = e.details()[0];
    EXPECT_EQ(joined(d.loc), GetParam().loc);
    EXPECT_EQ(d.type, "value_error");
    EXPECT_EQ(d.msg, "Value error, the value for field 'title' is longer than 4096 bytes");
    EXPECT_EQ(json::serialize(e.errors()).find("ab"), std::string::npos);  // not echoed
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, QueryRequestValueLimit,
    ::testing::Values(ShapeCase{"MappingPattern", "like", R"({"a":@})", "conditions.1.val"},
                      ShapeCase{"MappingOfPatterns", "ilike", R"({"k":@,"n":[1,2]})", "conditions.1.val"},
                      ShapeCase{"ListInListPattern", "like", R"([[@]])", "conditions.1.val"},
                      ShapeCase{"ListOfTextsPattern", "LIKE", R"(["x",@])", "conditions.1.val"},
                      ShapeCase{"MappingCompared", "=", R"({"a":[true,null,@]})", "conditions.1.val"},
                      ShapeCase{"ListInInList", "in", R"([1,[@]])", "conditions.1.val.1"},
                      ShapeCase{"MappingInNotInList", "NOT_IN", R"(["x",{"k":@}])", "conditions.1.val.1"}),
    [](const auto& info) { return info.param.name; });

TEST(QueryRequest, AnInListIsBoundedItemByItemNotWhole) {
  json::array ids;
  // 2000 seven-digit ids serialise to far more than 4096 bytes as a list, and so do four texts of
  // the full limit. Each item alone fits, so IN and NOT IN both accept them.
  for (int i = 0; i < 2000; ++i) ids.emplace_back(1'000'000 + i);
  json::array texts;
  for (int i = 0; i < 4; ++i) texts.emplace_back(std::string(QueryRequest::kMaxTextBytes, 'a'));
  for (const char* op : {"in", "not_in"}) {
    for (const json::array* items : {&ids, &texts}) {
      json::object condition{{"field", "id"}, {"op", op}, {"val", *items}};
      EXPECT_NO_THROW(QueryRequest::from_json(json::object{{"conditions", json::array{condition}}})) << op;
    }
  }
}

TEST(QueryRequest, ZeroAndLargeButSafePagesAreAccepted) {
  // A size of 0 makes any page safe, and a size of 1 lets the largest page through.
  EXPECT_NO_THROW(QueryRequest::from_json(json::parse(R"({"page":0,"size":0})")));
  EXPECT_NO_THROW(QueryRequest::from_json(json::parse(R"({"page":9223372036854775807,"size":1})")));
  EXPECT_NO_THROW(QueryRequest::from_json(json::parse(R"({"page":9223372036854775807,"size":0})")));
  EXPECT_THROW(check_paging(std::int64_t{3}, std::int64_t{-1}), km::ValidationError);
  // These values fit a bound on (page − 1) × size. With size 2, page 2^62 gives 2^63 − 2, which
  // fits, while page 2^62 + 1 gives 2^63, which does not.
  EXPECT_THROW(check_paging(std::int64_t{4611686018427387905}, std::int64_t{2}), km::ValidationError);
  EXPECT_NO_THROW(check_paging(std::int64_t{4611686018427387904}, std::int64_t{2}));
}

TEST(QueryRequest, JsonFormRoundTrips) {
  const char* text = R"({"type":"AND","conditions":[{"field":"a","op":"=","val":null},)"
                     R"({"type":"OR","conditions":[]}],"fields":["a"],"orderby":[{"field":"a","order":"desc"}],)"
                     R"("page":1,"size":5,"paging":false})";
  // Serialising keeps member order, a null val and an empty group, so the text comes back byte for
  // byte.
  EXPECT_EQ(json::serialize(QueryRequest::from_json(json::parse(text)).to_json()), text);
}

// The settings document's webapp.max_query_text_bytes bounds a query read
// from a request body, however the route reads it; a bound given by the
// caller still wins.
TEST(QueryRequest, TheSettingBoundsAQueryReadFromARequestBody) {
  // A bound of 10 bytes from the settings takes the place of kMaxTextBytes.
  korvantis::testing::use_settings("SmartKorvan:\n  webapp: {max_query_text_bytes: 10}\n");
  web::Application app;
  app.router().post("/body", [](web::Context& ctx) -> korvantis::Task<web::Response> {
    co_return web::json_response(ctx.body<QueryRequest>().to_json());
  });
  web::TestClient client(app);
  auto query = [](std::size_t bytes) {
    json::object condition{{"field", "title"}, {"op", "like"}, {"val", std::string(bytes, 'a')}};
    return json::value(json::object{{"type", "AND"}, {"conditions", json::array{condition}}, {"paging", true}});
  };

  const web::Response at = client.post("/body", query(10));
  EXPECT_EQ(at.status, 200u) << at.body;
  EXPECT_EQ(at.json(), query(10));
  const web::Response past = client.post("/body", query(11));
  ASSERT_EQ(past.status, 422u) << past.body;
  const json::value reply = past.json();
  const json::array& detail = reply.at("detail").as_array();
  ASSERT_EQ(detail.size(), 1u) << past.body;
  // An error raised while reading a request body gets "body" in front of its loc.
  EXPECT_EQ(detail[0].at("loc"), json::parse(R"(["body","conditions",0,"val"])"));
  EXPECT_EQ(detail[0].at("type"), "value_error");
  EXPECT_EQ(detail[0].at("msg"), "Value error, the value for field 'title' is longer than 10 bytes");

  // A direct from_json call without a bound uses the setting too. An explicit kMaxTextBytes
  // overrides it and takes 4096 bytes.
  EXPECT_NO_THROW(QueryRequest::from_json(query(10)));
  EXPECT_THROW(QueryRequest::from_json(query(11)), km::ValidationError);
  EXPECT_NO_THROW(QueryRequest::from_json(query(4096), QueryRequest::kMaxTextBytes));
}

TEST(Paging, JsonForm) {
  Paging p(PagingArgs{.page = 2, .size = 10, .rows = json::array{json::object{{"id", "1"}}}});
  // total is null until set_total gives it a number, and the rows are written as given.
  EXPECT_EQ(json::serialize(p.to_json()), R"({"page":2,"size":10,"total":null,"rows":[{"id":"1"}]})");
  p.set_total(11);
  EXPECT_EQ(json::serialize(p.to_json()), R"({"page":2,"size":10,"total":11,"rows":[{"id":"1"}]})");
}

}  // namespace
}  // namespace korvantis_core
