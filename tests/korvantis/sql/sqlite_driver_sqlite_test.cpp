#include <korvantis/sql/driver.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/offload.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/url.hpp>

#include "run.hpp"
#include "support.hpp"
#include "wait.hpp"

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

// A lock held outside this process's write gate (another program on the
// same file) is waited for on the shared pool: the write's thread waits in
// the busy handler while the loop stays free, and the write goes through once
// the other program commits.
TEST(SqliteDriver, AsyncWaitsForALockOffTheLoop) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "l.db").string();
  ConnectArgs args;
  args["timeout"] = 60;
  auto conn = connector("sqlite:///" + path, args);
  conn->connect()->execute("CREATE TABLE t (x)", {});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);

  WorkerPool& pool = default_worker_pool();  // where a write waits for a lock
  const std::uint64_t before = pool.started();
  std::atomic<bool> loop_ran{false};
  std::atomic<bool> waited_off_the_loop{false};
  std::thread release([&] {
    // Both hold only while the write waits: it cannot end before the commit.
    waited_off_the_loop = testing::wait_until([&] { return pool.started() > before && loop_ran; },
                                              std::chrono::seconds(30));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto result = testing::run([](Connector& c, std::atomic<bool>& loop_ran) -> Task<std::int64_t> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = co_await c.async_connect();
    boost::asio::post(ex, [&loop_ran] { loop_ran = true; });
    auto r = co_await a->execute("INSERT INTO t VALUES (2)", {});
    co_return r.rowcount;
  }(*conn, loop_ran));
  release.join();
  sqlite3_close(other);
  EXPECT_TRUE(waited_off_the_loop) << "the write did not wait on the worker pool with its loop free";
  EXPECT_EQ(result, 1);
  auto rows = conn->connect()->execute("SELECT count(*) FROM t", {});
  EXPECT_EQ(std::get<std::int64_t>(rows.rows.at(0).at(0)), 2);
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

// The write gate on one event loop run by several threads: a turn handed on
// from one thread reaches the next writer whose resumption runs on another,
// however the two interleave. A memory database: its commits run inline, so
// turns change hands fast.
TEST(SqliteDriver, WriteGateHandsTurnsOverOnALoopRunBySeveralThreads) {
  constexpr int kRounds = 300;
  constexpr int kWriters = 32;
  constexpr int kTurns = 4;
  constexpr int kThreads = 4;
  ConnectArgs args;
  args["timeout"] = 10;
  auto conn = connector("sqlite://", args);
  std::vector<std::unique_ptr<AsyncConnection>> writers(kWriters);
  testing::run([](Connector& c, std::vector<std::unique_ptr<AsyncConnection>>& writers) -> Task<void> {
    writers[0] = co_await c.async_connect();
    co_await writers[0]->execute("CREATE TABLE t (x)", {});
    for (auto& w : writers) {
      if (!w) w = co_await c.async_connect();
    }
  }(*conn, writers));
  for (int round = 0; round < kRounds; ++round) {
    boost::asio::io_context io;
    std::atomic<int> committed{0};
    std::atomic<int> locked{0};
    for (auto& w : writers) {
      boost::asio::co_spawn(
          io,
          [](AsyncConnection& a, std::atomic<int>& committed, std::atomic<int>& locked) -> Task<void> {
            try {
              for (int turn = 0; turn < kTurns; ++turn) {
                co_await a.execute("BEGIN", {});
                co_await a.execute("INSERT INTO t VALUES (1)", {});
                co_await a.execute("COMMIT", {});
                ++committed;
              }
            } catch (const OperationalError&) {
              ++locked;
            }
          }(*w, committed, locked),
          boost::asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(locked.load(), 0) << "round " << round;
    ASSERT_EQ(committed.load(), kWriters * kTurns) << "round " << round;
  }
  auto rows = testing::run([](AsyncConnection& a) -> Task<Result> {
    co_return co_await a.execute("SELECT count(*) FROM t", {});
  }(*writers[0]));
  EXPECT_EQ(std::get<std::int64_t>(rows.rows.at(0).at(0)), kRounds * kWriters * kTurns);
}

// Every name of one file leads to its one write gate: a writer through
// another name queues behind the holder without taking a worker, and fails
// as locked when its wait ends.
TEST(SqliteDriver, OneFileHasOneWriteGateWhateverItsName) {
  testing::TempDir dir;
  const auto folder = dir.path() / "data";
  std::filesystem::create_directory(folder);
  std::filesystem::create_directory_symlink(folder, dir.path() / "link");
  const auto file = folder / "x.db";
  ConnectArgs args;
  args["timeout"] = 0.05;
  auto first = connector("sqlite:///" + file.string(), args);
  auto holder = first->connect();
  holder->execute("CREATE TABLE t (x)", {});
  holder->execute("BEGIN IMMEDIATE", {});
  const std::vector<std::filesystem::path> names{
      folder / "." / "x.db",
      folder / ".." / "data" / "x.db",
      dir.path() / "link" / "x.db",
      std::filesystem::relative(file),
  };
  for (const auto& name : names) {
    auto other = connector("sqlite:///" + name.string(), args);
    const auto started = default_worker_pool().started();
    auto message = testing::run([](Connector& c) -> Task<std::string> {
      auto a = co_await c.async_connect();
      co_await a->execute("BEGIN", {});
      try {
        co_await a->execute("INSERT INTO t VALUES (1)", {});
      } catch (const OperationalError& e) {
        co_return e.what();
      }
      co_return "";
    }(*other));
    EXPECT_NE(message.find("database is locked"), std::string::npos) << name << ": " << message;
    EXPECT_EQ(default_worker_pool().started(), started) << name << ": waited on a worker, not in the gate";
  }
  holder->execute("COMMIT", {});
  // Memory databases stay one engine's own: a write transaction in one holds up no other.
  auto one = connector("sqlite://", args)->connect();
  one->execute("BEGIN IMMEDIATE", {});
  auto other = connector("sqlite://", args);
  auto written = testing::run([](Connector& c) -> Task<std::int64_t> {
    auto a = co_await c.async_connect();
    co_await a->execute("CREATE TABLE m (x)", {});
    co_await a->execute("BEGIN", {});
    auto r = co_await a->execute("INSERT INTO m VALUES (1)", {});
    co_await a->execute("COMMIT", {});
    co_return r.rowcount;
  }(*other));
  EXPECT_EQ(written, 1);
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

// Statements that hold a step for long without yielding a row. The endless
// one runs for minutes unless something stops it.
constexpr const char* kNoRowScan =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) SELECT x FROM c WHERE x < 0";
constexpr const char* kEndlessScan =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT x FROM c WHERE x < 0";

struct LongStepCase {
  std::string name;
  std::string sql;
  Params params;
  std::int64_t rowcount;  // -1 for a query, which yields no row
};

class SqliteLongStep : public ::testing::TestWithParam<LongStepCase> {};

// Each runs inside a transaction that wrote a row first: the loop goes on while
// the statement runs (on the worker pool), and the transaction and its row
// are still there afterwards.
TEST_P(SqliteLongStep, LetsTheLoopRunAndKeepsTheTransaction) {
  auto conn = connector("sqlite://");
  auto setup = conn->connect();
  setup->execute("CREATE TABLE w (x INTEGER)", {});
  setup->execute(
      "INSERT INTO w WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) SELECT x FROM c",
      {});
  setup->execute("CREATE TABLE n (body TEXT)", {});
  setup->execute("INSERT INTO n VALUES (?)", {std::string(200000, 'a')});
  auto [ticked, rowcount, kept] = testing::run([](Connector& c) -> Task<std::tuple<bool, std::int64_t, bool>> {
    auto a = co_await c.async_connect();
    co_await a->execute("BEGIN", {});
    co_await a->execute("INSERT INTO w VALUES (-1)", {});
    auto ticked = std::make_shared<bool>(false);
    auto executor = co_await boost::asio::this_coro::executor;  // first: g++ 12 mishandles it inside a call
    boost::asio::post(executor, [ticked] { *ticked = true; });
    auto r = co_await a->execute(GetParam().sql, GetParam().params);
    EXPECT_TRUE(r.rows.empty());
    const bool was_ticked = *ticked;
    const bool open = a->in_transaction();
    auto mine = co_await a->execute("SELECT count(*) FROM w WHERE x = -1", {});
    co_await a->execute("COMMIT", {});
    co_return std::tuple{was_ticked, r.rowcount, open && std::get<std::int64_t>(mine.rows.at(0).at(0)) == 1};
  }(*conn));
  EXPECT_TRUE(ticked);
  EXPECT_EQ(rowcount, GetParam().rowcount);
  EXPECT_TRUE(kept);
}

INSTANTIATE_TEST_SUITE_P(
    All, SqliteLongStep,
    ::testing::Values(
        // interrupted at the inline budget and run again off the loop
        LongStepCase{"QueryYieldingNoRow", kNoRowScan, {}, -1},
        // a pattern is matched in one step, whatever its length: off the loop from the start
        LongStepCase{"LikeWithALongPattern", "SELECT rowid FROM n WHERE body LIKE ?",
                     {std::string("%") + std::string(300, 'a') + "b%"}, -1},
        // a write cannot be interrupted and run again: one that scans goes off the loop from the start
        LongStepCase{"WriteThatScans", "UPDATE w SET x = x + 1 WHERE x > 0", {}, 300000}),
    [](const auto& info) { return info.param.name; });

TEST(SqliteDriver, CommandTimeoutStopsAStatementOnEitherKindOfConnection) {
  ConnectArgs args;
  args["command_timeout"] = 0.05;
  auto conn = connector("sqlite://", args);
  auto check = [](const OperationalError& e) {
    EXPECT_EQ(e.sqlstate(), "57014");
    EXPECT_NE(std::string(e.what()).find("statement timed out after 50 ms"), std::string::npos) << e.what();
  };
  auto blocking = conn->connect();
  try {
    blocking->execute(kEndlessScan, {});
    ADD_FAILURE() << "not stopped";
  } catch (const OperationalError& e) {
    check(e);
  }
  EXPECT_EQ(blocking->execute("SELECT 1", {}).rows.size(), 1u);
  testing::run([](Connector& c, std::function<void(const OperationalError&)> check) -> Task<void> {
    auto a = co_await c.async_connect();
    try {
      co_await a->execute(kEndlessScan, {});
      ADD_FAILURE() << "not stopped";
    } catch (const OperationalError& e) {
      check(e);
    }
    auto again = co_await a->execute("SELECT 1", {});
    EXPECT_EQ(again.rows.size(), 1u);
  }(*conn, check));

  for (const boost::json::value& bad : {boost::json::value(0), boost::json::value(-1.5), boost::json::value("soon")}) {
    ConnectArgs wrong;
    wrong["command_timeout"] = bad;
    EXPECT_THROW(connector("sqlite://", wrong), ValueError) << boost::json::serialize(bad);
  }
  ConnectArgs unlimited;
  unlimited["command_timeout"] = nullptr;
  EXPECT_NO_THROW(connector("sqlite://", unlimited));
}

// Both waits are seconds within a day; YAML's exponent form arrives as text.
TEST(SqliteDriver, WaitsAreSecondsWithinADayNamingTheArgumentBeyond) {
  ConnectArgs text;
  text["command_timeout"] = "5e-2";
  text["timeout"] = "1.0e+3";
  auto conn = connector("sqlite://", text)->connect();
  try {
    conn->execute(kEndlessScan, {});
    ADD_FAILURE() << "not stopped";
  } catch (const OperationalError& e) {
    EXPECT_NE(std::string(e.what()).find("statement timed out after 50 ms"), std::string::npos) << e.what();
  }
  ConnectArgs no_wait;
  no_wait["timeout"] = 0;
  EXPECT_NO_THROW(connector("sqlite://", no_wait));
  for (const char* key : {"timeout", "command_timeout"}) {
    for (const boost::json::value& bad : {boost::json::value(10000000000000000), boost::json::value(1e300),
                                          boost::json::value("1e300"), boost::json::value(86401),
                                          boost::json::value(-1), boost::json::value("soon")}) {
      ConnectArgs wrong;
      wrong[key] = bad;
      try {
        connector("sqlite://", wrong);
        ADD_FAILURE() << key << " accepted " << boost::json::serialize(bad);
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("connect argument '") + key + "'"), std::string::npos)
            << e.what();
      }
    }
  }
}

// A stop interrupts the statement running on the pool; later statements are
// refused at once, except the rollback that frees the connection.
TEST(SqliteDriver, StoppedTokenInterruptsTheRunningStatement) {
  auto conn = connector("sqlite://");
  testing::run([](Connector& c) -> Task<void> {
    auto a = co_await c.async_connect();
    std::stop_source source;
    a->watch(source.get_token());
    co_await a->execute("BEGIN", {});
    auto executor = co_await boost::asio::this_coro::executor;  // first: g++ 12 mishandles it inside a call
    boost::asio::post(executor, [&source] { source.request_stop(); });
    try {
      co_await a->execute(kEndlessScan, {});
      ADD_FAILURE() << "not stopped";
    } catch (const OperationalError& e) {
      EXPECT_EQ(e.sqlstate(), "57014");
      EXPECT_NE(std::string(e.what()).find("cancelled"), std::string::npos) << e.what();
    }
    EXPECT_THROW(co_await a->execute("SELECT 1", {}), OperationalError);
    co_await a->execute("ROLLBACK", {});
    EXPECT_FALSE(a->in_transaction());
    a->watch({});
    auto again = co_await a->execute("SELECT 1", {});
    EXPECT_EQ(again.rows.size(), 1u);
  }(*conn));
}

// Watches, from inside SQLite, every write transaction that commits: on which
// thread, and whether the event loop ran a handler posted while it was under
// way. Installed on each connection opened while a test of the fixture runs.
class CommitWatch : public ::testing::Test {
 public:
  struct Commit {
    bool on_loop;
    bool loop_ran;
  };

  /// Starts watching the commits of the calling loop.
  void watch(boost::asio::any_io_executor loop) {
    std::lock_guard lock(mutex_);
    loop_ = std::move(loop);
    loop_thread_ = std::this_thread::get_id();
    commits_.clear();
  }
  /// Stops before the loop goes (commits seen so far are kept).
  void stop_watching() {
    std::lock_guard lock(mutex_);
    loop_.reset();
  }
  std::vector<Commit> commits() {
    std::lock_guard lock(mutex_);
    return commits_;
  }

  /// Runs `sql` the way a session does: on the loop if the driver can, and
  /// finished off it if not.
  static Task<AsyncConnection::Inline> run_one(AsyncConnection& conn, const std::string& sql) {
    RowBlock out;
    auto how = conn.execute_inline(sql, {}, out);
    if (how == AsyncConnection::Inline::kUnfinished) co_await conn.finish(out);
    co_return how;
  }

 protected:
  void SetUp() override {
    active_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&CommitWatch::install));
  }
  void TearDown() override {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&CommitWatch::install));
    active_ = nullptr;
  }

 private:
  static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_commit_hook(db, &CommitWatch::on_commit, nullptr);
    return SQLITE_OK;
  }
  static int on_commit(void*) {
    CommitWatch* self = active_;
    if (self == nullptr) return 0;
    std::optional<boost::asio::any_io_executor> loop;
    std::thread::id loop_thread;
    {
      std::lock_guard lock(self->mutex_);
      loop = self->loop_;
      loop_thread = self->loop_thread_;
    }
    Commit commit{std::this_thread::get_id() == loop_thread, false};
    // Off the loop, the commit holds on until the loop has run a handler: it
    // does at once when nothing on the loop waits for the commit.
    if (loop && !commit.on_loop) {
      auto ran = std::make_shared<std::promise<void>>();
      auto future = ran->get_future();
      boost::asio::post(*loop, [ran] { ran->set_value(); });
      commit.loop_ran = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    std::lock_guard lock(self->mutex_);
    if (self->loop_) self->commits_.push_back(commit);
    return 0;
  }

  static inline CommitWatch* active_ = nullptr;
  std::mutex mutex_;
  std::optional<boost::asio::any_io_executor> loop_;
  std::thread::id loop_thread_;
  std::vector<Commit> commits_;
};

