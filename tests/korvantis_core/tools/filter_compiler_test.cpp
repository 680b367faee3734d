/*
 * Tests how QueryBuilder turns a query request into SQL for the Article model and how it turns
 * rows into JSON records. Where clauses are compiled for both SQLite and PostgreSQL and must match
 * the expected text and bound parameters. A request that fails must raise ValueError with an exact
 * message. Field lists, ordering and record building are checked separately: big integers become
 * text unless a response form declares a plain integer column, and date-times lose their fraction
 * and offset. The last test checks that the module exposes the class.
 */
#include <korvantis_core/tools/filter_compiler.hpp>

#include <utility>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/modules/module.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/statement.hpp>

namespace km = korvantis::model;
namespace sql = korvantis::sql;
namespace json = boost::json;

namespace blog {

// id and author_id are int64 with no column given, so records render them as text. views defaults
// to 0, which the record test relies on. Though the table lies in schema blog, the compiled where
// clauses name bare columns.
struct Article {
  KORVANTIS_TABLE(.name = "article", .schema = "blog", .registry = "Blog")
  KORVANTIS_MODEL(Article,
    (std::int64_t, id, .primary_key()),
    (std::string, title),
    (std::optional<std::string>, body),
    (std::int32_t, views, .default_value(0)),
    (std::optional<km::DateTime>, created),
    (std::optional<km::Date>, due),
    (std::optional<km::Time>, at),
    (std::optional<std::int64_t>, author_id))
};

// A response form: declares author_id as a plain integer column.
struct ArticleOut {
  // As a response class it narrows each whole-row record to these three fields.
  KORVANTIS_MODEL(ArticleOut,
    (std::int64_t, id),
    (std::string, title),
    (std::optional<std::int64_t>, author_id, .column(km::col::Integer())))
};

}  // namespace blog

