/*
 * Runs DatabaseChecker::metadata_to_database against a live PostgreSQL database that the settings
 * name "pg". The tests check that every table goes to the schema of the first table in dependency
 * order, and that "v_"-prefixed names are never created. They also check that existing tables keep
 * their rows, and that passing false returns the missing set instead of creating it. Each test
 * starts with PG_OR_SKIP, which loads the engine from KORVANTIS_TEST_PG_URL, and lists in created_
 * every name it may create so that TearDown can drop them with CASCADE.
 */
#include <korvantis_core/tools/schema_probe.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
using korvantis::testing::unique_name;

// Builds a table with one bigint primary key "id". When fk is given, a second bigint column "ref"
// carries that foreign key, which is what puts the referred table first in dependency order.
sql::TablePtr table(std::string name, std::optional<std::string> schema,
                    std::optional<sql::ForeignKey> fk = std::nullopt) {
  std::vector<sql::Column> columns{sql::Column{.name = "id", .type = {sql::TypeKind::kBigInteger}, .primary_key = true}};
  if (fk) columns.push_back(sql::Column{.name = "ref", .type = {sql::TypeKind::kBigInteger}, .foreign_key = fk});
  return std::make_shared<sql::Table>(std::move(name), std::move(columns), std::move(schema));
}

class DatabaseCheckerPg : public ::testing::Test {
 protected:
  // Returns false when the variable is missing or empty and leaves the engine unloaded. Otherwise
  // it writes settings with a single database entry named "pg" at that URL and loads
  // DatabaseEngine, so that later get_engine("pg") calls find it.
  bool configure() {
    const char* url = std::getenv("KORVANTIS_TEST_PG_URL");
    if (!url || !*url) return false;
    korvantis::testing::use_settings(
        "SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n  storage:\n    database:\n"
        "      - {name: pg, url: '" + std::string(url) + "'}\n");
    DatabaseEngine::instance();
    return true;
  }
  void TearDown() override {
    // A skipped test never loads the engine, so there is nothing to drop. IF EXISTS lets created_
    // list names that a test expects never to exist.
    if (!DatabaseEngine::is_loaded()) return;
    auto c = DatabaseEngine::instance().get_engine("pg")->connect();
    for (const auto& key : created_) c.execute("DROP TABLE IF EXISTS " + key + " CASCADE");
  }
  // Each call builds a new Inspector over the "pg" engine; tests take one after the run they
  // check.
  sql::Inspector inspector() { return sql::Inspector(*DatabaseEngine::instance().get_engine("pg")); }
  std::vector<std::string> created_;
};

// Outside CI a missing URL only skips the test. With CI set the test fails, so a pipeline without
// a database cannot pass by skipping every test.
#define PG_OR_SKIP()                                                        \
  do {                                                                      \
    if (!configure()) {                                                     \
      if (korvantis::testing::in_ci()) FAIL() << "KORVANTIS_TEST_PG_URL is not set, and CI=true"; \
      GTEST_SKIP() << "KORVANTIS_TEST_PG_URL is not set";                   \
    }                                                                       \
  } while (0)

TEST_F(DatabaseCheckerPg, EveryTableGoesToTheFirstTablesSchema) {
  PG_OR_SKIP();
  const std::string parent = unique_name("parent"), child = unique_name("child"), view = "v_" + unique_name("x");
  sql::MetaData md;
  // added child first: the dependency order puts the parent (in korvantis_b) first
  md.add(table(child, "korvantis_a", sql::ForeignKey{.table = parent, .column = "id", .schema = "korvantis_b"}));
  md.add(table(parent, "korvantis_b"));
  md.add(table(view, "korvantis_b"));
  // Lists every place a table could land, including korvantis_a.child, which should stay absent,
  // so that TearDown also removes whatever a wrong result creates.
  created_ = {"korvantis_b." + parent, "korvantis_b." + child, "korvantis_a." + child, "korvantis_b." + view};
  LogCapture capture("SmartKorvan");
  // With creation on, the call returns no missing set. The captured log must be exactly the one
  // DEBUG creation line, so no warning was raised.
  EXPECT_FALSE(run(DatabaseChecker::metadata_to_database(md, "pg")).has_value());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"SmartKorvan:DEBUG  : 所有表已创建完成"}));
  auto insp = inspector();
  EXPECT_TRUE(insp.has_table(parent, "korvantis_b"));
  // The child follows its parent into korvantis_b even though its own schema is korvantis_a.
  EXPECT_TRUE(insp.has_table(child, "korvantis_b"));
  EXPECT_FALSE(insp.has_table(child, "korvantis_a"));
  EXPECT_FALSE(insp.has_table(view, "korvantis_b"));  // view-named: never created
  // The foreign key survives the schema move and still names the parent table.
  auto fks = insp.get_foreign_keys(child, "korvantis_b");
  ASSERT_EQ(fks.size(), 1u);
  EXPECT_EQ(fks[0].referred_table, parent);

  // the comparison uses keys of the chosen schema only
  LogCapture again("SmartKorvan");
  EXPECT_FALSE(run(DatabaseChecker::metadata_to_database(md, "pg")).has_value());
  // The skip line means every non-view table was found under a korvantis_b key. A lookup of
  // korvantis_a.child would have counted the child as missing.
  EXPECT_EQ(again.lines(), (std::vector<std::string>{"SmartKorvan:DEBUG  : 所有表已存在，跳过创建"}));
}

