#include <korvantis_core/engine/sql_connector.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/sql/dialect.hpp>

#include "run.hpp"
#include "support.hpp"

namespace korvantis_core {
namespace {

using korvantis::testing::LogCapture;
using korvantis::testing::TempDir;
using korvantis::testing::use_settings;

const std::string kRule(60, '-');

void settings(const std::string& database) {
  use_settings("SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n  storage:\n    database:\n" +
               database);
}

TEST(DatabaseEngine, LogsEachNewEntryInOrder) {
  TempDir dir;
  const std::string file = (dir.path() / "main.db").string();
  settings("      - {name: main, echo: false, url: 'sqlite:///" + file + "', async_url: 'sqlite+aiosqlite:///" + file +
           "', connect_args: {timeout: 3}}\n");
  LogCapture capture("SmartKorvan");
  DatabaseEngine& engines = DatabaseEngine::instance();
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "SmartKorvan:DEBUG  : " + kRule, "SmartKorvan:INFO   : 加载: .yaml - storage - database",
                "SmartKorvan:DEBUG  : " + kRule, "SmartKorvan:DEBUG  : 数据源 载入 name: main  - 日志抑制",
                "SmartKorvan:DEBUG  : 异步请求 url: sqlite+aiosqlite:///" + file + " ",
                "SmartKorvan:DEBUG  : 同步请求 url: sqlite:///" + file + " ",
                "SmartKorvan:DEBUG  : 请求参数 args: {\"timeout\": 3} "}));
  EXPECT_FALSE(engines.support_schema("main"));
  EXPECT_EQ(engines.get_engine("main")->dialect().name(), "sqlite");
  EXPECT_EQ(&DatabaseEngine::instance(), &engines);
  EXPECT_EQ(capture.lines().size(), 7u);  // loaded once
}

TEST(DatabaseEngine, EmptyListHoldsNothing) {
  use_settings("SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n  storage: {database: []}\n");
  LogCapture capture("SmartKorvan");
  DatabaseEngine& engines = DatabaseEngine::instance();
  EXPECT_EQ(capture.count("加载: .yaml - storage - database"), 1u);
  EXPECT_EQ(capture.lines().size(), 2u);
  EXPECT_THROW(engines.get_async_engine("Auth"), korvantis::KeyError);
  EXPECT_THROW(engines.get_engine("Auth"), korvantis::KeyError);
  EXPECT_THROW(engines.support_schema("Auth"), korvantis::KeyError);
  EXPECT_THROW(DatabaseEngine::construct("Auth"), korvantis::KeyError);
}

TEST(DatabaseEngine, DisabledThenEnabledAndDuplicateNames) {
  settings(
      "      - {name: db, enabled: false, url: 'sqlite:///disabled.db'}\n"
      "      - {name: db, echo: true, url: 'sqlite://'}\n"
      "      - {name: db, url: 'postgresql://u:p@127.0.0.1:1/x'}\n");
  LogCapture capture("SmartKorvan");
  DatabaseEngine& engines = DatabaseEngine::instance();
  EXPECT_EQ(capture.count("SmartKorvan:WARNING: ❗database 禁用 name: db 如需启用，请设置 enabled: true  ❗"), 1u);
  EXPECT_EQ(capture.count("数据源 载入 name: db  - 日志启用"), 1u);
  EXPECT_EQ(capture.count("数据源 载入"), 1u);
  EXPECT_EQ(capture.count("127.0.0.1"), 0u);  // the later entry of the name: no line
  EXPECT_EQ(engines.pools().size(), 1u);
  EXPECT_EQ(engines.async_pools().size(), 1u);
  EXPECT_FALSE(engines.support_schema("db"));
  EXPECT_TRUE(engines.get_engine("db")->echo());
}

TEST(DatabaseEngine, EchoWritesStatementsInProductionAtAnyFrameworkLevel) {
  use_settings("SmartKorvan:\n  environment: {model: prod, journal_level: ERROR}\n  storage:\n    database:\n"
               "      - {name: db, echo: true, url: 'sqlite://'}\n");
  DatabaseEngine& engines = DatabaseEngine::instance();
  LogCapture capture;  // root
  engines.get_engine("db")->connect().execute("SELECT 42");
  EXPECT_EQ(capture.count("korvantis.sql:INFO   : SELECT 42"), 1u);
}

