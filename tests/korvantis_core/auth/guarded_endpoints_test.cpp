/*
 * Checks how AuthRouter turns each route declaration into guard dependencies, data rules and
 * entries in the shared permission table, and how values given on one route stay on the router for
 * later routes. Routes are built on local routers and inspected through their dependency lists,
 * data_rules() and the static permission_rules(). DEBUG lines are read back from a capture of the
 * SmartKorvan logger. A router declared inside a registered module is used to check that the class
 * scanner finds it by class once the module is loaded. The last test drives
 * get_data_rule_from_request against one router's rules.
 */
#include <korvantis_core/auth/guarded_endpoints.hpp>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/module.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis_core/tools/type_discovery.hpp>
#include <korvantis_core/logger/journal_.hpp>
#include "support.hpp"

namespace korvantis_core {
namespace {

// A router package as a host application writes one.
AuthRouter& scanned_router() {
  // A function-local static, so the module body below and the scanner test reach the same router
  // object; its object and action give the route declared on it a data rule.
  static AuthRouter router(AuthRouterOptions{.auth_obj = "doc", .auth_act = "read"},
                           korvantis::web::RouterOptions{.prefix = "/docs"});
  return router;
}

// Registers module guarded_scan.docs; its body declares GET /{id} on the shared router and binds
// that router under the name router, which is why the scan reports it under the key
// guarded_scan.docs.router.
KORVANTIS_MODULE("guarded_scan.docs", [](korvantis::modules::Module& m) {
  scanned_router().get("/{id}", [](korvantis::web::Context&) -> korvantis::Task<korvantis::web::Response> {
    co_return korvantis::web::text_response("doc");
  });
  m.bind("router", scanned_router());
});

namespace web = korvantis::web;
using korvantis::Task;
using korvantis::testing::LogCapture;

web::Endpoint ok() {
  return [](web::Context&) -> Task<web::Response> { co_return web::text_response("ok"); };
}

class Declaration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The DEBUG journal level matches the debug lines the tests read back from capture_; the
    // settings are put in place before Logger_::instance() is called.
    korvantis::testing::use_settings(
        "SmartKorvan:\n"
        "  environment: {model: dev, journal_level: DEBUG}\n"
        "  auth: {token_jwt_secret_key: declaration-test-key}\n");
    Logger_::instance();
  }

  static std::vector<web::AnyDependency> deps(const web::Route& route) { return route.dependencies(); }
  // Checkers are made per route, so routes are compared by dependency names.
  static std::vector<std::string> names(const web::Route& route) {
    std::vector<std::string> out;
    for (const web::AnyDependency& d : route.dependencies()) out.push_back(d.name());
    return out;
  }
  using Names = std::vector<std::string>;

  // Collects the lines logged under the SmartKorvan name during each test of this fixture.
  LogCapture capture_{"SmartKorvan"};
};

TEST_F(Declaration, ObjectAndActionGivePermissionCheckerAndOneRule) {
  AuthRouter router(AuthRouterOptions{.auth_obj = "user", .auth_act = "read"}, web::RouterOptions{.prefix = "/users"});
  web::Route& route = router.get("/a", ok());
  // Guard dependencies come in a fixed order: the current-user lookup first, then the checker.
  EXPECT_EQ(names(route), (Names{"get_current_user", "_permission_checker"}));
  EXPECT_EQ(deps(route)[0], web::AnyDependency(AuthService::current_user()));
  EXPECT_NE(deps(route)[1], web::AnyDependency(router._permission_checker()));  // bound to this route's rule
  ASSERT_EQ(router.data_rules().size(), 1u);
  const AuthDataRule& rule = router.data_rules()[0];
  EXPECT_EQ(rule.method, "GET");
  // The pattern joins the router prefix and the path and anchors only the end, so /users plus /a
  // becomes /users/a$.
  EXPECT_EQ(rule.pattern.pattern(), "/users/a$");
  EXPECT_FALSE(rule.data_role);
  EXPECT_EQ(rule.data_act, "read");
  EXPECT_EQ(rule.data_obj, "user");
  // No default_role was given, so the shared permission table stays empty.
  EXPECT_TRUE(AuthRouter::permission_rules().empty());
}

TEST_F(Declaration, DefaultRoleFillsThePermissionTableOnce) {
  AuthRouter router(AuthRouterOptions{.default_role = "admin", .auth_obj = "user", .auth_act = "read"});
  router.get("/a", ok());
  router.get("/b", ok());
  router.post("/c", ok(), {}, GuardOptions{.auth_act = "write"});
  // An auth_act given on one route replaces the router's value, so the later put /d also records
  // write.
  EXPECT_EQ(router.auth_act(), "write");
  router.put("/d", ok());
  EXPECT_EQ(router.data_rules().back().data_act, "write");
  // Two read routes and two write routes leave each action once, in the order first seen, under
  // role admin and object user.
  EXPECT_EQ(json::value(AuthRouter::permission_rules()), boost::json::parse(R"({"admin":{"user":["read","write"]}})"));

  AuthRouter other(AuthRouterOptions{.default_role = "admin", .auth_obj = "order", .auth_act = "read"});
  other.get("/o", ok());
  AuthRouter editor(AuthRouterOptions{.default_role = "editor", .auth_obj = "user", .auth_act = "read"});
  editor.get("/e", ok());
  // The table is shared by all routers: a second router for admin adds a new object beside user,
  // and the editor role gets its own entry.
  EXPECT_EQ(json::value(AuthRouter::permission_rules()),
            boost::json::parse(R"({"admin":{"user":["read","write"],"order":["read"]},"editor":{"user":["read"]}})"));
}

