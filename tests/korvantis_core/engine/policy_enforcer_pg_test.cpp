#include <korvantis_core/engine/policy_enforcer.hpp>

#include <exception>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <korvantis/model/model.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis_core/models/auth_tables.hpp>
#include <korvantis_core/services/policy_manager.hpp>

#include "run.hpp"
#include "support.hpp"

namespace korvantis_core {
namespace {

using korvantis::Task;
using korvantis::testing::LogCapture;
using korvantis::testing::run;

Task<void> statement(korvantis::sql::AsyncEngine& engine, std::string sql) {
  auto c = co_await engine.connect();
  co_await c.execute(std::move(sql));
  co_await c.close();
}

Task<std::int64_t> count_rows(korvantis::sql::AsyncEngine& engine, std::string schema) {
  auto c = co_await engine.connect();
  auto result = co_await c.execute("SELECT count(*) FROM \"" + schema + "\".auth_rule");
  co_await c.close();
  co_return std::get<std::int64_t>(result.rows.at(0).at(0));
}

// The rule table lives in a schema of its own: the existence test and every
// statement must name it, and parallel runs never meet.
TEST(PermissionEnginePg, RebuildsInTheDeclaredSchema) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  korvantis::testing::use_settings(
      "SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n"
      "  auth: {token_jwt_secret_key: k, rebuild_auth_rule: true, default_admin_roles: [admin], "
      "default_admin_users: [root]}\n"
      "  storage:\n    database:\n      - {name: Auth, url: '" +
      url + "', async_url: '" + url + "'}\n");
  const std::string schema = korvantis::testing::unique_name("auth");
  korvantis::sql::AsyncEngine admin(url);
  run(statement(admin, "CREATE SCHEMA \"" + schema + "\""));
  korvantis::model::meta<AuthRule>().set_schema(schema);
  std::exception_ptr failure;
  try {
    PermissionEngine& holder = PermissionEngine::instance();
    EXPECT_EQ(korvantis::model::meta<AuthRule>().schema(), schema);  // kept on a server database
    EXPECT_FALSE(run(holder._check_table_exists()));
    LogCapture capture("SmartKorvan");
    PermissionService service;
    boost::json::object rules;
    rules["editor"] = boost::json::object{{"orders", boost::json::array{"read", "write"}}};
    run(service.initialize(rules));
    EXPECT_EQ(capture.count("正在创建数据表..."), 1u);
    EXPECT_TRUE(run(holder._check_table_exists()));
    EXPECT_EQ(run(count_rows(admin, schema)), 4);
    EXPECT_TRUE(service.has_permission("root", "orders", "write"));

    run(service.initialize(rules));  // again: the table is cleared first, not doubled
    EXPECT_EQ(capture.count("正在清除规则数据..."), 1u);
    EXPECT_EQ(run(count_rows(admin, schema)), 4);
  } catch (...) {
    failure = std::current_exception();
  }
  run(statement(admin, "DROP SCHEMA \"" + schema + "\" CASCADE"));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace
}  // namespace korvantis_core
