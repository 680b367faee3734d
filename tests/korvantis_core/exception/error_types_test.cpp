/*
 * Tests the exception types, each carrying a numeric code, a kind name, a message also returned by
 * what(), and an errors detail that is null unless given. The named kinds take
 * designated-initialiser options, and DataNotFoundException builds a fixed three-key detail from
 * its own options. The last test shows that the kinds are distinct types to catch clauses.
 */
#include <korvantis_core/exception/error_types.hpp>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

namespace korvantis_core {
namespace {

struct KindCase {
  std::string name;
  // Throws the exception under test, so each case can build it its own way.
  std::function<void()> raise;
  std::int64_t code;
  std::string kind;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class ExceptionKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ExceptionKinds, CarryTheirCodeNameAndMessage) {
  try {
    GetParam().raise();
    FAIL();
  } catch (const KorvantisException& e) {
    EXPECT_EQ(e.code(), GetParam().code);
    EXPECT_EQ(e.name(), GetParam().kind);
    EXPECT_EQ(e.message(), "boom");
    EXPECT_STREQ(e.what(), "boom");
    // With no errors option, the detail is JSON null.
    EXPECT_TRUE(e.errors().is_null());
  }
}

const KindCase kKinds[] = {
    {"Login", [] { throw LoginException({.message = "boom"}); }, 401, "LoginError"},
    {"Auth", [] { throw AuthException({.message = "boom"}); }, 401, "AuthError"},
    {"Permission", [] { throw PermissionException({.message = "boom"}); }, 403, "PermissionError"},
    {"Service", [] { throw ServiceErrorException({.message = "boom"}); }, 500, "ServiceError"},
    {"NotFound", [] { throw KorvantisException(404, "DataNotFoundError", "boom"); }, 404, "DataNotFoundError"},
};

INSTANTIATE_TEST_SUITE_P(All, ExceptionKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.name; });

TEST(ErrorTypes, DocumentationTexts) {
  // Each kDoc text is compared exactly, including its leading and trailing spaces.
  EXPECT_EQ(LoginException::kDoc, " 自定义 登录异常 ");
  EXPECT_EQ(AuthException::kDoc, " 自定义 令牌异常 ");
  EXPECT_EQ(PermissionException::kDoc, " 自定义 权限异常 ");
  EXPECT_EQ(ServiceErrorException::kDoc, " 自定义 服务异常 ");
  EXPECT_EQ(DataNotFoundException::kDoc, "自定义项目未找到异常");
}

TEST(ErrorTypes, TextDetailIsKept) {
  AuthException e({.message = "令牌无效", .errors = "Signature has expired"});
  EXPECT_EQ(e.errors(), json::value("Signature has expired"));
}

TEST(ErrorTypes, BaseKeepsAnyDetail) {
  // The base constructor takes a code, a name, a message and any JSON detail, whose key order is
  // kept.
  KorvantisException e(418, "Teapot", "short and stout", json::object{{"b", 1}, {"a", nullptr}});
  EXPECT_EQ(json::serialize(e.errors()), R"({"b":1,"a":null})");
}

TEST(DataNotFound, DefaultsListEveryKeyAsNull) {
  DataNotFoundException e;
  EXPECT_EQ(e.code(), 404);
  EXPECT_EQ(e.name(), "DataNotFoundError");
  EXPECT_EQ(e.message(), "数据未找到");
  EXPECT_STREQ(e.what(), "数据未找到");
  EXPECT_EQ(json::serialize(e.errors()), R"({"model_class":null,"primary_field":null,"primary_id":null})");
}

TEST(DataNotFound, KeepsTheArgumentsInDetailOrder) {
  // The options are given in another order, but the detail always lists model_class,
  // primary_field, primary_id; primary_id may be any JSON value.
  DataNotFoundException one({.model_class = "AuthUser", .primary_id = 7, .primary_field = "auth_user_id"});
  EXPECT_EQ(json::serialize(one.errors()),
            R"({"model_class":"AuthUser","primary_field":"auth_user_id","primary_id":7})");
  DataNotFoundException two({.message = "gone", .primary_field = json::array{"a", "b"}});
  EXPECT_EQ(two.message(), "gone");
  EXPECT_EQ(json::serialize(two.errors()), R"({"model_class":null,"primary_field":["a","b"],"primary_id":null})");
  // primary_field keeps text or an array, but an integer throws TypeError at construction.
  EXPECT_THROW(DataNotFoundException({.primary_field = 5}), korvantis::TypeError);
}

// A LoginException is not caught as AuthException, so the outer base-class handler receives it
// with its own name intact.
TEST(ErrorTypes, HandlersMatchByKind) {
  bool auth_caught = false;
  try {
    try {
      throw LoginException({.message = "x"});
    } catch (const AuthException&) {
      auth_caught = true;
    }
  } catch (const KorvantisException& e) {
    EXPECT_EQ(e.name(), "LoginError");
  }
  EXPECT_FALSE(auth_caught);
}

}  // namespace
}  // namespace korvantis_core
