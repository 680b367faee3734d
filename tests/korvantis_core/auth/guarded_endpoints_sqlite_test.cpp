// Guarded routes end to end: login, current user, role and permission checks
// and router sessions, through the web test client on an SQLite "Auth" database.
#include <korvantis_core/auth/guarded_endpoints.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/offload.hpp>
#include <korvantis/crypto/jwt.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/test_client.hpp>
#include <korvantis_core/exception/fault_hooks.hpp>
#include <korvantis_core/models/auth_tables.hpp>
#include <korvantis_core/services/policy_manager.hpp>
#include <korvantis_core/services/session_provider.hpp>
#include "run.hpp"
#include "support.hpp"

namespace korvantis_core {
namespace {

namespace web = korvantis::web;
namespace km = korvantis::model;
namespace sql = korvantis::sql;
using korvantis::Task;
using korvantis::testing::run;

// The JWT secret written into the settings. Tests use it to decode issued tokens and to sign
// forged ones whose signatures the server accepts.
constexpr const char* kKey = "guarded-sqlite-test-key";

// Each test gets a new SQLite file in its own temporary directory, five users, a role and
// permission policy, and the routers below mounted on app_.
class Guarded : public ::testing::Test {
 protected:
  // The settings must be in place before the auth engine is asked for, and the tables must exist
  // before add_user and the policy calls write rows.
  void SetUp() override {
    const std::string url = "sqlite:///" + (dir_.path() / "auth.db").string();
    // The database entry named Auth is the one with_db_ asks for through db_config_name. The low
    // password_hash_cost keeps each hashing in setup and login short.
    korvantis::testing::use_settings(std::string("SmartKorvan:\n"
                                                 "  environment: {model: dev, journal_level: INFO}\n"
                                                 "  auth: {token_jwt_secret_key: ") +
                                     kKey + ", password_hash_cost: 4}\n" +
                                     "  storage:\n    database:\n      - {name: Auth, url: '" + url + "'}\n");
    sql::create_all(*DBEngineService::get_auth_engine(), auth_registry().metadata());
    alice_ = add_user("alice", "alice-pw", true);
    bob_ = add_user("bob", "bob-pw", true);
    // carol is stored inactive, so even her correct password is refused.
    carol_ = add_user("carol", "carol-pw", false);
    dan_ = add_user("dan", "dan-pw", true);
    erin_ = add_user("erin", "erin-pw", true);
    // In this policy alice is admin, admin includes editor, and editor may read user, so alice
    // reaches the users_ routes only through that chain. bob is only reviewer.
    run([]() -> Task<void> {
      // Arguments are built first: g++ 12 mishandles braced lists inside co_await.
      PermissionService policy;
      PermissionService::RoleArgs alice_admin{.user = "alice", .role = "admin"};
      PermissionService::RoleRoleArgs admin_editor{.parent_role = "admin", .child_role = "editor"};
      PermissionService::PermArgs editor_reads{.role = "editor", .obj = "user", .act = "read"};
      PermissionService::RoleArgs bob_reviewer{.user = "bob", .role = "reviewer"};
      co_await policy.add_role_for_user(alice_admin);
      co_await policy.add_role_for_role(admin_editor);
      co_await policy.add_permission(editor_reads);
      co_await policy.add_role_for_user(bob_reviewer);
      // dan reads documents and is a member; erin purges them and administers.
      PermissionService::PermArgs reader_reads{.role = "reader", .obj = "doc", .act = "read"};
      PermissionService::PermArgs purger_purges{.role = "purger", .obj = "doc", .act = "purge"};
      PermissionService::RoleArgs dan_reader{.user = "dan", .role = "reader"};
      PermissionService::RoleArgs dan_member{.user = "dan", .role = "member"};
      PermissionService::RoleArgs erin_purger{.user = "erin", .role = "purger"};
      PermissionService::RoleArgs erin_orgadmin{.user = "erin", .role = "orgadmin"};
      co_await policy.add_permission(reader_reads);
      co_await policy.add_permission(purger_purges);
      co_await policy.add_role_for_user(dan_reader);
      co_await policy.add_role_for_user(dan_member);
      co_await policy.add_role_for_user(erin_purger);
      co_await policy.add_role_for_user(erin_orgadmin);
    }());

    auto& r = app_.router();
    // Returns the token under the key token, which login() below reads back.
    r.post("/auth/login", [](web::Context& ctx) -> Task<web::Response> {
      RequestSession& db = co_await ctx.get(AuthService::auth_session());
      AuthLogin login = ctx.body<AuthLogin>();
      std::string token = co_await AuthService::login(db.session, std::move(login));
      co_return web::json_response(json::object{{"token", token}});
    });
    me_.get("/me", [](web::Context& ctx) -> Task<web::Response> {
      std::shared_ptr<AuthUserResponse>& user = co_await ctx.get(AuthService::current_user());
      co_return web::json_response(*user);
    });
    // Loads the current user's stored row in the request's auth session and hands it to
    // modify_password together with the submitted old and new password.
    me_.post("/password", [](web::Context& ctx) -> Task<web::Response> {
      std::shared_ptr<AuthUserResponse>& user = co_await ctx.get(AuthService::current_user());
      RequestSession& db = co_await ctx.get(AuthService::auth_session());
      auto row = co_await db->get<AuthUser>(km::Value(user->auth_user_id));
      AuthPassword change = ctx.body<AuthPassword>();
      co_await AuthService::modify_password(db.session, std::move(change), *row);
      co_return web::text_response("changed");
    });
    // The path joins the include prefix /api, the router prefix /users and the route, giving
    // /api/users/{id}, guarded by the router's rule of reading user.
    users_.get("/{id}", ok("user"));
    // Adds a role check for admin in front of the router's permission rule.
    users_.get("/admin/{id}", ok("admin"), {}, GuardOptions{.auth_role = "admin"});
    // reports_ names no object or action, so only the reviewer role is checked.
    reports_.get("/{id}", ok("report"), {}, GuardOptions{.auth_role = "reviewer"});
    users_.post("/{id}", ok("unreached"));  // a rule for POST only
    multi_.api_route("/x", ok("multi"), web::RouteOptions{.methods = {"GET", "POST"}});
    // no_db_ has no db_config_name, so asking it for a session fails inside the request with a 500
    // reply; with_db_ yields a session.
    no_db_.get("/s", session_endpoint(no_db_));
    with_db_.get("/s", session_endpoint(with_db_));
    // Adds and flushes a row, then throws. RouterSessions shows that the row never reaches the
    // database afterwards.
    with_db_.get("/fail", [this](web::Context& ctx) -> Task<web::Response> {
      RequestSession& db = co_await ctx.get(with_db_.get_async_session());
      auto row = std::make_shared<AuthUser>(km::make<AuthUser>());
      row->username = "dave";
      row->password = AuthService::hash_password("x");
      db->add(row);
      co_await db->flush();
      throw korvantis::ValueError("endpoint failed");
    });
    // "/{id}" at the router's root: its pattern also ends every deeper path.
    docs_.get("/{id}", seen("doc"), {}, GuardOptions{.auth_act = "read"});
    docs_.get("/{id}/purge", seen("purge"), {}, GuardOptions{.auth_act = "purge"});
    // No user holds write on doc, so this POST is refused for everyone.
    docs_.post("/{id}", seen("write"), {}, GuardOptions{.auth_act = "write"});
    // Two roles under one prefix, the first route's pattern ending the second's paths.
    org_.get("/{name}", seen("member"), {}, GuardOptions{.auth_role = "member"});
    // dan is member and erin is orgadmin, so each of them reaches only one of these two routes.
    org_.get("/{name}/admin", seen("orgadmin"), {}, GuardOptions{.auth_role = "orgadmin"});
    // me_ has no prefix, so its routes answer at /me and /password.
    app_.include_router(me_);
    app_.include_router(docs_, web::IncludeOptions{.prefix = "/docs"});
    app_.include_router(org_, web::IncludeOptions{.prefix = "/api/org"});
    app_.include_router(users_, web::IncludeOptions{.prefix = "/api"});
    app_.include_router(reports_);
    app_.include_router(multi_);
    app_.include_router(no_db_, web::IncludeOptions{.prefix = "/nodb"});
    app_.include_router(with_db_, web::IncludeOptions{.prefix = "/db"});
    // Errors from endpoints and checkers become JSON replies with HTTP status 200 and the real
    // code in the body, which envelope() relies on.
    register_exception_handlers(app_);
  }

