#include <korvantis_core/generate/entity_outline.hpp>
#include <korvantis_core/generate/projection_outline.hpp>

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

#include "fake_inspector.hpp"

namespace korvantis_core {
namespace {

using testing::col;
using testing::FakeInspector;
using testing::FakeTable;
using testing::fk;

std::vector<std::string> names(const std::vector<MetaColumnPtr>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c->name);
  return out;
}

class MetaTableTest : public ::testing::Test {
 protected:
  std::unique_ptr<MetaTable> table(const std::string& name, bool support_schema = true) {
    return std::make_unique<MetaTable>(MetaTableArgs{.inspector = inspector_,
                                                     .table_or_view_name = name,
                                                     .schema_name = "public",
                                                     .support_schema = support_schema,
                                                     .parent_foreign_keys = keys_});
  }
  std::unique_ptr<MetaView> view(const std::string& name) {
    const std::vector<ForeignKeyRecord> none;
    return std::make_unique<MetaView>(MetaTableArgs{.inspector = inspector_,
                                                    .table_or_view_name = name,
                                                    .schema_name = "public",
                                                    .support_schema = true,
                                                    .parent_foreign_keys = none});
  }
  void add_key(const std::string& table, korvantis::sql::ForeignKeyInfo key, std::string alias = "") {
    keys_.push_back(ForeignKeyRecord{.key = std::move(key), .table_name = table, .alias_index = std::move(alias)});
  }
  FakeInspector inspector_;
  std::vector<ForeignKeyRecord> keys_;
};

TEST_F(MetaTableTest, TableWithoutPrimaryKeyTakesItsFirstColumn) {
  inspector_.add_table("public", "a", {.columns = {col("amount", "NUMERIC(10, 2)"), col("b", "INTEGER")}});
  inspector_.add_table("public", "b", {.columns = {col("code", "TEXT", false, "old, code"), col("x", "INTEGER")}});
  auto a = table("a");
  EXPECT_TRUE(a->_columns[0]->is_primary);
  EXPECT_EQ(a->_columns[0]->comment, "无主键-第一个为主键");
  EXPECT_EQ(a->_columns[0]->sa_type, "Numeric");  // computed while not yet primary
  EXPECT_FALSE(a->_columns[1]->is_primary);
  auto b = table("b");
  EXPECT_EQ(b->_columns[0]->comment, "old- code - 无主键-第一个为主键");
}

TEST_F(MetaTableTest, DeclaredKeysListsAndDefaultFields) {
  inspector_.add_table("public", "order_line",
                       {.columns = {col("order_id", "BIGINT"), col("line_no", "INTEGER"), col("note", "TEXT", true),
                                    col("product_id", "INTEGER"), col("tenant_id", "INTEGER"),
                                    col("Tenant_ID", "INTEGER"), col("price", "NUMERIC(12, 4)")},
                        .primary_key = {"order_id", "line_no"}});
  inspector_.add_table("public", "product", {.columns = {col("product_id", "INTEGER")}, .primary_key = {"product_id"}});
  add_key("order_line", fk({"product_id"}, "product", {"product_id"}));
  auto t = table("order_line");
  EXPECT_EQ(t->class_name, "OrderLine");
  EXPECT_EQ(names(t->database_columns),
            (std::vector<std::string>{"order_id", "line_no", "product_id", "note", "tenant_id", "Tenant_ID", "price"}));
  EXPECT_EQ(names(t->base_columns), (std::vector<std::string>{"note", "product_id", "Tenant_ID", "price"}));
  EXPECT_EQ(names(t->response_columns),
            (std::vector<std::string>{"order_id", "line_no", "note", "product_id", "Tenant_ID", "price"}));
  EXPECT_EQ(t->_columns[0]->sa_type, "BigInteger");
  EXPECT_EQ(t->_columns[6]->sa_type, "Numeric");
  EXPECT_EQ(t->_columns[6]->precision, 12);
  EXPECT_EQ(t->_columns[6]->scale, 4);
  // The column's relation and the child record are one object.
  ASSERT_EQ(t->child_columns.size(), 1u);
  EXPECT_EQ(t->_columns[3]->foreign_key.get(), t->child_columns[0].get());
  EXPECT_EQ(t->child_columns[0]->referred_class, "Product");
  // Same objects in every list.
  EXPECT_EQ(t->database_columns[0].get(), t->_columns[0].get());
}

TEST_F(MetaTableTest, SaTypeTable) {
  struct Case {
    const char* text;
    bool primary;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"bigint", false, "BigInteger"},  {"SMALLINT", false, "SmallInteger"}, {"TEXT", false, "Text"},
      {"NVARCHAR", false, "Unicode"},   {"DOUBLE", false, "Double"},       {"TINYINT(1)", false, "Boolean"},
      {"BOOLEAN", false, "Boolean"},    {"NUMERIC", true, "Numeric"},      {"numeric(12, 4)", false, "Numeric"},
      {"numeric(12, 4)", true, std::nullopt}, {"TINYINT", false, std::nullopt}, {"BIGINT UNSIGNED", false, std::nullopt},
      {"VARCHAR(20)", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MetaTable::get_sa_type(c.text, c.primary), c.expected) << c.text;
}

TEST_F(MetaTableTest, ClassNames) {
  EXPECT_EQ(MetaTable::_get_class_name("auth_user"), "AuthUser");
  EXPECT_EQ(MetaTable::_get_class_name("ORDER_line"), "OrderLine");
  EXPECT_EQ(MetaTable::_get_class_name("userID"), "Userid");
  EXPECT_EQ(MetaTable::_get_class_name("_a__b_"), "AB");
}

TEST_F(MetaTableTest, ClassNamesTitleCaseLettersBeyondAscii) {
  for (auto [table, cls] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"élan_vital", "ÉlanVital"},
           {"ÉCOLE_été", "ÉcoleÉté"},
           {"über_größe", "ÜberGröße"},
           {"ßtraße", "Sstraße"},           // ß has no single capital: two letters
           {"ÿes", "Ÿes"},                  // the capital lies outside the block
           {"łódź_ŁÓDŹ", "ŁódźŁódź"},
           {"İZMİR", "İzmi\u0307r"},        // dotted capital I lowers to i and a combining dot
           {"ıi", "Ii"},
           {"ŉa", "ʼNa"},
           {"άλφα_ΒΗΤΑ", "ΆλφαΒητα"},
           {"ΟΔΟΣ_ΣΑΣ", "ΟδοςΣας"},         // a final capital sigma takes the final form
           {"ΑΣΒ", "Ασβ"},
           {"ςa", "Σa"},
           {"город_МОСКВА", "ГородМосква"},
           {"ёлка_ЁЖ", "ЁлкаЁж"},
           {"ґанок", "Ґанок"},
           {"用户_表", "用户表"},              // no case: unchanged
           {"µ_x", "ΜX"},
           {"șir_nou", "ȘirNou"},            // Latin Extended-B and beyond, as Unicode cases them
           {"ǆungla", "ǅungla"},             // a digraph's title case is its own letter
           {"ɐbc_ꞵeta", "ⱯbcꞴeta"},
           {"a\xff_b", "A\xff" "B"}}) {    // a byte that is no UTF-8 stays as it is
    EXPECT_EQ(MetaTable::_get_class_name(table), cls) << table;
  }
}

