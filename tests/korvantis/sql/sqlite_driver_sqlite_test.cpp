#include <korvantis/sql/driver.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/url.hpp>

#include "run.hpp"
#include "support.hpp"

namespace korvantis::sql {
namespace {

std::unique_ptr<Connector> connector(const std::string& url, ConnectArgs args = {}) {
  return make_connector(Url::parse(url), args);
}

TEST(SqliteDriver, RoundTripsEveryDatumKind) {
  auto c = connector("sqlite://")->connect();
  c->execute("CREATE TABLE t (a, b, c, d, e)", {});
  Params in{std::int64_t{-9007199254740993}, 2.5, std::string("x'); DROP TABLE t; --"), Blob{0, 1, 255},
            std::monostate{}};
  auto r = c->execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", in);
  EXPECT_EQ(r.rowcount, 1);
  auto rows = c->execute("SELECT a, b, c, d, e FROM t", {});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], in);
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(rows.rowcount, -1);
}

TEST(SqliteDriver, MemoryDatabaseIsSharedWithinOneEngineOnly) {
  auto one = connector("sqlite://");
  auto a = one->connect();
  auto b = one->connect();
  a->execute("CREATE TABLE t (x)", {});
  a->execute("INSERT INTO t VALUES (1)", {});
  EXPECT_EQ(b->execute("SELECT x FROM t", {}).rows.size(), 1u);
  auto other = connector("sqlite:///:memory:")->connect();
  EXPECT_THROW(other->execute("SELECT x FROM t", {}), OperationalError);
}

TEST(SqliteDriver, FileDatabaseUsesWal) {
  testing::TempDir dir;
  auto c = connector("sqlite:///" + (dir.path() / "w.db").string())->connect();
  auto r = c->execute("PRAGMA journal_mode", {});
  EXPECT_EQ(std::get<std::string>(r.rows.at(0).at(0)), "wal");
}

TEST(SqliteDriver, ClassifiesFailuresAndKeepsValuesOut) {
  auto c = connector("sqlite://")->connect();
  c->execute("CREATE TABLE u (name TEXT UNIQUE NOT NULL)", {});
  c->execute("INSERT INTO u VALUES (?)", {std::string("topsecret")});
  try {
    c->execute("INSERT INTO u VALUES (?)", {std::string("topsecret")});
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos);
    EXPECT_EQ(e.statement(), "INSERT INTO u VALUES (?)");
  }
  EXPECT_THROW(c->execute("SELECT * FROM missing", {}), OperationalError);
  EXPECT_THROW(c->execute("INSERT INTO u VALUES (?)", {}), ProgrammingError);
}

TEST(SqliteDriver, TracksTransactions) {
  auto c = connector("sqlite://")->connect();
  EXPECT_FALSE(c->in_transaction());
  c->execute("BEGIN", {});
  EXPECT_TRUE(c->in_transaction());
  c->execute("ROLLBACK", {});
  EXPECT_FALSE(c->in_transaction());
}

TEST(SqliteDriver, RejectsUnknownConnectArgsAndDrivers) {
  ConnectArgs args;
  args["bogus"] = 1;
  EXPECT_THROW(connector("sqlite://", args), InterfaceError);
  EXPECT_THROW(connector("sqlite+nope://"), InterfaceError);
  EXPECT_THROW(connector("mysql://u@h/db"), InterfaceError);
}

TEST(SqliteDriver, AsyncWaitsForALockOffTheLoop) {
  testing::TempDir dir;
  ConnectArgs args;
  args["timeout"] = 5;
  auto conn = connector("sqlite:///" + (dir.path() / "l.db").string(), args);
  auto holder = conn->connect();
  holder->execute("CREATE TABLE t (x)", {});
  holder->execute("BEGIN IMMEDIATE", {});
  holder->execute("INSERT INTO t VALUES (1)", {});
  auto result = testing::run([](Connector& c, Connection& h) -> Task<std::int64_t> {
    auto a = co_await c.async_connect();
    // The write waits for the lock on the worker pool; the loop is free to
    // let the holder commit meanwhile.
    std::thread release([&h] { h.execute("COMMIT", {}); });
    auto r = co_await a->execute("INSERT INTO t VALUES (2)", {});
    release.join();
    co_return r.rowcount;
  }(*conn, *holder));
  EXPECT_EQ(result, 1);
}