  static web::Endpoint ok(std::string what) {
    return [what](web::Context&) -> Task<web::Response> { co_return web::text_response(what); };
  }
  // An endpoint that records that it ran (a HEAD reply has no body to show it).
  web::Endpoint seen(std::string what) {
    // Captures this to append to reached_, which each test reads after its requests.
    return [this, what](web::Context&) -> Task<web::Response> {
      reached_.push_back(what);
      co_return web::text_response(what);
    };
  }
  static web::Endpoint session_endpoint(const AuthRouter& router) {
    // Captures the router by reference; the routers are fixture members and outlive every request
    // the test makes.
    return [&router](web::Context& ctx) -> Task<web::Response> {
      RequestSession& db = co_await ctx.get(router.get_async_session());
      // std::to_string of the bool gives 1 when the session holds a pointer and 0 when it does
      // not.
      co_return web::text_response(std::to_string(reinterpret_cast<std::uintptr_t>(db.session.get()) != 0));
    };
  }

  std::int64_t add_user(std::string name, std::string password, bool active) {
    // The values are passed in as coroutine parameters, so the frame holds its own copies instead
    // of reading from the lambda object. The row is committed on its own session, and the id read
    // back after the commit is the value the tests compare with token claims.
    return run([](std::string name, std::string password, bool active) -> Task<std::int64_t> {
      sql::AsyncSession session(*DBEngineService::get_auth_async_engine());
      auto user = std::make_shared<AuthUser>(km::make<AuthUser>());
      user->username = name;
      user->password = co_await AuthService::hash_password_async(password);
      user->is_active = active;
      session.add(user);
      co_await session.commit();
      co_await session.close();
      co_return user->auth_user_id;
    }(std::move(name), std::move(password), active));
  }