namespace korvantis_core {
namespace {

using blog::Article;

// Builds a request from JSON text, the way a client would send it.
QueryRequest request(std::string_view text) { return QueryRequest::from_json(json::parse(text)); }

// Builds the where expression for Article and compiles it for the dialect, SQLite unless one is
// given; the text holds ? or $n placeholders, and the values go to params in order.
sql::Compiled where(const QueryRequest& q, const sql::Dialect& d = sql::Dialect::sqlite()) {
  return sql::compile(QueryBuilder::build_where(q, Article::korvantis_meta()), d);
}

// One expected compilation: the same request must give sqlite_sql on SQLite and pg_sql on
// PostgreSQL, both binding params in the same order.
struct WhereCase {
  std::string name;
  std::string request;
  std::string sqlite_sql;  // "": no restriction at all
  std::string pg_sql;
  sql::Params params;
  // Lets gtest print a case by its name.
  friend void PrintTo(const WhereCase& c, std::ostream* os) { *os << c.name; }
};

// The cases are built once in a function-local static and shared by the instantiation below.
const std::vector<WhereCase>& where_cases() {
  // The cases show these rules. = and != against null become IS NULL and IS NOT NULL, and
  // operators match in any letter case. LIKE wraps its value in %, and a number uses its text, so
  // 1e16 becomes 1e+16 and -2.50 becomes -2.5. ILIKE becomes lower() LIKE lower() on SQLite. An
  // empty IN is 1 = 0 and an empty NOT IN is 1 = 1. A group of one child is the child itself, an
  // empty group drops out, and a nested group is parenthesised.
  static const std::vector<WhereCase> cases = {
      {"Eq", R"({"type":"AND","conditions":[{"field":"title","op":"=","val":"a"}]})", R"("title" = ?)",
       R"("title" = $1)", {std::string("a")}},
      {"EqNullIsNull", R"({"type":"AND","conditions":[{"field":"body","op":"=","val":null}]})", R"("body" IS NULL)",
       R"("body" IS NULL)", {}},
      {"NeNullIsNotNull", R"({"type":"AND","conditions":[{"field":"body","op":"!=","val":null}]})",
       R"("body" IS NOT NULL)", R"("body" IS NOT NULL)", {}},
      {"Ne", R"({"type":"AND","conditions":[{"field":"views","op":"!=","val":3}]})", R"("views" <> ?)",
       R"("views" <> $1)", {std::int64_t{3}}},
      {"Gt", R"({"type":"AND","conditions":[{"field":"views","op":">","val":3}]})", R"("views" > ?)",
       R"("views" > $1)", {std::int64_t{3}}},
      {"Ge", R"({"type":"AND","conditions":[{"field":"views","op":">=","val":2.5}]})", R"("views" >= ?)",
       R"("views" >= $1)", {2.5}},
      {"Lt", R"({"type":"AND","conditions":[{"field":"views","op":"<","val":3}]})", R"("views" < ?)",
       R"("views" < $1)", {std::int64_t{3}}},
      {"LeTextAgainstDateBoundAsText",
       R"({"type":"AND","conditions":[{"field":"created","op":"<=","val":"2024-01-01"}]})", R"("created" <= ?)",
       R"("created" <= $1)", {std::string("2024-01-01")}},
      {"LikeWrapsInPercent", R"({"type":"AND","conditions":[{"field":"title","op":"like","val":"ab"}]})",
       R"("title" LIKE ?)", R"("title" LIKE $1)", {std::string("%ab%")}},
      {"LikeKeepsWildcards", R"({"type":"AND","conditions":[{"field":"title","op":"Like","val":"a%_"}]})",
       R"("title" LIKE ?)", R"("title" LIKE $1)", {std::string("%a%_%")}},
      {"LikeNumberUsesItsText", R"({"type":"AND","conditions":[{"field":"title","op":"LIKE","val":42}]})",
       R"("title" LIKE ?)", R"("title" LIKE $1)", {std::string("%42%")}},
      {"LikeFloatKeepsItsPoint", R"({"type":"AND","conditions":[{"field":"title","op":"LIKE","val":1.0}]})",
       R"("title" LIKE ?)", R"("title" LIKE $1)", {std::string("%1.0%")}},
      {"ILikeFloatKeepsItsDigits", R"({"type":"AND","conditions":[{"field":"title","op":"ILIKE","val":-2.50}]})",
       R"(lower("title") LIKE lower(?))", R"("title" ILIKE $1)", {std::string("%-2.5%")}},
      {"LikeLargeFloatUsesExponent", R"({"type":"AND","conditions":[{"field":"title","op":"like","val":1e16}]})",
       R"("title" LIKE ?)", R"("title" LIKE $1)", {std::string("%1e+16%")}},
      {"ILikeLowersOnSqlite", R"({"type":"AND","conditions":[{"field":"title","op":"ilike","val":"Ab"}]})",
       R"(lower("title") LIKE lower(?))", R"("title" ILIKE $1)", {std::string("%Ab%")}},
      {"InBindsEachElement", R"({"type":"AND","conditions":[{"field":"views","op":"in","val":[1,2]}]})",
       R"("views" IN (?, ?))", R"("views" IN ($1, $2))", {std::int64_t{1}, std::int64_t{2}}},
      {"InMixedCase", R"({"type":"AND","conditions":[{"field":"views","op":"In","val":[7]}]})", R"("views" IN (?))",
       R"("views" IN ($1))", {std::int64_t{7}}},
      {"EmptyInMatchesNothing", R"({"type":"AND","conditions":[{"field":"views","op":"IN","val":[]}]})", "1 = 0",
       "1 = 0", {}},
      {"NotIn", R"({"type":"AND","conditions":[{"field":"views","op":"not_in","val":[1]}]})",
       R"("views" NOT IN (?))", R"("views" NOT IN ($1))", {std::int64_t{1}}},
      {"EmptyNotInMatchesAll", R"({"type":"AND","conditions":[{"field":"views","op":"NOT_IN","val":[]}]})", "1 = 1",
       "1 = 1", {}},
      {"IsNullIgnoresValue", R"({"type":"AND","conditions":[{"field":"body","op":"is_null","val":[1,2]}]})",
       R"("body" IS NULL)", R"("body" IS NULL)", {}},
      {"IsNotNull", R"({"type":"AND","conditions":[{"field":"body","op":"IS_NOT_NULL","val":0}]})",
       R"("body" IS NOT NULL)", R"("body" IS NOT NULL)", {}},
      {"OrLowerCase",
       R"({"type":"or","conditions":[{"field":"views","op":"=","val":1},{"field":"views","op":"=","val":2}]})",
       R"("views" = ? OR "views" = ?)", R"("views" = $1 OR "views" = $2)", {std::int64_t{1}, std::int64_t{2}}},
      {"OrInsideAndIsParenthesised",
       R"({"type":"AND","conditions":[{"type":"OR","conditions":[{"field":"views","op":"=","val":1},
           {"field":"views","op":"=","val":2}]},{"field":"title","op":"=","val":"c"}]})",
       R"(("views" = ? OR "views" = ?) AND "title" = ?)", R"(("views" = $1 OR "views" = $2) AND "title" = $3)",
       {std::int64_t{1}, std::int64_t{2}, std::string("c")}},
      {"AndInsideOrNeedsNoParentheses",
       R"({"type":"OR","conditions":[{"type":"AND","conditions":[{"field":"views","op":"=","val":1},
           {"field":"title","op":"=","val":"a"}]},{"field":"views","op":"=","val":2}]})",
       R"(("views" = ? AND "title" = ?) OR "views" = ?)", R"(("views" = $1 AND "title" = $2) OR "views" = $3)",
       {std::int64_t{1}, std::string("a"), std::int64_t{2}}},
      {"DeepNesting",
       R"({"type":"AND","conditions":[{"type":"OR","conditions":[{"type":"AND","conditions":[
           {"type":"OR","conditions":[{"field":"views","op":"=","val":1},{"field":"views","op":"=","val":2}]},
           {"field":"title","op":"=","val":"t"}]},{"field":"body","op":"is_null","val":null}]}]})",
       R"((("views" = ? OR "views" = ?) AND "title" = ?) OR "body" IS NULL)",
       R"((("views" = $1 OR "views" = $2) AND "title" = $3) OR "body" IS NULL)",
       {std::int64_t{1}, std::int64_t{2}, std::string("t")}},
      {"OneChildIsItself", R"({"type":"OR","conditions":[{"field":"views","op":"=","val":1}]})", R"("views" = ?)",
       R"("views" = $1)", {std::int64_t{1}}},
      {"EmptyRootRestrictsNothing", R"({"type":"AND","conditions":[]})", "", "", {}},
      {"EmptyOrRootRestrictsNothing", R"({"type":"OR","conditions":[]})", "", "", {}},
      {"NestedEmptyGroupDropsOut",
       R"({"type":"AND","conditions":[{"type":"OR","conditions":[]},{"field":"views","op":"=","val":1}]})",
       R"("views" = ?)", R"("views" = $1)", {std::int64_t{1}}},
      {"InjectionThroughValueIsBound",
       R"({"type":"AND","conditions":[{"field":"title","op":"=","val":"x' OR 1=1; DROP TABLE article; --"}]})",
       R"("title" = ?)", R"("title" = $1)", {std::string("x' OR 1=1; DROP TABLE article; --")}},
      {"InjectionThroughListIsBound",
       R"({"type":"AND","conditions":[{"field":"views","op":"in","val":["1) OR (1=1"]}]})", R"("views" IN (?))",
       R"("views" IN ($1))", {std::string("1) OR (1=1")}},
  };
  return cases;
}