TEST(DatabaseEngine, ConstructionGivesTheRegistryOrAnEngine) {
  settings("      - {name: Auth, url: 'sqlite://'}\n");
  auto first = DatabaseEngine::construct("Auth");  // the very first construction loads everything
  DatabaseEngine& engines = DatabaseEngine::instance();
  EXPECT_EQ(std::get<DatabaseEngine::AsyncEnginePtr>(first), engines.get_async_engine("Auth"));
  EXPECT_EQ(std::get<DatabaseEngine::EnginePtr>(DatabaseEngine::construct("Auth", false)), engines.get_engine("Auth"));
  EXPECT_EQ(std::get<DatabaseEngine*>(DatabaseEngine::construct()), &engines);
  EXPECT_EQ(std::get<DatabaseEngine*>(DatabaseEngine::construct(std::nullopt, false)), &engines);
  EXPECT_EQ(std::get<DatabaseEngine*>(DatabaseEngine::construct("")), &engines);
}

TEST(DatabaseEngine, CloseReleasesTheSynchronousEnginesOnly) {
  settings("      - {name: a, url: 'sqlite://'}\n      - {name: b, url: 'sqlite://'}\n");
  DatabaseEngine& engines = DatabaseEngine::instance();
  engines.close();
  EXPECT_THROW(engines.get_engine("a"), korvantis::KeyError);
  EXPECT_THROW(engines.support_schema("b"), korvantis::KeyError);
  EXPECT_NO_THROW(engines.get_async_engine("a"));
  korvantis::testing::run(engines.async_close());
  EXPECT_THROW(engines.get_async_engine("a"), korvantis::KeyError);
  korvantis::testing::run(engines.async_close());  // nothing left: awaits nothing
}

TEST(DatabaseEngine, MasksPasswordsInUrlsAndConnectArgs) {
  settings(
      "      - {name: pg, url: 'postgresql://app:hunter2@127.0.0.1:1/x', "
      "connect_args: {password: hunter2, application_name: svc, timeout: 2}}\n");
  LogCapture capture("SmartKorvan");
  DatabaseEngine& engines = DatabaseEngine::instance();
  EXPECT_EQ(capture.count("hunter2"), 0u) << ::testing::PrintToString(capture.lines());
  EXPECT_EQ(capture.count("异步请求 url: postgresql://app:***@127.0.0.1:1/x "), 1u);
  EXPECT_EQ(capture.count("请求参数 args: {\"password\": \"******\", \"application_name\": \"svc\", \"timeout\": 2} "), 1u);
  EXPECT_TRUE(engines.support_schema("pg"));
}

TEST(DatabaseEngine, BadEntryFailsTheLoad) {
  settings("      - {name: a, url: 'sqlite://'}\n      - {name: b, url: 'nodriver://x'}\n");
  EXPECT_ANY_THROW(DatabaseEngine::instance());
}

struct SecondsCase {
  std::string name, connect_args;
  bool accepted;
};

class SecondsFromTheDocument : public ::testing::TestWithParam<SecondsCase> {};

// YAML keeps 1.0e+3 and .5 as text (they do not read back as written).
TEST_P(SecondsFromTheDocument, AreReadUpToADayOrNameTheArgument) {
  settings("      - {name: main, url: 'sqlite://', connect_args: " + GetParam().connect_args + "}\n");
  if (GetParam().accepted) {
    EXPECT_EQ(DatabaseEngine::instance().get_engine("main")->dialect().name(), "sqlite");
    return;
  }
  try {
    DatabaseEngine::instance();
    FAIL() << "accepted " << GetParam().connect_args;
  } catch (const korvantis::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("connect argument 'timeout'"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, SecondsFromTheDocument,
    ::testing::Values(SecondsCase{"ExponentForm", "{timeout: 1.0e+3, command_timeout: .5}", true},
                      SecondsCase{"ADay", "{timeout: 86400}", true},
                      SecondsCase{"OneE16", "{timeout: 10000000000000000}", false},
                      SecondsCase{"OneE300", "{timeout: 1e300}", false},
                      SecondsCase{"Infinite", "{timeout: .inf}", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvantis_core
