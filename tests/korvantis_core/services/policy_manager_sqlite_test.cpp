/*
 * Tests PermissionService against a SQLite authorization database created in a temporary directory
 * for each test. Each fixture test first writes settings and then creates the policy table through
 * the adapter of the PermissionEngine singleton, so every service in a test shares one enforcer
 * and one stored table. Rebuild mode clears the table, writes the route permissions and seats the
 * default administrators. Load mode only reads rows that were already stored. stored_rows reads
 * the table back, so a test can check both the enforcer's in-memory answers and the rows written
 * beneath them.
 */
#include <korvantis_core/services/policy_manager.hpp>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis_core/exception/error_types.hpp>

#include "run.hpp"
#include "support.hpp"

namespace korvantis_core {
namespace {

using korvantis::Task;
using korvantis::testing::LogCapture;
using korvantis::testing::run;
using korvantis::testing::TempDir;
using korvantis::testing::use_settings;
using Rows = std::vector<std::vector<std::string>>;

// Builds the settings text from pieces. The rebuild flag selects rebuild_auth_rule, roles and
// users are spliced in as YAML flow lists such as "[admin, auditor]", and the Auth database URL
// points at auth.db inside the given directory, so each test gets a database file of its own.
void settings(const TempDir& dir, bool rebuild, const std::string& roles = "[admin]",
              const std::string& users = "[root]") {
  const std::string file = (dir.path() / "auth.db").string();
  use_settings(std::string("SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n") +
               "  auth: {token_jwt_secret_key: k, rebuild_auth_rule: " + (rebuild ? "true" : "false") +
               ", default_admin_roles: " + roles + ", default_admin_users: " + users + "}\n" +
               "  storage:\n    database:\n      - {name: Auth, url: 'sqlite:///" + file + "'}\n");
}

// Parses JSON text that must be an object: as_object throws for any other JSON value.
boost::json::object rules(const char* text) { return boost::json::parse(text).as_object(); }

Task<Rows> stored_rows() {
  // Reads every stored line through the adapter itself rather than the enforcer, so the result
  // shows what actually reached the table.
  auto lines = co_await PermissionEngine::instance().adapter->load_policy();
  Rows out;
  for (auto& l : lines) {
    // Puts ptype in front of the values, so a line compares as {"g", "user::alice",
    // "role::admin"}. That shape lets expectations list grouping and permission rows together.
    l.values.insert(l.values.begin(), l.ptype);
    out.push_back(l.values);
  }
  co_return out;
}

// Builds the chain alice -> admin -> editor -> (orders, read). Alice holds the permission only
// through both role links, which is what RolesAndPermissionsFollowRoleChains checks.
Task<void> grant(PermissionService& service) {
  // The arguments are named objects because braced initializers cannot appear inside a co_await
  // expression.
  PermissionService::RoleArgs alice{.user = "alice", .role = "admin"};
  PermissionService::RoleRoleArgs chain{.parent_role = "admin", .child_role = "editor"};
  PermissionService::PermArgs read{.role = "editor", .obj = "orders", .act = "read"};
  co_await service.add_role_for_user(std::move(alice));
  co_await service.add_role_for_role(std::move(chain));
  co_await service.add_permission(std::move(read));
}

class PolicyService : public ::testing::Test {
 protected:
  // Settings must be in place before create_table, because the engine's adapter reaches the
  // database named in them.
  void start(bool rebuild, const std::string& roles = "[admin]", const std::string& users = "[root]") {
    settings(dir_, rebuild, roles, users);
    run(PermissionEngine::instance().adapter->create_table());
  }
  TempDir dir_;
};

TEST_F(PolicyService, RolesAndPermissionsFollowRoleChains) {
  start(false);
  PermissionService service;
  run(grant(service));
  EXPECT_TRUE(run(service.has_role("alice", "editor")));
  EXPECT_TRUE(run(service.has_role("alice", "admin")));
  EXPECT_TRUE(service.has_permission("alice", "orders", "read"));
  PermissionService other;  // a second service answers from the same policy
  // Both services point at the same enforcer, so a grant made through one is visible to the other
  // with no reload.
  EXPECT_EQ(&other._enforcer, &service._enforcer);
  EXPECT_TRUE(other.has_permission("alice", "orders", "read"));
  // Rows were stored as they were added.
  EXPECT_EQ(run(stored_rows()), (Rows{{"g", "user::alice", "role::admin"},
                                      {"g", "role::admin", "role::editor"},
                                      {"p", "role::editor", "orders", "read"}}));
}

TEST_F(PolicyService, NumericUserNamesReadAsDecimalText) {
  start(false);
  PermissionService service;
  PermissionService::RoleArgs numbered{.user = "42", .role = "editor"};
  PermissionService::PermArgs read{.role = "editor", .obj = "orders", .act = "read"};
  run(service.add_role_for_user(std::move(numbered)));
  run(service.add_permission(std::move(read)));
  // An integer user is matched as its decimal text, so 42 finds the rule stored for "42".
  EXPECT_TRUE(service.has_permission(42, "orders", "read"));
  EXPECT_TRUE(run(service.has_role(std::int64_t{42}, "editor")));
  try {
    service.has_permission(7, "orders", "read");
    FAIL() << "granted";
  } catch (const PermissionException& e) {
    // The refusal text carries the user as the bare number "7", with no "user::" prefix.
    EXPECT_EQ(e.errors(), boost::json::value("拒绝 -> 7 - orders - read"));
  }
}

TEST_F(PolicyService, RefusalsCarryTheirTexts) {
  start(false);
  PermissionService service;
  run(grant(service));
  try {
    // The refused call runs in a coroutine, so the PermissionException is rethrown out of run
    // through the future.
    run(service.has_role("bob", "admin"));
    FAIL() << "granted";
  } catch (const PermissionException& e) {
    EXPECT_EQ(e.code(), 403);
    EXPECT_EQ(e.message(), "非法访问，没有角色授权");
    EXPECT_EQ(e.errors(), boost::json::value("拒绝 bob - admin "));
  }
  try {
    service.has_permission("alice", "orders", "write");
    FAIL() << "granted";
  } catch (const PermissionException& e) {
    EXPECT_EQ(e.message(), "非法访问，没有权限授权");
    EXPECT_EQ(e.errors(), boost::json::value("拒绝 -> alice - orders - write"));
  }
  // The prefixes keep users and roles apart: a user named like a role holds nothing.
  EXPECT_THROW(service.has_permission("editor", "orders", "read"), PermissionException);
  // No grouping row exists for "user::admin", so "admin" as a user holds nothing, even though
  // "role::admin" inherits editor.
  EXPECT_THROW(run(service.has_role("admin", "editor")), PermissionException);
}

TEST_F(PolicyService, RebuildWritesTheRoutesTableAndTheAdministrators) {
  start(true);
  {
    // A stale row written before initialize. The final stored_rows check shows that rebuild
    // removed it.
    auto pending = PermissionEngine::instance().adapter->save_policy({{"p", {"role::stale", "x", "y"}}});
    run(std::move(pending));
  }
  LogCapture capture("SmartKorvan");
  PermissionService service;
  run(service.initialize(rules(R"({"editor": {"orders": ["read", "write"]}})")));
  // Log order: clear, initialize, the three section headers, then counts of 2 permission rows
  // (read and write) and 2 grouping rows (admin <- editor, root <- admin).
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "SmartKorvan:DEBUG  : 正在清除规则数据...",
                                 "SmartKorvan:DEBUG  : 正在初始化规则...",
                                 "SmartKorvan:DEBUG  : 角色权限: role - obj - act  ",
                                 "SmartKorvan:DEBUG  : 角色继承: admin_role  <- role  ",
                                 "SmartKorvan:DEBUG  : 用户授权: admin_user  <- admin_role  ",
                                 "SmartKorvan:DEBUG  : policy : 2",
                                 "SmartKorvan:DEBUG  : grouping_policy : 2",
                             }));
  EXPECT_EQ(service._enforcer.get_policy(),
            (Rows{{"role::editor", "orders", "read"}, {"role::editor", "orders", "write"}}));
  EXPECT_EQ(service._enforcer.get_grouping_policy(),
            (Rows{{"role::admin", "role::editor"}, {"user::root", "role::admin"}}));
  // root reaches write only through user::root -> role::admin -> role::editor.
  EXPECT_TRUE(service.has_permission("root", "orders", "write"));
  EXPECT_EQ(run(stored_rows()), (Rows{{"p", "role::editor", "orders", "read"},
                                      {"p", "role::editor", "orders", "write"},
                                      {"g", "role::admin", "role::editor"},
                                      {"g", "user::root", "role::admin"}}));
}

