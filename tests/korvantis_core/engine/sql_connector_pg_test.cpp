#include <korvantis_core/engine/sql_connector.hpp>

#include <gtest/gtest.h>

#include <korvantis/sql/url.hpp>

#include "run.hpp"
#include "support.hpp"

namespace korvantis_core {
namespace {

TEST(DatabaseEngine, PostgresqlEntryServesBothEngines) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  korvantis::testing::use_settings(
      "SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n  storage:\n    database:\n"
      "      - {name: Auth, url: '" + url + "', async_url: '" + url + "', connect_args: {timeout: 5}}\n");
  korvantis::testing::LogCapture capture("SmartKorvan");
  DatabaseEngine& engines = DatabaseEngine::instance();
  const auto password = *korvantis::sql::Url::parse(url).password;
  EXPECT_EQ(capture.count(password), 0u);
  EXPECT_TRUE(engines.support_schema("Auth"));
  auto conn = engines.get_engine("Auth")->connect();
  EXPECT_EQ(std::get<std::int64_t>(conn.execute("SELECT 1").rows.at(0).at(0)), 1);
  auto n = korvantis::testing::run([](DatabaseEngine::AsyncEnginePtr engine) -> korvantis::Task<std::int64_t> {
    auto c = co_await engine->connect();
    auto r = co_await c.execute("SELECT 2");
    co_await c.close();
    co_return std::get<std::int64_t>(r.rows.at(0).at(0));
  }(engines.get_async_engine("Auth")));
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace korvantis_core