// A commit to a file waits for the disk: it runs on the worker pool while the
// loop goes on. A memory database has nothing to wait for and commits inline.
TEST_F(CommitWatch, CommitsToAFileRunOffTheLoop) {
  struct Case {
    const char* name;
    bool file;
    std::vector<std::string> before;
    std::string statement;
  };
  const std::vector<Case> cases{
      {"COMMIT", true, {"BEGIN", "INSERT INTO t VALUES (1)"}, "COMMIT"},
      {"END", true, {"BEGIN", "INSERT INTO t VALUES (1)"}, "  end transaction"},
      {"write outside a transaction", true, {}, "INSERT INTO t VALUES (1)"},
      {"RELEASE of the outer savepoint", true, {"SAVEPOINT a", "INSERT INTO t VALUES (1)"}, "RELEASE a"},
      {"BEGIN IMMEDIATE, then COMMIT", true, {"BEGIN IMMEDIATE", "INSERT INTO t VALUES (1)"}, "COMMIT"},
      {"COMMIT in memory", false, {"BEGIN", "INSERT INTO t VALUES (1)"}, "COMMIT"},
      {"write outside a transaction in memory", false, {}, "INSERT INTO t VALUES (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto conn = connector(c.file ? "sqlite:///" + (dir.path() / "c.db").string() : std::string("sqlite://"));
    auto how = testing::run([](CommitWatch& self, Connector& connector, const Case& c) -> Task<AsyncConnection::Inline> {
      auto a = co_await connector.async_connect();
      co_await run_one(*a, "CREATE TABLE t (x)");
      for (const auto& sql : c.before) co_await run_one(*a, sql);
      self.watch(co_await boost::asio::this_coro::executor);
      auto how = co_await run_one(*a, c.statement);
      self.stop_watching();
      co_return how;
    }(*this, *conn, c));
    EXPECT_EQ(how, c.file ? AsyncConnection::Inline::kUnfinished : AsyncConnection::Inline::kDone);
    auto seen = commits();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].on_loop, !c.file);
    EXPECT_EQ(seen[0].loop_ran, c.file);
    EXPECT_EQ(std::get<std::int64_t>(conn->connect()->execute("SELECT count(*) FROM t", {}).rows.at(0).at(0)), 1);
  }
}

