/*
 * Tests the exception handlers registered on an application. Each failure becomes a JSON envelope
 * with HTTP status 200 holding success, code, name, message and error. The failures covered are
 * routing misses, an endpoint's HttpException, a framework kind, request or model validation, a
 * database integrity error, and any other exception. The name pairs the kind with the request URL,
 * and the error holds the detail. A second fixture runs the same routes with production settings,
 * where the detail is dropped and a notice is appended to the message.
 */
#include <korvantis_core/exception/fault_hooks.hpp>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/web/test_client.hpp>
#include <korvantis_core/exception/error_types.hpp>

#include "support.hpp"

namespace korvantis_core {
namespace {

namespace web = korvantis::web;
using korvantis::Task;
using korvantis::testing::use_settings;

// name needs at least 2 characters and size has no default, so {"name":"x"} yields two errors.
struct Item {
  KORVANTIS_MODEL(Item,
    (std::string, name, .min_length(2)),
    (std::int64_t, size))
};

// Wraps a thrower in an endpoint; the co_return makes the lambda a coroutine, and its text is
// never reached on these routes.
web::Endpoint raising(std::function<void()> thrower) {
  return [thrower](web::Context&) -> Task<web::Response> {
    thrower();
    co_return web::text_response("unreachable");
  };
}

/// An application with one route per kind of failure, handlers installed.
class FaultHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // prod_ is read here, so a subclass must set it before calling this SetUp.
    use_settings(prod_ ? "SmartKorvan:\n  environment: {model: prod, is_prod: true}\n"
                       : "SmartKorvan:\n  environment: {model: dev, is_prod: false}\n");
    auto& r = app_.router();
    r.get("/http404", raising([] { throw web::HttpException(404, "no such item"); }));
    r.get("/http400", raising([] { throw web::HttpException(400, "bad input"); }));
    r.get("/http401", raising([] {
      // This route throws with a WWW-Authenticate header, which envelope() checks is not passed to
      // the reply.
      throw web::HttpException(401, "Not authenticated", web::Headers{{"WWW-Authenticate", "Bearer"}});
    }));
    r.get("/permission", raising([] { throw PermissionException({.message = "m", .errors = "e"}); }));
    r.get("/notfound", raising([] { throw DataNotFoundException({.model_class = "User", .primary_id = 7}); }));
    r.get("/auth", raising([] { throw AuthException({.message = "token"}); }));
    r.get("/login", raising([] { throw LoginException({.message = "login"}); }));
    r.get("/service", raising([] { throw ServiceErrorException({.message = "svc"}); }));
    r.post("/items", [](web::Context& ctx) -> Task<web::Response> {
      Item item = ctx.body<Item>();
      co_return web::json_response(item);
    });
    r.get("/model", raising([] { korvantis::model::validate<Item>(boost::json::parse(R"({"name":"x"})")); }));
    r.get("/integrity", raising([] { throw korvantis::sql::IntegrityError("UNIQUE constraint failed: item.id"); }));
    r.get("/integrity-empty", raising([] { throw korvantis::sql::IntegrityError(""); }));
    r.get("/value", raising([] { throw korvantis::ValueError("bad value"); }));
    r.get("/ok", [](web::Context&) -> Task<web::Response> { co_return web::text_response("fine"); });
    register_exception_handlers(app_);
  }

  /// The reply's envelope; every reply has HTTP status 200 and no failure header.
  boost::json::object envelope(const web::Response& r) {
    EXPECT_EQ(r.status, 200u);
    // Headers from the original failure, such as Allow for 405 and WWW-Authenticate for 401, must
    // not reach the reply.
    EXPECT_FALSE(r.header("allow"));
    EXPECT_FALSE(r.header("www-authenticate"));
    return r.json().as_object();
  }

  bool prod_ = false;
  web::Application app_;
};

