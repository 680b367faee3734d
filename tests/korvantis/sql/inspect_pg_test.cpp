#include <korvantis/sql/inspect.hpp>

#include <algorithm>
#include <thread>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/url.hpp>

#include "run.hpp"
#include "support.hpp"
#include "wait.hpp"

namespace korvantis::sql {
namespace {

using korvantis::testing::run;
using korvantis::testing::unique_name;

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A table in the first schema and a view in the second, dropped afterwards.
class PgInspect : public ::testing::Test {
 protected:
  bool open() {
    const char* url = std::getenv("KORVANTIS_TEST_PG_URL");
    if (!url || !*url) return false;
    engine_ = std::make_unique<Engine>(url);
    auto c = engine_->connect();
    c.execute("CREATE TABLE korvantis_a." + parent_ + " (id bigint PRIMARY KEY, code varchar(20) NOT NULL DEFAULT 'x')");
    c.execute("CREATE TABLE korvantis_a." + table_ +
              " (id bigint, part integer, price numeric(10, 2), note text, at timestamp,"
              " parent_id bigint REFERENCES korvantis_a." + parent_ + " (id), PRIMARY KEY (id, part))");
    c.execute("COMMENT ON TABLE korvantis_a." + table_ + " IS '订单'");
    c.execute("COMMENT ON COLUMN korvantis_a." + table_ + ".price IS 'unit price'");
    c.execute("CREATE VIEW korvantis_b." + view_ + " AS SELECT id FROM korvantis_a." + table_);
    return true;
  }
  void TearDown() override {
    if (!engine_) return;
    auto c = engine_->connect();
    c.execute("DROP VIEW IF EXISTS korvantis_b." + view_);
    c.execute("DROP TABLE IF EXISTS korvantis_a." + table_);
    c.execute("DROP TABLE IF EXISTS korvantis_a." + parent_);
  }
  std::unique_ptr<Engine> engine_;
  std::string parent_ = unique_name("parent"), table_ = unique_name("orders"), view_ = unique_name("v_orders");
};

#define OPEN_OR_SKIP()                                                                            \
  do {                                                                                            \
    if (!open()) {                                                                                \
      if (korvantis::testing::in_ci()) FAIL() << "KORVANTIS_TEST_PG_URL is not set, and CI=true"; \
      GTEST_SKIP() << "KORVANTIS_TEST_PG_URL is not set";                                         \
    }                                                                                             \
  } while (0)

TEST_F(PgInspect, ListsSchemasTablesAndViews) {
  OPEN_OR_SKIP();
  Inspector insp(*engine_);
  auto schemas = insp.get_schema_names();
  EXPECT_TRUE(has(schemas, "public"));
  EXPECT_TRUE(has(schemas, "korvantis_a"));
  EXPECT_TRUE(has(schemas, "korvantis_b"));
  for (const char* system : {"pg_catalog", "information_schema", "pg_toast"}) EXPECT_FALSE(has(schemas, system));
  EXPECT_TRUE(has(insp.get_table_names("korvantis_a"), table_));
  EXPECT_FALSE(has(insp.get_table_names("korvantis_b"), view_));
  EXPECT_TRUE(has(insp.get_view_names("korvantis_b"), view_));
  EXPECT_FALSE(has(insp.get_table_names(), table_));  // the default schema is public
}

TEST_F(PgInspect, HasTableWithAndWithoutSchema) {
  OPEN_OR_SKIP();
  Inspector insp(*engine_);
  EXPECT_TRUE(insp.has_table(table_, "korvantis_a"));
  EXPECT_FALSE(insp.has_table(table_, "korvantis_b"));
  EXPECT_FALSE(insp.has_table(table_));
  EXPECT_FALSE(insp.has_table("'; DROP TABLE x; --", "korvantis_a"));
  auto c = engine_->connect();
  const std::string plain = unique_name("plain");
  c.execute("CREATE TABLE " + plain + " (id int)");
  EXPECT_TRUE(insp.has_table(plain));
  EXPECT_TRUE(insp.has_table(plain, "public"));
  c.execute("DROP TABLE " + plain);
}

TEST_F(PgInspect, DescribesColumnsKeysAndComments) {
  OPEN_OR_SKIP();
  Inspector insp(*engine_);
  auto cols = insp.get_columns(table_, "korvantis_a");
  ASSERT_EQ(cols.size(), 6u);
  EXPECT_EQ(cols[0].name, "id");
  EXPECT_TRUE(cols[0].primary_key);
  EXPECT_FALSE(cols[0].nullable);
  EXPECT_EQ(cols[2].type, "numeric(10,2)");
  EXPECT_EQ(cols[2].precision, 10);
  EXPECT_EQ(cols[2].scale, 2);
  EXPECT_EQ(cols[2].comment, "unit price");
  auto parent_cols = insp.get_columns(parent_, "korvantis_a");
  EXPECT_EQ(parent_cols[1].length, 20);
  EXPECT_EQ(parent_cols[1].type_name, "CHARACTER VARYING");
  EXPECT_TRUE(parent_cols[1].default_value.has_value());
  auto pk = insp.get_pk_constraint(table_, "korvantis_a");
  EXPECT_EQ(pk.constrained_columns, (std::vector<std::string>{"id", "part"}));
  auto fks = insp.get_foreign_keys(table_, "korvantis_a");
  ASSERT_EQ(fks.size(), 1u);
  EXPECT_EQ(fks[0].constrained_columns, (std::vector<std::string>{"parent_id"}));
  EXPECT_EQ(fks[0].referred_table, parent_);
  EXPECT_EQ(fks[0].referred_columns, (std::vector<std::string>{"id"}));
  EXPECT_FALSE(fks[0].referred_schema.has_value());  // same schema
  EXPECT_EQ(insp.get_table_comment(table_, "korvantis_a"), "订单");
  EXPECT_EQ(insp.get_table_comment(parent_, "korvantis_a"), std::nullopt);
}

TEST_F(PgInspect, TypeTextsValueTypesViewColumnsAndHostileComments) {
  OPEN_OR_SKIP();
  auto c = engine_->connect();
  const std::string typed = unique_name("typed");
  c.execute("CREATE TABLE korvantis_a." + typed +
            " (a smallint, b varchar(7), c char(3), d boolean, e real, f double precision, g timestamp(3), "
            "h timestamp with time zone, i time, j date, k bytea, l jsonb, m uuid, n integer[], o interval, "
            "p numeric, q inet, x bigint REFERENCES korvantis_a." + parent_ + " (id), "
            "y bigint REFERENCES korvantis_a." + parent_ + " (id))");
  c.execute("COMMENT ON COLUMN korvantis_a." + typed + ".b IS E'say \"hi\", then\\nleave \\\\ now'");
  Inspector insp(*engine_);
  auto cols = insp.get_columns(typed, "korvantis_a");
  struct Want {
    const char* text;
    std::optional<std::string> value_type;
  };
  const Want want[] = {{"SMALLINT", "int"},  {"VARCHAR(7)", "str"},  {"CHAR(3)", "str"},    {"BOOLEAN", "bool"},
                       {"REAL", "float"},    {"DOUBLE PRECISION", "float"}, {"TIMESTAMP", "datetime"},
                       {"TIMESTAMP WITH TIME ZONE", "datetime"}, {"TIME", "time"}, {"DATE", "date"},
                       {"BYTEA", "bytes"},   {"JSONB", "dict"},     {"UUID", "UUID"},     {"INTEGER[]", "list"},
                       {"INTERVAL", "timedelta"}, {"NUMERIC", "Decimal"}, {"INET", std::nullopt},
                       {"BIGINT", "int"},    {"BIGINT", "int"}};
  ASSERT_EQ(cols.size(), std::size(want));
  for (std::size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(cols[i].type_text, want[i].text) << cols[i].name;
    EXPECT_EQ(cols[i].value_type, want[i].value_type) << cols[i].name;
  }
  EXPECT_EQ(cols[1].length, 7);
  EXPECT_EQ(cols[6].length, std::nullopt);  // timestamp(3): a precision, not a length
  EXPECT_EQ(cols[1].comment, "say \"hi\", then\nleave \\ now");
  // Two keys to one column, each with the referred schema implied.
  auto fks = insp.get_foreign_keys(typed, "korvantis_a");
  ASSERT_EQ(fks.size(), 2u);
  EXPECT_EQ(fks[0].referred_columns, fks[1].referred_columns);
  // A view's columns in its own order, with its column comments.
  c.execute("COMMENT ON COLUMN korvantis_b." + view_ + ".id IS 'a, b'");
  auto view_cols = insp.get_columns(view_, "korvantis_b");
  ASSERT_EQ(view_cols.size(), 1u);
  EXPECT_EQ(view_cols[0].type_text, "BIGINT");
  EXPECT_TRUE(view_cols[0].nullable);
  EXPECT_EQ(view_cols[0].comment, "a, b");
  c.execute("DROP TABLE korvantis_a." + typed);
}

TEST_F(PgInspect, EnumsAreTextDomainsTheirBaseType) {
  OPEN_OR_SKIP();
  auto c = engine_->connect();
  const std::string mood = unique_name("mood"), text20 = unique_name("text20"), label = unique_name("label"),
                    money = unique_name("money"), spot = unique_name("spot"), typed = unique_name("typed");
  c.execute("CREATE TYPE korvantis_a." + mood + " AS ENUM ('calm', 'busy', 'a, \"b\"')");
  c.execute("CREATE DOMAIN korvantis_a." + text20 + " AS varchar(20)");
  c.execute("CREATE DOMAIN korvantis_a." + label + " AS korvantis_a." + text20);
  c.execute("CREATE DOMAIN korvantis_a." + money + " AS numeric(10, 2) CHECK (VALUE >= 0)");
  c.execute("CREATE DOMAIN korvantis_a." + spot + " AS point");
  c.execute("CREATE TABLE korvantis_a." + typed + " (a korvantis_a." + mood + " NOT NULL, b korvantis_a." + text20 +
            ", c korvantis_a." + label + ", d korvantis_a." + money + ", e korvantis_a." + spot + ", f korvantis_a." +
            mood + "[])");
  auto cols = Inspector(*engine_).get_columns(typed, "korvantis_a");
  c.execute("DROP TABLE korvantis_a." + typed);
  for (const auto& name : {label, text20, money, spot}) c.execute("DROP DOMAIN korvantis_a." + name);
  c.execute("DROP TYPE korvantis_a." + mood);
  ASSERT_EQ(cols.size(), 6u);
  EXPECT_EQ(cols[0].value_type, "str");
  EXPECT_FALSE(cols[0].nullable);
  for (int i : {1, 2}) {
    EXPECT_EQ(cols[i].value_type, "str") << cols[i].name;
    EXPECT_EQ(cols[i].type_text, "VARCHAR(20)") << cols[i].name;
    EXPECT_EQ(cols[i].length, 20) << cols[i].name;
  }
  EXPECT_EQ(cols[3].value_type, "Decimal");
  EXPECT_EQ(cols[3].type_text, "NUMERIC(10, 2)");
  EXPECT_EQ(cols[3].precision, 10);
  EXPECT_EQ(cols[3].scale, 2);
  // A domain over a type without a value type keeps its own name for the error.
  EXPECT_EQ(cols[4].value_type, std::nullopt);
  EXPECT_TRUE(cols[4].type.ends_with(spot)) << cols[4].type;
  EXPECT_EQ(cols[5].value_type, "list");
  // The enum, of the column and of an array's items, with its labels in order.
  const EnumTypeInfo enum_type{.name = mood, .schema = "korvantis_a", .labels = {"calm", "busy", "a, \"b\""}};
  EXPECT_EQ(cols[0].enum_type, enum_type);
  EXPECT_EQ(cols[5].enum_type, enum_type);
  for (int i : {1, 2, 3, 4}) EXPECT_EQ(cols[i].enum_type, std::nullopt) << cols[i].name;
}

TEST_F(PgInspect, ColumnsTheDatabaseNumbersOrComputes) {
  OPEN_OR_SKIP();
  auto c = engine_->connect();
  const std::string typed = unique_name("numbered");
  c.execute("CREATE TABLE korvantis_a." + typed + " (a integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, b bigint "
            "GENERATED BY DEFAULT AS IDENTITY, qty integer, total integer GENERATED ALWAYS AS (qty * 2) STORED, "
            "s serial, d integer DEFAULT 7)");
  auto cols = Inspector(*engine_).get_columns(typed, "korvantis_a");
  c.execute("DROP TABLE korvantis_a." + typed);
  ASSERT_EQ(cols.size(), 6u);
  EXPECT_EQ(cols[0].identity, "always");
  EXPECT_EQ(cols[1].identity, "by default");
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(cols[i].identity, "") << cols[i].name;
  EXPECT_EQ(cols[3].computed, "(qty * 2)");
  EXPECT_EQ(cols[3].default_value, std::nullopt);
  for (int i : {0, 1, 2, 4, 5}) EXPECT_EQ(cols[i].computed, std::nullopt) << cols[i].name;
  EXPECT_TRUE(cols[4].default_value && cols[4].default_value->starts_with("nextval(")) << cols[4].default_value.value_or("");
  EXPECT_EQ(cols[5].default_value, "7");
}

TEST_F(PgInspect, ReadOnlyEngineRefusesWrites) {
  OPEN_OR_SKIP();
  boost::json::object args;
  args["read_only"] = true;
  Engine reader(std::getenv("KORVANTIS_TEST_PG_URL"), EngineOptions{.connect_args = std::move(args)});
  Inspector insp(reader);
  EXPECT_TRUE(has(insp.get_table_names("korvantis_a"), table_));
  const std::string table = unique_name("refused");
  EXPECT_THROW(reader.connect().execute("CREATE TABLE korvantis_a." + table + " (a integer)"), DatabaseError);
  EXPECT_FALSE(Inspector(*engine_).has_table(table, "korvantis_a"));
}

TEST_F(PgInspect, AsyncInspectorAgrees) {
  OPEN_OR_SKIP();
  AsyncEngine async(engine_->url().render(false));
  auto names = run([](AsyncEngine& e) -> Task<std::vector<std::string>> {
    auto c = co_await e.connect();
    AsyncInspector insp(c);
    std::optional<std::string> schema = "korvantis_b";
    auto views = co_await insp.get_view_names(std::move(schema));
    co_await c.close();
    co_return views;
  }(async));
  EXPECT_TRUE(has(names, view_));
}

// Pools on PostgreSQL: a connection the server dropped never reaches a caller.
TEST(PgPool, RecoversFromTerminatedConnections) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  AsyncEngine engine(url, {.pool_size = 2, .max_overflow = 0});
  Engine admin(url);
  auto pids = run([](AsyncEngine& e) -> Task<std::vector<std::int64_t>> {
    std::vector<std::int64_t> out;
    auto a = co_await e.connect();
    auto b = co_await e.connect();
    out.push_back(std::get<std::int64_t>((co_await a.execute("SELECT pg_backend_pid()")).rows[0][0]));
    out.push_back(std::get<std::int64_t>((co_await b.execute("SELECT pg_backend_pid()")).rows[0][0]));
    co_await a.close();
    co_await b.close();
    co_return out;
  }(engine));
  auto c = admin.connect();
  for (auto pid : pids) c.execute("SELECT pg_terminate_backend($1)", {pid});
  for (auto pid : pids) {
    korvantis::testing::wait_until([&] {
      return std::get<std::int64_t>(c.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid}).rows[0][0]) == 0;
    });
  }
  auto answers = run([](AsyncEngine& e) -> Task<std::int64_t> {
    std::int64_t sum = 0;
    for (int i = 0; i < 4; ++i) {
      auto conn = co_await e.connect();
      sum += std::get<std::int64_t>((co_await conn.execute("SELECT 1")).rows[0][0]);
      co_await conn.close();
    }
    co_return sum;
  }(engine));
  EXPECT_EQ(answers, 4);
}

TEST(PgPool, ExhaustedPoolIsOperationalAfterItsWait) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  AsyncEngine engine(url, {.pool_size = 1, .max_overflow = 0, .pool_timeout = std::chrono::milliseconds(50)});
  run([](AsyncEngine& e) -> Task<void> {
    auto held = co_await e.connect();
    co_await held.begin();
    bool exhausted = false;
    try {
      auto second = co_await e.connect();
    } catch (const OperationalError&) {
      exhausted = true;
    }
    EXPECT_TRUE(exhausted);
    co_await held.close();  // rolled back and returned
    auto again = co_await e.connect();
    EXPECT_FALSE(again.in_transaction());
    co_await again.close();
  }(engine));
}

}  // namespace
}  // namespace korvantis::sql
