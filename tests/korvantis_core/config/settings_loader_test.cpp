/*
 * Tests AppConfigLoader and ConfigLoader against settings documents written through use_settings
 * or named by KORVANTIS_CONFIG. Loading is cached and the same object backs AppConfig(); the
 * resulting model maps the webapp section onto server options and fills in defaults for unset
 * keys. Parameterised suites check that a production run on the default host logs one warning,
 * that an unknown run mode logs one warning, and that each malformed document throws and logs one
 * error line carrying the exception text. Further tests cover alias expansion limits, a missing
 * file, error texts that leave out the rejected value, and reading every section.
 */
#include <korvantis_core/config/settings_loader.hpp>

#include <filesystem>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

#include "support.hpp"

namespace korvantis_core {
namespace {

using korvantis::testing::LogCapture;
using korvantis::testing::use_settings;

TEST(SettingsLoader, SecondLoadReturnsTheCachedObjectWithoutReading) {
  auto file = use_settings("SmartKorvan:\n  webapp: {name: demo, version: 1.2}\nOther: {x: 1}\n");
  const auto& first = AppConfigLoader::load_config();
  // The file is gone before the second call, so equal addresses can only come from the cached
  // object.
  std::filesystem::remove(file);
  const auto& second = AppConfigLoader::load_config();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(&AppConfig(), &first);
  EXPECT_EQ(first.webapp.name, "demo");
  // The plain scalar 1.2 comes back as the string 1.2; host, absent from the document, takes its
  // default.
  EXPECT_EQ(first.webapp.version, "1.2");
  EXPECT_EQ(first.webapp.host, "0.0.0.0");
}

TEST(SettingsLoader, WebappLimitsBecomeServerOptions) {
  use_settings(
      "SmartKorvan:\n  webapp: {host: 127.0.0.1, port: 0, workers: 3, max_body_bytes: 100, max_header_bytes: 300,"
      " max_url_bytes: 50, max_connections: 40, header_timeout_seconds: 2, body_timeout_seconds: 5,"
      " idle_timeout_seconds: 9, max_reply_memory_bytes: 4096, reply_memory_wait_seconds: 3}\n");
  auto options = AppConfigLoader::load_config().webapp.server_options();
  // Each *_seconds setting becomes a std::chrono::seconds duration, and the byte and count limits
  // pass through as given.
  EXPECT_EQ(options, (korvantis::web::ServerOptions{.host = "127.0.0.1", .port = 0, .workers = 3,
                                                    .max_body_bytes = 100, .max_header_bytes = 300,
                                                    .max_url_bytes = 50, .max_connections = 40,
                                                    .header_timeout = std::chrono::seconds(2),
                                                    .body_timeout = std::chrono::seconds(5),
                                                    .idle_timeout = std::chrono::seconds(9),
                                                    .max_reply_memory_bytes = 4096,
                                                    .reply_memory_wait = std::chrono::seconds(3)}));
  // Defaults: 512 << 20 is 536870912 bytes, that is 512 MiB of reply memory, with a 10 second
  // wait.
  EXPECT_EQ(WebappSetting{}.max_reply_memory_bytes, std::size_t{512} << 20);
  EXPECT_EQ(WebappSetting{}.reply_memory_wait_seconds, 10);
}

TEST(SettingsLoader, QueryTextLimitIsReadBesideTheRequestLimits) {
  use_settings("SmartKorvan:\n  webapp: {max_query_text_bytes: 100}\n");
  EXPECT_EQ(AppConfigLoader::load_config().webapp.max_query_text_bytes, 100u);
  // When unset, the query text limit is 4096 bytes.
  EXPECT_EQ(WebappSetting{}.max_query_text_bytes, 4096u);
}

// One document and the number of default-host warnings it should produce.
struct HostCase {
  std::string name, yaml;
  std::size_t warnings;
};

class ProductionHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(ProductionHost, WarnsOnlyForProdWithDefaultHost) {
  use_settings(GetParam().yaml);
  LogCapture capture;
  AppConfigLoader::load_config();
  EXPECT_EQ(capture.count("Production environment is using default host 0.0.0.0"), GetParam().warnings);
  ASSERT_EQ(capture.lines().size(), GetParam().warnings);  // checked first: lines()[0] below
  if (GetParam().warnings) {
    EXPECT_EQ(capture.lines()[0], "root:WARNING: Production environment is using default host 0.0.0.0");
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, ProductionHost,
    ::testing::Values(HostCase{"ProdDefaultHost", "SmartKorvan:\n  environment: {model: prod}\n", 1},
                      HostCase{"ProdExplicitAnyHost", "SmartKorvan:\n  environment: {model: prod}\n  webapp: {host: 0.0.0.0}\n", 1},
                      HostCase{"ProdOtherHost", "SmartKorvan:\n  environment: {model: prod}\n  webapp: {host: 127.0.0.1}\n", 0},
                      HostCase{"DevAnyHost", "SmartKorvan:\n  environment: {model: dev}\n  webapp: {host: 0.0.0.0}\n", 0}),
    [](const auto& info) { return info.param.name; });

struct ModeCase {
  std::string name, environment;
  bool warned;
};

class RunMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(RunMode, AnUnknownModeIsOneWarningNamingTheSettingAndTheKnownModes) {
  use_settings("SmartKorvan:\n  environment: " + GetParam().environment + "\n  webapp: {host: 127.0.0.1}\n");
  LogCapture capture;
  AppConfigLoader::load_config();
  if (!GetParam().warned) {
    // The streamed line is evaluated only when the expectation fails, which is exactly when a line
    // exists to print.
    EXPECT_TRUE(capture.lines().empty()) << capture.lines()[0];
    return;
  }
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string line = capture.lines()[0];
  // rfind from position 0 checks that the line starts with this prefix.
  EXPECT_EQ(line.rfind("root:WARNING: settings: SmartKorvan.environment.model '", 0), 0u) << line;
  EXPECT_NE(line.find(R"(("dev" or "prod", letter case counts))"), std::string::npos) << line;
}

// Only the exact lower-case dev and prod are known, and a missing model counts as dev; PROD,
// production, Dev and the empty string each warn.
INSTANTIATE_TEST_SUITE_P(
    All, RunMode,
    ::testing::Values(ModeCase{"Dev", "{model: dev}", false}, ModeCase{"Prod", "{model: prod}", false},
                      ModeCase{"NoModeIsDev", "{journal_level: INFO}", false},
                      ModeCase{"UpperCaseProd", "{model: PROD}", true},
                      ModeCase{"Production", "{model: production, is_prod: true}", true},
                      ModeCase{"CapitalisedDev", "{model: Dev}", true},
                      ModeCase{"Empty", "{model: ''}", true}),
    [](const auto& info) { return info.param.name; });

// A document, and a fragment that the thrown message must contain.
struct BadCase {
  std::string name, yaml, message;
};

// Under 400 bytes that stand for about 10^9 nodes through nested aliases.
std::string alias_bomb() {
  // a lists nine strings and each of b to i lists ten aliases of the letter before, so i alone
  // expands to 9 × 10^8 strings, far over the 100000-node limit named in the error text.
  std::string yaml = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const char prev = static_cast<char>(c - 1);
    yaml += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 10; ++k) yaml += std::string(k ? "," : "") + "*" + prev;
    yaml += "]\n";
  }
  return yaml + "SmartKorvan: {webapp: {name: x}}\n";
}

class BadDocument : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadDocument, FailsAndLogsOneErrorLine) {
  use_settings(GetParam().yaml);
  LogCapture capture;
  std::string what;
  try {
    AppConfigLoader::load_config();
  } catch (const std::exception& e) {
    what = e.what();
  }
  // Each bad document must throw; the message is matched by fragment, while the logged error line
  // must carry all of it.
  EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "root:ERROR  : Failed to load config: " + what);
}

