#include <korvantis_core/engine/kv_connector.hpp>

#include <gtest/gtest.h>

#include "support.hpp"

namespace korvantis_core {
namespace {

TEST(RedisEngine, ClientsOfAConfiguredPoolReachTheServer) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_REDIS_URL");
  const auto o = korvantis::redis::PoolOptions::from_url(url);
  korvantis::testing::use_settings("SmartKorvan:\n  storage:\n    redis:\n      - name: main\n        host: " + o.host +
                                   "\n        port: " + std::to_string(o.port) + "\n        db: 3\n        kwargs: {password: '" +
                                   o.password.value_or("") + "'}\n");
  RedisEngine& engine = RedisEngine::instance();
  const std::string key = korvantis::testing::unique_name("k");
  auto client = engine.get_connection("main");
  client.command({"SET", key, "v"});
  EXPECT_EQ(engine.get_connection("main").command({"GET", key}).str, "v");
  engine.close();
  EXPECT_EQ(client.command({"DEL", key}).integer, 1);
}

}  // namespace
}  // namespace korvantis_core