TEST_F(MetaTableTest, CommentsAreCleanedAndTableCommentNeedsSchemas) {
  inspector_.add_table("public", "t",
                       {.columns = {col("id", "INTEGER"), col("a", "TEXT", false, "x, y, None z"),
                                    col("b", "TEXT", false, std::nullopt)},
                        .primary_key = {"id"},
                        .comment = "say \"hi\"\nnow"});
  auto t = table("t");
  EXPECT_EQ(t->_columns[1]->comment, "x- y-  z");
  EXPECT_EQ(t->_columns[2]->comment, "");
  EXPECT_EQ(t->comment, "say \"hi\"\nnow");
  // The schema itself: None, not "None", where the database has none.
  EXPECT_EQ(t->table_args, R"({"schema": get_table_schema(), "comment": "say \"hi\"\nnow"})");
  int reads = inspector_.comment_reads;
  auto plain = table("t", false);
  EXPECT_EQ(inspector_.comment_reads, reads);
  EXPECT_EQ(plain->comment, "");
  EXPECT_EQ(plain->table_args, R"({"schema": get_table_schema()})");
}

TEST_F(MetaTableTest, KeysOfSeveralColumnsAreOneConstraintAndTheirParentColumnsUnique) {
  inspector_.add_table("public", "line", {.columns = {col("order_id", "BIGINT"), col("line_no", "SMALLINT"),
                                                      col("code", "VARCHAR(8)"), col("a", "INTEGER"), col("b", "INTEGER")},
                                          .primary_key = {"order_id", "line_no"}});
  inspector_.add_table("public", "note",
                       {.columns = {col("note_id", "BIGINT"), col("order_id", "BIGINT"), col("line_no", "SMALLINT"),
                                    col("code", "VARCHAR(8)"), col("a", "INTEGER"), col("b", "INTEGER")},
                        .primary_key = {"note_id"}});
  add_key("note", fk({"order_id", "line_no"}, "line", {"order_id", "line_no"}));
  add_key("note", fk({"code"}, "line", {"code"}));
  add_key("note", fk({"a", "b"}, "line", {"a", "b"}));
  auto note = table("note");
  EXPECT_EQ(note->table_args,
            R"((ForeignKeyConstraint(["order_id", "line_no"], [f"{get_foreign_schema()}line.order_id", )"
            R"(f"{get_foreign_schema()}line.line_no"]), ForeignKeyConstraint(["a", "b"], )"
            R"([f"{get_foreign_schema()}line.a", f"{get_foreign_schema()}line.b"]), {"schema": get_table_schema()}))");
  // The first column carries the relation, but no key of its own.
  ASSERT_TRUE(note->_columns[1]->foreign_key);
  EXPECT_EQ(note->_columns[1]->foreign_key->constrained_attributes,
            (std::vector<std::string>{"order_id", "line_no"}));
  EXPECT_EQ(note->entity_imports[2], "from sqlalchemy import BigInteger, SmallInteger, ForeignKeyConstraint");
  // The parent: referred columns that are not its key are unique.
  auto line = table("line");
  EXPECT_EQ(line->table_args, R"((UniqueConstraint("a", "b"), {"schema": get_table_schema()}))");
  EXPECT_TRUE(line->_columns[2]->unique);
  EXPECT_FALSE(line->_columns[0]->unique);
  EXPECT_EQ(line->entity_imports[2], "from sqlalchemy import BigInteger, SmallInteger, UniqueConstraint");
}

