#include <korvantis_core/engine/policy_enforcer.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/policy/errors.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/url.hpp>
#include <korvantis_core/models/auth_tables.hpp>
#include <korvantis_core/utils/common_kit.hpp>

#include "run.hpp"
#include "support.hpp"

namespace korvantis_core {
namespace {

using korvantis::Task;
using korvantis::testing::LogCapture;
using korvantis::testing::run;
using korvantis::testing::TempDir;
using korvantis::testing::use_settings;

const std::string kRule(60, '-');

std::string settings(const TempDir& dir, bool rebuild) {
  const std::string file = (dir.path() / "auth.db").string();
  return std::string("SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n") +
         "  auth: {token_jwt_secret_key: k, rebuild_auth_rule: " + (rebuild ? "true" : "false") + "}\n" +
         "  storage:\n    database:\n      - {name: Auth, url: 'sqlite:///" + file + "'}\n";
}

Task<std::int64_t> count_rows(korvantis::sql::AsyncEngine& engine) {
  auto c = co_await engine.connect();
  auto result = co_await c.execute(std::string("SELECT count(*) FROM auth_rule"));
  co_await c.close();
  co_return std::get<std::int64_t>(result.rows.at(0).at(0));
}

TEST(PermissionEngine, BuildsOnceWithItsLinesAndAnEmptyPolicy) {
  TempDir dir;
  use_settings(settings(dir, false));
  korvantis::model::meta<AuthRule>().set_schema("auth");  // SQLite drops it
  LogCapture capture("SmartKorvan");
  PermissionEngine& holder = PermissionEngine::instance();
  std::vector<std::string> lines = capture.lines();
  std::vector<std::string> expected{
      "SmartKorvan:DEBUG  : " + kRule,
      "SmartKorvan:INFO   : 加载: .yaml - auth ",
      "SmartKorvan:DEBUG  : " + kRule,
      "SmartKorvan:DEBUG  : 验证模型: casbin 「访问控制框架」",
      "SmartKorvan:DEBUG  : 数据存储: name: Auth - " + holder.engine->url().render(),
      "SmartKorvan:DEBUG  : 模型文件: " + (CoreUtil::get_config_path() / "casbin/model.conf").string(),
  };
  // The database registry, built meanwhile, writes its own lines between the fourth and the fifth.
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            std::vector<std::string>(expected.begin(), expected.begin() + 4));
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            std::vector<std::string>(expected.begin() + 4, expected.end()));
  EXPECT_EQ(capture.count("加载: .yaml - storage - database"), 1u);
  EXPECT_EQ(&PermissionEngine::instance(), &holder);
  EXPECT_EQ(&holder.get_async_enforcer(), &PermissionEngine::instance().get_async_enforcer());
  EXPECT_FALSE(korvantis::model::meta<AuthRule>().schema().has_value());
  EXPECT_FALSE(holder.get_async_enforcer().enforce({"user::root", "orders", "read"}));
  EXPECT_TRUE(holder.get_async_enforcer().get_policy().empty());
}

TEST(PermissionEngine, NoRebuildLeavesTheTableAlone) {
  TempDir dir;
  use_settings(settings(dir, false));
  PermissionEngine& holder = PermissionEngine::instance();
  LogCapture capture("SmartKorvan");
  run(holder.check_table());
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(run(holder._check_table_exists()));
}

TEST(PermissionEngine, RebuildCreatesAMissingTable) {
  TempDir dir;
  use_settings(settings(dir, true));
  PermissionEngine& holder = PermissionEngine::instance();
  LogCapture capture("SmartKorvan");
  run(holder.check_table());
  EXPECT_EQ(capture.count("正在创建数据表..."), 1u);
  EXPECT_EQ(capture.count("正在清除规则数据..."), 0u);
  EXPECT_TRUE(run(holder._check_table_exists()));
  EXPECT_EQ(run(count_rows(*holder.engine)), 0);
}

TEST(PermissionEngine, RebuildEmptiesAFilledTable) {
  TempDir dir;
  use_settings(settings(dir, true));
  PermissionEngine& holder = PermissionEngine::instance();
  run([](PermissionEngine& h) -> Task<void> {
    co_await h.adapter->create_table();
    std::vector<korvantis::policy::PolicyLine> rows{{"p", {"role::a", "o", "r"}}, {"g", {"user::u", "role::a"}}};
    co_await h.adapter->save_policy(std::move(rows));
  }(holder));
  run(holder.get_async_enforcer().load_policy());
  EXPECT_EQ(holder.get_async_enforcer().get_policy().size(), 1u);
  LogCapture capture("SmartKorvan");
  run(holder.check_table());
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"SmartKorvan:DEBUG  : 正在清除规则数据..."});
  EXPECT_EQ(run(count_rows(*holder.engine)), 0);
  EXPECT_TRUE(holder.get_async_enforcer().get_policy().empty());
}

TEST(PermissionEngine, NeedsTheAuthDatabase) {
  use_settings("SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n  storage: {database: []}\n");
  EXPECT_THROW(PermissionEngine::instance(), korvantis::KeyError);
  EXPECT_FALSE(PermissionEngine::is_loaded());
  EXPECT_THROW(PermissionEngine::instance(), korvantis::KeyError);  // tried again, fails again
}

TEST(PermissionEngine, MalformedModelFileNamesItsLine) {
  TempDir root;
  root.write("README.md", "project\n");
  root.write("config/casbin/model.conf",
             "[request_definition]\nr = sub, obj, act\n[policy_definition]\np = sub, obj, act\n"
             "[policy_effect]\ne = some(where (p.eft == allow))\n[matchers]\nm = g(r.sub, p.sub)\n");
  std::filesystem::current_path(root.path());
  use_settings(settings(root, false));
  try {
    PermissionEngine::instance();
    FAIL() << "built";
  } catch (const korvantis::policy::ModelError& e) {
    EXPECT_EQ(e.line(), 8) << e.what();
    EXPECT_NE(std::string(e.what()).find("model.conf:8: unknown function 'g'"), std::string::npos) << e.what();
  }
}

TEST(PermissionEngine, MissingModelFileFails) {
  TempDir root;
  root.write("README.md", "project\n");
  std::filesystem::current_path(root.path());
  use_settings(settings(root, false));
  EXPECT_THROW(PermissionEngine::instance(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace korvantis_core
