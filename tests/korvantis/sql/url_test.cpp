#include <korvantis/sql/url.hpp>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

namespace korvantis::sql {
namespace {

TEST(Url, ParsesEveryPartAndDecodesCredentials) {
  auto url = Url::parse("postgresql+asyncpg://app%40x:p%3Ass%2Fw@db.example:5433/shop?sslmode=require&a=b");
  EXPECT_EQ(url.drivername, "postgresql+asyncpg");
  EXPECT_EQ(url.dialect(), "postgresql");
  EXPECT_EQ(url.driver(), "asyncpg");
  EXPECT_EQ(url.username, "app@x");
  EXPECT_EQ(url.password, "p:ss/w");
  EXPECT_EQ(url.host, "db.example");
  EXPECT_EQ(url.port, 5433);
  EXPECT_EQ(url.database, "shop");
  EXPECT_EQ(url.query_value("sslmode"), "require");
  EXPECT_EQ(url.query_value("a"), "b");
}

struct SqliteCase {
  std::string name, text;
  std::optional<std::string> database;
  bool memory;
};

class UrlSqlite : public ::testing::TestWithParam<SqliteCase> {};

TEST_P(UrlSqlite, FindsTheFile) {
  auto url = Url::parse(GetParam().text);
  EXPECT_EQ(url.dialect(), "sqlite");
  EXPECT_EQ(url.database, GetParam().database);
  EXPECT_EQ(url.is_memory(), GetParam().memory);
  EXPECT_FALSE(url.host);
}

INSTANTIATE_TEST_SUITE_P(All, UrlSqlite,
                         ::testing::Values(SqliteCase{"Relative", "sqlite:///relative.db", "relative.db", false},
                                           SqliteCase{"Absolute", "sqlite:////abs/dir/x.db", "/abs/dir/x.db", false},
                                           SqliteCase{"AsyncDriver", "sqlite+aiosqlite:///data/a.db", "data/a.db",
                                                      false},
                                           SqliteCase{"MemoryEmpty", "sqlite://", std::nullopt, true},
                                           SqliteCase{"MemoryNamed", "sqlite:///:memory:", ":memory:", true}),
                         [](const auto& info) { return info.param.name; });

TEST(Url, RenderMasksThePassword) {
  auto url = Url::parse("postgresql://user:s3cr%23t@localhost:5432/db");
  EXPECT_EQ(url.render(), "postgresql://user:***@localhost:5432/db");
  EXPECT_EQ(url.render(false), "postgresql://user:s3cr%23t@localhost:5432/db");
  EXPECT_EQ(Url::parse(url.render(false)), url);
  EXPECT_EQ(Url::parse("postgresql://h/db?sslmode=require&password=hunter2").render(),
            "postgresql://h/db?sslmode=require&password=***");
  EXPECT_EQ(Url::parse("sqlite:////abs/x.db").render(), "sqlite:////abs/x.db");
  EXPECT_EQ(Url::parse("sqlite:///rel.db").render(), "sqlite:///rel.db");
}

TEST(Url, BadTextFailsWithoutShowingIt) {
  for (const char* text : {"no scheme at all", "://user:hunter2@host/db", "postgresql://u:hunter2@host:99999/db"}) {
    try {
      Url::parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    }
  }
  EXPECT_EQ(redact_url("::user:hunter2@"), "<unparsable url>");
  EXPECT_EQ(redact_url("postgresql://u:hunter2@h/db"), "postgresql://u:***@h/db");
}

}  // namespace
}  // namespace korvantis::sql
