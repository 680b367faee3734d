#include <korvantis/sql/inspect.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>

#include "support.hpp"

namespace korvantis::sql {
namespace {

class SqliteInspect : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<Engine>("sqlite:///" + (dir_.path() / "i.db").string());
    auto c = engine_->connect();
    c.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY, code VARCHAR(20) NOT NULL)");
    c.execute(
        "CREATE TABLE child (a BIGINT NOT NULL, b SMALLINT NOT NULL, c TINYINT(1), d NUMERIC(10, 2), e DECIMAL, "
        "f DATETIME, g DATE, h TIME, i TEXT, j NVARCHAR(30), k BOOLEAN, l DOUBLE, m BLOB, n, o UNSIGNED BIG INT, "
        "p VARYING CHARACTER(5), q FLOATING POINT, r MONEY, s JSON, "
        "x INTEGER REFERENCES parent(id), y INTEGER REFERENCES parent(id), z INTEGER REFERENCES child(a), "
        "PRIMARY KEY (a, b))");
    c.execute("CREATE VIEW v_child AS SELECT d AS amount, a, i FROM child");
  }
  korvantis::testing::TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(SqliteInspect, TypeTextsAndValueTypesByNameAndAffinity) {
  Inspector insp(*engine_);
  auto cols = insp.get_columns("child", "main");
  struct Want {
    const char* text;
    std::optional<std::string> value_type;
  };
  const Want want[] = {
      {"BIGINT", "int"},      {"SMALLINT", "int"},     {"TINYINT(1)", "int"},  {"NUMERIC(10, 2)", "Decimal"},
      {"DECIMAL", "Decimal"}, {"DATETIME", "datetime"}, {"DATE", "date"},      {"TIME", "time"},
      {"TEXT", "str"},        {"NVARCHAR(30)", "str"}, {"BOOLEAN", "bool"},    {"DOUBLE", "float"},
      {"BLOB", "bytes"},      {"", std::nullopt},      {"INTEGER", "int"},     {"TEXT", "str"},
      {"INTEGER", "int"},     {"NUMERIC", "Decimal"},  {"JSON", "dict"},       {"INTEGER", "int"},
      {"INTEGER", "int"},     {"INTEGER", "int"},
  };
  ASSERT_EQ(cols.size(), std::size(want));
  for (std::size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(cols[i].type_text, want[i].text) << cols[i].name;
    EXPECT_EQ(cols[i].value_type, want[i].value_type) << cols[i].name;
  }
  EXPECT_EQ(cols[3].precision, 10);
  EXPECT_EQ(cols[3].scale, 2);
  EXPECT_EQ(cols[9].length, 30);
  EXPECT_EQ(cols[0].comment, std::nullopt);
  // SQLite's affinity rules come in order: "FLOATING POINT" holds "INT".
  EXPECT_EQ(cols[16].name, "q");
}

TEST_F(SqliteInspect, KeysViewsAndNames) {
  Inspector insp(*engine_);
  EXPECT_EQ(insp.get_schema_names(), (std::vector<std::string>{"main"}));
  EXPECT_EQ(insp.get_table_names("main"), (std::vector<std::string>{"child", "parent"}));
  EXPECT_EQ(insp.get_view_names(""), (std::vector<std::string>{"v_child"}));
  EXPECT_EQ(insp.get_pk_constraint("child", "main").constrained_columns, (std::vector<std::string>{"a", "b"}));
  auto fks = insp.get_foreign_keys("child", "main");
  ASSERT_EQ(fks.size(), 3u);
  int to_parent = 0, to_self = 0;
  for (const auto& fk : fks) {
    if (fk.referred_table == "parent" && fk.referred_columns == std::vector<std::string>{"id"}) ++to_parent;
    if (fk.referred_table == "child" && fk.constrained_columns == std::vector<std::string>{"z"}) ++to_self;
  }
  EXPECT_EQ(to_parent, 2);
  EXPECT_EQ(to_self, 1);
  auto view = insp.get_columns("v_child", "main");
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view[0].name, "amount");
  EXPECT_EQ(view[0].type_text, "NUMERIC(10, 2)");
  EXPECT_EQ(view[2].value_type, "str");
  EXPECT_EQ(insp.get_table_comment("child", "main"), std::nullopt);
}

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

EngineOptions read_only() {
  boost::json::object args;
  args["read_only"] = true;
  return EngineOptions{.connect_args = std::move(args)};
}

TEST_F(SqliteInspect, ReadOnlyEngineLeavesTheFileAsItWas) {
  const auto path = dir_.path() / "journal.db";
  {
    Engine writer("sqlite:///" + path.string());
    auto c = writer.connect();
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    c.execute("PRAGMA journal_mode=DELETE");  // a file some other program made
  }
  const std::string before = bytes_of(path);
  ASSERT_FALSE(before.empty());
  {
    Engine reader("sqlite:///" + path.string(), read_only());
    Inspector insp(reader);
    EXPECT_EQ(insp.get_table_names("main"), (std::vector<std::string>{"t"}));
    EXPECT_EQ(insp.get_columns("t", "main").size(), 2u);
    EXPECT_THROW(reader.connect().execute("CREATE TABLE u (a INTEGER)"), OperationalError);
  }
  EXPECT_EQ(bytes_of(path), before);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

TEST_F(SqliteInspect, ReadOnlyEngineCreatesNoFile) {
  const auto path = dir_.path() / "missing.db";
  Engine reader("sqlite:///" + path.string(), read_only());
  EXPECT_THROW(reader.connect(), OperationalError);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace korvantis::sql