TEST_F(DatabaseCheckerPg, MissingTableAmongExistingOnesIsCreatedAlone) {
  PG_OR_SKIP();
  const std::string old_table = unique_name("old"), new_table = unique_name("new");
  created_ = {"korvantis_a." + old_table, "korvantis_a." + new_table};
  auto c = DatabaseEngine::instance().get_engine("pg")->connect();
  // The pre-existing table has an extra column and a row; the row check below fails if the checker
  // recreated the table.
  c.execute("CREATE TABLE korvantis_a." + old_table + " (id bigint PRIMARY KEY, keep text)");
  c.execute("INSERT INTO korvantis_a." + old_table + " VALUES (1, 'kept')");
  c.close();
  sql::MetaData md;
  md.add(table(old_table, "korvantis_a"));
  md.add(table(new_table, "korvantis_a"));
  LogCapture capture("SmartKorvan");
  // One missing table is enough to take the creation path and log the creation line.
  EXPECT_FALSE(run(DatabaseChecker::metadata_to_database(md, "pg")).has_value());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"SmartKorvan:DEBUG  : 所有表已创建完成"}));
  EXPECT_TRUE(inspector().has_table(new_table, "korvantis_a"));
  auto rows = DatabaseEngine::instance().get_engine("pg")->connect().execute("SELECT keep FROM korvantis_a." + old_table);
  EXPECT_EQ(std::get<std::string>(rows.rows.at(0).at(0)), "kept");
}

TEST_F(DatabaseCheckerPg, FirstTableWithoutSchemaUsesTheDefaultSchema) {
  PG_OR_SKIP();
  const std::string plain = unique_name("plain"), other = unique_name("other");
  sql::MetaData md;
  // The first table has no schema, so every copy goes to the default schema.
  md.add(table(plain, std::nullopt));
  md.add(table(other, "korvantis_a"));
  created_ = {plain, other, "korvantis_a." + other};
  // With false, nothing is created; the call returns the copied missing tables instead.
  auto missing = run(DatabaseChecker::metadata_to_database(md, "pg", false));
  ASSERT_TRUE(missing.has_value());
  // Found under its bare name, because the copy dropped the schema korvantis_a.
  EXPECT_TRUE(missing->find(other));  // copied without a schema
  EXPECT_FALSE(inspector().has_table(plain));
  // Second run with creation on; its result is ignored and only the catalog is checked.
  run(DatabaseChecker::metadata_to_database(md, "pg"));
  auto insp = inspector();
  EXPECT_TRUE(insp.has_table(plain));
  EXPECT_TRUE(insp.has_table(other));
  // Nothing lands in korvantis_a, the schema that other declares.
  EXPECT_FALSE(insp.has_table(other, "korvantis_a"));
}

TEST_F(DatabaseCheckerPg, ViewNamesAreSkippedInTheDefaultSchemaWhateverItsSpelling) {
  PG_OR_SKIP();
  // No schema and the empty schema name both mean the default schema, whose keys have no "schema." part.
  for (const std::optional<std::string>& schema : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::string plain = unique_name("plain"), view = "v_" + unique_name("view");
    sql::MetaData md;
    md.add(table(plain, schema));
    md.add(table(view, schema));
    // Appended rather than assigned, so TearDown drops the tables of both iterations.
    created_.insert(created_.end(), {plain, view});
    auto missing = run(DatabaseChecker::metadata_to_database(md, "pg", false));
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->find(plain));
    // The streamed text tells which schema spelling failed, since the two iterations are otherwise
    // identical.
    EXPECT_FALSE(missing->find(view)) << "schema " << (schema ? "\"\"" : "none");
    run(DatabaseChecker::metadata_to_database(md, "pg"));
    auto insp = inspector();
    EXPECT_TRUE(insp.has_table(plain));
    EXPECT_FALSE(insp.has_table(view)) << "schema " << (schema ? "\"\"" : "none");
  }
}

}  // namespace
}  // namespace korvantis_core