  std::string bob_token(web::TestClient& client) { return login(client, "bob", "bob-pw"); }

  // Returns an empty string when the reply holds no token, so a refused login can be checked with
  // empty().
  std::string login(web::TestClient& client, const std::string& name, const std::string& password) {
    auto reply = client.post("/auth/login", json::object{{"username", name}, {"password", password}});
    const json::value body = reply.json();
    if (!body.as_object().contains("token")) return {};
    return std::string(body.at("token").as_string());
  }

  static web::Headers bearer(const std::string& token) { return web::Headers{{"Authorization", "Bearer " + token}}; }

  // Asserts HTTP 200 because error replies carry their code inside the body, not in the status.
  static json::object envelope(const web::Response& reply) {
    EXPECT_EQ(reply.status, 200u);
    return reply.json().as_object();
  }

  static void expect_error(const web::Response& reply, std::int64_t code, const std::string& message) {
    const json::object e = envelope(reply);
    EXPECT_EQ(e.at("success"), false);
    EXPECT_EQ(e.at("code"), code);
    EXPECT_EQ(e.at("message"), json::value(message)) << json::serialize(e);
  }

  // Seconds since the epoch, the unit of the exp claim in the tokens the tests sign themselves.
  static std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Declared first, so it is destroyed after every other member.
  korvantis::testing::TempDir dir_;
  std::int64_t alice_ = 0, bob_ = 0, carol_ = 0, dan_ = 0, erin_ = 0;
  std::vector<std::string> reached_;
  web::Application app_;
  AuthRouter me_;
  AuthRouter users_{AuthRouterOptions{.auth_obj = "user", .auth_act = "read"}, web::RouterOptions{.prefix = "/users"}};
  AuthRouter reports_{AuthRouterOptions{}, web::RouterOptions{.prefix = "/reports"}};
  // multi_ carries the same rule as users_ but serves one route for both GET and POST.
  AuthRouter multi_{AuthRouterOptions{.auth_obj = "user", .auth_act = "read"}, web::RouterOptions{.prefix = "/multi"}};
  AuthRouter no_db_;
  AuthRouter with_db_{AuthRouterOptions{.db_config_name = "Auth"}};
  // docs_ fixes the object doc, and each of its routes names its own action.
  AuthRouter docs_{AuthRouterOptions{.auth_obj = "doc"}};
  AuthRouter org_;
};

TEST_F(Guarded, LoginIssuesATokenThatNamesTheCurrentUser) {
  web::TestClient client(app_);
  const std::string token = login(client, "alice", "alice-pw");
  ASSERT_FALSE(token.empty());
  // The token decodes with the settings' key, and the id claim holds the user's id as text.
  const json::object claims = korvantis::crypto::jwt_decode(token, kKey);
  EXPECT_EQ(claims.at("sub"), "alice");
  EXPECT_EQ(claims.at("id"), json::value(std::to_string(alice_)));
  auto me = client.get("/me", bearer(token));
  EXPECT_EQ(me.json().at("username"), "alice");
  EXPECT_FALSE(me.json().as_object().contains("password"));
  EXPECT_FALSE(me.json().at("last_login").is_null());  // committed before the token was signed
  // logout changes nothing: the token stays valid until it expires
  AuthService::logout();
  EXPECT_EQ(client.get("/me", bearer(token)).json().at("username"), "alice");
}

TEST_F(Guarded, LoginRefusals) {
  web::TestClient client(app_);
  auto attempt = [&](const char* name, const char* password) {
    return client.post("/auth/login", json::object{{"username", name}, {"password", password}});
  };
  // An unknown name, a wrong password, and an inactive user with a wrong password share one
  // message. Only an inactive user's correct password gets the separate message, so inactivity
  // shows only to a caller who knows the password.
  expect_error(attempt("nobody", "x"), 401, "登录失败，错误的用户名或密码。");
  expect_error(attempt("alice", "wrong"), 401, "登录失败，错误的用户名或密码。");
  expect_error(attempt("carol", "wrong"), 401, "登录失败，错误的用户名或密码。");
  expect_error(attempt("carol", "carol-pw"), 401, "登录失败，账户未激活或被锁定。");
}

// started() counts jobs begun on the password pool. Each refused login must start exactly one job
// whether the name exists or not, so both cases cost the pool the same work.
TEST_F(Guarded, AnUnknownNameCostsOneBcryptCheckLikeAWrongPassword) {
  web::TestClient client(app_);
  const korvantis::WorkerPool& pool = AuthService::password_pool();
  for (int round = 0; round < 2; ++round) {  // the first builds the fixed hash, later ones reuse it
    for (const char* name : {"nobody", "alice"}) {
      SCOPED_TRACE(name);
      const std::uint64_t before = pool.started();
      expect_error(client.post("/auth/login", json::object{{"username", name}, {"password", "wrong"}}), 401,
                   "登录失败，错误的用户名或密码。");
      EXPECT_EQ(pool.started(), before + 1);
    }
  }
}

// A stored password that is not a hash makes the login fail with a shorter message, and the reply
// never contains the stored text.
TEST_F(Guarded, StoredTextThatIsNoHashFailsTheLoginWithoutShowingIt) {
  run([](std::int64_t id) -> Task<void> {
    sql::AsyncSession session(*DBEngineService::get_auth_async_engine());
    auto row = co_await session.get<AuthUser>(km::Value(id));
    row->password = "plain-secret";
    co_await session.commit();
    co_await session.close();
  }(bob_));
  web::TestClient client(app_);
  auto reply = client.post("/auth/login", json::object{{"username", "bob"}, {"password", "plain-secret"}});
  expect_error(reply, 401, "登录失败");
  EXPECT_EQ(json::serialize(reply.json()).find("plain-secret"), std::string::npos);
}

TEST_F(Guarded, CurrentUserRefusals) {
  web::TestClient client(app_);
  // forged signs with the real key and an expiry ten minutes ahead, so only the claims themselves
  // can cause a refusal.
  const auto forged = [](json::object claims) {
    claims["exp"] = now_seconds() + 600;
    return korvantis::crypto::jwt_encode(claims, kKey);
  };
  // no header: the scheme's own 401
  auto none = envelope(client.get("/me"));
  EXPECT_EQ(none.at("code"), 401);
  EXPECT_NE(json::serialize(none).find("Not authenticated"), std::string::npos);

  // Undecodable and expired tokens share one message; the cases below, whose signatures hold, get
  // another.
  expect_error(client.get("/me", bearer("garbage")), 401, "用户token已失效，请重新登录");
  const std::string expired = korvantis::crypto::jwt_encode({{"sub", "alice"}, {"id", std::to_string(alice_)},
                                                             {"exp", now_seconds() - 5}}, kKey);
  expect_error(client.get("/me", bearer(expired)), 401, "用户token已失效，请重新登录");

  // A sub naming a different user than the id, or a missing id, is refused with a null error. A
  // non-numeric id fills error, and an unknown id fills it with a lookup message naming AuthUser.
  auto other = envelope(client.get("/me", bearer(forged({{"sub", "bob"}, {"id", std::to_string(alice_)}}))));
  EXPECT_EQ(other.at("message"), "用户token不合法");
  EXPECT_TRUE(other.at("error").is_null());

  auto no_id = envelope(client.get("/me", bearer(forged({{"sub", "alice"}}))));
  EXPECT_EQ(no_id.at("message"), "用户token不合法");
  EXPECT_TRUE(no_id.at("error").is_null());

  auto text_id = envelope(client.get("/me", bearer(forged({{"sub", "alice"}, {"id", "abc"}}))));
  EXPECT_EQ(text_id.at("message"), "用户token不合法");
  EXPECT_FALSE(text_id.at("error").is_null());

  auto gone = envelope(client.get("/me", bearer(forged({{"sub", "ghost"}, {"id", "999999"}}))));
  EXPECT_EQ(gone.at("message"), "用户token不合法");
  EXPECT_EQ(gone.at("error"), "要读取的数据不存在「AuthUser」,请确认 primary_id 真实存在");

  // a number id passes like its text
  auto number = envelope(client.get("/me", bearer(forged({{"sub", "alice"}, {"id", alice_}}))));
  EXPECT_EQ(number.at("username"), "alice");
}

TEST_F(Guarded, ADeactivatedUserLosesAccessAtOnce) {
  web::TestClient client(app_);
  const std::string token = login(client, "dan", "dan-pw");
  ASSERT_EQ(client.get("/me", bearer(token)).json().at("username"), "dan");
  run([](std::int64_t id) -> Task<void> {
    sql::AsyncSession session(*DBEngineService::get_auth_async_engine());
    auto row = co_await session.get<AuthUser>(km::Value(id));
    row->is_active = false;
    co_await session.commit();
    co_await session.close();
  }(dan_));
  // The token still decodes, but the user is looked up on every request, so the change applies at
  // once. The guarded docs route refuses before its endpoint runs.
  for (const char* path : {"/me", "/docs/7"}) {
    SCOPED_TRACE(path);
    const json::object refused = envelope(client.get(path, bearer(token)));
    EXPECT_EQ(refused.at("code"), 401);
    EXPECT_EQ(refused.at("message"), "用户token不合法");
    EXPECT_TRUE(refused.at("error").is_null());
  }
  // a token signed for a user who was never active is refused the same way
  const std::string carol = AuthService::token_encode({{"sub", "carol"}, {"id", std::to_string(carol_)}});
  EXPECT_EQ(envelope(client.get("/me", bearer(carol))).at("message"), "用户token不合法");
  EXPECT_TRUE(reached_.empty());
}

TEST_F(Guarded, TheCurrentUserIsTheRowWithoutItsHash) {
  web::TestClient client(app_);
  const std::string token = login(client, "alice", "alice-pw");
  const json::value me = client.get("/me", bearer(token)).json();
  const auto row = run([](std::int64_t id) -> Task<std::shared_ptr<AuthUser>> {
    sql::AsyncSession session(*DBEngineService::get_auth_async_engine());
    auto found = co_await session.get<AuthUser>(km::Value(id));
    co_await session.close();
    co_return found;
  }(alice_));
  ASSERT_TRUE(row);
  EXPECT_EQ(me, json::value(km::dump(km::validate_from<AuthUserResponse>(*row))));
}

TEST_F(Guarded, ADatabaseFailureIsAServerFailureNotABadToken) {
  web::TestClient client(app_);
  const std::string token = login(client, "alice", "alice-pw");
  // Dropping the table makes the user lookup fail inside the database. On /me and on the guarded
  // /docs/7 that gives code 500 instead of the token refusal.
  DBEngineService::get_auth_engine()->connect().execute("DROP TABLE auth_user");
  for (const char* path : {"/me", "/docs/7"}) {
    SCOPED_TRACE(path);
    const json::object failed = envelope(client.get(path, bearer(token)));
    EXPECT_EQ(failed.at("code"), 500) << json::serialize(failed);
    EXPECT_EQ(failed.at("message"), "服务器内部错误");
  }
  // the token's own faults keep their reply
  expect_error(client.get("/me", bearer("garbage")), 401, "用户token已失效，请重新登录");
}

// alice holds read on user only through admin and editor. bob holds nothing for user, so he gets
// code 403.
TEST_F(Guarded, PermissionCheckerUsesTheRuleOfTheMountedPath) {
  web::TestClient client(app_);
  const std::string alice = login(client, "alice", "alice-pw");
  const std::string bob = login(client, "bob", "bob-pw");
  EXPECT_EQ(client.get("/api/users/7", bearer(alice)).body, "user");
  auto refused = envelope(client.get("/api/users/7", bearer(bob)));
  EXPECT_EQ(refused.at("code"), 403);
  EXPECT_EQ(refused.at("message"), "非法访问，没有权限授权");
}

TEST_F(Guarded, RoleCheckerFollowsRoleChains) {
  web::TestClient client(app_);
  const std::string alice = login(client, "alice", "alice-pw");
  const std::string bob = login(client, "bob", "bob-pw");
  // bob's reviewer role passes /reports; alice, whose roles are admin and editor, does not.
  EXPECT_EQ(client.get("/reports/1", bearer(bob)).body, "report");
  auto refused = envelope(client.get("/reports/1", bearer(alice)));
  EXPECT_EQ(refused.at("code"), 403);
  EXPECT_EQ(refused.at("message"), "非法访问，没有角色授权");
  // role admin passes, then the permission (editor's, through admin) too
  EXPECT_EQ(client.get("/api/users/admin/3", bearer(alice)).body, "admin");
  // bob has neither: the role checker refuses first
  EXPECT_EQ(envelope(client.get("/api/users/admin/3", bearer(bob))).at("message"), "非法访问，没有角色授权");
}

// user must be dan or erin, since their tokens are the only ones the test logs in.
struct RuleCase {
  const char* user;
  const char* method;
  const char* path;
  const char* reached;  // the endpoint that answers, or null: refused with code 403
};

// Each route is judged by its own rule, never by a rule of another route
// whose pattern also ends the path.
const RuleCase kRuleCases[] = {
    {"dan", "GET", "/docs/7", "doc"},
    {"dan", "GET", "/docs/7/purge", nullptr},
    {"erin", "GET", "/docs/7/purge", "purge"},
    {"erin", "GET", "/docs/7", nullptr},
    {"dan", "HEAD", "/docs/7", "doc"},
    {"erin", "HEAD", "/docs/7", nullptr},
    {"dan", "HEAD", "/docs/7/purge", nullptr},
    {"erin", "HEAD", "/docs/7/purge", "purge"},
    {"dan", "POST", "/docs/7", nullptr},
    {"erin", "POST", "/docs/7", nullptr},
    {"dan", "GET", "/api/org/acme", "member"},
    {"dan", "GET", "/api/org/acme/admin", nullptr},
    {"erin", "GET", "/api/org/acme/admin", "orgadmin"},
    {"erin", "GET", "/api/org/acme", nullptr},
    {"dan", "HEAD", "/api/org/acme/admin", nullptr},
    {"erin", "HEAD", "/api/org/acme/admin", "orgadmin"},
};

TEST_F(Guarded, EveryRouteIsCheckedWithItsOwnRule) {
  web::TestClient client(app_);
  const std::map<std::string, std::string> tokens{{"dan", login(client, "dan", "dan-pw")},
                                                  {"erin", login(client, "erin", "erin-pw")}};
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.method + " " + c.path);
    reached_.clear();
    // Only POST sends a body, an empty JSON object with its content type. HEAD is checked through
    // reached_ alone.
    const std::string body = std::string(c.method) == "POST" ? "{}" : "";
    web::Headers headers = bearer(tokens.at(c.user));
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    const web::Response reply = client.request(c.method, c.path, body, headers);
    // reached_ is cleared for each case, so it shows exactly which endpoint ran, or that none did.
    EXPECT_EQ(reached_, c.reached ? std::vector<std::string>{c.reached} : std::vector<std::string>{});
    if (std::string(c.method) == "HEAD") continue;  // no body to read
    if (c.reached) {
      EXPECT_EQ(reply.body, c.reached);
    } else {
      EXPECT_EQ(envelope(reply).at("code"), 403) << reply.body;
    }
  }
}