class CompileWhere : public ::testing::TestWithParam<WhereCase> {};

TEST_P(CompileWhere, BindsEveryValue) {
  const QueryRequest q = request(GetParam().request);
  // An empty sqlite_sql marks a request with no restriction: build_where must give an empty
  // expression, and nothing is compiled.
  if (GetParam().sqlite_sql.empty()) {
    EXPECT_TRUE(QueryBuilder::build_where(q, Article::korvantis_meta()).empty());
    return;
  }
  // Both dialects must bind the same values in the same order; only the placeholders and ILIKE
  // differ in the text.
  const auto s = where(q);
  EXPECT_EQ(s.sql, GetParam().sqlite_sql);
  EXPECT_EQ(s.params, GetParam().params);
  const auto p = where(q, sql::Dialect::postgresql());
  EXPECT_EQ(p.sql, GetParam().pg_sql);
  EXPECT_EQ(p.params, GetParam().params);
}

// Each instance is named by the case's name field, so a failure reports which case broke.
INSTANTIATE_TEST_SUITE_P(All, CompileWhere, ::testing::ValuesIn(where_cases()),
                         [](const auto& info) { return info.param.name; });

// A request that must fail to compile, with the exact text of its ValueError.
struct FailCase {
  std::string name;
  std::string request;
  std::string message;
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<FailCase>& fail_cases() {
  // The cases show these rules. The field is checked before the operator. An operator is reported
  // upper-cased but otherwise as sent, with its leading blank kept, while the logic type keeps its
  // spelling. Children are built before their group's type is checked, and the first failing
  // child's message wins.
  static const std::vector<FailCase> cases = {
      {"UnknownField", R"({"type":"AND","conditions":[{"field":"nope","op":"=","val":1}]})",
       "Field 'nope' not found in model Article"},
      {"UnknownFieldBeforeOperator", R"({"type":"AND","conditions":[{"field":"nope","op":"between","val":1}]})",
       "Field 'nope' not found in model Article"},
      {"InjectionThroughFieldName",
       R"({"type":"AND","conditions":[{"field":"title\" = '' OR 1=1 --","op":"=","val":1}]})",
       "Field 'title\" = '' OR 1=1 --' not found in model Article"},
      {"InNeedsList", R"({"type":"AND","conditions":[{"field":"views","op":"in","val":"1,2"}]})",
       "IN operator requires a list value"},
      {"NotInNeedsList", R"({"type":"AND","conditions":[{"field":"views","op":"not_in","val":3}]})",
       "NOT_IN operator requires a list value"},
      {"Between", R"({"type":"AND","conditions":[{"field":"views","op":"between","val":[1,2]}]})",
       "Unsupported operator: BETWEEN"},
      {"LeadingBlankStays", R"({"type":"AND","conditions":[{"field":"views","op":" =","val":1}]})",
       "Unsupported operator:  ="},
      {"InjectionThroughOperator",
       R"({"type":"AND","conditions":[{"field":"views","op":"= 1 OR 1 =","val":1}]})",
       "Unsupported operator: = 1 OR 1 ="},
      {"XorKeepsItsSpelling", R"({"type":"xor","conditions":[{"field":"views","op":"=","val":1}]})",
       "Unknown logic operation: xor"},
      {"XorWithEmptyList", R"({"type":"Xor","conditions":[]})", "Unknown logic operation: Xor"},
      {"ChildFailsBeforeType", R"({"type":"XOR","conditions":[{"field":"nope","op":"=","val":1}]})",
       "Field 'nope' not found in model Article"},
      {"FirstFailingChildWins",
       R"({"type":"AND","conditions":[{"field":"views","op":"in","val":1},{"field":"nope","op":"=","val":1}]})",
       "IN operator requires a list value"},
      {"NestedFailure",
       R"({"type":"AND","conditions":[{"type":"OR","conditions":[{"field":"views","op":"~","val":1}]}]})",
       "Unsupported operator: ~"},
  };
  return cases;
}