TEST_F(Declaration, RoleCheckerOnlyWhereTheDeclarationNamesTheRole) {
  AuthRouter router;
  // Naming a role on the route adds the role checker; with no object or action there is no
  // permission checker.
  web::Route& first = router.get("/a", ok(), {}, GuardOptions{.auth_role = "manager"});
  EXPECT_EQ(names(first), (Names{"get_current_user", "_role_checker"}));
  ASSERT_EQ(router.data_rules().size(), 1u);
  EXPECT_EQ(router.data_rules()[0].data_role, "manager");
  web::Route& second = router.get("/b", ok());
  // The role stays on the router, yet a later route that names no role gets neither a checker nor
  // a data rule.
  EXPECT_EQ(names(second), (Names{"get_current_user"}));
  EXPECT_EQ(router.auth_role(), "manager");
  EXPECT_EQ(router.data_rules().size(), 1u);
  EXPECT_TRUE(AuthRouter::permission_rules().empty());

  // A role from the constructor is recorded in rules but adds no checker.
  AuthRouter carried(AuthRouterOptions{.auth_role = "boss", .auth_obj = "doc", .auth_act = "read"});
  web::Route& third = carried.get("/c", ok());
  // The object and action still give the permission checker and a rule whose data_role is the
  // carried role.
  EXPECT_EQ(names(third), (Names{"get_current_user", "_permission_checker"}));
  EXPECT_EQ(carried.data_rules()[0].data_role, "boss");
}

TEST_F(Declaration, RoleAndPermissionGiveBothCheckersAndTwoEqualRules) {
  AuthRouter router(AuthRouterOptions{.auth_obj = "user", .auth_act = "read"});
  web::Route& route = router.delete_("/x/{id}", ok(), {}, GuardOptions{.auth_role = "admin"});
  // With both, the role checker comes before the permission checker, and one rule is recorded for
  // each checker.
  EXPECT_EQ(names(route), (Names{"get_current_user", "_role_checker", "_permission_checker"}));
  ASSERT_EQ(router.data_rules().size(), 2u);
  for (const auto& rule : router.data_rules()) {
    EXPECT_EQ(rule.method, "DELETE");
    // A path parameter becomes a named group that takes one segment, here {id} as (?P<id>[^/]+);
    // with no prefix the pattern starts at /x.
    EXPECT_EQ(rule.pattern.pattern(), "/x/(?P<id>[^/]+)$");
    EXPECT_EQ(rule.data_role, "admin");
  }
}

TEST_F(Declaration, AuthFalseKeepsOnlyTheCallersDependenciesButChangesTheRouter) {
  AuthRouter router(AuthRouterOptions{.default_role = "admin", .auth_act = "read"}, web::RouterOptions{.prefix = "/p"});
  web::Dependency<int> mine([](web::Context&) { return 1; });
  std::vector<web::AnyDependency> callers{mine};
  web::Route& route = router.get("/open", ok(), web::RouteOptions{.dependencies = callers},
                                 GuardOptions{.auth = false, .auth_obj = "order"});
  // With auth = false the route keeps exactly the caller's dependencies, and no rule or table
  // entry is made, even with default_role set.
  EXPECT_EQ(deps(route), callers);
  EXPECT_TRUE(router.data_rules().empty());
  EXPECT_TRUE(AuthRouter::permission_rules().empty());
  // The object given on the unguarded route still replaces the router's value, and the debug line
  // shows it with the router's action and the full path.
  EXPECT_EQ(router.auth_obj(), "order");
  EXPECT_EQ(capture_.lines().back(), "SmartKorvan:DEBUG  :  资源:order - 动作:read - 路由:/p/open");

  web::Route& next = router.get("/guarded", ok(), web::RouteOptions{.dependencies = callers});
  // The next route, guarded by the carried object and action, puts the caller's unnamed dependency
  // first and the guard dependencies after it.
  EXPECT_EQ(names(next), (Names{"", "get_current_user", "_permission_checker"}));
  EXPECT_EQ(deps(next)[0], web::AnyDependency(mine));
  // The caller's vector still holds one entry after the guard dependencies were added to the
  // route.
  EXPECT_EQ(callers.size(), 1u);
}

