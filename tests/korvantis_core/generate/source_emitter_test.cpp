/*
 * Tests the generator that turns reflected database metadata into Python SQLModel source text. It
 * covers the field line each column gets in the base, response and table models, relationship
 * lines, line wrapping, the package boilerplate files, identifier checks and the JSON round trip
 * of column records. The Reflection tests load a fake inspector with tables, views and foreign
 * keys. They then read back how keys sharing a referred column or parent are numbered, the
 * relation names chosen, the declarations for tables in other schemas and the imports. Table-line
 * output depends on the static TemplateBuilder::default_factory switch, which every builder
 * shares, so both test classes reset it to true after each test.
 */
#include <korvantis_core/generate/source_emitter.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <korvantis/base/errors.hpp>

#include "fake_inspector.hpp"
#include "support.hpp"
#include "tree.hpp"

namespace korvantis_core {
namespace {

using testing::col;
using testing::FakeInspector;
using testing::fk;

// Leaves sa_type empty so each case sets it only where the expected text depends on it. With
// nullable false and nothing else set, every model gives a bare "name: type" line.
MetaColumn column(std::string name, std::string type, bool nullable = false) {
  return MetaColumn{.name = std::move(name), .type = std::move(type), .sa_type = std::nullopt, .nullable = nullable};
}

class FieldLines : public ::testing::Test {
 protected:
  // Restores the static switch so that a test which turned factories off cannot change the
  // expected text of later tests.
  void TearDown() override { TemplateBuilder::default_factory = true; }
  // format_column_table reads the static switch rather than taking a parameter, so setting it
  // first lets one column yield both table lines, with and without a default factory.
  static std::string entity(const MetaColumn& c, bool factories) {
    TemplateBuilder::default_factory = factories;
    return TemplateBuilder::format_column_table(c);
  }
};

// One table of reference columns checked across the models. The table line adds primary_key,
// nullable, sa_type and foreign_key. The base line keeps validation limits such as max_length, and
// the response line drops them.
TEST_F(FieldLines, ReferenceBlock) {
  auto order_id = column("order_id", "int");
  order_id.sa_type = "BigInteger";
  order_id.is_primary = true;
  // BigInteger stays on the base and response lines. The types in WhereEachColumnTypeIsNamed are
  // named only on the table line.
  EXPECT_EQ(TemplateBuilder::format_column_base(order_id), "order_id: int = Field(sa_type=BigInteger)");
  EXPECT_EQ(TemplateBuilder::format_column_response(order_id), "order_id: int = Field(sa_type=BigInteger)");
  EXPECT_EQ(entity(order_id, true),
            "order_id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)");
  // With factories off, a non-null integer key gets no default at all, while the nullable key
  // below falls back to default=None.
  EXPECT_EQ(entity(order_id, false), "order_id: int = Field(primary_key=True, sa_type=BigInteger)");

  auto id = column("id", "int", true);
  id.is_primary = true;
  // A nullable key is annotated Optional, and the factory takes the place of default=None rather
  // than sitting beside it.
  EXPECT_EQ(entity(id, true), "id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, nullable=True)");
  EXPECT_EQ(entity(id, false), "id: Optional[int] = Field(default=None, primary_key=True, nullable=True)");

  auto first = order_id;
  first.comment = "无主键-第一个为主键";
  // The description pushes the line past its width, so it breaks after the last comma and the
  // literal starts on an indented continuation line.
  EXPECT_EQ(entity(first, true),
            "order_id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger,\n"
            "                          description=\"无主键-第一个为主键\")");

  auto nick = column("nick_name", "str", true);
  nick.max_length = 64;
  // max_length is a validation limit: kept on the base and table lines, gone from the response
  // line, which still keeps default=None.
  EXPECT_EQ(TemplateBuilder::format_column_base(nick), "nick_name: Optional[str] = Field(default=None, max_length=64)");
  EXPECT_EQ(TemplateBuilder::format_column_response(nick), "nick_name: Optional[str] = Field(default=None)");
  EXPECT_EQ(entity(nick, true), "nick_name: Optional[str] = Field(default=None, max_length=64, nullable=True)");

  auto amount = column("amount", "Decimal");
  amount.sa_type = "Numeric";
  amount.precision = 12;
  amount.scale = 2;
  // Precision 12 and scale 2 become max_digits and decimal_places. The table line also writes them
  // into the type as Numeric(12, 2), and the response line is bare.
  EXPECT_EQ(TemplateBuilder::format_column_base(amount), "amount: Decimal = Field(max_digits=12, decimal_places=2)");
  EXPECT_EQ(TemplateBuilder::format_column_response(amount), "amount: Decimal");
  EXPECT_EQ(entity(amount, true), "amount: Decimal = Field(max_digits=12, decimal_places=2, sa_type=Numeric(12, 2))");

  auto created = column("create_time", "datetime", true);
  EXPECT_EQ(TemplateBuilder::format_column_base(created), "create_time: Optional[datetime] = Field(default=None)");
  // A nullable datetime gets default=None on the base line but a datetime.now() factory on the
  // table line. Date and time columns below follow the same pattern with .date() and .time().
  EXPECT_EQ(entity(created, true),
            "create_time: Optional[datetime] = Field(default_factory=lambda: datetime.now(), nullable=True)");

  auto birthday = column("birthday", "date");
  EXPECT_EQ(TemplateBuilder::format_column_base(birthday), "birthday: date");
  EXPECT_EQ(entity(birthday, true), "birthday: date = Field(default_factory=lambda: datetime.now().date())");

  auto start = column("start_at", "time", true);
  EXPECT_EQ(entity(start, true),
            "start_at: Optional[time] = Field(default_factory=lambda: datetime.now().time(), nullable=True)");

  auto code = column("code", "str");
  code.is_primary = true;
  code.comment = "无主键-第一个为主键";
  // A string key with factories off gets neither a factory nor default=None, only primary_key and
  // its description.
  EXPECT_EQ(entity(code, false), "code: str = Field(primary_key=True, description=\"无主键-第一个为主键\")");

  auto customer = column("customer_id", "int", true);
  customer.sa_type = "BigInteger";
  customer.foreign_key = std::make_shared<MetaForeignColumn>(
      MetaForeignColumn{.referred_table = "customer", .referred_column = "customer_id"});
  EXPECT_EQ(TemplateBuilder::format_column_base(customer),
            "customer_id: Optional[int] = Field(default=None, sa_type=BigInteger)");
  // The foreign key only appears on the table line, where the arguments wrap before the first one
  // with eight spaces. The target is an f-string calling get_foreign_schema(), which the init file
  // defines, so the schema prefix is resolved when the generated module runs.
  EXPECT_EQ(entity(customer, true),
            "customer_id: Optional[int] = Field(\n"
            "        default=None, nullable=True, sa_type=BigInteger, "
            "foreign_key=f\"{get_foreign_schema()}customer.customer_id\")");

  auto age = column("age", "int");
  EXPECT_EQ(TemplateBuilder::format_column_base(age), "age: int");
  EXPECT_EQ(TemplateBuilder::format_column_response(age), "age: int");
  // Field( is written only when it has arguments, so a plain non-null column reads the same in all
  // three models.
  EXPECT_EQ(entity(age, true), "age: int");

  MetaForeignColumn relation{.constrained_class = "Order",
                             .constrained_column = "customer_id",
                             .constrained_name = "order",
                             .referred_class = "Customer"};
  // The child attribute comes from constrained_column without its _id suffix, and the parent list
  // is constrained_name plus "s". Each back_populates names the attribute on the other side.
  EXPECT_EQ(TemplateBuilder::format_column_child(relation),
            "customer: \"Customer\" = Relationship(back_populates=\"orders\")");
  EXPECT_EQ(TemplateBuilder::format_column_parent(relation),
            "orders: list[\"Order\"] = Relationship(back_populates=\"customer\")");
  // alias_index is appended only to the parent-side list name, and the child's back_populates
  // follows it.
  relation.alias_index = "2";
  EXPECT_EQ(TemplateBuilder::format_column_child(relation),
            "customer: \"Customer\" = Relationship(back_populates=\"orders2\")");
  EXPECT_EQ(TemplateBuilder::format_column_parent(relation),
            "orders2: list[\"Order\"] = Relationship(back_populates=\"customer\")");
}

TEST_F(FieldLines, WhereEachColumnTypeIsNamed) {
  for (const char* sa : {"SmallInteger", "Text", "Unicode", "Double", "Boolean"}) {
    auto c = column("x", "int");
    c.sa_type = sa;
    EXPECT_EQ(TemplateBuilder::format_column_base(c), "x: int");
    EXPECT_EQ(TemplateBuilder::format_column_response(c), "x: int");
    EXPECT_EQ(entity(c, true), std::string("x: int = Field(sa_type=") + sa + ")");
  }
  auto n = column("n", "Decimal");
  n.sa_type = "Numeric";
  n.precision = 10;
  // A zero precision or scale is left out, so max_digits and decimal_places each appear only when
  // nonzero.
  n.scale = 0;
  EXPECT_EQ(TemplateBuilder::format_column_base(n), "n: Decimal = Field(max_digits=10)");
  n.precision = 0;
  n.scale = 3;
  EXPECT_EQ(TemplateBuilder::format_column_base(n), "n: Decimal = Field(decimal_places=3)");
}

TEST_F(FieldLines, DateTypedPrimaryKeyGetsOneDefaultFactory) {
  for (const char* type : {"datetime", "date", "time"}) {
    auto c = column("stamp", type, true);
    c.is_primary = true;
    auto line = entity(c, true);
    // Equal first and last positions mean default_factory is written no more than once: the date
    // factory is not joined by get_primary_id.
    EXPECT_EQ(line.find("default_factory"), line.rfind("default_factory")) << line;
    EXPECT_EQ(line.find("get_primary_id"), std::string::npos) << line;
    EXPECT_EQ(line.find("default=None"), std::string::npos) << line;
    EXPECT_NE(line.find("primary_key=True"), std::string::npos) << line;
  }
}

TEST_F(FieldLines, ColumnUnderAnotherAttributeKeepsItsColumnAndJsonName) {
  auto c = column("Field", "str", false);
  c.field_name = "Field_";
  // When the attribute differs from the column name, base and response add alias so JSON still
  // uses the column name. The table line also maps the database column through sa_column_kwargs.
  EXPECT_EQ(TemplateBuilder::format_column_base(c), R"(Field_: str = Field(alias="Field"))");
  EXPECT_EQ(TemplateBuilder::format_column_response(c), R"(Field_: str = Field(alias="Field"))");
  EXPECT_EQ(entity(c, true), R"(Field_: str = Field(sa_column_kwargs={"name": "Field"}, alias="Field"))");
  // And back from the record the templates see.
  EXPECT_EQ(TemplateBuilder::column_from_json(TemplateBuilder::to_json(c)).field_name, "Field_");
}

TEST_F(FieldLines, ReservedNamesAnswerUnderTheirAttributeInResponses) {
  // A response is read from a row by JSON name first, and the row has these
  // names itself; the other models keep the JSON name.
  auto c = column("metadata", "str", true);
  c.field_name = "metadata_";
  EXPECT_EQ(TemplateBuilder::format_column_base(c), R"(metadata_: Optional[str] = Field(default=None, alias="metadata"))");
  // Unlike the "Field" column above, the response line for this name carries no alias.
  EXPECT_EQ(TemplateBuilder::format_column_response(c), R"(metadata_: Optional[str] = Field(default=None))");
  EXPECT_EQ(entity(c, true),
            "metadata_: Optional[str] = Field(default=None, nullable=True, sa_column_kwargs={\"name\": \"metadata\"},\n"
            "                                     alias=\"metadata\")");
}

TEST_F(FieldLines, OnlyIntegerAndUuidKeysGetADefaultFactory) {
  struct Case {
    std::string type;
    std::string line;
  };
  // Only int and UUID keys get a factory. A Decimal key instead sets autoincrement False so
  // SQLAlchemy does not treat it as auto-numbered.
  const Case cases[] = {
      {"int", "k: int = Field(default_factory=get_primary_id, primary_key=True)"},
      {"UUID", "k: UUID = Field(default_factory=uuid4, primary_key=True)"},
      {"timedelta", "k: timedelta = Field(primary_key=True)"},
      {"str", "k: str = Field(primary_key=True)"},
      {"Decimal", R"(k: Decimal = Field(primary_key=True, sa_column_kwargs={"autoincrement": False}))"},
  };
  for (const auto& c : cases) {
    auto key = column("k", c.type);
    key.is_primary = true;
    EXPECT_EQ(entity(key, true), c.line);
  }
}

TEST_F(FieldLines, HostileCommentStaysOneLiteralOnOneLine) {
  auto c = column("note", "str", true);
  // The NUL is appended separately because a "\0" inside a string literal would end the char array
  // when it is converted to std::string.
  c.comment = std::string("a \"b\" \\ c\nd\re, f,   g") + std::string(1, '\0') + "\x1b";
  for (const auto& line : {TemplateBuilder::format_column_base(c), entity(c, true)}) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // The control characters, quotes and backslash are escaped into one Python literal. The runs
    // of spaces after commas inside it are not normalized the way code separators are.
    EXPECT_NE(line.find(R"(description="a \"b\" \\ c\nd\re, f,   g\x00\x1b")"), std::string::npos) << line;
  }
}

TEST_F(FieldLines, WrappingKeepsLiteralsWhole) {
  auto c = column("remark", "str", true);
  c.max_length = 255;
  // The comment holds many ", " separators that the wrapper would normally break at.
  c.comment = "first part, second part, third part, fourth part, fifth part, sixth part, seventh part";
  auto line = entity(c, false);
  auto open = line.find("description=\"");
  ASSERT_NE(open, std::string::npos);
  // 13 is the length of description=" so the search for the closing quote starts after the opening
  // one.
  auto literal = line.substr(open, line.find('"', open + 13) - open + 1);
  EXPECT_EQ(literal, "description=\"" + *c.comment + "\"");
  // The description moves whole to a continuation line indented 34 spaces, four past the
  // 30-character prefix remark: Optional[str] = Field(.
  EXPECT_NE(line.find("\n" + std::string(34, ' ') + "description="), std::string::npos) << line;
}

TEST(LineWrapping, WidthsSegmentsAndParagraphs) {
  std::string ten(10, ' ');
  // 10 gives width 110, 11 gives 113.
  std::string a(100, 'a'), b(9, 'b');
  // A break drops the space after the comma, and the next segment starts after as many spaces as
  // the second argument.
  EXPECT_EQ(TemplateBuilder::_format_line_output(a + ", " + b, 10), a + ",\n" + ten + b);  // 100 + 1 + 1 + 9 = 111 > 110
  EXPECT_EQ(TemplateBuilder::_format_line_output(a + ", " + b, 11), a + ", " + b);         // 111 <= 113
  // Empty input gives empty output rather than an indent.
  EXPECT_EQ(TemplateBuilder::_format_line_output("", 20), "");
  // Code separators are normalized to one space after each comma, while a space already before a
  // comma is kept.
  EXPECT_EQ(TemplateBuilder::_format_line_output("a,b,   c ,", 20), "a, b, c ,");
  // Whitespace-only lines become empty, each nonblank line after the first is indented, and the
  // trailing newline is kept.
  EXPECT_EQ(TemplateBuilder::_format_line_output("a\n\n  \nb\n", 12), "a\n\n\n" + std::string(12, ' ') + "b\n");
  std::string longer(130, 'z');
  // Leading spaces are stripped. A segment longer than the width is never split and simply gets a
  // line of its own.
  EXPECT_EQ(TemplateBuilder::_format_line_output("  x, " + longer + ", " + longer, 12),
            "x,\n" + std::string(12, ' ') + longer + ",\n" + std::string(12, ' ') + longer);
  // Non-ASCII text counts by characters: 40 three-byte characters fit.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "主";
  // 60 + 2 + 40 = 102 characters fit within 113, though the UTF-8 text is 182 bytes.
  EXPECT_EQ(TemplateBuilder::_format_line_output(std::string(60, 'q') + ", " + wide, 11), std::string(60, 'q') + ", " + wide);
}

TEST(PackageFiles, InitFileIs42LinesByteForByte) {
  std::string expected =
      "#!/usr/bin/env python3\n"
      "# -*- coding:utf-8 -*-\n"
      "# Korvantis code generator, 2031\n"
      "\n"
      "from sqlalchemy.orm import registry\n"
      "from sqlmodel import SQLModel\n"
      "\n"
      "from korvantis_core import DatabaseEngine, RunningConfig\n"
      "\n"
      "shop_registry = registry()\n"
      "\n"
      "\n"
      "class RegistryModel(SQLModel, registry=shop_registry):\n"
      "    ...\n"
      "    \n"
      "    \n"
      "# 用于 Controller \n"
      "def get_engine_name():\n"
      "    return RunningConfig.get_engine_name(\"Main\", \"shop\")\n"
      "    \n"
      "\n"
      "# noinspection DuplicatedCode\n"
      "setattr(shop_registry, \"engine_name\", get_engine_name())\n"
      "\n"
      "\n"
      "# 用于 Controller \n"
      "def get_schema_name():\n"
      "    return RunningConfig.get_controller_schema(\"shop\")\n"
      "\n"
      "\n"
      "# SQLModel 类: __table_args__ = {\"schema\": \"用于这里\"}\n"
      "def get_table_schema():\n"
      "    if DatabaseEngine().support_schema(name=get_engine_name()):\n"
      "        return RunningConfig.get_sqlmodel_schema(\"shop\")\n"
      "    return None\n"
      "    \n"
      "    \n"
      "# SQLModel 类: foreign_key= 用于这里 -> schema_name.t_table_name.field_id\"\n"
      "def get_foreign_schema():\n"
      "    table_schema = get_table_schema()\n"
      "    return table_schema + \".\" if table_schema else \"\"          \n"
      " ";
  // The arguments are the number written into the header line, the package name used in the
  // registry and schema calls, and the connector name passed to get_engine_name.
  auto text = TemplateBuilder::init_file_text(2031, "shop", "Main");
  EXPECT_EQ(text, expected);
  // 41 newlines make 42 lines because the text ends with a single space after its last newline,
  // not with a newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 41);
  // The marker file carries the same three header lines plus one comment line and no code.
  EXPECT_EQ(TemplateBuilder::marker_text(2031),
            "#!/usr/bin/env python3\n# -*- coding:utf-8 -*-\n# Korvantis code generator, 2031\n\n"
            "# 不要删除这个空文件， yaml配置文件中 routers 节点 自动加载路由、模块 需要文件夹类型为包 \n");
  // An engine name is written as literal content.
  EXPECT_NE(TemplateBuilder::init_file_text(2031, "", "a\"b").find("get_engine_name(\"a\\\"b\", \"\")"),
            std::string::npos);
}

TEST(Names, IdentifiersOfTheGeneratedLanguage) {
  // Non-ASCII letters are valid identifiers.
  for (const char* ok : {"a", "_x", "t_user2", "用户", "Ünïcode", "șir_nou", "名前"}) {
    EXPECT_TRUE(TemplateBuilder::is_identifier(ok)) << ok;
  }
  // The last three the generated language reads as other names (NFKC):
  // ǆ as dž, ﬁ as fi, ª as a.
  for (const char* bad : {"", "1a", "a-b", "a b", "..", "a/b", "a.b", "class", "None", "a\"b", "a\nb", "a,b", "x—y",
                          "👍", "\xff", "\xe4\xb8", "ǆungla_straße", "ﬁle", "ª"}) {
    EXPECT_FALSE(TemplateBuilder::is_identifier(bad)) << bad;
  }
}

TEST(RecordsAsJson, RoundTrip) {
  auto c = column("customer_id", "int", true);
  c.sa_type = "BigInteger";
  c.comment = std::nullopt;
  c.max_length = 3;
  c.foreign_key = std::make_shared<MetaForeignColumn>(MetaForeignColumn{.alias_index = "2", .referred_table = "c"});
  // Round trip through to_json and column_from_json: unset optionals stay nullopt, and the foreign
  // key compares equal by value.
  auto back = TemplateBuilder::column_from_json(korvantis::json::value(TemplateBuilder::to_json(c)));
  EXPECT_EQ(back.name, c.name);
  EXPECT_EQ(back.sa_type, c.sa_type);
  EXPECT_EQ(back.comment, std::nullopt);
  EXPECT_EQ(back.max_length, 3);
  EXPECT_EQ(back.precision, std::nullopt);
  ASSERT_TRUE(back.foreign_key);
  EXPECT_EQ(*back.foreign_key, *c.foreign_key);
  // A JSON value that is not a column record throws TypeError rather than yielding an empty
  // column.
  EXPECT_THROW(TemplateBuilder::column_from_json(korvantis::json::value("x")), korvantis::TypeError);
}

class Reflection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The DEBUG level makes the builder's numbering lines reach the log, where LogCapture can
    // count them.
    korvantis::testing::use_settings("SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n");
    inspector_ = std::make_shared<FakeInspector>();
  }
  void TearDown() override { TemplateBuilder::default_factory = true; }
  // Each call makes a new builder on the same inspector and output folder. Tests can therefore
  // compare builders that share the static switch, and each builder reads foreign keys afresh.
  std::unique_ptr<TemplateBuilder> builder() {
    return std::make_unique<TemplateBuilder>(GeneratorConfig{.sql_connector_name = "Main", .output_path = dir_.path().string()},
                                             TemplateBuilderOptions{.inspector = inspector_});
  }
  korvantis::testing::TempDir dir_;
  std::shared_ptr<FakeInspector> inspector_;
};