class CompileWhereFails : public ::testing::TestWithParam<FailCase> {};

// where() must throw; FAIL runs only if it compiled, and the message must match exactly.
TEST_P(CompileWhereFails, WithItsMessage) {
  const QueryRequest q = request(GetParam().request);
  try {
    where(q);
    FAIL() << "compiled";
  } catch (const korvantis::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(All, CompileWhereFails, ::testing::ValuesIn(fail_cases()),
                         [](const auto& info) { return info.param.name; });

// A condition left unconverted from a plain JSON object is refused as an unknown condition type,
// named by its JSON kind.
TEST(QueryBuilder, PlainMappingChildIsAnUnknownConditionType) {
  QueryRequest q;
  q.type = "AND";
  q.conditions = std::vector<Condition>{Condition::unconverted(json::parse(R"({"field":"views"})"))};
  try {
    where(q);
    FAIL() << "compiled";
  } catch (const korvantis::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown condition type: object");
  }
}

// from_mapping turns objects built in code into conditions and nested groups, so they compile like
// parsed ones.
TEST(QueryBuilder, MappingsBuiltByCodeAreConverted) {
  QueryRequest q;
  q.type = "AND";
  q.conditions = std::vector<Condition>{
      Condition::from_mapping(json::parse(R"({"field":"title","op":"=","val":"bob"})")),
      Condition::from_mapping(json::parse(R"({"type":"OR","conditions":[{"field":"views","op":">","val":1}]})"))};
  // The OR group has a single child, so it appears with no parentheses.
  EXPECT_EQ(where(q).sql, R"("title" = ? AND "views" > ?)");
}

// build_fields keeps order and repeats and silently drops names the model lacks, unlike where and
// order by, which refuse them.
TEST(QueryBuilder, FieldsKeepOrderAndRepetitionsAndSkipUnknownNames) {
  const QueryRequest q = request(R"({"fields":["title","nope","title","id"]})");
  auto cols = QueryBuilder::build_fields(q, Article::korvantis_meta());
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0].column().name, "title");
  EXPECT_EQ(cols[1].column().name, "title");
  EXPECT_EQ(cols[2].column().name, "id");
  // A name that is not a field yields no column, whatever it contains.
  EXPECT_TRUE(QueryBuilder::build_fields(request(R"({"fields":["x\"; DROP TABLE article; --"]})"),
                                         Article::korvantis_meta())
                  .empty());
}

