#include <korvantis_core/services/scaffold_driver.hpp>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <korvantis/sql/engine.hpp>
#include <korvantis_core/engine/sql_connector.hpp>

#include "support.hpp"
#include "tree.hpp"

namespace korvantis_core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::fixed_time;
using testing::read_tree;

constexpr const char* kSchema[] = {
    "CREATE TABLE customer (customer_id BIGINT PRIMARY KEY, nick_name VARCHAR(64), birthday DATE NOT NULL, "
    "create_time DATETIME, tenant_id INTEGER NOT NULL, code VARCHAR(16) UNIQUE)",
    "CREATE TABLE t_order (order_id BIGINT NOT NULL PRIMARY KEY, customer_id BIGINT REFERENCES customer(customer_id), "
    "payer_id BIGINT REFERENCES customer(customer_id), parent_id BIGINT REFERENCES t_order(order_id), "
    "amount NUMERIC(12, 2) NOT NULL, start_at TIME, remark TEXT)",
    "CREATE TABLE order_item (order_id BIGINT NOT NULL REFERENCES t_order(order_id), line_no SMALLINT NOT NULL, "
    "price NUMERIC, flag TINYINT(1), PRIMARY KEY (order_id, line_no))",
    "CREATE TABLE audit_log (logged_at DATETIME NOT NULL, what NVARCHAR)",
    // Keys of every value type that needs an import, two keys of one table
    // to two columns of one parent, columns and a table named like what the
    // modules import.
    "CREATE TABLE holiday (day DATE PRIMARY KEY, name TEXT)",
    "CREATE TABLE shift (starts TIME NOT NULL PRIMARY KEY, label TEXT)",
    "CREATE TABLE rate (amount NUMERIC(10, 2) PRIMARY KEY, note TEXT)",
    "CREATE TABLE link (link_id BIGINT PRIMARY KEY, a_id BIGINT REFERENCES customer(customer_id), "
    "b_code VARCHAR(16) REFERENCES customer(code))",
    "CREATE TABLE event (event_id BIGINT PRIMARY KEY, date DATE NOT NULL, time TIME, date_ INTEGER, "
    "Field TEXT, list_id BIGINT REFERENCES event(event_id))",
    "CREATE TABLE text (text_id BIGINT PRIMARY KEY, body TEXT)",
    // What the ORM needs told: a table referring to itself twice, a key of
    // two columns, names the ORM keeps for itself, a JSON column.
    "CREATE TABLE employee (employee_id BIGINT PRIMARY KEY, manager_id BIGINT REFERENCES employee(employee_id), "
    "mentor_id BIGINT REFERENCES employee(employee_id), name TEXT)",
    "CREATE TABLE order_item_note (note_id BIGINT PRIMARY KEY, order_id BIGINT NOT NULL, line_no SMALLINT NOT NULL, "
    "body TEXT, FOREIGN KEY (order_id, line_no) REFERENCES order_item(order_id, line_no))",
    "CREATE TABLE settings (settings_id BIGINT PRIMARY KEY, metadata TEXT, __tablename__ TEXT, __table_args__ TEXT, "
    "__init__ TEXT, __fields__ TEXT, Config TEXT, _sa_instance_state TEXT, __class__ TEXT, _hidden TEXT, json TEXT, "
    "doc JSON)",
    // An HR and a school application: keys both ways between two tables,
    // relations whose names would be keywords, a table called a; JSON
    // columns holding arrays and scalars.
    "CREATE TABLE dept (dept_id INTEGER PRIMARY KEY, name TEXT NOT NULL, head_emp_id INTEGER REFERENCES emp(emp_id))",
    "CREATE TABLE emp (emp_id INTEGER PRIMARY KEY, name TEXT NOT NULL, dept_id INTEGER REFERENCES dept(dept_id))",
    "CREATE TABLE school_class (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
    "CREATE TABLE pupil (pupil_id INTEGER PRIMARY KEY, name TEXT NOT NULL, class_id INTEGER REFERENCES "
    "school_class(id))",
    "CREATE TABLE transfer (transfer_id INTEGER PRIMARY KEY, pupil_id INTEGER NOT NULL REFERENCES pupil(pupil_id), "
    "from_id INTEGER NOT NULL REFERENCES school_class(id), return_id INTEGER REFERENCES school_class(id))",
    "CREATE TABLE a (a_id INTEGER PRIMARY KEY, pupil_id INTEGER NOT NULL REFERENCES pupil(pupil_id), mark TEXT)",
    "CREATE TABLE cart (cart_id INTEGER PRIMARY KEY, lines JSON NOT NULL, note JSON)",
    "CREATE VIEW v_order_total AS SELECT order_id, amount AS total, remark FROM t_order",
};