TEST_F(MetaTableTest, JsonAndArrayColumnsNameTheirColumnType) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"JSON", "JSON"},
      {"JSONB", "JSONB"},
      {"TEXT[]", "ARRAY(Text)"},
      {"INTEGER[]", "ARRAY(Integer)"},
      {"NUMERIC(10, 2)[]", "ARRAY(Numeric)"},
      {"KORVANTIS_GEN.MOOD[]", "ARRAY(Text)"},  // an enum's items are text
      {"JSONB[]", "ARRAY(JSONB)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(MetaTable::get_sa_type(text, false), expected) << text;
  // As the PostgreSQL catalog describes them.
  auto pg = [](std::string name, std::string type_text, std::string value_type) {
    auto c = col(std::move(name), "TEXT", true);
    c.type_text = std::move(type_text);
    c.value_type = std::move(value_type);
    return c;
  };
  inspector_.add_table("public", "doc",
                       {.columns = {col("id", "BIGINT"), col("body", "JSON", true), pg("extra", "JSONB", "dict"),
                                    pg("tags", "TEXT[]", "list")},
                        .primary_key = {"id"}});
  auto doc = table("doc");
  EXPECT_EQ(doc->entity_imports[2], "from sqlalchemy import BigInteger, JSON, ARRAY, Text");
  EXPECT_EQ(doc->entity_imports[3], "from sqlalchemy.dialects.postgresql import JSONB");
}