// Only an order of desc, in any letter case, sorts descending; descending, asc, an empty order or
// none at all sort ascending.
TEST(QueryBuilder, OrderByDescInAnyCaseElseAscending) {
  const QueryRequest q = request(R"({"orderby":[{"field":"id","order":"DESC"},{"field":"title","order":"Desc"},
      {"field":"views","order":"desc"},{"field":"id","order":"asc"},{"field":"id","order":"descending"},
      {"field":"id","order":""},{"field":"title"}]})");
  auto terms = QueryBuilder::build_order_by(q, Article::korvantis_meta());
  std::vector<bool> desc;
  for (const auto& t : terms) desc.push_back(t.descending);
  EXPECT_EQ(desc, (std::vector<bool>{true, true, true, false, false, false, false}));
}

// Unlike build_fields, order by refuses a name the model lacks instead of skipping it.
TEST(QueryBuilder, OrderByUnknownFieldIsRefused) {
  const QueryRequest q = request(R"({"orderby":[{"field":"id; DROP TABLE article","order":"desc"}]})");
  EXPECT_THROW(QueryBuilder::build_order_by(q, Article::korvantis_meta()), korvantis::ValueError);
}

// ---- records -----------------------------------------------------------

TEST(QueryBuilder, RecordsRenderBigIntegersAsTextAndDateTimesPlain) {
  // make<Article> applies the defaults, which is why views shows 0 in the record.
  Article a = km::make<Article>();
  // Big integer fields are rendered as text at any size; this id is above 2^53, beyond what a JSON
  // double holds exactly.
  a.id = 1234567890123456789;
  a.title = "t";
  a.created = km::DateTime::parse("2024-05-06T07:08:09.123456");
  a.due = km::Date::parse("2024-05-07");
  a.at = km::Time::parse("07:08:09.5");
  a.author_id = std::nullopt;
  // Every field appears in declaration order; created loses its fraction, while at keeps six
  // fraction digits.
  const json::object r = QueryBuilder::build_record(a);
  EXPECT_EQ(json::serialize(r),
            R"({"id":"1234567890123456789","title":"t","body":null,"views":0,"created":"2024-05-06 07:08:09",)"
            R"("due":"2024-05-07","at":"07:08:09.500000","author_id":null})");
}

TEST(QueryBuilder, ResponseClassShapesWholeRowRecords) {
  auto a = std::make_shared<Article>(km::make<Article>());
  a->id = 9007199254740993;
  a->title = "x";
  a->author_id = 9007199254740995;
  // With the response class, each record holds only ArticleOut's fields, so body, views and the
  // date fields are left out.
  const json::array rows = QueryBuilder::build_result(std::vector<std::shared_ptr<Article>>{a},
                                                      &blog::ArticleOut::korvantis_meta());
  // author_id is a plain integer column in the response form: it stays a number.
  EXPECT_EQ(json::serialize(rows), R"([{"id":"9007199254740993","title":"x","author_id":9007199254740995}])");
}