class GeneratorSqlite : public ::testing::Test {
 protected:
  // The registry is built once per process, so the database lives as long.
  static void SetUpTestSuite() {
    static korvantis::testing::TempDir db_dir;
    korvantis::testing::use_settings(
        "SmartKorvan:\n  environment: {model: dev, journal_level: INFO}\n  storage:\n    database:\n"
        "      - {name: Main, url: 'sqlite:///" + (db_dir.path() / "shop.db").string() + "'}\n");
    auto conn = DatabaseEngine::instance().get_engine("Main")->connect();
    for (const char* sql : kSchema) conn.execute(sql);
  }
  GeneratorConfig config() {
    return GeneratorConfig{.sql_connector_name = "Main", .output_path = out_.string(), .default_schema_name = "main"};
  }
  int cli(const std::string& args) { return cli_with("", args); }
  int cli_with(const std::string& env, const std::string& args) {
    std::string cmd = env + "'" + KORVANTIS_GENERATE_PROGRAM + "' " + args + " >/dev/null 2>" +
                      (dir_.path() / "stderr.txt").string();
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  korvantis::testing::TempDir dir_;
  testing::WorkingFolder cwd_{dir_.path() / "work"};
  fs::path out_ = dir_.path() / "out";
};

TEST_F(GeneratorSqlite, WholeTreeMatchesTheExpectedTreeAndCompiles) {
  auto builder = std::make_unique<TemplateBuilder>(config(), TemplateBuilderOptions{.local_time = fixed_time});
  EXPECT_FALSE(builder->support_schema);
  GeneratorService(config(), std::move(builder)).generator_all();
  testing::expect_same_tree(out_, fs::path(KORVANTIS_SOURCE_DIR) / "tests/korvantis_core/generate/golden/sqlite");
  KORVANTIS_EXPECT_PY_COMPILES(out_);
  KORVANTIS_EXPECT_PY_IMPORTS(out_, false);
}

// The expected tree is what the generator writes (the test above).
TEST(GeneratedSqliteTree, EveryModuleWorksWithTheRealOrm) {
  korvantis::testing::TempDir dir;
  testing::write_statements(dir.path() / "schema.sql", kSchema);
  KORVANTIS_EXPECT_ORM_WORKS(fs::path(KORVANTIS_SOURCE_DIR) / "tests/korvantis_core/generate/golden/sqlite", "sqlite",
                             "", dir.path() / "schema.sql");
}

TEST_F(GeneratorSqlite, CommandLineRefusesBadOptionsAndUnknownEntriesWritingNothing) {
  const std::string out = " --output '" + out_.string() + "'";
  EXPECT_EQ(cli("--bogus"), 2);
  EXPECT_EQ(cli("--database Main --table t_order --view v_order_total" + out), 2);
  EXPECT_EQ(cli("--database" + out), 2);
  EXPECT_EQ(cli(out), 2);
  EXPECT_EQ(cli("--database Nope" + out), 2);
  // Log lines go to standard output: the error is the one line of standard error.
  EXPECT_EQ(read_file(dir_.path() / "stderr.txt"),
            "korvantis-generate: no enabled database entry named \"Nope\" (see --help)\n");
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_EQ(cli("--help"), 0);
}

TEST_F(GeneratorSqlite, CommandLineGeneratesOneTableOrEverything) {
  const std::string out = " --output '" + out_.string() + "' --default-schema main";
  ASSERT_EQ(cli("--database Main --table customer" + out), 0) << read_file(dir_.path() / "stderr.txt");
  auto tree = read_tree(out_);
  EXPECT_TRUE(tree.contains("main/generate/entity_table/customer.py"));
  EXPECT_FALSE(tree.contains("main/generate/entity_table/t_order.py"));
  ASSERT_EQ(cli("--database=Main" + out), 0) << read_file(dir_.path() / "stderr.txt");
  tree = read_tree(out_);
  EXPECT_TRUE(tree.contains("main/generate/controller_view/v_order_total.py"));
  EXPECT_EQ(tree.size(), 46u);
  KORVANTIS_EXPECT_PY_COMPILES(out_);
  // A failing run is status 1.
  EXPECT_EQ(cli("--database Main --table missing" + out), 1);
}

TEST_F(GeneratorSqlite, CommandLineReadsTheFileWithoutChangingIt) {
  // A file in the rollback-journal mode, as another program may keep it.
  const fs::path db = dir_.path() / "other.db";
  {
    korvantis::sql::Engine writer("sqlite:///" + db.string());
    auto conn = writer.connect();
    conn.execute("CREATE TABLE thing (thing_id BIGINT PRIMARY KEY, made DATE NOT NULL)");
    conn.execute("PRAGMA journal_mode=DELETE");
  }
  const std::string before = read_file(db);
  const fs::path settings = dir_.path() / "other.yaml";
  std::ofstream(settings) << "SmartKorvan:\n  environment: {model: dev, journal_level: INFO}\n  storage:\n    database:\n"
                             "      - {name: Other, url: 'sqlite:///" + db.string() + "'}\n"
                             "      - {name: Gone, url: 'sqlite:///" + (dir_.path() / "gone.db").string() + "'}\n";
  const std::string env = "KORVANTIS_CONFIG='" + settings.string() + "' ";
  const std::string out = " --output '" + out_.string() + "' --default-schema main";
  ASSERT_EQ(cli_with(env, "--database Other" + out), 0) << read_file(dir_.path() / "stderr.txt");
  EXPECT_TRUE(read_tree(out_).contains("main/generate/entity_table/thing.py"));
  EXPECT_EQ(read_file(db), before);
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  // A file that is not there is refused by name, and not made.
  EXPECT_EQ(cli_with(env, "--database Gone" + out), 1);
  auto message = read_file(dir_.path() / "stderr.txt");
  EXPECT_NE(message.find("korvantis-generate: SQLite database file not found: " + (dir_.path() / "gone.db").string()),
            std::string::npos)
      << message;
  EXPECT_FALSE(fs::exists(dir_.path() / "gone.db"));
}

TEST_F(GeneratorSqlite, CommandLineReportsEveryFailureAsOneLineNamingTheFix) {
  const fs::path db = dir_.path() / "one.db";
  {
    korvantis::sql::Engine writer("sqlite:///" + db.string());
    writer.connect().execute("CREATE TABLE thing (thing_id BIGINT PRIMARY KEY)");
  }
  const fs::path settings = dir_.path() / "one.yaml";
  std::ofstream(settings) << "SmartKorvan:\n  environment: {model: dev, journal_level: INFO}\n  storage:\n    database:\n"
                             "      - {name: Main, url: 'sqlite:///" + db.string() + "'}\n"
                             "      - {name: Gone, url: 'sqlite:///" + (dir_.path() / "gone.db").string() + "'}\n"
                             "      - {name: NoDir, url: 'sqlite:///" + (dir_.path() / "nodir/x.db").string() + "'}\n"
                             // Nothing listens on port 1: libpq's refusal runs over two lines.
                             "      - {name: Pg, url: 'postgresql://u:p@127.0.0.1:1/db'}\n";
  const fs::path broken = dir_.path() / "broken.yaml";
  std::ofstream(broken) << "SmartKorvan:\n  storage: [\n";
  const fs::path absent = dir_.path() / "absent.yaml";
  const std::string out = " --output '" + out_.string() + "'";
  struct Case {
    fs::path settings;
    std::string args;
    int status;
    std::string names;  // what the line must name
  };
  const Case cases[] = {
      {settings, "--database Main", 2, "--default-schema"},
      {settings, "--database Main --table thing", 2, "--default-schema"},
      {settings, "--database Gone --default-schema main", 1, (dir_.path() / "gone.db").string()},
      {settings, "--database NoDir --default-schema main", 1, (dir_.path() / "nodir/x.db").string()},
      {settings, "--database Pg", 1, "port 1 failed"},
      {settings, "--database Nope", 2, "\"Nope\""},
      {settings, "--database Main --default-schema main --table nope", 1, "nope"},
      {settings, "--database Main --bogus", 2, "--bogus"},
      {broken, "--database Main --default-schema main", 1, broken.string()},
      {absent, "--database Main --default-schema main", 1, absent.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.filename().string() + ": " + c.args);
    EXPECT_EQ(cli_with("KORVANTIS_CONFIG='" + c.settings.string() + "' ", c.args + out), c.status);
    const std::string message = read_file(dir_.path() / "stderr.txt");
    EXPECT_TRUE(message.starts_with("korvantis-generate: ")) << message;
    EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
    EXPECT_NE(message.find(c.names), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(out_));
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "gone.db"));
  EXPECT_FALSE(fs::exists(dir_.path() / "nodir"));
}

}  // namespace
}  // namespace korvantis_core