TEST_F(MetaTableTest, ControlCharactersInLiteralsAreEscaped) {
  EXPECT_EQ(MetaTable::literal_content(std::string("a\\b\"c\r\n\t\x01", 9) + std::string(1, '\0') + "\x7f"),
            "a\\\\b\\\"c\\r\\n\t\\x01\\x00\\x7f");
}

TEST_F(MetaTableTest, ImportLinesOfPlainAndNullableTables) {
  inspector_.add_table("public", "plain", {.columns = {col("id", "INTEGER"), col("n", "VARCHAR(5)")}, .primary_key = {"id"}});
  inspector_.add_table("public", "big", {.columns = {col("id", "BIGINT", true)}, .primary_key = {"id"}});
  inspector_.add_table("public", "dates", {.columns = {col("d", "DATE"), col("d2", "DATE"), col("ts", "DATETIME"),
                                                      col("n1", "NUMERIC"), col("n2", "NUMERIC(10, 2)")}});
  EXPECT_EQ(table("plain")->entity_imports,
            (std::vector<std::string>{"from korvantis_core import SQLModel, Field",
                                      "from korvantis_core import get_primary_id, BaseResponse",
                                      "from ... import RegistryModel, get_table_schema"}));
  EXPECT_EQ(table("big")->entity_imports,
            (std::vector<std::string>{"from typing import Optional", "", "from sqlalchemy import BigInteger", "",
                                      "from korvantis_core import SQLModel, Field",
                                      "from korvantis_core import get_primary_id, BaseResponse",
                                      "from ... import RegistryModel, get_table_schema"}));
  auto dates = table("dates");
  EXPECT_EQ(dates->entity_imports[0], "from datetime import date, datetime");
  EXPECT_EQ(dates->entity_imports[1], "from decimal import Decimal");
  EXPECT_EQ(dates->entity_imports[3], "from sqlalchemy import Numeric");
}

// A column whose value type is given as the inspector of another database would.
korvantis::sql::ColumnInfo typed(std::string name, std::string value_type, bool nullable = false) {
  auto c = col(std::move(name), "TEXT", nullable);
  c.type_text = "X";
  c.value_type = std::move(value_type);
  return c;
}

TEST_F(MetaTableTest, ImportLinesNameEveryNameTheModuleUses) {
  struct Case {
    std::vector<korvantis::sql::ColumnInfo> columns;
    std::vector<std::string> standard_lines;
  };
  const Case cases[] = {
      // date and time fields default to datetime.now().date() and .time()
      {{typed("id", "int"), typed("d", "date")}, {"from datetime import date, datetime"}},
      {{typed("id", "int"), typed("t", "time")}, {"from datetime import time, datetime"}},
      {{typed("id", "int"), typed("t", "time"), typed("at", "datetime")}, {"from datetime import time, datetime"}},
      {{typed("id", "int"), typed("span", "timedelta")}, {"from datetime import timedelta"}},
      // a UUID key defaults to a random UUID
      {{typed("id", "UUID"), typed("n", "Decimal", true)},
       {"from decimal import Decimal", "from typing import Optional", "from uuid import UUID, uuid4"}},
      {{typed("id", "int"), typed("u", "UUID")}, {"from uuid import UUID"}},
  };
  for (const auto& c : cases) {
    FakeInspector inspector;
    inspector.add_table("public", "t", {.columns = c.columns, .primary_key = {"id"}});
    auto model = std::make_unique<MetaTable>(MetaTableArgs{.inspector = inspector,
                                                           .table_or_view_name = "t",
                                                           .schema_name = "public",
                                                           .support_schema = true,
                                                           .parent_foreign_keys = keys_});
    std::vector<std::string> standard(model->entity_imports.begin(),
                                      model->entity_imports.begin() + static_cast<long>(c.standard_lines.size()));
    EXPECT_EQ(standard, c.standard_lines) << c.columns[1].name;
    EXPECT_EQ(model->entity_imports[c.standard_lines.size()], "") << c.columns[1].name;
  }
}