TEST_F(Guarded, EveryMethodOfARouteIsCheckedWithItsRule) {
  // The route serves GET and POST; its one rule (recorded for GET) guards both.
  web::TestClient client(app_);
  const std::string alice = login(client, "alice", "alice-pw");
  const std::string bob = login(client, "bob", "bob-pw");
  EXPECT_EQ(client.get("/multi/x", bearer(alice)).body, "multi");
  EXPECT_EQ(client.post("/multi/x", json::object{}, bearer(alice)).body, "multi");
  // bob holds no right on user, so even the POST is refused with 403.
  EXPECT_EQ(envelope(client.post("/multi/x", json::object{}, bearer(bob))).at("code"), 403);
}

TEST_F(Guarded, TheLookupCheckerWithoutAMatchingRuleIsAnInternalError) {
  web::Router loose;
  // loose borrows users_'s permission checker for routes users_ never registered, so the checker
  // has to find a rule by the request path.
  loose.get("/loose/x", ok("loose"),
            web::RouteOptions{.dependencies = {AuthService::current_user(), users_._permission_checker()}});
  loose.get("/api/users/9", ok("found"),
            web::RouteOptions{.dependencies = {AuthService::current_user(), users_._permission_checker()}});
  app_.include_router(loose, web::IncludeOptions{.prefix = "/other"});
  web::TestClient client(app_);
  const std::string alice = login(client, "alice", "alice-pw");
  // No rule's pattern ends /other/loose/x, so the missing rule yields 500, not 403.
  auto e = envelope(client.get("/other/loose/x", bearer(alice)));
  EXPECT_EQ(e.at("code"), 500);
  EXPECT_EQ(e.at("message"), "服务器内部错误");
  // the lookup finds users_'s GET rule at the end of this path
  EXPECT_EQ(client.get("/other/api/users/9", bearer(alice)).body, "found");
  EXPECT_EQ(envelope(client.get("/other/api/users/9", bearer(bob_token(client)))).at("code"), 403);
}