// Writers of one process take turns: each write transaction, interleaved with
// the others on one loop, gets the turn when the one before it ends, and every
// one commits; a reader on another connection is not held up by them.
TEST(SqliteDriver, ConcurrentWriteTransactionsTakeTurnsAndAllCommit) {
  testing::TempDir dir;
  ConnectArgs args;
  args["timeout"] = 10;
  auto conn = connector("sqlite:///" + (dir.path() / "w.db").string(), args);
  conn->connect()->execute("CREATE TABLE t (x INTEGER PRIMARY KEY, y)", {});
  constexpr int kWriters = 16;
  auto counts = testing::run([](Connector& c) -> Task<std::pair<std::int64_t, int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto reader = co_await c.async_connect();
    auto done = std::make_shared<int>(0);
    auto failures = std::make_shared<int>(0);
    for (int w = 0; w < kWriters; ++w) {
      boost::asio::co_spawn(
          ex,
          [](Connector& c, int w, std::shared_ptr<int> done, std::shared_ptr<int> failures) -> Task<void> {
            auto a = co_await c.async_connect();
            auto own = co_await boost::asio::this_coro::executor;
            try {
              co_await a->execute("BEGIN", {});
              Params first{std::int64_t{w * 2}};
              co_await a->execute("INSERT INTO t (x, y) VALUES (?, 'a')", first);
              // Let the others run between the statements of this transaction.
              co_await boost::asio::post(own, boost::asio::use_awaitable);
              Params second{std::int64_t{w * 2 + 1}};
              co_await a->execute("INSERT INTO t (x, y) VALUES (?, 'b')", second);
              co_await a->execute("COMMIT", {});
            } catch (const OperationalError&) {
              ++*failures;
            }
            ++*done;
          }(c, w, done, failures),
          boost::asio::detached);
    }
    // A read while the writers queue up answers at once, from the last commit.
    auto seen = co_await reader->execute("SELECT count(*) FROM t", {});
    EXPECT_GE(std::get<std::int64_t>(seen.rows.at(0).at(0)), 0);
    while (*done < kWriters) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    auto all = co_await reader->execute("SELECT count(*) FROM t", {});
    co_return std::pair{std::get<std::int64_t>(all.rows.at(0).at(0)), *failures};
  }(*conn));
  EXPECT_EQ(counts.second, 0);
  EXPECT_EQ(counts.first, 2 * kWriters);
}

// A writer that does not get its turn within the connection's timeout fails
// with SQLite's own message, and the queue goes on for the others.
TEST(SqliteDriver, WriterWaitingPastItsTimeoutFailsAsLocked) {
  testing::TempDir dir;
  ConnectArgs args;
  args["timeout"] = 0.05;
  auto conn = connector("sqlite:///" + (dir.path() / "t.db").string(), args);
  auto holder = conn->connect();
  holder->execute("CREATE TABLE t (x)", {});
  holder->execute("BEGIN IMMEDIATE", {});
  auto message = testing::run([](Connector& c) -> Task<std::string> {
    auto a = co_await c.async_connect();
    try {
      co_await a->execute("INSERT INTO t VALUES (1)", {});
    } catch (const OperationalError& e) {
      co_return e.what();
    }
    co_return "";
  }(*conn));
  EXPECT_NE(message.find("database is locked"), std::string::npos) << message;
  holder->execute("COMMIT", {});
  auto rows = testing::run([](Connector& c) -> Task<std::int64_t> {
    auto a = co_await c.async_connect();
    co_return (co_await a->execute("INSERT INTO t VALUES (2)", {})).rowcount;
  }(*conn));
  EXPECT_EQ(rows, 1);
}

TEST(SqliteDriver, AsyncLongQueryLetsTheLoopRunAndReturnsEveryRow) {
  auto conn = connector("sqlite://");
  auto [rows, ticked] = testing::run([](Connector& c) -> Task<std::pair<std::size_t, bool>> {
    auto a = co_await c.async_connect();
    auto ticked = std::make_shared<bool>(false);
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::post(ex, [ticked] { *ticked = true; });
    // Far more rows than the inline budget covers: the rest is read on the worker pool.
    auto r = co_await a->execute(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) SELECT x FROM c", {});
    bool ordered = !r.rows.empty() && std::get<std::int64_t>(r.rows.back().at(0)) == 300000;
    co_return std::pair{ordered ? r.rows.size() : 0, *ticked};
  }(*conn));
  EXPECT_EQ(rows, 300000u);
  EXPECT_TRUE(ticked);
}

}  // namespace
}  // namespace korvantis::sql