TEST_F(FaultHooks, UnknownPathIs404FromTheStatusHandler) {
  web::TestClient client(app_);
  auto e = envelope(client.get("/nowhere"));
  EXPECT_EQ(e.at("success"), false);
  EXPECT_EQ(e.at("code"), 404);
  EXPECT_EQ(e.at("name"), "HTTPException (http://testserver/nowhere)");
  EXPECT_EQ(e.at("message"), "未找到");
  // For a routing miss, the error is the status number and reason phrase.
  EXPECT_EQ(e.at("error"), "404: Not Found");
}

// The name quotes the Host header as sent: bytes that are not UTF-8 become
// U+FFFD, so that the reply stays readable by strict JSON parsers.
TEST_F(FaultHooks, HostHeaderThatIsNotUtf8StillGivesAReadableEnvelope) {
  web::TestClient client(app_);
  const web::Response r = client.get("/nowhere", web::Headers{{"Host", "\xff\xfe:80"}});
  EXPECT_EQ(r.body.find("\xff"), std::string::npos);
  auto e = envelope(r);  // parses strictly
  EXPECT_EQ(e.at("name"), "HTTPException (http://\xEF\xBF\xBD\xEF\xBF\xBD:80/nowhere)");
}

TEST_F(FaultHooks, OtherMethodIs405WithoutAllowHeader) {
  web::TestClient client(app_);
  auto e = envelope(client.request("DELETE", "/ok"));
  EXPECT_EQ(e.at("code"), 405);
  EXPECT_EQ(e.at("message"), "方法不允许");
  EXPECT_EQ(e.at("error"), "405: Method Not Allowed");
}

TEST_F(FaultHooks, HttpErrorsFromEndpoints) {
  web::TestClient client(app_);
  auto e404 = envelope(client.get("/http404"));
  EXPECT_EQ(e404.at("message"), "未找到");  // the status handler, not the general HTTP one
  // A 404 from an endpoint keeps the "404: " prefix before its detail, while a 400 below has the
  // bare detail as its error.
  EXPECT_EQ(e404.at("error"), "404: no such item");

  auto e400 = envelope(client.get("/http400"));
  EXPECT_EQ(e400.at("code"), 400);
  EXPECT_EQ(e400.at("message"), "请求异常");
  EXPECT_EQ(e400.at("error"), "bad input");

  auto e401 = envelope(client.get("/http401"));
  EXPECT_EQ(e401.at("code"), 401);
  EXPECT_EQ(e401.at("message"), "请求异常");
}

TEST_F(FaultHooks, FrameworkKindsKeepTheirCodeNameAndDetail) {
  web::TestClient client(app_);
  auto p = envelope(client.get("/permission"));
  EXPECT_EQ(p.at("code"), 403);
  EXPECT_EQ(p.at("name"), "PermissionError (http://testserver/permission)");
  EXPECT_EQ(p.at("message"), "m");
  EXPECT_EQ(p.at("error"), "e");

  auto nf = envelope(client.get("/notfound"));  // row 1, not the 404 status handler
  EXPECT_EQ(nf.at("code"), 404);
  EXPECT_EQ(nf.at("name"), "DataNotFoundError (http://testserver/notfound)");
  EXPECT_EQ(nf.at("message"), "数据未找到");
  EXPECT_EQ(nf.at("error"), boost::json::parse(R"({"model_class":"User","primary_field":null,"primary_id":7})"));

  auto a = envelope(client.get("/auth"));
  EXPECT_EQ(a.at("code"), 401);
  EXPECT_EQ(a.at("name"), "AuthError (http://testserver/auth)");
  // With no errors option, the error is null.
  EXPECT_EQ(a.at("error"), nullptr);
  auto l = envelope(client.get("/login"));
  EXPECT_EQ(l.at("code"), 401);
  EXPECT_EQ(l.at("name"), "LoginError (http://testserver/login)");
  EXPECT_EQ(envelope(client.get("/service")).at("code"), 500);
}