// Reads, writes inside a transaction and ends of transactions that wrote
// nothing stay on the loop (no hop to the pool), and commit nothing.
TEST_F(CommitWatch, ReadsAndWritesInsideATransactionStayOnTheLoop) {
  testing::TempDir dir;
  auto conn = connector("sqlite:///" + (dir.path() / "r.db").string());
  conn->connect()->execute("CREATE TABLE t (x INTEGER PRIMARY KEY)", {});
  conn->connect()->execute("INSERT INTO t VALUES (1)", {});
  const std::vector<std::string> statements{
      "SELECT x FROM t WHERE x = 1",
      "BEGIN", "INSERT INTO t VALUES (2)", "SAVEPOINT s", "UPDATE t SET x = 3 WHERE x = 2", "RELEASE s",
      "SELECT count(*) FROM t", "ROLLBACK",
      "BEGIN", "SELECT x FROM t", "COMMIT",
      "SAVEPOINT r", "SELECT x FROM t", "RELEASE r",
  };
  auto ran = testing::run([](CommitWatch& self, Connector& connector,
                             const std::vector<std::string>& statements) -> Task<std::vector<std::string>> {
    auto a = co_await connector.async_connect();
    self.watch(co_await boost::asio::this_coro::executor);
    std::vector<std::string> off;
    for (const auto& sql : statements) {
      if (co_await run_one(*a, sql) != AsyncConnection::Inline::kDone) off.push_back(sql);
    }
    self.stop_watching();
    co_return off;
  }(*this, *conn, statements));
  EXPECT_EQ(ran, std::vector<std::string>{});
  EXPECT_TRUE(commits().empty());
}

}  // namespace
}  // namespace korvantis::sql