TEST_F(MetaTableTest, ColumnsNamedLikeModuleNamesGetAnotherAttribute) {
  inspector_.add_table("public", "event",
                       {.columns = {col("id", "INTEGER"), col("date", "DATE"), col("time", "TIME", true),
                                    col("date_", "INTEGER"), col("Field", "TEXT"), col("Optional", "INTEGER", true),
                                    col("note", "TEXT")},
                        .primary_key = {"id"}});
  auto event = table("event");
  std::vector<std::string> attributes;
  for (const auto& c : event->_columns) attributes.push_back(c->attribute());
  EXPECT_EQ(attributes, (std::vector<std::string>{"id", "date__", "time_", "date_", "Field_", "Optional_", "note"}));
  EXPECT_EQ(names(event->_columns), (std::vector<std::string>{"id", "date", "time", "date_", "Field", "Optional", "note"}));
}

TEST_F(MetaTableTest, ClassNamesNeverTakeAnImportedName) {
  for (auto [table, cls] : std::initializer_list<std::pair<const char*, const char*>>{
           {"field", "FieldEntity"},
           {"text", "TextEntity"},
           {"optional", "OptionalEntity"},
           {"base", "BaseEntity"},  // BaseResponse would be its response class
           {"registry_model", "RegistryModelEntity"},
           {"data_service", "DataServiceEntity"},
           {"date", "Date"},
           {"customer", "Customer"}}) {
    EXPECT_EQ(MetaTable::_get_class_name(table), cls) << table;
  }
}

TEST_F(MetaTableTest, RelationsImportsAndTypeCheckingBlock) {
  inspector_.add_table("public", "customer", {.columns = {col("customer_id", "INTEGER")}, .primary_key = {"customer_id"}});
  inspector_.add_table("public", "t_order",
                       {.columns = {col("order_id", "INTEGER"), col("customer_id", "INTEGER"), col("payer_id", "INTEGER"),
                                    col("parent_id", "INTEGER", true)},
                        .primary_key = {"order_id"}});
  add_key("t_order", fk({"customer_id"}, "customer", {"customer_id"}), "1");
  add_key("t_order", fk({"payer_id"}, "customer", {"customer_id"}), "2");
  add_key("t_order", fk({"parent_id"}, "t_order", {"order_id"}));
  auto order = table("t_order");
  EXPECT_EQ(order->child_columns.size(), 3u);
  EXPECT_EQ(order->parent_columns.size(), 1u);  // the key to itself
  EXPECT_EQ(order->entity_imports,
            (std::vector<std::string>{"from typing import TYPE_CHECKING, Optional", "",
                                      "from korvantis_core import SQLModel, Field, Relationship",
                                      "from korvantis_core import get_primary_id, BaseResponse",
                                      "from ... import RegistryModel, get_table_schema, get_foreign_schema",
                                      "\nif TYPE_CHECKING:\n    from .customer import Customer"}));
  auto customer = table("customer");
  EXPECT_EQ(customer->parent_columns.size(), 2u);
  EXPECT_EQ(customer->parent_columns[1]->alias_index, "2");
  EXPECT_EQ(customer->entity_imports,
            (std::vector<std::string>{"from typing import TYPE_CHECKING", "",
                                      "from korvantis_core import SQLModel, Field, Relationship",
                                      "from korvantis_core import get_primary_id, BaseResponse",
                                      "from ... import RegistryModel, get_table_schema",
                                      "\nif TYPE_CHECKING:\n    from .t_order import TOrder"}));
}

