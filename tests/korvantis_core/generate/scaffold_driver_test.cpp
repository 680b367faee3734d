#include <korvantis_core/services/scaffold_driver.hpp>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/jinja/jinja.hpp>

#include "fake_inspector.hpp"
#include "support.hpp"
#include "tree.hpp"

namespace korvantis_core {
namespace {

using testing::col;
using testing::FakeInspector;
using testing::fk;
using testing::read_file;
using testing::fixed_time;
using testing::read_tree;
namespace fs = std::filesystem;

/// A shop schema with what the models must cope with: a table without key,
/// a composite key, two keys to one column, a key to itself, a table only
/// referred to, hostile comments, and a view.
void shop_schema(FakeInspector& db, const std::string& schema) {
  db.add_table(schema, "customer",
               {.columns = {col("customer_id", "BIGINT"), col("nick_name", "VARCHAR(64)", true, "nick, \"name\""),
                            col("birthday", "DATE"), col("create_time", "DATETIME", true), col("tenant_id", "INTEGER")},
                .primary_key = {"customer_id"},
                .comment = "customers \"vip\"\nand others"});
  db.add_table(schema, "t_order",
               {.columns = {col("order_id", "BIGINT"), col("customer_id", "BIGINT", true), col("payer_id", "BIGINT", true),
                            col("parent_id", "BIGINT", true), col("amount", "NUMERIC(12, 2)"), col("start_at", "TIME", true),
                            col("remark", "TEXT", true,
                                "a long remark about the order, with commas, quotes \" and a back\\slash, that goes on and on")},
                .primary_key = {"order_id"},
                .foreign_keys = {fk({"customer_id"}, "customer", {"customer_id"}),
                                 fk({"payer_id"}, "customer", {"customer_id"}), fk({"parent_id"}, "t_order", {"order_id"})}});
  db.add_table(schema, "order_item",
               {.columns = {col("order_id", "BIGINT"), col("line_no", "SMALLINT"), col("price", "NUMERIC"),
                            col("flag", "TINYINT(1)")},
                .primary_key = {"order_id", "line_no"},
                .foreign_keys = {fk({"order_id"}, "t_order", {"order_id"})}});
  db.add_table(schema, "audit_log", {.columns = {col("logged_at", "DATETIME"), col("what", "NVARCHAR", true)}});
  db.add_view(schema, "v_order_total",
              {.columns = {col("order_id", "BIGINT", false, "id"), col("total", "NUMERIC(12, 2)", true, "sum, None"),
                           col("note", "VARCHAR(20)", true)}});
}

class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    korvantis::testing::use_settings("SmartKorvan:\n  environment: {model: dev, journal_level: INFO}\n");
    db_ = std::make_shared<FakeInspector>();
    db_->schemas = {"information_schema", "shop"};
    shop_schema(*db_, "shop");
  }
  void TearDown() override { TemplateBuilder::default_factory = true; }
  GeneratorService service(std::optional<std::string> default_schema = "shop", std::string engine = "Main") {
    GeneratorConfig config{.sql_connector_name = engine, .output_path = out_.string(), .default_schema_name = default_schema};
    auto builder = std::make_unique<TemplateBuilder>(
        config, TemplateBuilderOptions{.inspector = db_, .support_schema = true, .local_time = fixed_time});
    return GeneratorService(config, std::move(builder));
  }
  korvantis::testing::TempDir dir_;
  testing::WorkingFolder cwd_{dir_.path() / "work"};
  fs::path out_ = dir_.path() / "out";
  std::shared_ptr<FakeInspector> db_;
};

TEST_F(Generator, WholeTreeMatchesTheExpectedTreeAndCompiles) {
  service().generator_all();
  testing::expect_same_tree(out_, fs::path(KORVANTIS_SOURCE_DIR) / "tests/korvantis_core/generate/golden/fake");
  KORVANTIS_EXPECT_PY_COMPILES(out_);
  KORVANTIS_EXPECT_PY_IMPORTS(out_, true);
}