TEST_F(Declaration, DebugLineNamesTheRoutersValues) {
  AuthRouter router(AuthRouterOptions{.auth_obj = "user", .auth_act = "read"}, web::RouterOptions{.prefix = "/users"});
  router.get("/{id}", ok(), {}, GuardOptions{.auth_role = "admin"});
  // The debug line shows the route's role with the router's object and action, and the full path
  // template with {id} left as written.
  EXPECT_EQ(capture_.lines().back(), "SmartKorvan:DEBUG  : 角色:admin - 资源:user - 动作:read - 路由:/users/{id}");
  AuthRouter bare(AuthRouterOptions{}, web::RouterOptions{.prefix = "/users"});
  bare.get("/{id}", ok());
  // With no role, object or action, those labelled parts are left out and only their separating
  // spaces remain.
  EXPECT_EQ(capture_.lines().back(), "SmartKorvan:DEBUG  :    路由:/users/{id}");
}

TEST_F(Declaration, ManyMethodsRecordTheFirst) {
  AuthRouter router;
  router.api_route("/m", ok(), web::RouteOptions{.methods = {"GET", "POST"}}, GuardOptions{.auth_role = "r"});
  ASSERT_EQ(router.data_rules().size(), 1u);
  // With several methods the rule records the first one listed, GET, while the route itself still
  // accepts POST.
  EXPECT_EQ(router.data_rules()[0].method, "GET");
  EXPECT_TRUE(router.routes().back().allows("POST"));
}

TEST_F(Declaration, FailuresLeaveNoRouteButKeepTheNewValues) {
  AuthRouter router;
  // A data rule needs a method, so api_route with a role and no methods throws; no route is added,
  // but the role has already been stored on the router.
  EXPECT_THROW(router.api_route("/a", ok(), {}, GuardOptions{.auth_role = "r"}), korvantis::ValueError);
  EXPECT_TRUE(router.routes().empty());
  EXPECT_TRUE(router.data_rules().empty());
  EXPECT_EQ(router.auth_role(), "r");
  // A parameter name used twice in one path also throws and adds no route.
  EXPECT_THROW(router.get("/{id}/{id}", ok(), {}, GuardOptions{.auth_role = "r"}), korvantis::ValueError);
  EXPECT_TRUE(router.routes().empty());
  // get fixes its own method, so also passing methods throws, even when no rule is due.
  EXPECT_THROW(router.get("/b", ok(), web::RouteOptions{.methods = {"GET"}}), korvantis::ValueError);
  // Without a data rule due, no methods means GET, as on any router.
  router.api_route("/c", ok(), {}, GuardOptions{.auth = false});
  EXPECT_EQ(router.routes().size(), 1u);
}

TEST_F(Declaration, ScannerFindsTheRouterByItsClass) {
  EXPECT_EQ(korvantis::modules::class_of<AuthRouter>().name(), "AuthRouter");
  EXPECT_EQ(korvantis::modules::class_of<AuthRouter>().module(), "korvantis_core.auth.guarded_endpoints");
  // The scanner searches modules under the guarded_scan prefix and keys each instance it finds by
  // module name and bound name.
  ScanResult found = ClassScanner::find_classes_instances("guarded_scan", korvantis::modules::class_of<AuthRouter>());
  ASSERT_EQ(found.keys(), std::vector<std::string>{"guarded_scan.docs.router"});
  AuthRouter* router = found.find("guarded_scan.docs.router")->as<AuthRouter>();
  ASSERT_EQ(router, &scanned_router());
  EXPECT_EQ(router->data_rules().size(), 1u);  // declared while the scan loaded the module
}

TEST_F(Declaration, RuleLookupTakesTheFirstMatchOfTheMethod) {
  AuthRouter router(AuthRouterOptions{.auth_obj = "o", .auth_act = "a"});
  router.get("/{name}", ok());
  router.get("/items/{id}", ok());
  router.post("/items/{id}", ok());
  // Builds a request from a method and target and looks it up among this router's rules.
  auto find = [&](std::string method, std::string target) {
    web::Request request(std::move(method), std::move(target));
    return get_data_rule_from_request(request, router.data_rules());
  };
  // Patterns are anchored only at the end, so /{name}, declared first, matches the trailing /5 of
  // /items/5 and wins over /items/{id}.
  EXPECT_EQ(find("GET", "/items/5"), &router.data_rules()[0]);
  EXPECT_EQ(find("POST", "/items/5"), &router.data_rules()[2]);
  // A leading /api and a query string still reach the POST rule.
  EXPECT_EQ(find("POST", "/api/items/5?x=1"), &router.data_rules()[2]);
  // An extra segment after the id matches no rule of that method.
  EXPECT_EQ(find("POST", "/items/5/orders"), nullptr);
  // Method comparison is case-sensitive, and a method with no rule gives nullptr.
  EXPECT_EQ(find("post", "/items/5"), nullptr);
  EXPECT_EQ(find("PUT", "/items/5"), nullptr);
}

}  // namespace
}  // namespace korvantis_core
