/*
 * Exercises DatabaseChecker::metadata_to_database on a SQLite file in a per-test temporary
 * directory, configured as the database "main". It covers the early exits: empty metadata returns
 * before the name is looked up, and an unknown name with tables throws KeyError. It also covers
 * the rules that tables are copied without schemas and that "v_"-prefixed names are skipped, plus
 * the missing set returned when creation is off. The last case is a failed creation that is logged
 * as a warning, rolled back, and still returns normally. tables() sorts the names so that
 * comparisons do not depend on catalog order.
 */
#include <korvantis_core/tools/schema_probe.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis_core/engine/sql_connector.hpp>

#include "run.hpp"
#include "support.hpp"

namespace korvantis_core {
namespace {

namespace sql = korvantis::sql;
using korvantis::testing::LogCapture;
using korvantis::testing::run;

// One-column table with an integer primary key "id". The schema defaults to none, so most tables
// here use the default schema.
sql::TablePtr table(std::string name, std::optional<std::string> schema = std::nullopt) {
  return std::make_shared<sql::Table>(
      std::move(name), std::vector<sql::Column>{sql::Column{.name = "id", .type = {sql::TypeKind::kInteger}, .primary_key = true}},
      std::move(schema));
}

class DatabaseCheckerSqlite : public ::testing::Test {
 protected:
  // The database file lives under dir_, a member of this fixture, so each test starts with an
  // empty database.
  void SetUp() override {
    korvantis::testing::use_settings(
        "SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n  storage:\n    database:\n"
        "      - {name: main, url: 'sqlite:///" + (dir_.path() / "m.db").string() + "'}\n");
    DatabaseEngine::instance();  // loaded before the capture starts
  }
  std::vector<std::string> tables() {
    auto names = sql::Inspector(*DatabaseEngine::instance().get_engine("main")).get_table_names();
    std::sort(names.begin(), names.end());
    return names;
  }
  korvantis::testing::TempDir dir_;
};

TEST_F(DatabaseCheckerSqlite, EmptyCollectionEndsAtOnceEvenForAnUnknownName) {
  LogCapture capture("SmartKorvan");
  // An empty collection returns before "nope" is resolved, which is why no KeyError is raised and
  // nothing is logged.
  EXPECT_FALSE(run(DatabaseChecker::metadata_to_database(sql::MetaData{}, "nope")).has_value());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(DatabaseCheckerSqlite, UnknownNameFailsBeforeAnything) {
  sql::MetaData md;
  md.add(table("a"));
  LogCapture capture("SmartKorvan");
  // With a table present, the name is resolved first, and the KeyError comes with an empty log.
  EXPECT_THROW(run(DatabaseChecker::metadata_to_database(md, "nope")), korvantis::KeyError);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(DatabaseCheckerSqlite, CreatesMissingTablesWithoutSchemasAndSkipsViews) {
  sql::MetaData md;
  // Only names that start with "v_" count as views: "v_x" and "v_" are skipped, while "vx" and
  // "x_v_y" are created.
  for (const char* name : {"a", "v_x", "vx", "x_v_y", "v_"}) md.add(table(name));
  md.add(table("v_q", "s"));  // "s.v_q": not view-named without schemas, copied as "v_q"
  // b keeps the schema "other" in the source but is created without one, because the first table
  // has none.
  md.add(table("b", "other"));
  LogCapture capture("SmartKorvan");
  EXPECT_FALSE(run(DatabaseChecker::metadata_to_database(md, "main")).has_value());
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "b", "v_q", "vx", "x_v_y"}));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"SmartKorvan:DEBUG  : 所有表已创建完成"}));
  EXPECT_EQ(md.find("s.v_q")->schema(), "s");  // the source is left as it was

  LogCapture again("SmartKorvan");
  // A second run finds every non-view table and takes the skip path with its own DEBUG line.
  EXPECT_FALSE(run(DatabaseChecker::metadata_to_database(md, "main")).has_value());
  EXPECT_EQ(again.lines(), (std::vector<std::string>{"SmartKorvan:DEBUG  : 所有表已存在，跳过创建"}));
}