TEST_F(PolicyService, RebuildWithAnEmptyTableStillSeatsTheAdministrators) {
  // Two admin roles and two admin users give 2 x 2 = 4 grouping rows. Users form the outer loop,
  // so root's pairs come before ops's.
  start(true, "[admin, auditor]", "[root, ops]");
  LogCapture capture("SmartKorvan");
  PermissionService service;
  run(service.initialize({}));
  EXPECT_TRUE(service._enforcer.get_policy().empty());
  EXPECT_EQ(service._enforcer.get_grouping_policy(), (Rows{{"user::root", "role::admin"},
                                                           {"user::root", "role::auditor"},
                                                           {"user::ops", "role::admin"},
                                                           {"user::ops", "role::auditor"}}));
  // The permission header is logged once even though there are no routes to list under it.
  EXPECT_EQ(capture.count("角色权限: role - obj - act  "), 1u);
  EXPECT_EQ(capture.count("grouping_policy : 4"), 1u);
}

TEST_F(PolicyService, RebuildWithoutAdminRolesWritesPermissionsOnly) {
  // With an empty admin role list, neither role inheritance nor user grants are written. root
  // therefore holds nothing, even though the user list is not empty.
  start(true, "[]", "[root]");
  PermissionService service;
  run(service.initialize(rules(R"({"editor": {"orders": ["read"]}})")));
  EXPECT_EQ(service._enforcer.get_policy().size(), 1u);
  EXPECT_TRUE(service._enforcer.get_grouping_policy().empty());
  EXPECT_THROW(service.has_permission("root", "orders", "read"), PermissionException);
}

