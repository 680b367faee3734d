/*
 * Tests the auth tables. These are the "Auth" registry with its auth_user and auth_rule tables,
 * the response model that leaves out the password, the required fields of the login and
 * password-change inputs, and a round trip of rows through an SQLite file. The round trip creates
 * the tables on a connection of its own. It then writes a user and a rule in one session and reads
 * them back in a second session. Finally it checks that a second user with the same name is
 * refused when the commit reaches the database.
 */
#include <korvantis_core/models/auth_tables.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <korvantis/model/errors.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/session.hpp>

#include "run.hpp"
#include "support.hpp"

namespace korvantis_core {
namespace {

namespace km = korvantis::model;
namespace sql = korvantis::sql;
using korvantis::Task;
using korvantis::testing::run;
using korvantis::testing::TempDir;

TEST(AuthTables, RegistryHoldsBothTablesUnderAuth) {
  EXPECT_EQ(auth_registry().engine_name(), "Auth");
  // The registry returned by `auth_registry()` is the very object `Registry::of` finds by the
  // engine name, so lookups by name and the models registered there agree.
  EXPECT_EQ(&auth_registry(), &sql::Registry::of("Auth"));
  sql::MetaData metadata = auth_registry().metadata();
  ASSERT_NE(metadata.find("auth_user"), nullptr);
  ASSERT_NE(metadata.find("auth_rule"), nullptr);
  const sql::Table& rule = *metadata.find("auth_rule");
  for (const char* column : {"id", "ptype", "v0", "v1", "v2", "v3", "v4", "v5"}) {
    EXPECT_NE(rule.find(column), nullptr) << column;
  }
  // Only id and v5 have their flags checked; the other columns are checked for presence alone.
  EXPECT_TRUE(rule.find("id")->autoincrement);
  EXPECT_TRUE(rule.find("v5")->nullable);
  EXPECT_EQ(km::meta<AuthRule>().table()->name, "auth_rule");
  // The model names no schema, so the table is addressed by its bare name.
  EXPECT_FALSE(km::meta<AuthRule>().schema().has_value());
}

TEST(AuthTables, ResponseFormHasNoPassword) {
  EXPECT_EQ(km::meta<AuthUserResponse>().field("password"), nullptr);
  AuthUser user = km::make<AuthUser>();
  user.auth_user_id = 7;
  user.username = "alice";
  user.password = "$2b$12$hash";
  // The response is built from a full AuthUser. Its meta has no password field, so neither the
  // object nor its JSON can carry the hash. `is_active` comes out true from the defaults of
  // `make`.
  auto response = km::validate_from<AuthUserResponse>(user);
  EXPECT_EQ(response.username, "alice");
  EXPECT_EQ(response.auth_user_id, 7);
  EXPECT_TRUE(response.is_active);
  EXPECT_FALSE(km::to_json(response).as_object().contains("password"));
}

TEST(AuthTables, InputsRequireEveryField) {
  // Presence alone is not enough for AuthPassword: an empty old_password is refused, just as a
  // login without a password is.
  EXPECT_THROW(km::validate<AuthLogin>(boost::json::parse(R"({"username": "a"})")), km::ValidationError);
  EXPECT_THROW(km::validate<AuthPassword>(boost::json::parse(R"({"old_password": "", "new_password": "x"})")),
               km::ValidationError);
  auto login = km::validate<AuthLogin>(boost::json::parse(R"({"username": "a", "password": "p"})"));
  EXPECT_EQ(login.password, "p");
}

TEST(AuthTables, RowsRoundTripOnSqlite) {
  TempDir dir;
  sql::AsyncEngine engine("sqlite+aiosqlite:///" + (dir.path() / "auth.db").string());
  run([](sql::AsyncEngine& e) -> Task<void> {
    {
      auto c = co_await e.connect();
      co_await sql::create_all(c, auth_registry().metadata());
      co_await c.commit();
      co_await c.close();
    }
    sql::AsyncSession session(e);
    auto user = std::make_shared<AuthUser>(km::make<AuthUser>());
    user->username = "alice";
    user->password = "$2b$12$hash";
    session.add(user);
    auto rule = std::make_shared<AuthRule>(km::make<AuthRule>());
    rule->ptype = "g";
    rule->v0 = "user::alice";
    rule->v1 = "role::admin";
    session.add(rule);
    co_await session.commit();
    // The commit fills in the id from the autoincrement column, so it is positive once the row is
    // written.
    EXPECT_GT(user->auth_user_id, 0);

    sql::AsyncSession again(e);
    auto read = co_await again.get<AuthUser>(user->auth_user_id);
    // A fresh session reads from the database, not from the first session's objects. `last_login`
    // stays empty because no login has run.
    EXPECT_TRUE(read && read->username == "alice" && read->is_active && !read->last_login);
    auto rows = co_await again.scalars<AuthRule>(sql::Select(sql::table_of(km::meta<AuthRule>())));
    EXPECT_EQ(rows.size(), 1u);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0]->v1, "role::admin");
      // Rule values that were never set read back as empty optionals, not as empty strings.
      EXPECT_FALSE(rows[0]->v2.has_value());
    }

    auto twin = std::make_shared<AuthUser>(km::make<AuthUser>());
    twin->username = "alice";
    twin->password = "x";
    // Adding the twin does not check the name. The refusal surfaces only when the commit flushes
    // the row.
    again.add(twin);
    bool refused = false;
    try {
      co_await again.commit();
    } catch (const sql::IntegrityError&) {
      refused = true;  // user names are unique
    }
    EXPECT_TRUE(refused);
    // The session is still closed after the failed commit.
    co_await again.close();
  }(engine));
}

}  // namespace
}  // namespace korvantis_core