TEST_F(FaultHooks, ValidationErrorsBecomeFieldMessages) {
  web::TestClient client(app_);
  // The too-short name and the missing size give two entries, in the model's field order.
  auto body = envelope(client.post("/items", boost::json::parse(R"({"name":"x"})")));
  EXPECT_EQ(body.at("code"), 422);
  EXPECT_EQ(body.at("name"), "RequestValidationError (http://testserver/items)");
  EXPECT_EQ(body.at("message"), "验证失败");
  EXPECT_EQ(body.at("error"), boost::json::parse(
      R"([{"field":"name","message":"长度不能少于 2 个字符"},{"field":"size","message":"该字段为必填项"}])"));

  auto model = envelope(client.get("/model"));
  EXPECT_EQ(model.at("code"), 422);
  EXPECT_EQ(model.at("name"), "ValidationError (http://testserver/model)");
  // A validation failure outside request parsing is named ValidationError instead and still gives
  // both entries.
  EXPECT_EQ(model.at("error").as_array().size(), 2u);
}

TEST_F(FaultHooks, IntegrityAndAnyOtherFailure) {
  web::TestClient client(app_);
  auto i = envelope(client.get("/integrity"));
  EXPECT_EQ(i.at("code"), 500);
  EXPECT_EQ(i.at("name"), "IntegrityError (http://testserver/integrity)");
  EXPECT_EQ(i.at("message"), "数据库内部完整性错误");
  EXPECT_EQ(i.at("error"), "UNIQUE constraint failed: item.id");
  // An empty database message stays an empty error rather than being replaced.
  EXPECT_EQ(envelope(client.get("/integrity-empty")).at("error"), "");

  // The name quotes the full URL, including the query string as sent.
  auto v = envelope(client.get("/value?x=1&y=two"));
  EXPECT_EQ(v.at("code"), 500);
  EXPECT_EQ(v.at("name"), "Exception (http://testserver/value?x=1&y=two)");
  EXPECT_EQ(v.at("message"), "服务器内部错误");
  EXPECT_EQ(v.at("error"), "bad value");
}

TEST_F(FaultHooks, SuccessfulRepliesPassThroughUnchanged) {
  web::TestClient client(app_);
  web::Response r = client.get("/ok");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "fine");
}

class FaultHooksProduction : public FaultHooks {
 protected:
  // prod_ is set before the base SetUp reads it to choose the settings.
  void SetUp() override {
    prod_ = true;
    FaultHooks::SetUp();
  }
};

TEST_F(FaultHooksProduction, EveryErrorLosesItsDetailAndGetsTheNotice) {
  web::TestClient client(app_);
  const std::string notice = "生产环境不提供详细错误，请联系管理员解决遇到的问题";
  struct Expect {
    const char* path;
    std::int64_t code;
    const char* message;
  };
  for (const Expect& x : {Expect{"/nowhere", 404, "未找到"}, Expect{"/permission", 403, "m"},
                          Expect{"/http400", 400, "请求异常"}, Expect{"/value", 500, "服务器内部错误"},
                          Expect{"/integrity", 500, "数据库内部完整性错误"}}) {
    auto e = envelope(client.get(x.path));
    EXPECT_EQ(e.at("code"), x.code) << x.path;
    EXPECT_EQ(e.at("message"), boost::json::value(std::string(x.message) + notice)) << x.path;
    EXPECT_EQ(e.at("error"), nullptr) << x.path;
    // Only the permission case checks the name's prefix; for the others the empty prefix always
    // matches.
    EXPECT_TRUE(e.at("name").as_string().starts_with(x.code == 403 ? "PermissionError (" : "")) << x.path;
  }
  // Request validation errors also lose their detail in production.
  auto v = envelope(client.post("/items", boost::json::parse("{}")));
  EXPECT_EQ(v.at("code"), 422);
  EXPECT_EQ(v.at("error"), nullptr);
}

}  // namespace
}  // namespace korvantis_core
