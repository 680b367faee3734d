/*
 * Tests the ORM's conversions between model values, driver datums and JSON, the building of table
 * descriptions from model metadata, and the per-engine registry. to_datum turns a model value into
 * the form bound for a column type, and from_datum reads a driver value back by column type.
 * json_to_datum binds JSON with no column type at all. table_of derives a table from a model's
 * KORVANTIS_TABLE and KORVANTIS_MODEL declarations and returns one shared table for repeated
 * calls. KORVANTIS_REGISTER_TABLE places a model in the registry its table names, which the
 * Registry test then queries.
 */
#include <korvantis/sql/orm.hpp>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/sql/errors.hpp>

namespace km = korvantis::model;

namespace orm_test {
// Declares a model but no table, so table_of refuses it with InvalidRequestError.
struct Plain {
  KORVANTIS_MODEL(Plain, (std::int64_t, id))
};
// The foreign key target has no dot, so it names no table and column; table_of rejects it with
// ValueError.
struct BadKey {
  KORVANTIS_TABLE(.name = "bad")
  KORVANTIS_MODEL(BadKey, (std::int64_t, id, .primary_key()), (std::int64_t, ref, .foreign_key("nodot")))
};
// A table in the OrmTest registry whose key has a default factory and whose foreign key names
// schema, table and column as s.t.c.
struct Keyed {
  KORVANTIS_TABLE(.name = "keyed", .registry = "OrmTest")
  KORVANTIS_MODEL(Keyed,
      (std::int64_t, id, .primary_key().default_factory(+[] { return std::int64_t{42}; })),
      (std::int64_t, other, .foreign_key("s.t.c")))
};
// Adds Keyed to the OrmTest registry during static initialisation, before any test runs; the
// Registry test then adds it a second time.
KORVANTIS_REGISTER_TABLE(Keyed);
}  // namespace orm_test

namespace korvantis::sql {
namespace {

// One row of the to_datum table: a model value, the column type it is bound for, and the datum
// expected; name becomes the test's suffix.
struct ToDatumCase {
  std::string name;
  km::Value value;
  TypeKind type;
  Datum expected;
};

class ToDatum : public ::testing::TestWithParam<ToDatumCase> {};

TEST_P(ToDatum, GivesTheBoundForm) { EXPECT_EQ(to_datum(GetParam().value, GetParam().type), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    All, ToDatum,
    ::testing::Values(
        ToDatumCase{"Null", km::Value(), TypeKind::kText, std::monostate{}},
        ToDatumCase{"BoolStaysBool", km::Value(true), TypeKind::kBoolean, true},
        ToDatumCase{"IntForBoolean", km::Value(1), TypeKind::kBoolean, true},
        ToDatumCase{"IntForDouble", km::Value(3), TypeKind::kDouble, 3.0},
        ToDatumCase{"DecimalAsText", km::Value(km::Decimal("12.50")), TypeKind::kNumeric, std::string("12.50")},
        ToDatumCase{"DateTimeWithMicros", km::Value(km::DateTime::parse("2024-01-02T03:04:05.7")),
                    TypeKind::kDateTime, std::string("2024-01-02 03:04:05.700000")},
        ToDatumCase{"Date", km::Value(km::Date::parse("2024-01-02")), TypeKind::kDate, std::string("2024-01-02")},
        ToDatumCase{"Time", km::Value(km::Time::parse("03:04")), TypeKind::kTime, std::string("03:04:00.000000")},
        ToDatumCase{"Bytes", km::Value(km::Bytes{std::string("\0a", 2)}), TypeKind::kLargeBinary,
                    Blob{0, 'a'}},
        ToDatumCase{"Json", km::Value(boost::json::parse(R"({"a":[1,2]})")), TypeKind::kJson,
                    std::string(R"({"a":[1,2]})")}),
    [](const auto& info) { return info.param.name; });

// Driver text is parsed by the column's type: "t" and "false" become booleans, "12.50" a decimal
// equal to 12.5, and a double read for a numeric column also becomes a decimal. Text that does not
// parse as the type, such as "12x" for an integer, comes back as the string itself.
TEST(FromDatum, ReadsDriverTextByColumnType) {
  EXPECT_EQ(from_datum(std::string("t"), TypeKind::kBoolean), km::Value(true));
  EXPECT_EQ(from_datum(std::string("false"), TypeKind::kBoolean), km::Value(false));
  EXPECT_EQ(from_datum(std::string("-12"), TypeKind::kBigInteger), km::Value(-12));
  EXPECT_EQ(from_datum(std::string("2.5"), TypeKind::kDouble), km::Value(2.5));
  EXPECT_EQ(from_datum(std::string("12.50"), TypeKind::kNumeric), km::Value(km::Decimal("12.5")));
  EXPECT_EQ(from_datum(1.5, TypeKind::kNumeric), km::Value(km::Decimal("1.5")));
  EXPECT_EQ(from_datum(std::string("12x"), TypeKind::kInteger), km::Value("12x"));
  EXPECT_EQ(from_datum(Blob{1, 2}, TypeKind::kLargeBinary), km::Value(km::Bytes{std::string("\1\2", 2)}));
}

TEST(JsonToDatum, BindsValuesAsTheyArrive) {
  EXPECT_EQ(json_to_datum(boost::json::parse("null")), Datum(std::monostate{}));
  EXPECT_EQ(json_to_datum(boost::json::parse("true")), Datum(true));
  EXPECT_EQ(json_to_datum(boost::json::parse("-3")), Datum(std::int64_t{-3}));
  // 2^64 − 1 does not fit in int64, so it is bound as its decimal text.
  EXPECT_EQ(json_to_datum(boost::json::parse("18446744073709551615")), Datum(std::string("18446744073709551615")));
  EXPECT_EQ(json_to_datum(boost::json::parse("2.5")), Datum(2.5));
  // A quote and a comment marker stay inside one string datum, unchanged.
  EXPECT_EQ(json_to_datum(boost::json::parse(R"("x' --")")), Datum(std::string("x' --")));
  // Arrays, and other JSON with no scalar datum, are bound as their serialised JSON text.
  EXPECT_EQ(json_to_datum(boost::json::parse("[1]")), Datum(std::string("[1]")));
}

TEST(TableOf, RefusesNonTablesAndBadForeignKeys) {
  EXPECT_THROW(table_of(km::meta<orm_test::Plain>()), InvalidRequestError);
  EXPECT_THROW(table_of(km::meta<orm_test::BadKey>()), ValueError);
  auto t = table_of(km::meta<orm_test::Keyed>());
  EXPECT_FALSE(t->find("id")->autoincrement);  // it has a default factory
  // "s.t.c" splits into schema s, table t and column c.
  EXPECT_EQ(t->find("other")->foreign_key, (ForeignKey{.table = "t", .column = "c", .schema = "s"}));
  // A second call returns the same pointer, so a model's table is built once and shared.
  EXPECT_EQ(table_of(km::meta<orm_test::Keyed>()), t);
  EXPECT_THROW(column_of(km::meta<orm_test::Keyed>(), "missing"), InvalidRequestError);
}

TEST(Registry, JoiningTwiceKeepsOneEntry) {
  // Keyed was already added by KORVANTIS_REGISTER_TABLE; adding its meta function again must leave
  // one entry.
  Registry::of("OrmTest").add(&detail::meta_of<orm_test::Keyed>);
  auto models = Registry::of("OrmTest").models();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]->name(), "Keyed");
  bool listed = false;
  // Registry::all lists every registry, and the one named OrmTest must be among them.
  for (auto* r : Registry::all()) listed = listed || r->engine_name() == "OrmTest";
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace korvantis::sql
