#include <korvantis/sql/detail/catalog.hpp>

#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <korvantis/sql/errors.hpp>

// g++ 12 reports a false mismatch between the coroutine frame's operator new
// and delete in some coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace korvantis::sql;
using korvantis::Task;

namespace {

// Answers each statement with the next canned result and keeps what was sent.
class FakeRunner final : public detail::Runner {
 public:
  explicit FakeRunner(const Dialect& dialect, std::deque<Result> answers = {})
      : dialect_(dialect), answers_(std::move(answers)) {}
  Task<Result> run(std::string sql, Params params) override {
    sent.push_back({std::move(sql), std::move(params)});
    Result out;
    if (!answers_.empty()) {
      out = std::move(answers_.front());
      answers_.pop_front();
    }
    co_return out;
  }
  const Dialect& dialect() const override { return dialect_; }

  struct Sent {
    std::string sql;
    Params params;
  };
  std::vector<Sent> sent;

 private:
  const Dialect& dialect_;
  std::deque<Result> answers_;
};

template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

Result rows(std::vector<Row> r) { return Result{{}, std::move(r), -1}; }

}  // namespace

TEST(CatalogTypes, PostgresqlFormattedTypesBecomeTypeTextsAndValueTypes) {
  struct Case {
    const char* formatted;
    const char* text;
    std::optional<std::string> value_type;
    std::optional<int> length;
  };
  const Case cases[] = {
      {"character varying(50)", "VARCHAR(50)", "str", 50},
      {"character(3)", "CHAR(3)", "str", 3},
      {"numeric(10,2)", "NUMERIC(10, 2)", "Decimal", std::nullopt},
      {"timestamp(3) with time zone", "TIMESTAMP WITH TIME ZONE", "datetime", std::nullopt},
      {"timestamp without time zone", "TIMESTAMP", "datetime", std::nullopt},
      {"time(6) without time zone", "TIME", "time", std::nullopt},
      {"interval", "INTERVAL", "timedelta", std::nullopt},
      {"integer[]", "INTEGER[]", "list", std::nullopt},
      {"double precision", "DOUBLE PRECISION", "float", std::nullopt},
      {"jsonb", "JSONB", "dict", std::nullopt},
      {"uuid", "UUID", "UUID", std::nullopt},
      {"tsvector", "TSVECTOR", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ColumnInfo info;
    info.type = c.formatted;
    detail::catalog::split_type(info);
    describe_type(info, true);
    EXPECT_EQ(info.type_text, c.text) << c.formatted;
    EXPECT_EQ(info.value_type, c.value_type) << c.formatted;
    EXPECT_EQ(info.length, c.length) << c.formatted;
  }
}

TEST(CatalogReaders, ChosenByDialect) {
  EXPECT_EQ(&detail::catalog_reader(Dialect::sqlite()), &detail::sqlite_catalog_reader());
  EXPECT_EQ(&detail::catalog_reader(Dialect::postgresql()), &detail::postgresql_catalog_reader());
}

TEST(CatalogReaders, PostgresqlBindsTableAndSchemaAndNeverWritesThem) {
  const std::string hostile = "t'; DROP TABLE x; --";
  const auto& reader = detail::postgresql_catalog_reader();
  FakeRunner named(Dialect::postgresql());
  run(reader.columns(named, hostile, std::string("Sales")));
  run(reader.pk_constraint(named, hostile, std::string("Sales")));
  run(reader.foreign_keys(named, hostile, std::string("Sales")));
  run(reader.table_exists(named, hostile, std::string("Sales")));
  ASSERT_EQ(named.sent.size(), 4u);
  for (const auto& s : named.sent) {
    EXPECT_EQ(s.sql.find("DROP"), std::string::npos) << s.sql;
    EXPECT_EQ(s.sql.find("Sales"), std::string::npos) << s.sql;
    EXPECT_NE(s.sql.find("n.nspname = $2"), std::string::npos) << s.sql;
    EXPECT_EQ(s.params, (Params{hostile, std::string("Sales")}));
  }
  FakeRunner current(Dialect::postgresql());
  run(reader.relation_names(current, std::nullopt, true));
  ASSERT_EQ(current.sent.size(), 1u);
  EXPECT_NE(current.sent[0].sql.find("n.nspname = current_schema()"), std::string::npos);
  EXPECT_TRUE(current.sent[0].params.empty());
}

TEST(CatalogReaders, PostgresqlGroupsForeignKeyColumnsAndNamesOnlyAnotherSchema) {
  // conname, attname, referred schema, referred table, referred column, own schema
  FakeRunner r(Dialect::postgresql(),
               {rows({
                   {std::string("fk_a"), std::string("a1"), std::string("public"), std::string("p"),
                    std::string("x1"), std::string("public")},
                   {std::string("fk_a"), std::string("a2"), std::string("public"), std::string("p"),
                    std::string("x2"), std::string("public")},
                   {std::string("fk_b"), std::string("b"), std::string("other"), std::string("q"),
                    std::string("y"), std::string("public")},
               })});
  auto fks = run(detail::postgresql_catalog_reader().foreign_keys(r, "t", std::nullopt));
  ASSERT_EQ(fks.size(), 2u);
  EXPECT_EQ(fks[0], (ForeignKeyInfo{"fk_a", {"a1", "a2"}, std::nullopt, "p", {"x1", "x2"}}));
  EXPECT_EQ(fks[1], (ForeignKeyInfo{"fk_b", {"b"}, "other", "q", {"y"}}));
}

TEST(CatalogReaders, PostgresqlCommentOfAMissingTableIsAnError) {
  FakeRunner r(Dialect::postgresql());
  EXPECT_THROW(run(detail::postgresql_catalog_reader().table_comment(r, "gone", std::nullopt)), ProgrammingError);
}

TEST(CatalogReaders, SqliteForeignKeyWithoutColumnsReferencesTheParentsPrimaryKey) {
  // id, referred table, from, to (NULL: "REFERENCES parent" alone)
  FakeRunner r(Dialect::sqlite(), {rows({{std::int64_t{0}, std::string("parent"), std::string("parent_id"),
                                          std::monostate{}},
                                         {std::int64_t{1}, std::string("other"), std::string("other_id"),
                                          std::string("code")}}),
                                   rows({{std::string("id")}})});
  auto fks = run(detail::sqlite_catalog_reader().foreign_keys(r, "child", std::string("aux")));
  ASSERT_EQ(fks.size(), 2u);
  EXPECT_EQ(fks[0].referred_columns, std::vector<std::string>{"id"});
  EXPECT_EQ(fks[1].referred_columns, std::vector<std::string>{"code"});
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[0].params, (Params{std::string("child"), std::string("aux")}));
  EXPECT_EQ(r.sent[1].params, (Params{std::string("parent"), std::string("aux")}));
}

TEST(CatalogReaders, SqliteKeepsNoCommentsAndQuotesTheAttachedDatabase) {
  const auto& reader = detail::sqlite_catalog_reader();
  FakeRunner r(Dialect::sqlite());
  EXPECT_EQ(run(reader.table_comment(r, "t", std::nullopt)), std::nullopt);
  EXPECT_TRUE(r.sent.empty());
  run(reader.relation_names(r, std::string("a\"b"), false));
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_NE(r.sent[0].sql.find("FROM \"a\"\"b\".sqlite_master"), std::string::npos) << r.sent[0].sql;
}
