#include <korvantis/sql/detail/postgresql.hpp>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/url.hpp>

namespace korvantis::sql::detail::pg {
namespace {

std::optional<std::string> param(const Settings& s, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [k, v] : s.params) {
    if (k == key) {
      EXPECT_FALSE(found) << "keyword given twice: " << key;
      found = v;
    }
  }
  return found;
}

TEST(PostgresqlSettings, UrlPartsBecomeKeywordsAndTheMessagesNameNoCredentials) {
  const auto s = make_settings(Url::parse("postgresql://app:hunter2@db.example:5433/shop?application_name=web"), {});
  EXPECT_EQ(param(s, "host"), "db.example");
  EXPECT_EQ(param(s, "port"), "5433");
  EXPECT_EQ(param(s, "user"), "app");
  EXPECT_EQ(param(s, "password"), "hunter2");
  EXPECT_EQ(param(s, "dbname"), "shop");
  EXPECT_EQ(param(s, "application_name"), "web");
  EXPECT_EQ(param(s, "client_encoding"), "UTF8");
  EXPECT_EQ(param(s, "options"), "-c DateStyle=ISO -c statement_timeout=30000");
  EXPECT_EQ(param(s, "keepalives"), "1");
  EXPECT_EQ(param(s, "connect_timeout"), "10");
  EXPECT_EQ(s.connect_timeout, std::chrono::milliseconds(10000));
  EXPECT_FALSE(s.command_timeout);  // the server's limit serves
  EXPECT_EQ(s.where, "postgresql db.example:5433/shop");

  const auto bare = make_settings(Url::parse("postgresql://"), {});
  EXPECT_EQ(bare.where, "postgresql localhost:5432");
  EXPECT_FALSE(param(bare, "password"));

  // libpq reads the keyword arrays up to their null ends
  const ParamArrays arrays(s);
  ASSERT_EQ(arrays.keys.size(), s.params.size() + 1);
  ASSERT_EQ(arrays.values.size(), s.params.size() + 1);
  EXPECT_EQ(arrays.keys.back(), nullptr);
  EXPECT_EQ(arrays.values.back(), nullptr);
  EXPECT_STREQ(arrays.keys[0], s.params[0].first.c_str());
  EXPECT_STREQ(arrays.values[0], s.params[0].second.c_str());
}

TEST(PostgresqlSettings, ConnectArgumentsWinOverTheUrlAndTranslateTheirValues) {
  ConnectArgs args;
  args["host"] = "other.example";
  args["port"] = 6543;
  args["keepalives"] = false;
  args["sslmode"] = "verify-full";
  args["timeout"] = "2.5";
  args["command_timeout"] = 0.2;
  args["statement_cache_size"] = 0;  // another binding's option: accepted, no effect
  const auto s =
      make_settings(Url::parse("postgresql://u@db.example:5433/shop?sslmode=require&connect_timeout=7"), args);
  EXPECT_EQ(param(s, "host"), "other.example");
  EXPECT_EQ(param(s, "port"), "6543");
  EXPECT_EQ(param(s, "keepalives"), "0");
  EXPECT_EQ(param(s, "sslmode"), "verify-full");
  EXPECT_FALSE(param(s, "statement_cache_size"));
  // seconds round up to whole seconds for libpq; the driver keeps milliseconds
  EXPECT_EQ(s.connect_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(param(s, "connect_timeout"), "3");
  ASSERT_TRUE(s.command_timeout);
  EXPECT_EQ(*s.command_timeout, std::chrono::milliseconds(200));
  EXPECT_EQ(param(s, "options"), "-c DateStyle=ISO -c statement_timeout=200");
  EXPECT_EQ(s.where, "postgresql other.example:6543/shop");

  ConnectArgs ssl;
  ssl["ssl"] = true;
  EXPECT_EQ(param(make_settings(Url::parse("postgresql://h/db"), ssl), "sslmode"), "require");
  ConnectArgs no_limit;
  no_limit["command_timeout"] = nullptr;
  const auto unlimited = make_settings(Url::parse("postgresql://h/db"), no_limit);
  EXPECT_FALSE(unlimited.command_timeout);
  EXPECT_EQ(param(unlimited, "options"), "-c DateStyle=ISO");
}

struct BadArg {
  std::string name, key;
  boost::json::value value;
  bool unknown;  // InterfaceError rather than ValueError
};

class PostgresqlSettingsRejects : public ::testing::TestWithParam<BadArg> {};

TEST_P(PostgresqlSettingsRejects, NamingTheArgument) {
  ConnectArgs args;
  args[GetParam().key] = GetParam().value;
  try {
    make_settings(Url::parse("postgresql://u:p@h/db"), args);
    FAIL() << "accepted";
  } catch (const InterfaceError& e) {
    EXPECT_TRUE(GetParam().unknown) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().key), std::string::npos) << e.what();
  } catch (const ValueError& e) {
    EXPECT_FALSE(GetParam().unknown) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().key), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(All, PostgresqlSettingsRejects,
    ::testing::Values(BadArg{"ZeroSeconds", "connect_timeout", 0, false},
                      BadArg{"NegativeSeconds", "command_timeout", -1.5, false},
                      BadArg{"MoreThanADay", "timeout", 86401, false},
                      BadArg{"FarBeyondADay", "command_timeout", 1e300, false},
                      BadArg{"SecondsAsHexText", "connect_timeout", "0x10", false},
                      BadArg{"SecondsWithTrailingText", "connect_timeout", "5s", false},
                      BadArg{"SecondsAsBoolean", "connect_timeout", true, false},
                      BadArg{"NotANumber", "command_timeout", "nan", false},
                      BadArg{"HostAsList", "host", boost::json::array{"a", "b"}, false},
                      BadArg{"PortAsFraction", "port", 5432.5, false},
                      BadArg{"UnknownKeyword", "bogus", 1, true},
                      BadArg{"LibpqKeywordNotOffered", "requiressl", "1", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvantis::sql::detail::pg
