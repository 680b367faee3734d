#include <korvantis/sql/statement.hpp>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/errors.hpp>

namespace korvantis::sql {
namespace {

TablePtr users() {
  static TablePtr t = std::make_shared<Table>(
      "users",
      std::vector<Column>{
          {.name = "id", .type = {.kind = TypeKind::kBigInteger}, .primary_key = true, .nullable = false},
          {.name = "name", .type = {.kind = TypeKind::kString, .length = 50}},
          {.name = "age", .type = {.kind = TypeKind::kInteger}},
          {.name = "we\"ird", .type = {.kind = TypeKind::kText}},
      },
      "app");
  return t;
}

ColumnRef col(std::string_view name) { return ColumnRef::of(users(), name); }

struct Case {
  std::string name;
  std::function<Compiled(const Dialect&)> build;
  std::string sqlite_sql, pg_sql;
  Params params;
};

Compiled sel(const Dialect& d, Expr e) { return compile(Select(users()).where(std::move(e)), d); }

const std::string kAll = R"(SELECT "id", "name", "age", "we""ird" FROM )";

std::vector<Case> cases() {
  return {
      {"WholeRows", [](const Dialect& d) { return compile(Select(users()), d); }, kAll + R"("users")",
       kAll + R"("app"."users")", {}},
      {"Eq", [](const Dialect& d) { return sel(d, col("name").eq(std::string("bob"))); },
       kAll + R"("users" WHERE "name" = ?)", kAll + R"("app"."users" WHERE "name" = $1)", {std::string("bob")}},
      {"EqNullIsNull", [](const Dialect& d) { return sel(d, col("name").eq({})); },
       kAll + R"("users" WHERE "name" IS NULL)", kAll + R"("app"."users" WHERE "name" IS NULL)", {}},
      {"NeNullIsNotNull", [](const Dialect& d) { return sel(d, col("name").ne({})); },
       kAll + R"("users" WHERE "name" IS NOT NULL)", kAll + R"("app"."users" WHERE "name" IS NOT NULL)", {}},
      {"Comparisons",
       [](const Dialect& d) {
         return sel(d, Expr::and_({col("age").ne(std::int64_t{1}), col("age").gt(std::int64_t{2}),
                                   col("age").ge(std::int64_t{3}), col("age").lt(std::int64_t{4}),
                                   col("age").le(std::int64_t{5})}));
       },
       kAll + R"("users" WHERE "age" <> ? AND "age" > ? AND "age" >= ? AND "age" < ? AND "age" <= ?)",
       kAll + R"("app"."users" WHERE "age" <> $1 AND "age" > $2 AND "age" >= $3 AND "age" < $4 AND "age" <= $5)",
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, std::int64_t{5}}},
      {"Like", [](const Dialect& d) { return sel(d, col("name").like(std::string("%a_b%"))); },
       kAll + R"("users" WHERE "name" LIKE ?)", kAll + R"("app"."users" WHERE "name" LIKE $1)",
       {std::string("%a_b%")}},
      {"ILike", [](const Dialect& d) { return sel(d, col("name").ilike(std::string("%Ab%"))); },
       kAll + R"("users" WHERE lower("name") LIKE lower(?))", kAll + R"("app"."users" WHERE "name" ILIKE $1)",
       {std::string("%Ab%")}},
      {"In", [](const Dialect& d) { return sel(d, col("age").in({std::int64_t{1}, std::int64_t{2}})); },
       kAll + R"("users" WHERE "age" IN (?, ?))", kAll + R"("app"."users" WHERE "age" IN ($1, $2))",
       {std::int64_t{1}, std::int64_t{2}}},
      {"NotIn", [](const Dialect& d) { return sel(d, col("age").not_in({std::int64_t{7}})); },
       kAll + R"("users" WHERE "age" NOT IN (?))", kAll + R"("app"."users" WHERE "age" NOT IN ($1))",
       {std::int64_t{7}}},
      {"EmptyInIsFalse", [](const Dialect& d) { return sel(d, col("age").in({})); },
       kAll + R"("users" WHERE 1 = 0)", kAll + R"("app"."users" WHERE 1 = 0)", {}},
      {"EmptyNotInIsTrue", [](const Dialect& d) { return sel(d, col("age").not_in({})); },
       kAll + R"("users" WHERE 1 = 1)", kAll + R"("app"."users" WHERE 1 = 1)", {}},
      {"IsNullIsNotNull", [](const Dialect& d) { return sel(d, col("age").is_null() || col("name").is_not_null()); },
       kAll + R"("users" WHERE "age" IS NULL OR "name" IS NOT NULL)",
       kAll + R"("app"."users" WHERE "age" IS NULL OR "name" IS NOT NULL)", {}},
      {"OrInsideAndIsParenthesised",
       [](const Dialect& d) {
         return sel(d, (col("age").eq(std::int64_t{1}) || col("age").eq(std::int64_t{2})) &&
                           col("name").eq(std::string("x")));
       },
       kAll + R"("users" WHERE ("age" = ? OR "age" = ?) AND "name" = ?)",
       kAll + R"("app"."users" WHERE ("age" = $1 OR "age" = $2) AND "name" = $3)",
       {std::int64_t{1}, std::int64_t{2}, std::string("x")}},
      {"EmptyGroupsDropOut",
       [](const Dialect& d) {
         return sel(d, Expr::and_({Expr::or_({}), col("age").eq(std::int64_t{1}), Expr::and_({})}));
       },
       kAll + R"("users" WHERE "age" = ?)", kAll + R"("app"."users" WHERE "age" = $1)", {std::int64_t{1}}},
      {"EmptyRootHasNoWhere", [](const Dialect& d) { return sel(d, Expr::and_({})); }, kAll + R"("users")",
       kAll + R"("app"."users")", {}},
      {"ColumnsOrderOffsetLimit",
       [](const Dialect& d) {
         return compile(Select({col("name"), col("name")}).order_by(col("age"), true).order_by(col("id")).offset(20).limit(10),
                        d);
       },
       R"(SELECT "name", "name" FROM "users" ORDER BY "age" DESC, "id" LIMIT ? OFFSET ?)",
       R"(SELECT "name", "name" FROM "app"."users" ORDER BY "age" DESC, "id" LIMIT $1 OFFSET $2)",
       {std::int64_t{10}, std::int64_t{20}}},
      {"OffsetWithoutLimit", [](const Dialect& d) { return compile(Select({col("id")}).offset(5), d); },
       R"(SELECT "id" FROM "users" LIMIT -1 OFFSET ?)", R"(SELECT "id" FROM "app"."users" LIMIT ALL OFFSET $1)",
       {std::int64_t{5}}},
      {"Count",
       [](const Dialect& d) {
         return compile(Select::count(users()).where(col("age").gt(std::int64_t{3})).limit(1).order_by(col("id")), d);
       },
       R"(SELECT count(*) AS "count" FROM "users" WHERE "age" > ?)",
       R"(SELECT count(*) AS "count" FROM "app"."users" WHERE "age" > $1)", {std::int64_t{3}}},
      {"Insert",
       [](const Dialect& d) {
         return compile(Insert{users(), {{0, std::int64_t{1}}, {1, std::string("a")}}, {0}}, d);
       },
       R"(INSERT INTO "users" ("id", "name") VALUES (?, ?) RETURNING "id")",
       R"(INSERT INTO "app"."users" ("id", "name") VALUES ($1, $2) RETURNING "id")",
       {std::int64_t{1}, std::string("a")}},
      {"Update",
       [](const Dialect& d) {
         return compile(Update{users(), {{1, std::string("b")}}, col("id").eq(std::int64_t{1})}, d);
       },
       R"(UPDATE "users" SET "name" = ? WHERE "id" = ?)", R"(UPDATE "app"."users" SET "name" = $1 WHERE "id" = $2)",
       {std::string("b"), std::int64_t{1}}},
      {"Delete", [](const Dialect& d) { return compile(Delete{users(), col("id").eq(std::int64_t{9})}, d); },
       R"(DELETE FROM "users" WHERE "id" = ?)", R"(DELETE FROM "app"."users" WHERE "id" = $1)", {std::int64_t{9}}},
      {"InjectionThroughValueStaysAParameter",
       [](const Dialect& d) { return sel(d, col("name").eq(std::string("x' OR '1'='1'; DROP TABLE users; --"))); },
       kAll + R"("users" WHERE "name" = ?)", kAll + R"("app"."users" WHERE "name" = $1)",
       {std::string("x' OR '1'='1'; DROP TABLE users; --")}},
      {"QuoteInNameIsDoubled", [](const Dialect& d) { return compile(Select({col("we\"ird")}), d); },
       R"(SELECT "we""ird" FROM "users")", R"(SELECT "we""ird" FROM "app"."users")", {}},
  };
}

class CompileStatement : public ::testing::TestWithParam<Case> {};

TEST_P(CompileStatement, GivesSqlAndParameters) {
  auto sqlite = GetParam().build(Dialect::sqlite());
  EXPECT_EQ(sqlite.sql, GetParam().sqlite_sql);
  EXPECT_EQ(sqlite.params, GetParam().params);
  auto pg = GetParam().build(Dialect::postgresql());
  EXPECT_EQ(pg.sql, GetParam().pg_sql);
  EXPECT_EQ(pg.params, GetParam().params);
  EXPECT_EQ(pg.param_columns.size(), pg.params.size());
}

INSTANTIATE_TEST_SUITE_P(All, CompileStatement, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(CompileStatement, NamesOutsideTheMetadataAreRefused) {
  EXPECT_THROW(col("name\" FROM users; --"), InvalidRequestError);
  EXPECT_THROW(ColumnRef::of(users(), "missing"), InvalidRequestError);
  auto other = std::make_shared<Table>("t", std::vector<Column>{{.name = "a"}});
  EXPECT_THROW(Select({col("id"), ColumnRef::of(other, "a")}), InvalidRequestError);
  EXPECT_THROW(Select(users()).order_by(ColumnRef::of(other, "a")), InvalidRequestError);
  EXPECT_THROW(Select(users()).limit(-1), ValueError);
}

TEST(CompileStatement, QuotingRefusesEmptyAndNul) {
  EXPECT_EQ(Dialect::sqlite().quote("a\"b"), "\"a\"\"b\"");
  EXPECT_THROW(Dialect::sqlite().quote(""), ValueError);
  EXPECT_THROW(Dialect::postgresql().quote(std::string("a\0b", 3)), ValueError);
}

TEST(CompileStatement, ParamColumnsNameTheColumns) {
  auto c = compile(Update{users(), {{1, std::string("b")}}, col("age").in({std::int64_t{1}, std::int64_t{2}})},
                   Dialect::postgresql());
  EXPECT_EQ(c.param_columns, (std::vector<std::string>{"name", "age", "age"}));
}

// What counts as heavy is told by the statement's shape alone: reads pinned
// to one row by a key or a unique column, and short reads from the start of
// a table, are light however long the texts they bind; anything that may
// scan is heavy. Writes by key are light.
TEST(CompileStatement, HeavyByShapeNotByTheValuesBound) {
  static const TablePtr notes = std::make_shared<Table>(
      "notes", std::vector<Column>{
                   {.name = "id", .type = {.kind = TypeKind::kBigInteger}, .primary_key = true, .nullable = false},
                   {.name = "title", .type = {.kind = TypeKind::kString, .length = 200}},
                   {.name = "rank", .type = {.kind = TypeKind::kInteger}},
                   {.name = "slug", .type = {.kind = TypeKind::kString, .length = 64}, .unique = true},
                   {.name = "created", .type = {.kind = TypeKind::kDateTime}, .index = true},
               });
  static const TablePtr pairs = std::make_shared<Table>(
      "pairs", std::vector<Column>{
                   {.name = "a", .type = {.kind = TypeKind::kInteger}, .primary_key = true, .nullable = false},
                   {.name = "b", .type = {.kind = TypeKind::kInteger}, .primary_key = true, .nullable = false},
                   {.name = "v", .type = {.kind = TypeKind::kText}},
               });
  auto c = [](std::string_view name) { return ColumnRef::of(notes, name); };
  auto p = [](std::string_view name) { return ColumnRef::of(pairs, name); };
  const std::string long_text(4000, 'x');
  const std::string long_name = "用户" + std::string(200, 'n');
  struct Row {
    const char* name;
    std::function<Compiled()> build;
    bool heavy;
  };
  const Dialect& d = Dialect::get("sqlite");
  const Row rows[] = {
      {"ByKey", [&] { return compile(Select(notes).where(c("id").eq(std::int64_t{7})), d); }, false},
      {"ByUniqueColumn", [&] { return compile(Select(notes).where(c("slug").eq(std::string("a"))), d); }, false},
      {"ByUniqueColumnAndMore",
       [&] { return compile(Select(notes).where(c("slug").eq(std::string("a")) && c("rank").gt(std::int64_t{1})), d); },
       false},
      {"LongTextBoundToAKeyedRead",
       [&] { return compile(Select(notes).where(c("id").eq(std::int64_t{7}) && c("title").like(long_text)), d); },
       false},
      {"LongLoginName", [&] { return compile(Select(notes).where(c("slug").eq(long_name)), d); }, false},
      {"CountByKey", [&] { return compile(Select::count(notes).where(c("id").eq(std::int64_t{7})), d); }, false},
      {"WholeCompositeKey",
       [&] { return compile(Select(pairs).where(p("a").eq(std::int64_t{1}) && p("b").eq(std::int64_t{2})), d); },
       false},
      {"EmptyInList", [&] { return compile(Select(notes).where(c("rank").in({})), d); }, false},
      {"PageOfTheFirstRows", [&] { return compile(Select(notes).offset(40).limit(20), d); }, false},
      {"PageAlongTheKey", [&] { return compile(Select(notes).order_by(c("id"), true).limit(20), d); }, false},
      {"PageAlongAnIndex", [&] { return compile(Select(notes).order_by(c("created")).limit(20), d); }, false},
      {"PageCount", [&] { return compile(Select::count(notes), d); }, true},
      {"PageFarIn", [&] { return compile(Select(notes).offset(100000).limit(20), d); }, true},
      {"WholeTable", [&] { return compile(Select(notes), d); }, true},
      {"LikeFilter",
       [&] { return compile(Select(notes).where(c("title").like(std::string("%a%"))).limit(20), d); }, true},
      {"LikeFilterCount", [&] { return compile(Select::count(notes).where(c("title").like(std::string("%a%"))), d); },
       true},
      {"OrderedByAnUnindexedColumn", [&] { return compile(Select(notes).order_by(c("rank"), true).limit(20), d); },
       true},
      {"KeyComparedByRange", [&] { return compile(Select(notes).where(c("id").gt(std::int64_t{7})), d); }, true},
      {"KeysOredTogether",
       [&] { return compile(Select(notes).where(c("id").eq(std::int64_t{1}) || c("id").eq(std::int64_t{2})), d); },
       true},
      {"PartOfACompositeKey", [&] { return compile(Select(pairs).where(p("a").eq(std::int64_t{1})), d); }, true},
      {"UniqueColumnIsNull", [&] { return compile(Select(notes).where(c("slug").eq({})), d); }, true},
      {"PartOfTheKeyOrdered", [&] { return compile(Select(pairs).order_by(p("a")).limit(5), d); }, true},
      {"InsertByKey",
       [&] { return compile(Insert{notes, {Assignment{0, std::int64_t{1}}, Assignment{1, long_text}}}, d); }, false},
      {"UpdateByKey",
       [&] { return compile(Update{notes, {Assignment{2, std::int64_t{3}}}, c("id").eq(std::int64_t{1})}, d); },
       false},
      {"DeleteByKey", [&] { return compile(Delete{notes, c("id").eq(std::int64_t{1})}, d); }, false},
  };
  for (const Row& row : rows) EXPECT_EQ(row.build().heavy, row.heavy) << row.name;
}

}  // namespace
}  // namespace korvantis::sql