TEST_F(DatabaseCheckerSqlite, MissingTableAmongExistingOnesIsCreatedAlone) {
  auto c = DatabaseEngine::instance().get_engine("main")->connect();
  // The extra column and row mark the existing table; they remain only if the checker leaves the
  // table untouched.
  c.execute("CREATE TABLE a (id INTEGER PRIMARY KEY, keep TEXT)");
  c.execute("INSERT INTO a VALUES (1, 'kept')");
  c.close();
  sql::MetaData md;
  md.add(table("a"));
  md.add(table("b"));
  LogCapture capture("SmartKorvan");
  EXPECT_FALSE(run(DatabaseChecker::metadata_to_database(md, "main")).has_value());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"SmartKorvan:DEBUG  : 所有表已创建完成"}));
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "b"}));
  auto rows = DatabaseEngine::instance().get_engine("main")->connect().execute("SELECT keep FROM a");
  EXPECT_EQ(std::get<std::string>(rows.rows.at(0).at(0)), "kept");  // the existing table was left alone
}

TEST_F(DatabaseCheckerSqlite, WithoutAutoCreateReturnsTheCopiesOfAMissingSet) {
  sql::MetaData md;
  md.add(table("a"));
  md.add(table("b", "s"));
  LogCapture capture("SmartKorvan");
  // With false, the call returns the missing tables instead of creating them.
  auto result = run(DatabaseChecker::metadata_to_database(md, "main", false));
  ASSERT_TRUE(result.has_value());
  // a and b are both missing, so the set holds two copies.
  ASSERT_EQ(result->size(), 2u);
  EXPECT_TRUE(result->find("b"));  // copied without its schema
  // This path creates nothing and logs nothing.
  EXPECT_TRUE(tables().empty());
  EXPECT_TRUE(capture.lines().empty());
  run(DatabaseChecker::metadata_to_database(md, "main"));
  LogCapture none_missing("SmartKorvan");
  // When nothing is missing, the result is empty even with creation off, and the skip line is
  // logged.
  EXPECT_FALSE(run(DatabaseChecker::metadata_to_database(md, "main", false)).has_value());
  EXPECT_EQ(none_missing.lines(), (std::vector<std::string>{"SmartKorvan:DEBUG  : 所有表已存在，跳过创建"}));
}

TEST_F(DatabaseCheckerSqlite, CreationFailureIsLoggedAndTheCallEndsNormally) {
  auto c = DatabaseEngine::instance().get_engine("main")->connect();
  // The index needs a table to live on; other is unrelated to the metadata.
  c.execute("CREATE TABLE other (x)");
  c.execute("CREATE INDEX ix_b_code ON other (x)");  // takes the name of b's index
  c.close();
  sql::MetaData md;
  md.add(table("a"));
  // b's indexed "code" column makes creation emit an index, and that step fails on the clashing
  // name.
  md.add(std::make_shared<sql::Table>(
      "b", std::vector<sql::Column>{sql::Column{.name = "id", .type = {sql::TypeKind::kInteger}, .primary_key = true},
                                    sql::Column{.name = "code", .type = {sql::TypeKind::kInteger}, .index = true}}));
  LogCapture capture("SmartKorvan");
  // The exception is caught inside the call, which still returns no missing set.
  EXPECT_FALSE(run(DatabaseChecker::metadata_to_database(md, "main")).has_value());
  auto lines = capture.lines();
  ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
  // The first line is the warning that names the database; the next carries the driver's error
  // text.
  EXPECT_EQ(lines[0], "SmartKorvan:WARNING: ❗创建 main 数据库时，发生异常 ❗");
  EXPECT_NE(lines[1].find("already exists"), std::string::npos) << lines[1];
  EXPECT_EQ(capture.count("所有表已创建完成"), 0u);
  const auto names = tables();
  EXPECT_EQ(std::count(names.begin(), names.end(), "a"), 0);  // rolled back with the connection
}

}  // namespace
}  // namespace korvantis_core