TEST_F(Reflection, SchemaNamesDropInformationSchemaAndMain) {
  inspector_->schemas = {"information_schema", "main"};
  EXPECT_TRUE(builder()->get_schema_names().empty());
  inspector_->schemas = {"b", "main", "a", "information_schema"};
  // information_schema and main are dropped at any position, and the remaining names keep the
  // inspector's order.
  EXPECT_EQ(builder()->get_schema_names(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(Reflection, PartnersAreNumberedWithDebugLines) {
  inspector_->add_table("public", "a", {.columns = {col("id", "INTEGER")}, .primary_key = {"id"}});
  inspector_->add_table("public", "b", {.columns = {col("id", "INTEGER")}, .primary_key = {"id"}});
  inspector_->add_table("public", "t",
                        {.columns = {col("id", "INTEGER"), col("x1", "INTEGER"), col("x2", "INTEGER"),
                                     col("x3", "INTEGER"), col("y", "INTEGER"), col("c1", "INTEGER"),
                                     col("c2", "INTEGER")},
                         .primary_key = {"id"},
                         .foreign_keys = {fk({"x1"}, "a", {"id"}), fk({"x2"}, "a", {"id"}), fk({"x3"}, "a", {"id"}),
                                          fk({"y"}, "a", {"code"}), fk({"c1"}, "b", {"k"}), fk({"c2"}, "b", {"j"})}});
  inspector_->add_table("public", "u", {.columns = {col("id", "INTEGER")}, .foreign_keys = {fk({"id"}, "a", {"code"})}});
  // Each key numbered after the first of its group logs "table . referred column . number": x2,
  // x3, y and c2 give four lines, and the first keys x1 and c1 log nothing.
  korvantis::testing::LogCapture capture("SmartKorvan");
  auto b = builder();
  // Returns a reference to the list cached for the schema, which later model reads reuse.
  auto& keys = b->_get_foreign_keys("public");
  std::vector<std::string> aliases;
  for (const auto& k : keys) aliases.push_back(k.alias_index);
  // x1 to x3 and y are keys of t to a, whatever column; c1 and c2 to b; u is another table.
  EXPECT_EQ(aliases, (std::vector<std::string>{"1", "2", "3", "4", "1", "2", ""}));
  EXPECT_EQ(capture.count("t . id . 2"), 1u);
  EXPECT_EQ(capture.count("t . id . 3"), 1u);
  EXPECT_EQ(capture.count("t . code . 4"), 1u);
  EXPECT_EQ(capture.count("t . j . 2"), 1u);
  EXPECT_EQ(capture.lines().size(), 4u);
  // Read once for the schema and shared by its models.
  int reads = inspector_->foreign_key_reads;
  b->get_table_meta("a", "public");
  b->get_table_meta("b", "public");
  EXPECT_EQ(inspector_->foreign_key_reads, reads);
  // Listing names empties the list.
  b->get_view_names("public");
  b->get_table_meta("a", "public");
  EXPECT_EQ(inspector_->foreign_key_reads, reads * 2);
}

TEST_F(Reflection, ReferredColumnsOfTheSameNameInTwoTablesArePartners) {
  inspector_->add_table("public", "t",
                        {.columns = {col("id", "INTEGER"), col("a", "INTEGER"), col("b", "INTEGER")},
                         .primary_key = {"id"},
                         .foreign_keys = {fk({"a"}, "x", {"id"}), fk({"b"}, "y", {"id"})}});
  auto b = builder();
  auto& keys = b->_get_foreign_keys("public");
  // Keys to different parents x and y still form one group because both refer to a column named
  // id.
  EXPECT_EQ(keys[0].alias_index, "1");
  EXPECT_EQ(keys[1].alias_index, "2");
}

TEST_F(Reflection, PartnersOfPartnersShareOneNumbering) {
  // x and p share a column name, p and q a parent, q and y another column name:
  // numbered apart, the keys to p would both take "2".
  inspector_->add_table("public", "p", {.columns = {col("id", "INTEGER"), col("code", "INTEGER")}, .primary_key = {"id"}});
  inspector_->add_table("public", "t",
                        {.columns = {col("id", "INTEGER"), col("a_id", "INTEGER"), col("b_id", "INTEGER"),
                                     col("c_id", "INTEGER"), col("d_id", "INTEGER")},
                         .primary_key = {"id"},
                         .foreign_keys = {fk({"a_id"}, "x", {"id"}), fk({"b_id"}, "p", {"id"}),
                                          fk({"c_id"}, "y", {"code"}), fk({"d_id"}, "p", {"code"})}});
  auto b = builder();
  std::vector<std::string> aliases;
  for (const auto& k : b->_get_foreign_keys("public")) aliases.push_back(k.alias_index);
  // Groups are merged through shared members, so one numbering runs 1 to 4 across all four keys.
  EXPECT_EQ(aliases, (std::vector<std::string>{"1", "2", "3", "4"}));
  auto parent = b->get_table_meta("p", "public");
  ASSERT_EQ(parent->parent_columns.size(), 2u);
  // P's lists are named ts plus the key's number. foreign_keys is added because two keys lead from
  // T to P and SQLAlchemy must know which column each list follows.
  EXPECT_EQ(TemplateBuilder::format_column_parent(*parent->parent_columns[0]),
            R"(ts2: list["T"] = Relationship(back_populates="b", sa_relationship_kwargs={"foreign_keys": "[T.b_id]"}))");
  EXPECT_EQ(TemplateBuilder::format_column_parent(*parent->parent_columns[1]),
            R"(ts4: list["T"] = Relationship(back_populates="d", sa_relationship_kwargs={"foreign_keys": "[T.d_id]"}))");
}

TEST_F(Reflection, RelationAttributesNeverTakeAColumnsName) {
  // link has a column named like the relation of b_code, customer one named
  // like a child list; the relation of list_id would hide the name list.
  inspector_->add_table("public", "customer",
                        {.columns = {col("customer_id", "INTEGER"), col("code", "VARCHAR(16)"), col("links2", "INTEGER")},
                         .primary_key = {"customer_id"}});
  inspector_->add_table("public", "link",
                        {.columns = {col("link_id", "INTEGER"), col("a_id", "INTEGER"), col("b_code", "VARCHAR(16)"),
                                     col("list_id", "INTEGER")},
                         .primary_key = {"link_id"},
                         .foreign_keys = {fk({"a_id"}, "customer", {"customer_id"}), fk({"b_code"}, "customer", {"code"}),
                                          fk({"list_id"}, "link", {"link_id"})}});
  auto b = builder();
  auto link = b->get_table_meta("link", "public");
  std::vector<std::string> child;
  // The self-reference uses remote_side instead of foreign_keys, so SQLAlchemy knows link_id is
  // the parent side.
  for (const auto& r : link->child_columns) child.push_back(TemplateBuilder::format_column_child(*r));
  // Two keys to one parent name their column on both sides; the key to its
  // own table names the parent side.
  EXPECT_EQ(child, (std::vector<std::string>{
                       R"(a: "Customer" = Relationship(back_populates="links1", )"
                       R"(sa_relationship_kwargs={"foreign_keys": "[Link.a_id]"}))",
                       R"(b_code_rel: "Customer" = Relationship(back_populates="links2_rel", )"
                       R"(sa_relationship_kwargs={"foreign_keys": "[Link.b_code]"}))",
                       R"(list_rel: "Link" = Relationship(back_populates="links", )"
                       R"(sa_relationship_kwargs={"remote_side": "[Link.link_id]"}))"}));
  ASSERT_EQ(link->parent_columns.size(), 1u);
  // The key from link to itself also gives link a parent list, named links without a number.
  EXPECT_EQ(TemplateBuilder::format_column_parent(*link->parent_columns[0]),
            R"(links: list["Link"] = Relationship(back_populates="list_rel"))");
  auto customer = b->get_table_meta("customer", "public");
  std::vector<std::string> parent;
  for (const auto& r : customer->parent_columns) parent.push_back(TemplateBuilder::format_column_parent(*r));
  // customer's own links2 column forces the second list to links2_rel, matching the child's
  // back_populates.
  EXPECT_EQ(parent, (std::vector<std::string>{
                        R"(links1: list["Link"] = Relationship(back_populates="a", )"
                        R"(sa_relationship_kwargs={"foreign_keys": "[Link.a_id]"}))",
                        R"(links2_rel: list["Link"] = Relationship(back_populates="b_code_rel", )"
                        R"(sa_relationship_kwargs={"foreign_keys": "[Link.b_code]"}))"}));
}

TEST_F(Reflection, KeyToAnotherSchemaNamesThatSchemaAndGetsNoRelation) {
  auto by_id = fk({"customer_id"}, "customer", {"customer_id"});
  by_id.referred_schema = "sales";
  auto by_code = fk({"customer_code"}, "customer", {"code"});
  by_code.referred_schema = "sales";
  // Two tables whose declarations would take one variable name.
  auto first = fk({"a_id"}, "x_y", {"id"});
  first.referred_schema = "sales";
  auto second = fk({"b_id"}, "y", {"id"});
  second.referred_schema = "sales_x";
  inspector_->add_table("shop", "customer", {.columns = {col("customer_id", "INTEGER")}, .primary_key = {"customer_id"}});
  inspector_->add_table("shop", "item",
                        {.columns = {col("item_id", "BIGINT"), col("customer_id", "INTEGER", true),
                                     col("customer_code", "TEXT", true), col("a_id", "BIGINT", true),
                                     col("b_id", "BIGINT", true)},
                         .primary_key = {"item_id"},
                         .foreign_keys = {by_id, by_code, first, second}});
  auto b = builder();
  auto item = b->get_table_meta("item", "shop");
  // Keys into another schema produce no relationship attributes on this table.
  EXPECT_TRUE(item->child_columns.empty());
  ASSERT_TRUE(item->_columns[1]->foreign_key);
  // The key names the columns of a table the module declares, in the other
  // schema as the host maps it; the column itself names no key.
  EXPECT_EQ(TemplateBuilder::format_column(*item->_columns[1]), "customer_id: Optional[int] = Field(default=None, "
                                                                 "nullable=True)");
  // Each referred table is declared once, with the union of referred columns under a MetaData of
  // its own, as a variable _<schema>_<table>. sales.x_y and sales_x.y would both become
  // _sales_x_y, so the second gets a 2.
  EXPECT_EQ(item->referred_tables,
            "# Tables of other schemas that keys here refer to: only the columns the keys name,\n"
            "# in a metadata of their own that this package never creates.\n"
            "_sales_customer = Table(\n"
            // Arguments past the line's width go on the next line.
            "    \"customer\", MetaData(), Column(\"customer_id\"), Column(\"code\"),\n"
            "    schema=RunningConfig.get_sqlmodel_schema(\"sales\"))\n"
            "_sales_x_y = Table(\n"
            "    \"x_y\", MetaData(), Column(\"id\"), schema=RunningConfig.get_sqlmodel_schema(\"sales\"))\n"
            "_sales_x_y2 = Table(\n"
            "    \"y\", MetaData(), Column(\"id\"), schema=RunningConfig.get_sqlmodel_schema(\"sales_x\"))");
  // The cross-schema keys move into __table_args__ as ForeignKeyConstraint entries against those
  // declarations, with the schema dict last.
  EXPECT_EQ(item->table_args,
            R"((ForeignKeyConstraint(["customer_id"], [_sales_customer.c["customer_id"]]), )"
            R"(ForeignKeyConstraint(["customer_code"], [_sales_customer.c["code"]]), )"
            R"(ForeignKeyConstraint(["a_id"], [_sales_x_y.c["id"]]), ForeignKeyConstraint(["b_id"], [_sales_x_y2.c["id"]]), )"
            R"({"schema": get_table_schema()}))");
  // The SQLAlchemy import line adds ForeignKeyConstraint, Table, MetaData and Column, needed only
  // by those declarations.
  EXPECT_EQ(item->entity_imports,
            (std::vector<std::string>{"from typing import Optional", "",
                                      "from sqlalchemy import BigInteger, Text, ForeignKeyConstraint, Table, MetaData, "
                                      "Column",
                                      "", "from korvantis_core import SQLModel, Field",
                                      "from korvantis_core import get_primary_id, BaseResponse, RunningConfig",
                                      "from ... import RegistryModel, get_table_schema"}));
  // The table of the same name in this schema is not the parent.
  EXPECT_TRUE(b->get_table_meta("customer", "shop")->parent_columns.empty());
}

TEST_F(Reflection, ModelsSetTheSharedDefaultFactorySwitch) {
  inspector_->add_table("public", "t", {.columns = {col("id", "INTEGER")}, .primary_key = {"id"}});
  inspector_->add_view("public", "v", {.columns = {col("id", "INTEGER")}});
  auto one = builder();
  auto two = builder();
  one->get_table_meta("t", "public");
  // Table metadata turns the shared switch on and view metadata turns it off. Because it is
  // static, the last getter called decides factory output for every builder.
  EXPECT_TRUE(TemplateBuilder::default_factory);
  two->get_view_meta("v", "public");
  EXPECT_FALSE(TemplateBuilder::default_factory);
}

TEST(Templates, WorkingDirectoryFolderComesFirstThenTheConfiguredOne) {
  namespace fs = std::filesystem;
  korvantis::testing::TempDir dir;
  GeneratorConfig config{.sql_connector_name = "Main", .template_path = "/opt/korvantis/share/korvantis/templates"};
  {
    testing::WorkingFolder cwd(dir.path() / "with");
    // With a templates folder available under the working directory, the relative path wins over
    // the configured one.
    EXPECT_EQ(TemplateBuilder::template_folder(config), fs::path("templates"));
  }
  fs::create_directories(dir.path() / "without");
  const auto previous = fs::current_path();
  fs::current_path(dir.path() / "without");
  EXPECT_EQ(TemplateBuilder::template_folder(config), fs::path("/opt/korvantis/share/korvantis/templates"));
  config.template_path.reset();
  // With no configured path, the relative templates path is returned even though the folder is
  // absent here.
  EXPECT_EQ(TemplateBuilder::template_folder(config), fs::path("templates"));
  // The working directory is process-wide. EXPECT failures do not return early, so this restore
  // always runs before later tests.
  fs::current_path(previous);
}

TEST_F(Reflection, OutputRootDefaultsUnderTheProjectRoot) {
  auto b = std::make_unique<TemplateBuilder>(GeneratorConfig{.sql_connector_name = "Main"},
                                             TemplateBuilderOptions{.inspector = inspector_});
  // Without output_path, the builder resolves an absolute folder under the project root instead of
  // a path relative to the working directory.
  EXPECT_TRUE(b->output.is_absolute());
  EXPECT_TRUE(b->output.string().ends_with("src/korvantis_generate")) << b->output;
}

}  // namespace
}  // namespace korvantis_core