TEST_F(MetaTableTest, SelfReferenceOnlyGivesNoTypeCheckingBlock) {
  inspector_.add_table("public", "node", {.columns = {col("id", "INTEGER"), col("up_id", "INTEGER")}, .primary_key = {"id"}});
  add_key("node", fk({"up_id"}, "node", {"id"}));
  auto node = table("node");
  EXPECT_EQ(node->entity_imports.back(), "from ... import RegistryModel, get_table_schema, get_foreign_schema");
  EXPECT_EQ(node->entity_imports[1], "from korvantis_core import get_primary_id, BaseResponse");
}

TEST_F(MetaTableTest, ColumnMatchedByTwoKeysKeepsTheSecond) {
  inspector_.add_table("public", "x", {.columns = {col("id", "INTEGER"), col("ref", "INTEGER")}, .primary_key = {"id"}});
  add_key("x", fk({"ref"}, "a", {"id"}));
  add_key("x", fk({"ref"}, "b", {"id"}));
  auto x = table("x");
  ASSERT_EQ(x->child_columns.size(), 2u);
  EXPECT_EQ(x->_columns[1]->foreign_key.get(), x->child_columns[1].get());
}

TEST_F(MetaTableTest, ColumnTypeWithoutValueTypeNamesTableColumnAndType) {
  auto blob = col("data", "");
  inspector_.add_table("public", "files", {.columns = {col("id", "INTEGER"), blob}, .primary_key = {"id"}});
  try {
    table("files");
    FAIL();
  } catch (const korvantis::ValueError& e) {
    EXPECT_STREQ(e.what(), "column type without a value type: table \"files\", column \"data\", type \"\"");
  }
}

TEST_F(MetaTableTest, EmptyKeyColumnListIsAnError) {
  inspector_.add_table("public", "x", {.columns = {col("id", "INTEGER")}, .primary_key = {"id"}});
  add_key("y", fk({"id"}, "x", {}));
  EXPECT_THROW(table("x"), korvantis::ValueError);
}

TEST_F(MetaTableTest, ViewTakesItsFirstColumnAsKeyAndKeepsComments) {
  inspector_.add_view("public", "v_sales",
                      {.columns = {col("code", "NUMERIC(12, 2)", true, "own"), col("total", "NUMERIC(12, 2)", false, "a, None"),
                                   col("note", "VARCHAR(20)", true)}});
  auto v = view("v_sales");
  EXPECT_TRUE(v->_columns[0]->is_primary);
  EXPECT_EQ(v->_columns[0]->comment, "无主键-第一个为主键");
  EXPECT_EQ(v->_columns[0]->sa_type, std::nullopt);
  EXPECT_EQ(v->_columns[1]->sa_type, "Numeric");
  EXPECT_EQ(v->_columns[1]->comment, "a, None");
  EXPECT_EQ(v->_columns[2]->comment, std::nullopt);
  EXPECT_EQ(v->_columns[2]->max_length, std::nullopt);
  EXPECT_EQ(v->_columns[1]->precision, std::nullopt);
  EXPECT_EQ(names(v->base_columns), (std::vector<std::string>{"total", "note"}));
  EXPECT_EQ(v->entity_imports,
            (std::vector<std::string>{"from decimal import Decimal", "from typing import Optional", "",
                                      "from sqlalchemy import Numeric", "", "from sqlmodel import Field",
                                      "from korvantis_core import BaseResponse",
                                      "from ... import RegistryModel, get_table_schema"}));
}

TEST_F(MetaTableTest, EmptyView) {
  inspector_.add_view("public", "v_empty", {});
  auto v = view("v_empty");
  EXPECT_TRUE(v->_columns.empty());
  EXPECT_EQ(v->entity_imports, (std::vector<std::string>{"from sqlmodel import Field",
                                                         "from korvantis_core import BaseResponse",
                                                         "from ... import RegistryModel, get_table_schema"}));
}

}  // namespace
}  // namespace korvantis_core
