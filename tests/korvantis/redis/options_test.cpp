#include <korvantis/redis/options.hpp>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

namespace korvantis::redis {
namespace {

TEST(PoolOptions, FromJsonReadsEveryOption) {
  auto o = PoolOptions::from_json(boost::json::parse(R"({
    "host": "cache.local", "port": 6380, "db": 3, "username": "app", "password": "s3cret",
    "client_name": "svc", "socket_timeout": 0.25, "socket_connect_timeout": 2,
    "pool_timeout": 1.5, "max_connections": 7, "decode_responses": true})"));
  EXPECT_EQ(o.host, "cache.local");
  EXPECT_EQ(o.port, 6380);
  EXPECT_EQ(o.db, 3);
  EXPECT_EQ(o.username, "app");
  EXPECT_EQ(o.password, "s3cret");
  EXPECT_EQ(o.client_name, "svc");
  EXPECT_EQ(o.socket_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(o.socket_connect_timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(o.pool_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(o.max_connections, 7u);
}

TEST(PoolOptions, NullSocketTimeoutWaitsWithoutLimit) {
  auto o = PoolOptions::from_json(boost::json::parse(R"({"socket_timeout": null})"));
  EXPECT_FALSE(o.socket_timeout.has_value());
  EXPECT_EQ(PoolOptions::from_json(boost::json::object()), PoolOptions{});
}

TEST(PoolOptions, SecondsInExponentFormMayArriveAsText) {
  auto o = PoolOptions::from_json(boost::json::parse(R"({"pool_timeout": "1.0e+3"})"));
  EXPECT_EQ(o.pool_timeout, std::chrono::milliseconds(1000000));
}

struct BadOption {
  std::string name, json;
  bool type_error;
};

class PoolOptionsRejects : public ::testing::TestWithParam<BadOption> {};

TEST_P(PoolOptionsRejects, NamingTheOptionNotItsValue) {
  const auto& c = GetParam();
  try {
    PoolOptions::from_json(boost::json::parse(c.json));
    FAIL() << "accepted " << c.json;
  } catch (const TypeError& e) {
    EXPECT_TRUE(c.type_error) << e.what();
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  } catch (const ValueError& e) {
    EXPECT_FALSE(c.type_error) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, PoolOptionsRejects,
    ::testing::Values(BadOption{"Unknown", R"({"retry_forever": true})", true},
                      BadOption{"NotAMapping", R"([1, 2])", true},
                      BadOption{"PasswordNotText", R"({"password": 12})", true},
                      BadOption{"PortText", R"({"port": "6379"})", true},
                      BadOption{"PortZero", R"({"port": 0})", false},
                      BadOption{"PortTooLarge", R"({"port": 70000})", false},
                      BadOption{"NegativeDb", R"({"db": -1})", false},
                      BadOption{"ZeroTimeout", R"({"socket_timeout": 0})", false},
                      BadOption{"NegativeTimeout", R"({"pool_timeout": -2})", false},
                      BadOption{"TimeoutBeyondADay", R"({"socket_timeout": 10000000000000000})", false},
                      BadOption{"TimeoutWord", R"({"socket_connect_timeout": "soon"})", false},
                      BadOption{"NoConnections", R"({"max_connections": 0})", false},
                      BadOption{"EmptyHost", R"({"host": "", "password": "hunter2"})", false}),
    [](const auto& info) { return info.param.name; });

TEST(PoolOptions, FromUrl) {
  auto o = PoolOptions::from_url("redis://:p%40ss@127.0.0.1:6390/2");
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 6390);
  EXPECT_EQ(o.db, 2);
  EXPECT_EQ(o.password, "p@ss");
  EXPECT_FALSE(o.username.has_value());
  auto plain = PoolOptions::from_url("redis://cache");
  EXPECT_EQ(plain.port, 6379);
  EXPECT_EQ(plain.db, 0);
  EXPECT_FALSE(plain.password.has_value());
  EXPECT_EQ(PoolOptions::from_url("redis://u:pw@h/0").username, "u");
}

TEST(PoolOptions, FromUrlRejectsMalformedWithoutShowingThePassword) {
  for (const char* bad : {"http://:hunter2@h:1/0", "redis://:hunter2@h:1/x", "redis://:hunter2@h:1/-1", "nonsense"}) {
    try {
      PoolOptions::from_url(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korvantis::redis