TEST_F(PolicyService, AdminRoleThatIsAlsoADefaultRoleHoldsItself) {
  start(true);
  PermissionService service;
  // Because admin is itself a route role, the default admin role inherits from it and yields the
  // self row role::admin <- role::admin.
  run(service.initialize(rules(R"({"admin": {"users": ["read"]}, "editor": {"orders": ["read"]}})")));
  EXPECT_EQ(service._enforcer.get_grouping_policy(),
            (Rows{{"role::admin", "role::admin"}, {"role::admin", "role::editor"}, {"user::root", "role::admin"}}));
  EXPECT_TRUE(service.has_permission("root", "users", "read"));
  EXPECT_TRUE(service.has_permission("root", "orders", "read"));
}

TEST_F(PolicyService, LoadModeReadsTheTableAndIgnoresTheRoutes) {
  start(false);
  {
    // Rows stored beforehand are what load mode reads. The viewer route passed to initialize is
    // never written or granted.
    auto pending = PermissionEngine::instance().adapter->save_policy(
        {{"p", {"role::editor", "orders", "read"}}, {"g", {"user::alice", "role::editor"}}});
    run(std::move(pending));
  }
  LogCapture capture("SmartKorvan");
  PermissionService service;
  run(service.initialize(rules(R"({"viewer": {"orders": ["list"]}})")));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"SmartKorvan:DEBUG  : 正在载入规则...", "SmartKorvan:DEBUG  : policy : 1",
                                      "SmartKorvan:DEBUG  : grouping_policy : 1"}));
  EXPECT_TRUE(service.has_permission("alice", "orders", "read"));
  // Still exactly the two rows saved above: load mode wrote nothing for the viewer route.
  EXPECT_EQ(run(stored_rows()).size(), 2u);  // load mode writes nothing
}

TEST_F(PolicyService, LoadModeWithAnEmptyTableCountsZero) {
  start(false);
  LogCapture capture("SmartKorvan");
  PermissionService service;
  run(service.initialize({}));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"SmartKorvan:DEBUG  : 正在载入规则...", "SmartKorvan:DEBUG  : policy : 0",
                                      "SmartKorvan:DEBUG  : grouping_policy : 0"}));
}

// A plain TEST with no start(), so create_table never runs and loading from the missing table
// throws.
TEST(PolicyServiceStart, LoadModeWithoutTheTableFails) {
  TempDir dir;
  settings(dir, false);
  PermissionService service;
  EXPECT_ANY_THROW(run(service.initialize({})));
}

// Each malformed table (a string in place of an action list, a list in place of an object, a
// number as an action) throws TypeError. The stored row survives each one, so the shape is checked
// before anything is cleared.
TEST_F(PolicyService, MisshapenRoutesTableChangesNothing) {
  start(true);
  {
    auto pending = PermissionEngine::instance().adapter->save_policy({{"p", {"role::kept", "x", "y"}}});
    run(std::move(pending));
  }
  PermissionService service;
  EXPECT_THROW(run(service.initialize(rules(R"({"editor": {"orders": "read"}})"))), korvantis::TypeError);
  EXPECT_THROW(run(service.initialize(rules(R"({"editor": ["orders"]})"))), korvantis::TypeError);
  EXPECT_THROW(run(service.initialize(rules(R"({"editor": {"orders": [1]}})"))), korvantis::TypeError);
  EXPECT_EQ(run(stored_rows()), (Rows{{"p", "role::kept", "x", "y"}}));
}

}  // namespace
}  // namespace korvantis_core