TEST_F(Guarded, RouterSessions) {
  web::TestClient client(app_);
  const std::string alice = login(client, "alice", "alice-pw");
  // The message names the missing db_config_name; with_db_ answers 1 because its session pointer
  // is set.
  auto no_db = envelope(client.get("/nodb/s", bearer(alice)));
  EXPECT_EQ(no_db.at("code"), 500);
  EXPECT_EQ(no_db.at("message"), "使用AuthRouter.get_async_session,构造函数必须设置 db_config_name");
  EXPECT_EQ(client.get("/db/s", bearer(alice)).body, "1");

  auto failed = envelope(client.get("/db/fail", bearer(alice)));
  EXPECT_EQ(failed.at("code"), 500);
  EXPECT_EQ(failed.at("message"), "服务器内部错误");
  // the endpoint's flushed but uncommitted row is gone with its session
  auto dave = client.post("/auth/login", json::object{{"username", "dave"}, {"password", "x"}});
  // dave's login then meets the same message as any absent user.
  EXPECT_EQ(envelope(dave).at("message"), "登录失败，错误的用户名或密码。");
}

TEST_F(Guarded, PasswordChange) {
  web::TestClient client(app_);
  const std::string token = login(client, "alice", "alice-pw");
  // A wrong old password is refused with 401 and the password stays unchanged, since the old one
  // still logs in afterwards.
  expect_error(client.post("/password", json::object{{"old_password", "nope"}, {"new_password", "n1"}}, bearer(token)),
               401, "原始密码不正确");
  EXPECT_FALSE(login(client, "alice", "alice-pw").empty());
  EXPECT_EQ(client.post("/password", json::object{{"old_password", "alice-pw"}, {"new_password", "n1"}}, bearer(token))
                .body,
            "changed");
  // After the change, the old password fails and the new one works.
  EXPECT_TRUE(login(client, "alice", "alice-pw").empty());
  EXPECT_FALSE(login(client, "alice", "n1").empty());
}

// refresh signs from the given user record alone, without a login, and its claims mirror those
// login issues.
TEST_F(Guarded, RefreshSignsTheProvenUser) {
  auto user = km::make<AuthUserResponse>();
  user.auth_user_id = alice_;
  user.username = "alice";
  const json::object claims = AuthService::token_decode(AuthService::refresh(user));
  EXPECT_EQ(claims.at("sub"), "alice");
  EXPECT_EQ(claims.at("id"), json::value(std::to_string(alice_)));
}

// Two calls compare unequal, so get_permission does not hand back one shared value.
TEST_F(Guarded, EveryPermissionServiceIsNew) {
  EXPECT_NE(AuthService::get_permission(), AuthService::get_permission());
}

}  // namespace
}  // namespace korvantis_core
