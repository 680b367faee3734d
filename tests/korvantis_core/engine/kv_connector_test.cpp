#include <korvantis_core/engine/kv_connector.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

#include "support.hpp"

namespace korvantis_core {
namespace {

using korvantis::testing::LogCapture;
using korvantis::testing::use_settings;

void settings(const std::string& redis) {
  use_settings("SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n  storage:\n    redis:\n" + redis);
}

const std::string kRule(60, '-');

TEST(RedisEngine, EmptyListLogsTheHeaderOnly) {
  use_settings("SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n  storage: {redis: []}\n");
  LogCapture capture("SmartKorvan");
  RedisEngine& engine = RedisEngine::instance();
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"SmartKorvan:INFO   : " + kRule,
                                                       "SmartKorvan:INFO   : 加载: .yaml - storage - redis",
                                                       "SmartKorvan:DEBUG  : " + kRule}));
  EXPECT_TRUE(engine.pools().empty());
  EXPECT_THROW(engine.get_connection("cache"), korvantis::KeyError);
  EXPECT_EQ(&RedisEngine::instance(), &engine);
  EXPECT_EQ(capture.lines().size(), 3u);  // loaded once
}

TEST(RedisEngine, DisabledEntryWarnsAndRegistersNothing) {
  settings("      - {name: spare, enabled: false, host: 10.0.0.1}\n      - {name: live, port: 6390}\n");
  LogCapture capture("SmartKorvan");
  RedisEngine& engine = RedisEngine::instance();
  EXPECT_EQ(capture.count("SmartKorvan:WARNING: ❗redis 禁用 name: spare 如需启用，请设置 enabled: true  ❗"), 1u);
  EXPECT_THROW(engine.get_connection("spare"), korvantis::KeyError);
  ASSERT_EQ(engine.pools().size(), 1u);
  EXPECT_EQ(engine.get_connection("live").pool().options().port, 6390);
}

TEST(RedisEngine, FirstEnabledEntryOfANameWinsSilently) {
  settings("      - {name: c, port: 7001}\n      - {name: c, port: 7002}\n");
  LogCapture capture("SmartKorvan");
  RedisEngine& engine = RedisEngine::instance();
  EXPECT_EQ(capture.count("redis 载入 name: c"), 1u);
  ASSERT_EQ(engine.pools().size(), 1u);
  EXPECT_EQ(engine.get_connection("c").pool().options().port, 7001);
}

TEST(RedisEngine, EntryFieldsReplaceKwargsAndPasswordsAreMasked) {
  settings(
      "      - name: main\n        host: cache.local\n        port: 6391\n        db: 2\n"
      "        kwargs: {password: hunter2, host: elsewhere, db: 9, socket_timeout: 1.5, max_connections: 3}\n");
  LogCapture capture("SmartKorvan");
  RedisEngine& engine = RedisEngine::instance();
  const auto& options = engine.get_connection("main").pool().options();
  EXPECT_EQ(options.host, "cache.local");
  EXPECT_EQ(options.port, 6391);
  EXPECT_EQ(options.db, 2);
  EXPECT_EQ(options.password, "hunter2");
  EXPECT_EQ(options.max_connections, 3u);
  EXPECT_EQ(options.socket_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(capture.count("hunter2"), 0u);
  EXPECT_EQ(capture.count("SmartKorvan:DEBUG  : redis 载入 name: main -> "
                          "{\"password\": \"******\", \"host\": \"cache.local\", \"db\": 2, "
                          "\"socket_timeout\": 1.5, \"max_connections\": 3, \"port\": 6391} "),
            1u)
      << ::testing::PrintToString(capture.lines());
}

TEST(RedisEngine, ClientsOfANameShareOnePoolAndSurviveClose) {
  settings("      - {name: c}\n");
  RedisEngine& engine = RedisEngine::instance();
  auto a = engine.get_connection("c");
  auto b = engine.get_connection("c");
  EXPECT_EQ(a.pool(), b.pool());
  engine.close();
  engine.close();
  EXPECT_EQ(engine.get_connection("c").pool(), a.pool());
}

TEST(RedisEngine, RejectedOptionFailsTheLoadKeepingEarlierEntriesOutOfSight) {
  settings("      - {name: good}\n      - {name: bad, kwargs: {retry_forever: true}}\n");
  EXPECT_THROW(RedisEngine::instance(), korvantis::TypeError);
  EXPECT_FALSE(RedisEngine::is_loaded());
}

}  // namespace
}  // namespace korvantis_core
