#include <korvantis/sql/session.hpp>

#include <gtest/gtest.h>

#include <korvantis/model/model.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/orm.hpp>

#include "run.hpp"
#include "support.hpp"

namespace km = korvantis::model;
namespace json = boost::json;

namespace pgshop {

struct Author {
  KORVANTIS_TABLE(.name = "author", .comment = "writers", .registry = "PgShop")
  KORVANTIS_MODEL(Author,
      (std::int64_t, author_id, .primary_key()),
      (std::string, name, .column(km::col::String(40)).unique().comment("pen name")),
      (std::optional<km::Decimal>, fee, .column(km::col::Numeric(8, 2))),
      (std::optional<km::DateTime>, born),
      (bool, active, .default_value(true)))
};

struct Book {
  KORVANTIS_TABLE(.name = "book", .registry = "PgShop")
  KORVANTIS_MODEL(Book,
      (std::int64_t, book_id, .primary_key()),
      (std::int64_t, author_id, .foreign_key("author.author_id").index()),
      (std::optional<json::value>, extra),
      (std::optional<km::Bytes>, cover))
};

KORVANTIS_REGISTER_TABLE(Book);
KORVANTIS_REGISTER_TABLE(Author);

}  // namespace pgshop

namespace korvantis::sql {
namespace {

using pgshop::Author;
using pgshop::Book;
using testing::run;

// Each test works in a schema of its own, so that tests may run at once.
class PgSession : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
    schema_ = testing::unique_name("ks");
    engine_ = std::make_unique<AsyncEngine>(url);
    sync_ = std::make_unique<Engine>(url);
    auto c = sync_->connect();
    c.execute("CREATE SCHEMA " + Dialect::postgresql().quote(schema_));
    km::meta<Author>().set_schema(schema_);
    km::meta<Book>().set_schema(schema_);
    MetaData m;
    auto declared = Registry::of("PgShop").metadata();
    for (const auto& t : declared.tables()) copy_table(*t, m, schema_);
    create_all(*sync_, m);
  }
  void TearDown() override {
    if (!sync_) return;
    auto c = sync_->connect();
    c.execute("DROP SCHEMA " + Dialect::postgresql().quote(schema_) + " CASCADE");
  }
  std::string schema_;
  std::unique_ptr<AsyncEngine> engine_;
  std::unique_ptr<Engine> sync_;
};

TEST_F(PgSession, CreateAllRoundTripsThroughInspection) {
  Inspector in(*sync_);
  auto schemas = in.get_schema_names();
  EXPECT_NE(std::find(schemas.begin(), schemas.end(), schema_), schemas.end());
  EXPECT_EQ(in.get_table_names(schema_), (std::vector<std::string>{"author", "book"}));
  EXPECT_TRUE(in.has_table("book", schema_));
  EXPECT_FALSE(in.has_table("book"));  // not in the default schema
  auto cols = in.get_columns("author", schema_);
  ASSERT_EQ(cols.size(), 5u);
  EXPECT_EQ(cols[0].name, "author_id");
  EXPECT_TRUE(cols[0].primary_key);
  EXPECT_FALSE(cols[0].nullable);
  EXPECT_EQ(cols[1].type, "character varying(40)");
  EXPECT_EQ(cols[1].length, 40);
  EXPECT_EQ(cols[1].comment, "pen name");
  EXPECT_EQ(cols[2].type, "numeric(8,2)");
  EXPECT_EQ(cols[2].precision, 8);
  EXPECT_EQ(cols[2].scale, 2);
  EXPECT_EQ(in.get_table_comment("author", schema_), "writers");
  EXPECT_EQ(in.get_pk_constraint("book", schema_).constrained_columns, (std::vector<std::string>{"book_id"}));
  auto fks = in.get_foreign_keys("book", schema_);
  ASSERT_EQ(fks.size(), 1u);
  EXPECT_EQ(fks[0].referred_table, "author");
  EXPECT_EQ(fks[0].referred_schema, std::nullopt);
  EXPECT_EQ(fks[0].referred_columns, (std::vector<std::string>{"author_id"}));
  auto c = sync_->connect();
  c.execute("CREATE VIEW " + Dialect::postgresql().quote(schema_) + ".v_author AS SELECT 1 AS x");
  EXPECT_EQ(in.get_view_names(schema_), (std::vector<std::string>{"v_author"}));
}

Task<std::string> author_name(AsyncSession& s) {
  std::vector<ColumnRef> columns;
  columns.push_back(column_of(km::meta<Author>(), "name"));
  auto rows = co_await s.rows(Select(std::move(columns)));
  co_return rows.at(0).at(0).as<std::string>();
}