// Row values are matched to the selected columns by position and keyed by column name. A repeated
// field gives one key at its first place, holding the last value, so author_id is 6 and not 5. A
// DateTime given as text is reformatted without its fraction.
TEST(QueryBuilder, SelectedColumnsUseColumnNamesAndTheRecordClassTypes) {
  const QueryRequest q = request(R"({"fields":["author_id","created","title","author_id"]})");
  auto cols = QueryBuilder::build_fields(q, Article::korvantis_meta());
  std::vector<std::vector<km::Value>> rows = {
      {km::Value(std::int64_t{5}), km::Value("2024-05-06 07:08:09.000000"), km::Value("a"), km::Value(std::int64_t{6})},
      {km::Value(), km::Value(km::DateTime::parse("2024-01-02T03:04:05")), km::Value("b"), km::Value()}};
  EXPECT_EQ(json::serialize(QueryBuilder::build_result(cols, rows, Article::korvantis_meta())),
            R"([{"author_id":"6","created":"2024-05-06 07:08:09","title":"a"},)"
            R"({"author_id":null,"created":"2024-01-02 03:04:05","title":"b"}])");
  // With ArticleOut given, author_id takes its Integer type and is a number; created, which
  // ArticleOut lacks, is still kept, so only the types change here.
  EXPECT_EQ(json::serialize(QueryBuilder::build_result(cols, rows, Article::korvantis_meta(),
                                                       &blog::ArticleOut::korvantis_meta())),
            R"([{"author_id":6,"created":"2024-05-06 07:08:09","title":"a"},)"
            R"({"author_id":null,"created":"2024-01-02 03:04:05","title":"b"}])");
}

// A DateTime loses its fraction without rounding, so .999 still gives :09. A Time shows a fraction
// only when it has one. Any other value, null included, becomes its plain JSON.
TEST(QueryBuilder, FormatDatetimeByKind) {
  EXPECT_EQ(QueryBuilder::_format_datetime(km::Value(km::DateTime::parse("2024-05-06T07:08:09.999"))),
            json::value("2024-05-06 07:08:09"));
  EXPECT_EQ(QueryBuilder::_format_datetime(km::Value(km::Date::parse("2024-05-06"))), json::value("2024-05-06"));
  EXPECT_EQ(QueryBuilder::_format_datetime(km::Value(km::Time::parse("01:02:03"))), json::value("01:02:03"));
  EXPECT_EQ(QueryBuilder::_format_datetime(km::Value(std::int64_t{7})), json::value(7));
  EXPECT_EQ(QueryBuilder::_format_datetime(km::Value()), json::value(nullptr));
}

TEST(QueryBuilder, ZonedValuesKeepTheirClock) {
  // A DateTime with an offset keeps its local clock and drops the offset, while a Time keeps its
  // offset, written as ±HH:MM.
  const std::pair<km::Value, const char*> values[] = {
      {km::Value(km::DateTime::parse("2024-05-06T07:08:09.123456+08:00")), "2024-05-06 07:08:09"},
      {km::Value(km::DateTime::parse("2024-05-06T23:30:00-05:00")), "2024-05-06 23:30:00"},
      {km::Value(km::Time::parse("07:08:09+08:00")), "07:08:09+08:00"},
      {km::Value(km::Time::parse("07:08:09.5-03:30")), "07:08:09.500000-03:30"},
  };
  for (const auto& [value, text] : values) EXPECT_EQ(QueryBuilder::_format_datetime(value), json::value(text)) << text;

  // Drivers that hand temporal columns over as text ("+08" is how PostgreSQL writes a whole-hour offset).
  const QueryRequest q = request(R"({"fields":["created","at"]})");
  auto cols = QueryBuilder::build_fields(q, Article::korvantis_meta());
  // The text offset +08 is read as +08:00; the DateTime again drops its fraction and offset.
  std::vector<std::vector<km::Value>> rows = {{km::Value("2024-05-06 07:08:09.123456+08"), km::Value("07:08:09+08")}};
  EXPECT_EQ(json::serialize(QueryBuilder::build_result(cols, rows, Article::korvantis_meta())),
            R"([{"created":"2024-05-06 07:08:09","at":"07:08:09+08:00"}])");
}

}  // namespace
}  // namespace korvantis_core

namespace korvantis_core {
namespace {

// Importing the module by its dotted name must expose QueryBuilder, and the class must be
// registered under that name.
TEST(QueryBuilder, ItsModuleBindsTheClass) {
  const auto& m = korvantis::modules::import_module("korvantis_core.tools.filter_compiler");
  EXPECT_NE(m.find("QueryBuilder"), nullptr);
  EXPECT_EQ(korvantis::modules::class_of<QueryBuilder>().name(), "QueryBuilder");
}

}  // namespace
}  // namespace korvantis_core