TEST_F(Generator, LogLinesTablesBeforeViews) {
  korvantis::testing::LogCapture capture("SmartKorvan");
  service().generator_all();
  std::vector<std::string> want{
      std::string(60, '-'),
      "shop -> 4 tables: ['customer', 't_order', 'order_item', 'audit_log']",
      "shop - customer",
      "shop - t_order",
      "shop - order_item",
      "shop - audit_log",
      "shop -> 1 views: ['v_order_total']",
      "shop - v_order_total",
  };
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    if (line.find("DEBUG") == std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
}

TEST_F(Generator, EmptySchemaListUsesTheDefaultAndEmptySchemaLogsDatabase) {
  db_->schemas = {"information_schema", "main"};
  korvantis::testing::LogCapture capture("SmartKorvan");
  service().generator_all();
  EXPECT_EQ(capture.count("shop -> 4 tables"), 1u);
  // Listed under the empty name, read and written under the default.
  db_->add_table("", "lonely", {.columns = {col("id", "INTEGER")}, .primary_key = {"id"}});
  db_->add_table("shop", "lonely", {.columns = {col("id", "INTEGER")}, .primary_key = {"id"}});
  auto s = service();
  s.generator_schema("");
  EXPECT_EQ(capture.count("database -> 1 tables: ['lonely']"), 1u);
  EXPECT_EQ(capture.count("database -> 0 views: []"), 1u);
  EXPECT_EQ(capture.count("shop - lonely"), 1u);
  EXPECT_TRUE(fs::exists(out_ / "shop/generate/entity_table/lonely.py"));
}

TEST_F(Generator, EmptyDefaultSchemaDropsTheSchemaLevel) {
  db_->add_table("", "lonely", {.columns = {col("id", "INTEGER")}, .primary_key = {"id"}});
  service("").generator_table("lonely", "");
  EXPECT_TRUE(fs::exists(out_ / "generate/entity_table/lonely.py"));
  EXPECT_TRUE(fs::exists(out_ / "generate/controller_table/lonely.py"));
  auto init = read_file(out_ / "__init__.py");
  EXPECT_NE(init.find("\n_registry = registry()\n"), std::string::npos);
  EXPECT_NE(read_file(out_ / "generate/controller_table/lonely.py").find("[\".lonely\"]"), std::string::npos);
  KORVANTIS_EXPECT_PY_COMPILES(out_);
}

TEST_F(Generator, MissingDefaultSchemaIsAClearConfigurationError) {
  auto s = service(std::nullopt);
  try {
    s.generator_table("customer", "");
    FAIL();
  } catch (const korvantis::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("default_schema_name"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(Generator, SecondRunReplacesModulesAndKeepsTheInit) {
  service().generator_all();
  auto init = out_ / "shop/__init__.py";
  auto hand = read_file(init) + "# kept by hand\n";
  std::ofstream(init, std::ios::binary) << hand;
  std::ofstream(out_ / "shop/generate/entity_table/customer.py", std::ios::binary) << "spoiled";
  std::ofstream(out_ / "shop/generate/__init__.py", std::ios::binary) << "spoiled";
  service("shop", "Other").generator_all();
  EXPECT_EQ(read_file(init), hand);
  auto golden = fs::path(KORVANTIS_SOURCE_DIR) / "tests/korvantis_core/generate/golden/fake/shop";
  EXPECT_EQ(read_file(out_ / "shop/generate/__init__.py"), read_file(golden / "generate/__init__.py"));
  auto customer = read_file(out_ / "shop/generate/entity_table/customer.py");
  EXPECT_EQ(customer, read_file(golden / "generate/entity_table/customer.py"));
}

TEST_F(Generator, MarkersFollowTheControllerFolders) {
  auto s = service();
  auto model = s.builder->get_table_meta("customer", "shop");
  s.builder->render_template(*model, "table_entity.txt", "entity_table");
  EXPECT_TRUE(fs::exists(out_ / "shop/generate/__init__.py"));
  EXPECT_TRUE(fs::exists(out_ / "shop/__init__.py"));
  EXPECT_FALSE(fs::exists(out_ / "shop/generate/controller_table"));
  EXPECT_FALSE(fs::exists(out_ / "shop/generate/entity_table/__init__.py"));
  s.builder->render_template(*model, "table_controller.txt", "controller_table");
  EXPECT_TRUE(fs::exists(out_ / "shop/generate/controller_table/__init__.py"));
  EXPECT_FALSE(fs::exists(out_ / "shop/generate/controller_view"));
}

TEST_F(Generator, MissingTemplateFailsBeforeItsFileIsWritten) {
  fs::remove("templates/table_controller.txt");
  auto s = service();
  EXPECT_THROW(s.generator_table("customer", "shop"), korvantis::jinja::TemplateNotFound);
  EXPECT_TRUE(fs::exists(out_ / "shop/generate/entity_table/customer.py"));
  EXPECT_FALSE(fs::exists(out_ / "shop/generate/controller_table"));
}

struct Hostile {
  const char* what;
  std::string schema;
  std::string table;
  std::string column;
};

TEST_F(Generator, HostileNamesAreRefusedBeforeAnythingOfTheirTableIsWritten) {
  const Hostile cases[] = {
      {"table", "shop", "../../escape", "id"},
      {"table", "shop", "a\"b", "id"},
      {"table", "shop", "class", "id"},
      {"column", "shop", "victim", "x = 1\nimport os"},
      {"column", "shop", "victim", "1st"},
      {"table", "shop", "ǆungla_straße", "id"},  // imported as džungla_straße
      {"column", "shop", "victim", "ﬁeld"},
      {"schema", "../up", "victim", "id"},
      {"schema", "a b", "victim", "id"},
  };
  for (const auto& c : cases) {
    fs::remove_all(out_);
    db_ = std::make_shared<FakeInspector>();
    db_->add_table(c.schema, "good", {.columns = {col("id", "INTEGER")}, .primary_key = {"id"}});
    db_->add_table(c.schema, c.table, {.columns = {col(c.column, "INTEGER")}});
    auto s = service();
    try {
      s.generator_schema(c.schema);
      ADD_FAILURE() << c.what << " " << c.table << " was accepted";
    } catch (const korvantis::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("refused ") + c.what + " name"), std::string::npos) << e.what();
    }
    // Nothing outside the output root, nothing of the refused table; a table written before stays.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      auto rel = fs::relative(entry.path(), dir_.path()).generic_string();
      EXPECT_TRUE(rel.starts_with("out") || rel.starts_with("work")) << rel;
    }
    std::size_t modules = 0;
    for (const auto& [path, _] : read_tree(out_)) {
      if (path.find("entity_table/") != std::string::npos || path.find("controller_table/") != std::string::npos) {
        EXPECT_TRUE(path.ends_with("good.py") || path.ends_with("__init__.py")) << path;
        ++modules;
      }
    }
    if (c.what != std::string("schema")) {
      EXPECT_GE(modules, 2u) << c.table;
    }
  }
}

TEST_F(Generator, DerivedRelationNamesMustBeIdentifiersToo) {
  db_ = std::make_shared<FakeInspector>();
  db_->add_table("shop", "parent", {.columns = {col("id", "INTEGER")}, .primary_key = {"id"}});
  // A keyword takes a trailing "_"; a key column "_id" leaves no name at all.
  db_->add_table("shop", "child",
                 {.columns = {col("id", "INTEGER"), col("class_id", "INTEGER")},
                  .primary_key = {"id"},
                  .foreign_keys = {fk({"class_id"}, "parent", {"id"})}});
  db_->add_table("shop", "other",
                 {.columns = {col("id", "INTEGER"), col("_id", "INTEGER")},
                  .primary_key = {"id"},
                  .foreign_keys = {fk({"_id"}, "parent", {"id"})}});
  auto s = service();
  s.generator_table("child", "shop");
  EXPECT_NE(read_file(out_ / "shop/generate/entity_table/child.py")
                .find(R"(class_: "Parent" = Relationship(back_populates="children"))"),
            std::string::npos);
  EXPECT_THROW(s.generator_table("other", "shop"), korvantis::ValueError);
  EXPECT_FALSE(fs::exists(out_ / "shop/generate/entity_table/other.py"));
}

}  // namespace
}  // namespace korvantis_core