// Under READ COMMITTED a read sees the same outside a transaction (a fresh
// snapshot per statement either way), so a session that only reads sends no
// BEGIN; a stricter default isolation keeps the session's reads on one snapshot.
TEST_F(PgSession, ReadsSkipTheTransactionOnlyUnderReadCommitted) {
  const std::string author = Dialect::postgresql().quote(schema_) + ".author";
  sync_->connect().execute("INSERT INTO " + author + " (author_id, name, active) VALUES (1, 'ann', true)");
  auto rename = [&](const std::string& name) {
    sync_->connect().execute("UPDATE " + author + " SET name = $1 WHERE author_id = 1", {Datum(name)});
  };
  testing::LogCapture capture("korvantis.sql");
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  AsyncEngine echo(url, {.echo = true, .pool_size = 1, .max_overflow = 0});  // one connection throughout

  run([&](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    auto a = co_await s.get<Author>(std::int64_t{1});
    EXPECT_EQ(a->name, "ann");
    rename("bea");
    EXPECT_EQ(co_await author_name(s), "bea");
    co_await s.close();
  }(echo));
  EXPECT_EQ(capture.count("BEGIN"), 0u);
  EXPECT_EQ(capture.count("ROLLBACK"), 0u);

  run([&](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    // the caller's own SELECT may lock rows: it runs in a transaction
    co_await s.execute("SELECT author_id FROM " + author + " FOR UPDATE");
    co_await s.commit();
    co_await s.execute("SET default_transaction_isolation = 'repeatable read'");
    co_await s.commit();
    co_await s.close();
  }(echo));
  EXPECT_EQ(capture.count("BEGIN"), 2u);

  run([&](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    EXPECT_EQ(co_await author_name(s), "bea");
    rename("cy");
    EXPECT_EQ(co_await author_name(s), "bea");  // the transaction's snapshot
    co_await s.close();
  }(echo));
  EXPECT_EQ(capture.count("BEGIN"), 3u);
}

// A read that fails outside a transaction fails the session as one inside
// does, and leaves its connection fit for the next session.
TEST_F(PgSession, FailedReadOutsideATransactionLeavesTheConnectionSound) {
  const std::string quoted = Dialect::postgresql().quote(schema_);
  sync_->connect().execute("INSERT INTO " + quoted + ".author (author_id, name, active) VALUES (1, 'ann', true)");
  sync_->connect().execute("DROP TABLE " + quoted + ".book");
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  AsyncEngine one(url, {.pool_size = 1, .max_overflow = 0});
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    EXPECT_THROW(co_await s.get<Book>(std::int64_t{1}), ProgrammingError);
    EXPECT_THROW(co_await s.get<Author>(std::int64_t{1}), PendingRollbackError);
    co_await s.rollback();
    auto a = co_await s.get<Author>(std::int64_t{1});
    EXPECT_TRUE(a && a->name == "ann");
    co_await s.close();
    AsyncSession next(e);
    auto again = co_await next.get<Author>(std::int64_t{1});
    EXPECT_TRUE(again && again->name == "ann");
    co_await next.close();
  }(one));
}

TEST_F(PgSession, SessionWritesReadsAndFiltersOnPostgresql) {
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    auto a = std::make_shared<Author>(km::make<Author>());
    a->name = "ann";
    a->fee = km::Decimal("12.50");
    a->born = km::DateTime::parse("1990-01-02T03:04:05.123456");
    s.add(a);
    co_await s.flush();  // the database numbers the author
    auto b = std::make_shared<Book>(km::make<Book>());
    b->book_id = 10;
    b->author_id = a->author_id;
    s.add(b);
    b->extra = json::value{{"k", "v"}};
    b->cover = km::Bytes{std::string("\0\1\xff", 3)};
    co_await s.commit();
    EXPECT_GT(a->author_id, 0);
    AsyncSession other(e);
    auto loaded = co_await other.get<Author>(a->author_id);
    EXPECT_EQ(loaded->fee, km::Decimal("12.50"));
    EXPECT_EQ(loaded->born, a->born);
    EXPECT_TRUE(loaded->active);
    auto book = co_await other.get<Book>(std::int64_t{10});
    EXPECT_EQ(book->extra, b->extra);
    EXPECT_EQ(book->cover, b->cover);
    const auto& meta = km::meta<Author>();
    auto name = column_of(meta, "name");
    auto n = co_await other.scalar_int(Select::count(table_of(meta)).where(name.ilike(std::string("%AN%"))));
    EXPECT_EQ(n, 1);
    std::vector<Datum> none;
    auto zero = co_await other.scalar_int(Select::count(table_of(meta)).where(name.in(none)));
    EXPECT_EQ(zero, 0);
    loaded->name = "anne";
    co_await other.commit();
    co_await s.refresh(a);
    EXPECT_EQ(a->name, "anne");
    auto dup = std::make_shared<Author>(km::make<Author>());
    dup->name = "anne";
    other.add(dup);
    bool integrity = false;
    try {
      co_await other.flush();
    } catch (const IntegrityError& e) {
      integrity = e.sqlstate() == "23505";
    }
    EXPECT_TRUE(integrity);
    EXPECT_TRUE(other.needs_rollback());
    co_await other.rollback();
    auto rows = co_await other.scalars<Author>(Select(table_of(meta)));
    EXPECT_EQ(rows.size(), 1u);
  }(*engine_));
}

}  // namespace
}  // namespace korvantis::sql
