#include <korvantis_core/services/scaffold_driver.hpp>

#include <gtest/gtest.h>

#include <korvantis/sql/engine.hpp>
#include <korvantis_core/engine/sql_connector.hpp>

#include "support.hpp"
#include "tree.hpp"

namespace korvantis_core {
namespace {

namespace fs = std::filesystem;
using testing::fixed_time;

// A fixed schema name: it is part of the expected tree.
constexpr const char* kSchema[] = {
    "DROP SCHEMA IF EXISTS korvantis_gen_b CASCADE",
    "DROP SCHEMA IF EXISTS korvantis_gen CASCADE",
    "CREATE SCHEMA korvantis_gen",
    "CREATE TABLE korvantis_gen.customer (customer_id bigint PRIMARY KEY, nick_name varchar(64), birthday date NOT "
    "NULL, create_time timestamp, tenant_id integer NOT NULL, code varchar(16) UNIQUE)",
    "COMMENT ON TABLE korvantis_gen.customer IS E'customers \"vip\"\\nand others'",
    "COMMENT ON COLUMN korvantis_gen.customer.nick_name IS 'nick, \"name\", None'",
    "CREATE TABLE korvantis_gen.t_order (order_id bigint PRIMARY KEY, customer_id bigint REFERENCES "
    "korvantis_gen.customer(customer_id), payer_id bigint REFERENCES korvantis_gen.customer(customer_id), parent_id "
    "bigint REFERENCES korvantis_gen.t_order(order_id), amount numeric(12,2) NOT NULL, start_at time(3), remark text, "
    "score double precision, active boolean NOT NULL)",
    "COMMENT ON COLUMN korvantis_gen.t_order.remark IS E'a long remark about the order, with commas, quotes \" and a "
    "back\\\\slash,\\r\\nthat goes on and on'",
    "CREATE TABLE korvantis_gen.order_item (order_id bigint NOT NULL REFERENCES korvantis_gen.t_order(order_id), "
    "line_no smallint NOT NULL, price numeric, PRIMARY KEY (order_id, line_no))",
    "CREATE TABLE korvantis_gen.audit_log (logged_at timestamp with time zone NOT NULL, what varchar)",
    // Keys of every value type that needs an import; interval, uuid, enum
    // and domain columns; two keys of one table to two columns of one
    // parent; columns named like what the modules import; a key from
    // another schema.
    "CREATE TABLE korvantis_gen.holiday (day date PRIMARY KEY, name text)",
    "CREATE TABLE korvantis_gen.shift (starts time PRIMARY KEY, label text)",
    "CREATE TABLE korvantis_gen.rate (amount numeric(10,2) PRIMARY KEY, note text)",
    "CREATE TABLE korvantis_gen.token (token_id uuid PRIMARY KEY, lifetime interval NOT NULL)",
    "CREATE TYPE korvantis_gen.mood AS ENUM ('calm', 'busy')",
    "CREATE DOMAIN korvantis_gen.short_text AS varchar(20)",
    "CREATE DOMAIN korvantis_gen.label AS korvantis_gen.short_text",
    "CREATE DOMAIN korvantis_gen.money2 AS numeric(10,2)",
    "CREATE TABLE korvantis_gen.span (span_id bigint PRIMARY KEY, length interval, token uuid, mood korvantis_gen.mood "
    "NOT NULL, tag korvantis_gen.label, price korvantis_gen.money2, moods korvantis_gen.mood[])",
    "CREATE TABLE korvantis_gen.link (link_id bigint PRIMARY KEY, a_id bigint REFERENCES "
    "korvantis_gen.customer(customer_id), b_code varchar(16) REFERENCES korvantis_gen.customer(code))",
    "CREATE TABLE korvantis_gen.event (event_id bigint PRIMARY KEY, date date NOT NULL, time time, \"Decimal\" "
    "numeric(8,3), \"Optional\" text)",
    // What the ORM needs told: a table referring to itself twice, a key of
    // two columns, names the ORM keeps for itself, JSON and array columns,
    // an interval key.
    "CREATE TABLE korvantis_gen.employee (employee_id bigint PRIMARY KEY, manager_id bigint REFERENCES "
    "korvantis_gen.employee(employee_id), mentor_id bigint REFERENCES korvantis_gen.employee(employee_id), name text)",
    "CREATE TABLE korvantis_gen.order_item_note (note_id bigint PRIMARY KEY, order_id bigint NOT NULL, line_no "
    "smallint NOT NULL, body text, FOREIGN KEY (order_id, line_no) REFERENCES korvantis_gen.order_item(order_id, "
    "line_no))",
    "CREATE TABLE korvantis_gen.settings (settings_id bigint PRIMARY KEY, metadata text, __tablename__ text, "
    "__table_args__ text, __init__ text, __fields__ text, \"Config\" text, _sa_instance_state text, __class__ text, "
    "_hidden text, json text, doc jsonb)",
    "CREATE TABLE korvantis_gen.document (document_id bigint PRIMARY KEY, body json, extra jsonb, tags text[], "
    "scores integer[])",
    "CREATE TABLE korvantis_gen.slot (span interval PRIMARY KEY, label text)",
    // An HR and a school application: keys both ways between two tables,
    // relations whose names would be keywords, a table called a.
    "CREATE TABLE korvantis_gen.dept (dept_id bigint PRIMARY KEY, name text NOT NULL, head_emp_id bigint)",
    "CREATE TABLE korvantis_gen.emp (emp_id bigint PRIMARY KEY, name text NOT NULL, dept_id bigint REFERENCES "
    "korvantis_gen.dept(dept_id))",
    "ALTER TABLE korvantis_gen.dept ADD FOREIGN KEY (head_emp_id) REFERENCES korvantis_gen.emp(emp_id)",
    "CREATE TABLE korvantis_gen.school_class (id bigint PRIMARY KEY, name text NOT NULL)",
    "CREATE TABLE korvantis_gen.pupil (pupil_id bigint PRIMARY KEY, name text NOT NULL, class_id bigint REFERENCES "
    "korvantis_gen.school_class(id))",
    "CREATE TABLE korvantis_gen.transfer (transfer_id bigint PRIMARY KEY, pupil_id bigint NOT NULL REFERENCES "
    "korvantis_gen.pupil(pupil_id), from_id bigint NOT NULL REFERENCES korvantis_gen.school_class(id), return_id "
    "bigint REFERENCES korvantis_gen.school_class(id))",
    "CREATE TABLE korvantis_gen.a (a_id bigint PRIMARY KEY, pupil_id bigint NOT NULL REFERENCES "
    "korvantis_gen.pupil(pupil_id), mark text)",
    // Columns the database numbers or computes, keys narrower than an id,
    // arrays of enums (of this schema and of another) and of UUIDs, JSON
    // holding arrays and scalars.
    "CREATE TABLE korvantis_gen.ticket (ticket_id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, seq bigint "
    "GENERATED BY DEFAULT AS IDENTITY, qty integer NOT NULL, price numeric(10,2) NOT NULL, total numeric(12,2) "
    "GENERATED ALWAYS AS (qty * price) STORED, label text)",
    "CREATE TABLE korvantis_gen.counter (counter_id serial PRIMARY KEY, name text NOT NULL)",
    "CREATE TABLE korvantis_gen.grade (grade_id smallint PRIMARY KEY, name text NOT NULL)",
    "CREATE TABLE korvantis_gen.region (region_id integer PRIMARY KEY, name text NOT NULL)",
    "CREATE SCHEMA korvantis_gen_b",
    "CREATE TYPE korvantis_gen_b.tier AS ENUM ('free', 'paid, \"pro\"')",
    "CREATE TABLE korvantis_gen.profile (profile_id bigint PRIMARY KEY, moods korvantis_gen.mood[], friend_ids uuid[] "
    "NOT NULL, tiers korvantis_gen_b.tier[])",
    "CREATE TABLE korvantis_gen.cart (cart_id bigint PRIMARY KEY, lines jsonb NOT NULL, note json)",
    "CREATE TABLE korvantis_gen_b.item (item_id bigint PRIMARY KEY, customer_id bigint REFERENCES "
    "korvantis_gen.customer(customer_id))",
    "CREATE TABLE korvantis_gen_b.claim (claim_id bigint PRIMARY KEY, order_id bigint NOT NULL, line_no smallint NOT "
    "NULL, FOREIGN KEY (order_id, line_no) REFERENCES korvantis_gen.order_item(order_id, line_no))",
    "CREATE VIEW korvantis_gen.v_order_total AS SELECT order_id, amount AS total, remark FROM korvantis_gen.t_order",
    "COMMENT ON COLUMN korvantis_gen.v_order_total.total IS 'sum, with a comma'",
    "COMMENT ON VIEW korvantis_gen.v_order_total IS 'totals'",
};

TEST(GeneratorPg, SchemaTreeMatchesTheExpectedTreeAndCompiles) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  korvantis::testing::use_settings(
      "SmartKorvan:\n  environment: {model: dev, journal_level: INFO}\n  storage:\n    database:\n"
      "      - {name: Main, url: '" + url + "', async_url: '" + url + "', connect_args: {timeout: 5}}\n");
  {
    auto conn = DatabaseEngine::instance().get_engine("Main")->connect();
    for (const char* sql : kSchema) conn.execute(sql);
  }
  korvantis::testing::TempDir dir;
  testing::WorkingFolder cwd(dir.path() / "work");
  auto out = dir.path() / "out";
  GeneratorConfig config{.sql_connector_name = "Main", .output_path = out.string(), .default_schema_name = "public"};
  auto builder = std::make_unique<TemplateBuilder>(config, TemplateBuilderOptions{.local_time = fixed_time});
  EXPECT_TRUE(builder->support_schema);
  auto schemas = builder->get_schema_names();
  EXPECT_NE(std::find(schemas.begin(), schemas.end(), "korvantis_gen"), schemas.end());
  for (const auto& s : schemas) {
    EXPECT_FALSE(s.starts_with("pg_")) << s;
    EXPECT_NE(s, "information_schema");
  }
  GeneratorService service(config, std::move(builder));
  service.generator_schema("korvantis_gen");
  service.generator_schema("korvantis_gen_b");
  testing::expect_same_tree(out, fs::path(KORVANTIS_SOURCE_DIR) / "tests/korvantis_core/generate/golden/pg");
  KORVANTIS_EXPECT_PY_COMPILES(out);
  KORVANTIS_EXPECT_PY_IMPORTS(out, true);
  auto conn = DatabaseEngine::instance().get_engine("Main")->connect();
  conn.execute("DROP SCHEMA korvantis_gen_b CASCADE");
  conn.execute("DROP SCHEMA korvantis_gen CASCADE");
}

// The expected tree is what the generator writes (the test above); its
// tables go into fresh schemas that the check makes and drops.
TEST(GeneratedPgTree, EveryModuleWorksWithTheRealOrm) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  korvantis::testing::TempDir dir;
  testing::write_statements(dir.path() / "schema.sql", kSchema);
  KORVANTIS_EXPECT_ORM_WORKS(fs::path(KORVANTIS_SOURCE_DIR) / "tests/korvantis_core/generate/golden/pg", "postgresql",
                             url, dir.path() / "schema.sql");
}

}  // namespace
}  // namespace korvantis_core
