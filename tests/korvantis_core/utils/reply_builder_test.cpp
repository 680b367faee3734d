#include <korvantis_core/utils/reply_builder.hpp>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <korvantis/web/http.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/schemas/query_schema.hpp>
#include <support.hpp>

namespace demo {

struct Paging {
  KORVANTIS_MODEL(Paging,
      (std::int64_t, total, .default_value(0)),
      (std::vector<korvantis::json::value>, items, .default_value({})))
};

// A table row as the data service's create and read return it.
struct Order {
  KORVANTIS_TABLE(.name = "orders")
  KORVANTIS_MODEL(Order,
      (std::int64_t, order_id, .primary_key()),
      (std::optional<std::int64_t>, parent_id),
      (std::int32_t, quantity, .default_value(0)),
      (std::int64_t, counted, .default_value(0).column(korvantis::model::col::Integer())))
};

}  // namespace demo

namespace korvantis_core {
namespace {

using korvantis::testing::use_settings;

void development() { use_settings("SmartKorvan:\n  environment: {model: dev, is_prod: false}\n"); }
void production() { use_settings("SmartKorvan:\n  environment: {model: prod, is_prod: true}\n"); }

std::string body(const korvantis::web::Response& r) {
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  return json::serialize(r.json());
}

struct EnvelopeCase {
  std::string name;
  bool prod;
  std::function<korvantis::web::Response()> build;
  std::string expected;
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class Envelopes : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(Envelopes, HaveTheExpectedBody) {
  GetParam().prod ? production() : development();
  EXPECT_EQ(body(GetParam().build()), GetParam().expected);
}

json::value body_data(const korvantis::web::Response& r) { return r.json().at("data"); }

demo::Paging page() {
  demo::Paging p;
  p.total = 1;
  p.items = {json::value(5)};
  return p;
}

const EnvelopeCase kEnvelopes[] = {
    {"SuccessDefaults", false, [] { return ResponseUtil::success(); },
     R"({"success":true,"code":200,"message":"操作成功","data":null,"name":null})"},
    {"SuccessNamesTheModel", false, [] { return ResponseUtil::success({.data = page()}); },
     R"({"success":true,"code":200,"message":"操作成功","data":{"total":1,"items":[5]},"name":"Paging"})"},
    {"SuccessKeepsAnEmptyGivenName", false, [] { return ResponseUtil::success({.data = page(), .name = ""}); },
     R"({"success":true,"code":200,"message":"操作成功","data":{"total":1,"items":[5]},"name":""})"},
    {"SuccessNamesPlainValues", false, [] { return ResponseUtil::success({.data = json::array{1}}); },
     R"({"success":true,"code":200,"message":"操作成功","data":[1],"name":"list"})"},
    {"SuccessTextPayload", false, [] { return ResponseUtil::success({.message = "好", .data = "x"}); },
     R"({"success":true,"code":200,"message":"好","data":"x","name":"str"})"},
    {"SuccessRuntimeValue", false,
     [] { return ResponseUtil::success({.data = korvantis::model::Value(korvantis::model::Date{2024, 1, 2})}); },
     R"({"success":true,"code":200,"message":"操作成功","data":"2024-01-02","name":"date"})"},
    {"FailureDefaults", false, [] { return ResponseUtil::failure(); },
     R"({"success":false,"code":500,"message":"操作失败","data":null,"name":""})"},
    {"FailureWithCodeAndPage", false, [] { return ResponseUtil::failure({.code = 404, .data = page()}); },
     R"({"success":false,"code":404,"message":"操作失败","data":{"total":1,"items":[5]},"name":"Paging"})"},
    {"ErrorNoneOutsideProduction", false, [] { return ResponseUtil::error({.error = nullptr}); },
     R"({"success":false,"code":500,"message":"服务器异常","error":null,"name":""})"},
    {"ErrorDetailOutsideProduction", false,
     [] { return ResponseUtil::error({.error = json::object{{"k", 1}}, .code = 422, .name = "RequestValidationError"}); },
     R"({"success":false,"code":422,"message":"服务器异常","error":{"k":1},"name":"RequestValidationError"})"},
    {"ErrorInProductionHidesDetail", true,
     [] { return ResponseUtil::error({.error = "trace", .message = "服务器内部错误", .code = 401, .name = "AuthError"}); },
     R"({"success":false,"code":401,"message":"服务器内部错误生产环境不提供详细错误，请联系管理员解决遇到的问题","error":null,"name":"AuthError"})"},
    {"ErrorInProductionStillNamesTheRecord", true, [] { return ResponseUtil::error({.error = page()}); },
     R"({"success":false,"code":500,"message":"服务器异常生产环境不提供详细错误，请联系管理员解决遇到的问题","error":null,"name":"Paging"})"},
    {"SuccessUnchangedInProduction", true, [] { return ResponseUtil::success({.data = 1}); },
     R"({"success":true,"code":200,"message":"操作成功","data":1,"name":"int"})"},
    {"FailureUnchangedInProduction", true, [] { return ResponseUtil::failure({.data = true}); },
     R"({"success":false,"code":500,"message":"操作失败","data":true,"name":"bool"})"},
};

INSTANTIATE_TEST_SUITE_P(All, Envelopes, ::testing::ValuesIn(kEnvelopes),
                         [](const auto& info) { return info.param.name; });

// Names and messages come from the request (Host header, decoded path):
// bytes that are not UTF-8 must not make the reply unreadable.
// Query records give a 64-bit column as text: a row in a reply does too.
TEST(ResponseUtil, ATableRowsSixtyFourBitColumnsAreDecimalTextAsInQueryRecords) {
  development();
  demo::Order order = korvantis::model::make<demo::Order>();
  order.order_id = 391096190634037248;
  order.quantity = 3;
  order.counted = 9007199254740993;
  const std::string row =
      R"({"order_id":"391096190634037248","parent_id":null,"quantity":3,"counted":9007199254740993})";
  EXPECT_EQ(body(ResponseUtil::success({.data = order})),
            R"({"success":true,"code":200,"message":"操作成功","data":)" + row + R"(,"name":"Order"})");
  order.parent_id = -9223372036854775807 - 1;
  EXPECT_EQ(json::serialize(body_data(ResponseUtil::success({.data = std::vector<demo::Order>{order}}))),
            R"([{"order_id":"391096190634037248","parent_id":"-9223372036854775808","quantity":3,)"
            R"("counted":9007199254740993}])");
}

TEST(ResponseUtil, InvalidUtf8BecomesReplacementCharactersAndTheBodyParses) {
  development();
  const auto reply = ResponseUtil::error({.error = nullptr, .message = "m\xc3", .code = 400, .name = "\xff\xfe/a"});
  EXPECT_EQ(reply.body,
            "{\"success\":false,\"code\":400,\"message\":\"m\xEF\xBF\xBD\",\"error\":null,"
            "\"name\":\"\xEF\xBF\xBD\xEF\xBF\xBD/a\"}");
  EXPECT_EQ(reply.json().at("name").as_string(), "\xEF\xBF\xBD\xEF\xBF\xBD/a");
}

korvantis_core::Paging query_page() {
  korvantis_core::Paging p({.page = 2, .size = 1, .rows = json::array{json::object{{"id", "7"}}}});
  p.set_total(3);
  return p;
}

TEST(ResponseUtil, QueryPagesAreNamedPaging) {
  development();
  const std::string data = R"({"page":2,"size":1,"total":3,"rows":[{"id":"7"}]})";
  const korvantis_core::Paging kept = query_page();
  const std::pair<korvantis::web::Response, std::string> cases[] = {
      {ResponseUtil::success({.data = query_page()}),
       R"({"success":true,"code":200,"message":"操作成功","data":)" + data + R"(,"name":"Paging"})"},
      {ResponseUtil::success({.data = kept}),
       R"({"success":true,"code":200,"message":"操作成功","data":)" + data + R"(,"name":"Paging"})"},
      {ResponseUtil::failure({.code = 404, .data = query_page()}),
       R"({"success":false,"code":404,"message":"操作失败","data":)" + data + R"(,"name":"Paging"})"},
      {ResponseUtil::error({.error = query_page()}),
       R"({"success":false,"code":500,"message":"服务器异常","error":)" + data + R"(,"name":"Paging"})"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(body(reply), expected);
  EXPECT_EQ(kept.rows().size(), 1u);  // a page given by reference is copied, not emptied
}

TEST(ResponseUtil, ProductionSwitchIsReadOnEveryCall) {
  development();
  auto& env = const_cast<AppConfigSetting&>(AppConfig()).environment;
  EXPECT_EQ(ResponseUtil::error_envelope({.error = "d"}).error, json::value("d"));
  env.is_prod = true;
  ErrorResponse hidden = ResponseUtil::error_envelope({.error = "d"});
  EXPECT_TRUE(hidden.error.is_null());
  EXPECT_EQ(hidden.name, "str");
  env.is_prod = false;
  EXPECT_EQ(ResponseUtil::error_envelope({.error = "d"}).message, "服务器异常");
}

// A long list is written a part at a time while it is sent: the text a
// client reads is the one a whole reply has; a short list is sent whole.
TEST(ResponseUtil, ALongListGoesOutInPartsOfTheSameText) {
  development();
  for (std::size_t rows : {std::size_t{10}, std::size_t{1024}, std::size_t{1025}, std::size_t{20'000}}) {
    json::array list;
    for (std::size_t i = 0; i < rows; ++i) {
      list.push_back(json::object{{"id", i}, {"body", std::string(40, 'b')}, {"rank", 1.0}});
    }
    std::string data;
    korvantis::web::write_json(data, list);
    for (bool failure : {false, true}) {
      const std::string whole = (failure ? R"({"success":false,"code":404,"message":"操作失败","data":)"
                                         : R"({"success":true,"code":200,"message":"操作成功","data":)") +
                                data + R"(,"name":"list"})";
      korvantis::web::Response r =
          failure ? ResponseUtil::failure({.code = 404, .data = list}) : ResponseUtil::success({.data = list});
      EXPECT_EQ(r.rest != nullptr, rows > 1024 && whole.size() > (256u << 10)) << rows;
      EXPECT_LE(r.body.size(), (256u << 10) + 200u) << rows;
      r.read_rest();
      EXPECT_EQ(r.body, whole) << rows;
    }
    json::object page{{"page", 1}, {"rows", list}};
    korvantis::web::Response r = ResponseUtil::success({.data = page, .name = "Paging"});
    EXPECT_EQ(r.rest != nullptr, rows == 20'000);
    r.read_rest();
    EXPECT_EQ(r.body, R"({"success":true,"code":200,"message":"操作成功","data":{"page":1,"rows":)" + data +
                          R"(},"name":"Paging"})");
  }
}

TEST(ResponseUtil, EveryCodeTravelsWithStatus200) {
  development();
  for (std::int64_t code : {200, 401, 404, 422, 500}) {
    auto r = ResponseUtil::error({.error = nullptr, .code = code});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.json().at("code"), code);
    EXPECT_EQ(ResponseUtil::failure({.code = code}).status, 200u);
  }
}

}  // namespace
}  // namespace korvantis_core