// Port 70000 is above 65535, 86401 seconds is one second past a day, and zero is rejected for the
// query text, reply memory and wait limits; the 23-digit instance_id does not fit a 64-bit integer
// and is reported as not an integer.
INSTANTIATE_TEST_SUITE_P(
    All, BadDocument,
    ::testing::Values(
        BadCase{"MissingSection", "Other:\n  webapp: {name: x}\n", "Config file missing 'SmartKorvan' section"},
        BadCase{"EmptyDocument", "", "settings document is empty"},
        BadCase{"NotAMapping", "- a\n- b\n", "not a mapping"},
        BadCase{"InvalidYaml", "SmartKorvan: [unclosed\n", "not valid YAML"},
        BadCase{"SectionNotMapping", "SmartKorvan: 3\n", "SmartKorvan must be a mapping"},
        BadCase{"UnknownTopKey", "SmartKorvan:\n  webap: {}\n", "unknown key SmartKorvan.webap"},
        BadCase{"UnknownNestedKey", "SmartKorvan:\n  storage:\n    database:\n      - {name: a, url: 'sqlite://', pasword: s3cret}\n",
                "unknown key SmartKorvan.storage.database[0].pasword"},
        BadCase{"WrongType", "SmartKorvan:\n  webapp: {port: eighty}\n", "SmartKorvan.webapp.port must be an integer"},
        BadCase{"OutOfRange", "SmartKorvan:\n  webapp: {port: 70000}\n", "SmartKorvan.webapp.port must be between"},
        BadCase{"LaneWaitPastADay",
                "SmartKorvan:\n  storage:\n    database:\n      - {name: a, url: 'sqlite://', long_statements_wait_seconds: 86401}\n",
                "SmartKorvan.storage.database[0].long_statements_wait_seconds must be between"},
        BadCase{"NoQueryText", "SmartKorvan:\n  webapp: {max_query_text_bytes: 0}\n",
                "SmartKorvan.webapp.max_query_text_bytes must be between"},
        BadCase{"NoReplyMemory", "SmartKorvan:\n  webapp: {max_reply_memory_bytes: 0}\n",
                "SmartKorvan.webapp.max_reply_memory_bytes must be between"},
        BadCase{"NoReplyMemoryWait", "SmartKorvan:\n  webapp: {reply_memory_wait_seconds: 0}\n",
                "SmartKorvan.webapp.reply_memory_wait_seconds must be between"},
        BadCase{"MissingRequired", "SmartKorvan:\n  storage:\n    disk:\n      - {name: files}\n",
                "SmartKorvan.storage.disk[0].path is required"},
        BadCase{"DuplicateKey", "SmartKorvan:\n  webapp: {}\n  webapp: {}\n", "duplicate key 'webapp'"},
        BadCase{"AliasBomb", alias_bomb(), "more than 100000 nodes once aliases are expanded"},
        BadCase{"HugeInteger", "SmartKorvan:\n  generate_snowflake: {instance_id: 99999999999999999999999}\n",
                "instance_id must be an integer"}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsLoader, AliasesWithinTheNodeLimitExpand) {
  const auto doc = ConfigLoader::parse("a: &a [1, 2]\nb: [*a, *a]\n");
  EXPECT_EQ(doc.at("b").as_array().size(), 2u);
  // b holds two copies of a, so b[1][1] is the second element of a, 2; the same parser rejects the
  // alias bomb with a ValueError.
  EXPECT_EQ(doc.at("b").at(1).at(1), 2);
  EXPECT_THROW(ConfigLoader::parse(alias_bomb()), korvantis::ValueError);
}

TEST(SettingsLoader, MissingFileFailsWithItsPath) {
  ::setenv("KORVANTIS_CONFIG", "/nonexistent/korvantis.yaml", 1);
  LogCapture capture;
  // A path that cannot exist makes the load throw a filesystem error, and the failure is still
  // logged once.
  EXPECT_THROW(AppConfigLoader::load_config(), std::filesystem::filesystem_error);
  EXPECT_EQ(capture.count("Failed to load config: "), 1u);
}

TEST(SettingsLoader, ErrorTextsNeverEchoValues) {
  use_settings("SmartKorvan:\n  auth: {token_jwt_expire_minutes: hunter2-secret}\n");
  try {
    AppConfigLoader::load_config();
    // Reaching here means the bad minutes value was accepted, which fails the test.
    FAIL();
  } catch (const korvantis::TypeError& e) {
    // The rejected value must not appear in the error text.
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
}

TEST(SettingsModel, ReadsEverySection) {
  use_settings(R"(SmartKorvan:
  webapp: {name: shop, version: "2.0", host: 127.0.0.1, port: 8080, workers: 2}
  environment: {model: prod, model_desc: production, journal_level: warning, is_prod: 1}
  routers:
    - name: shop.api
      prefix: /api
      tags: [shop, v1]
    - {name: shop.admin, enabled: false}
  storage:
    database:
      - name: Auth
        url: sqlite:///data/auth.db
        echo: yes
        connect_args: {timeout: 5}
        long_statements_wait_seconds: 5
        long_statements_waiting_per_user: 0
    redis:
      - {name: cache, port: 6380, kwargs: {password: pw}}
    disk:
      - {name: files, path: ./files}
  auth:
    token_jwt_secret_key: 123456
    default_admin_roles: [admin]
    default_admin_users: [root]
  generate_snowflake: {instance_id: 3, epoch_time: 1700000000000}
)");
  const auto& c = AppConfig();
  EXPECT_EQ(c.webapp.port, 8080);
  // environment compares directly with a mode name; is_prod: 1 is read as true.
  EXPECT_TRUE(c.environment == "prod");
  EXPECT_FALSE(c.environment == "dev");
  EXPECT_TRUE(c.environment.is_prod);
  ASSERT_EQ(c.routers.size(), 2u);
  EXPECT_EQ(c.routers[0].tags, (std::vector<std::string>{"shop", "v1"}));
  EXPECT_FALSE(c.routers[1].enabled);
  // A router entry without a prefix gets the empty string.
  EXPECT_EQ(c.routers[1].prefix, "");
  ASSERT_EQ(c.storage.database.size(), 1u);
  EXPECT_TRUE(c.storage.database[0].echo);
  // A sqlite URL comes back from get_async_url unchanged.
  EXPECT_EQ(c.storage.database[0].get_async_url(), "sqlite:///data/auth.db");
  EXPECT_EQ(c.storage.database[0].long_statements, 0u);  // the defaults: the engine's third of the pool
  EXPECT_EQ(c.storage.database[0].long_statements_per_user, 0u);
  EXPECT_EQ(c.storage.database[0].long_statements_wait_seconds, 5);
  EXPECT_EQ(c.storage.database[0].long_statements_waiting_per_user, 0u);
  EXPECT_EQ(c.storage.redis[0].host, "127.0.0.1");
  EXPECT_EQ(c.storage.redis[0].port, 6380);
  // The integer secret 123456 is read as text, and the unset expiry defaults to 30 minutes.
  EXPECT_EQ(c.auth.token_jwt_secret_key, "123456");
  EXPECT_EQ(c.auth.token_jwt_expire_minutes, 30);
  // generate_snowflake is optional and is present here because the section was given.
  ASSERT_TRUE(c.generate_snowflake);
  EXPECT_EQ(c.generate_snowflake->instance_id, 3);
}

TEST(SettingsModel, ShippedExampleLoads) {
  ::setenv("KORVANTIS_CONFIG", KORVANTIS_SOURCE_DIR "/config/application.yaml", 1);
  // The example file shipped in the source tree's config directory must load, with at least one
  // database and the dev mode.
  const auto& c = AppConfig();
  EXPECT_FALSE(c.storage.database.empty());
  EXPECT_TRUE(c.environment == "dev");
}

}  // namespace
}  // namespace korvantis_core
