#include <korvantis/sql/engine.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <korvantis/base/offload.hpp>
#include <korvantis/base/yield.hpp>
#include <korvantis/sql/detail/engine_access.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis/sql/url.hpp>

#include "gate.hpp"
#include "run.hpp"
#include "support.hpp"
#include "wait.hpp"

namespace korvantis::sql {
namespace {

TEST(Engine, ExposesDialectAndUrl) {
  Engine e("sqlite:///:memory:");
  EXPECT_EQ(e.dialect().name(), "sqlite");
  EXPECT_EQ(e.url().database, ":memory:");
  EXPECT_THROW(Engine("mysql://u:p@h/db"), InterfaceError);
}

TEST(Engine, ConnectionInTransactionIsRolledBackBeforeReuse) {
  Engine e("sqlite://", {.pool_size = 1, .max_overflow = 0});
  {
    auto c = e.connect();
    c.execute("CREATE TABLE t (x)");
    c.begin();
    c.execute("INSERT INTO t VALUES (1)");
  }
  auto c = e.connect();
  EXPECT_FALSE(c.in_transaction());
  EXPECT_TRUE(c.execute("SELECT x FROM t").rows.empty());
}

TEST(Engine, ExhaustedPoolFailsAfterItsWait) {
  Engine e("sqlite://", {.pool_size = 1, .max_overflow = 0, .pool_timeout = std::chrono::milliseconds(1)});
  auto held = e.connect();
  EXPECT_THROW(e.connect(), OperationalError);
  held.close();
  EXPECT_NO_THROW(e.connect());
}

// A file that cannot be opened is named once, as an absolute path, with its
// settings entry when the engine has one, by both kinds of engine.
TEST(Engine, AFileThatCannotBeOpenedIsNamedWithItsEntry) {
  testing::TempDir dir;
  const std::string missing = (dir.path() / "no-such-folder" / "app.db").string();
  const std::string folder = (dir.path() / "a-folder").string();
  std::filesystem::create_directory(folder);
  struct Case {
    const char* name;
    std::string url;
    std::string entry;
    std::string expected;
  };
  const Case cases[] = {
      {"MissingFolder", "sqlite:///" + missing, "Main",
       "database 'Main': unable to open database file '" + missing + "': its folder does not exist"},
      {"NoEntry", "sqlite:///" + missing, "", "unable to open database file '" + missing + "': its folder does not exist"},
      {"AFolderInPlaceOfTheFile", "sqlite:///" + folder, "Auth",
       "database 'Auth': unable to open database file '" + folder + "'"},
  };
  for (const Case& c : cases) {
    Engine sync(c.url, {.name = c.entry});
    try {
      sync.connect();
      ADD_FAILURE() << c.name << ": opened";
    } catch (const OperationalError& e) {
      EXPECT_EQ(e.what(), c.expected) << c.name;
    }
    AsyncEngine async(c.url, {.name = c.entry});
    const std::string message = testing::run([](AsyncEngine& e) -> Task<std::string> {
      try {
        co_await e.connect();
      } catch (const OperationalError& failure) {
        co_return failure.what();
      }
      co_return "opened";
    }(async));
    EXPECT_EQ(message, c.expected) << c.name;
  }
}

TEST(AsyncEngine, SharesTheMemoryDatabaseAndNeverPoolsATransaction) {
  AsyncEngine e("sqlite+aiosqlite://", {.pool_size = 1, .max_overflow = 0});
  auto rows = testing::run([](AsyncEngine& e) -> Task<std::size_t> {
    {
      auto c = co_await e.connect();
      co_await c.execute("CREATE TABLE t (x)");
      co_await c.begin();
      co_await c.execute("INSERT INTO t VALUES (1)");
      // dropped inside the transaction: closed, not pooled
    }
    auto c = co_await e.connect();
    EXPECT_FALSE(c.in_transaction());
    auto r = co_await c.execute("SELECT x FROM t");
    co_await c.begin();
    co_await c.execute("INSERT INTO t VALUES (2)");
    co_await c.close();  // rolls back, then returns
    auto again = co_await e.connect();
    auto after = co_await again.execute("SELECT x FROM t");
    co_return r.rows.size() + after.rows.size();
  }(e));
  EXPECT_EQ(rows, 0u);
}

TEST(AsyncEngine, WaiterGetsTheReturnedConnection) {
  AsyncEngine e("sqlite://", {.pool_size = 1, .max_overflow = 0});
  auto order = testing::run([](AsyncEngine& e) -> Task<std::string> {
    auto log = std::make_shared<std::string>();
    auto first = co_await e.connect();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [](AsyncEngine& e, std::shared_ptr<std::string> log) -> Task<void> {
          auto second = co_await e.connect();
          *log += "second;";
        }(e, log),
        boost::asio::detached);
    co_await boost::asio::post(ex, boost::asio::use_awaitable);  // let it start waiting
    *log += "first;";
    co_await first.close();
    auto third = co_await e.connect();
    *log += "third;";
    co_return *log;
  }(e));
  EXPECT_EQ(order, "first;second;third;");
}

TEST(AsyncEngine, CancelledWaiterLosesNoConnection) {
  using boost::asio::experimental::awaitable_operators::operator||;  // sql's own operator|| would hide it
  AsyncEngine e("sqlite://", {.pool_size = 1, .max_overflow = 0});
  auto served = testing::run([](AsyncEngine& e) -> Task<bool> {
    auto held = co_await e.connect();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
    auto connect = [](AsyncEngine& e) -> Task<bool> {
      auto c = co_await e.connect();
      co_return true;
    };
    auto raced = co_await (connect(e) || timer.async_wait(boost::asio::use_awaitable));
    bool timer_won = raced.index() == 1;
    co_await held.close();
    auto again = co_await e.connect();  // the cancelled waiter took nothing
    co_await again.execute("SELECT 1");
    co_return timer_won;
  }(e));
  EXPECT_TRUE(served);
}

TEST(AsyncEngine, ExhaustedPoolFailsAfterItsWait) {
  AsyncEngine e("sqlite://", {.pool_size = 1, .max_overflow = 0, .pool_timeout = std::chrono::milliseconds(1)});
  EXPECT_THROW(testing::run([](AsyncEngine& e) -> Task<void> {
                 auto held = co_await e.connect();
                 auto second = co_await e.connect();
               }(e)),
               OperationalError);
}

// One event loop run by several threads: a connection given back on one of
// them reaches the waiter whose resumption runs on another, however the two
// interleave, so that no waiter sleeps to its timeout with a connection
// handed to it (and every other waiter fails meanwhile).
TEST(AsyncEngine, HandsConnectionsOverOnALoopRunBySeveralThreads) {
  constexpr int kRounds = 1000;
  constexpr int kCoroutines = 32;
  constexpr int kTurns = 4;
  constexpr int kThreads = 4;
  AsyncEngine e("sqlite://", {.pool_size = 1, .max_overflow = 0, .pool_timeout = std::chrono::seconds(10)});
  for (int round = 0; round < kRounds; ++round) {
    boost::asio::io_context io;
    std::atomic<int> served{0};
    std::atomic<int> exhausted{0};
    for (int i = 0; i < kCoroutines; ++i) {
      boost::asio::co_spawn(
          io,
          [](AsyncEngine& e, std::atomic<int>& served, std::atomic<int>& exhausted) -> Task<void> {
            try {
              for (int turn = 0; turn < kTurns; ++turn) {
                auto c = co_await e.connect();
                co_await c.execute("SELECT 1");
                ++served;
              }
            } catch (const OperationalError&) {
              ++exhausted;
            }
          }(e, served, exhausted),
          boost::asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(exhausted.load(), 0) << "round " << round;
    ASSERT_EQ(served.load(), kCoroutines * kTurns) << "round " << round;
  }
}

// Stops a statement once its loop's destruction has begun. Registered after
// the offload's own service, it is shut down first: the loop then waits in
// its destructor for a statement that is still running on the pool.
class StopAtLoopDestruction final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  StopAtLoopDestruction(boost::asio::execution_context& context, std::stop_source stop)
      : service(context), stop_(std::move(stop)) {}

 private:
  void shutdown() override { stop_.request_stop(); }
  std::stop_source stop_;
};
boost::asio::execution_context::id StopAtLoopDestruction::id;

// An event loop destroyed while its statement runs on the worker pool: the
// statement's coroutine ends with the loop, and the engine serves the next loop.
TEST(AsyncEngine, LoopDestroyedWhileAStatementRunsOnTheWorkers) {
  testing::TempDir dir;
  AsyncEngine e("sqlite:///" + (dir.path() / "long.db").string(), {.pool_size = 1, .max_overflow = 0});
  WorkerPool& pool = long_statement_pool();  // where the driver finishes a long read
  std::stop_source stop;
  std::atomic<std::uint64_t> before{std::numeric_limits<std::uint64_t>::max()};
  struct Signal {
    std::promise<void>* gone;
    ~Signal() { gone->set_value(); }
  };
  std::promise<void> gone;
  auto ended = gone.get_future();
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [](AsyncEngine& e, WorkerPool& pool, std::stop_token token, std::atomic<std::uint64_t>& before,
           std::promise<void>& gone) -> Task<void> {
          Signal signal{&gone};
          auto c = co_await e.connect();
          c.set_stop_token(std::move(token));
          before = pool.started();
          // Never ends by itself: past the loop's budget it is run again on the pool.
          Compiled scan{"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n"};
          scan.heavy = true;
          co_await c.execute(std::move(scan));
        }(e, pool, stop.get_token(), before, gone),
        boost::asio::detached);
    while (io.poll() > 0) {
    }
    ASSERT_TRUE(testing::wait_until([&] { return pool.started() > before; }));
    boost::asio::make_service<StopAtLoopDestruction>(io, stop);
    EXPECT_FALSE(stop.stop_requested());
  }
  EXPECT_TRUE(stop.stop_requested());
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto rows = testing::run([](AsyncEngine& e) -> Task<std::size_t> {
    auto c = co_await e.connect();
    co_await c.execute("CREATE TABLE t (x)");
    co_await c.execute("INSERT INTO t VALUES (1)");
    co_return (co_await c.execute("SELECT x FROM t")).rows.size();
  }(e));
  EXPECT_EQ(rows, 1u);
}

TEST(Engine, EchoLogsStatementsAndMasksSecretParameters) {
  testing::LogCapture capture("korvantis.sql");
  log::get_logger("korvantis.sql").set_level(log::kDebug);
  Engine e("sqlite://", {.echo = true});
  auto users = std::make_shared<Table>(
      "u", std::vector<Column>{{.name = "name"}, {.name = "password_hash"}});
  auto c = e.connect();
  c.execute("CREATE TABLE u (name, password_hash)");
  c.execute(compile(Insert{users, {{0, std::string("bob")}, {1, std::string("hunter2")}}}, e.dialect()));
  bool statement = false;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    if (line.find(R"(INSERT INTO "u")") != std::string::npos) statement = true;
  }
  EXPECT_TRUE(statement);
  EXPECT_EQ(capture.count("('bob', '***')"), 1u);
}

MetaData shop() {
  MetaData m;
  // Added child first: create-all must still create the parent first.
  m.add(std::make_shared<Table>(
      "orders",
      std::vector<Column>{
          {.name = "order_id", .type = {.kind = TypeKind::kBigInteger}, .primary_key = true, .nullable = false},
          {.name = "customer_id",
           .type = {.kind = TypeKind::kBigInteger},
           .index = true,
           .foreign_key = ForeignKey{.table = "customers", .column = "customer_id"}},
          {.name = "total", .type = {.kind = TypeKind::kNumeric, .precision = 10, .scale = 2}},
      },
      "shop", "orders placed"));
  m.add(std::make_shared<Table>(
      "customers",
      std::vector<Column>{
          {.name = "customer_id", .type = {.kind = TypeKind::kBigInteger}, .primary_key = true, .nullable = false},
          {.name = "name", .type = {.kind = TypeKind::kString, .length = 50}, .nullable = false, .unique = true,
           .comment = "display name"},
          {.name = "born", .type = {.kind = TypeKind::kDate}},
      },
      "shop"));
  return m;
}

TEST(MetaData, SortsByForeignKeysAndCopiesUnderASchema) {
  auto m = shop();
  auto sorted = m.sorted_tables();
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0]->name(), "customers");
  MetaData target;
  for (const auto& t : m.tables()) copy_table(*t, target, std::nullopt);
  EXPECT_TRUE(target.find("orders"));
  EXPECT_FALSE(target.find("shop.orders"));
  EXPECT_EQ(target.sorted_tables()[0]->name(), "customers");
  MetaData blank;
  EXPECT_EQ(copy_table(*m.tables()[0], blank, "")->key(), "orders");
  MetaData other;
  copy_table(*m.tables()[0], other, "audit");
  EXPECT_EQ(other.tables()[0]->key(), "audit.orders");
  EXPECT_EQ(other.tables()[0]->columns()[1].foreign_key->schema, "audit");
}

TEST(Ddl, PostgresqlTextCarriesSchemaIndexesAndComments) {
  auto m = shop();
  auto ddl = create_table_ddl(*m.tables()[0], Dialect::postgresql());
  ASSERT_EQ(ddl.size(), 3u);
  EXPECT_NE(ddl[0].find(R"(CREATE TABLE "shop"."orders")"), std::string::npos);
  EXPECT_NE(ddl[0].find(R"(FOREIGN KEY("customer_id") REFERENCES "shop"."customers" ("customer_id"))"),
            std::string::npos);
  EXPECT_NE(ddl[0].find(R"("total" NUMERIC(10, 2))"), std::string::npos);
  EXPECT_EQ(ddl[1], R"(CREATE INDEX "ix_shop_orders_customer_id" ON "shop"."orders" ("customer_id"))");
  EXPECT_EQ(ddl[2], R"(COMMENT ON TABLE "shop"."orders" IS 'orders placed')");
}

TEST(Ddl, CreateAllRoundTripsThroughInspection) {
  testing::TempDir dir;
  Engine e("sqlite:///" + (dir.path() / "shop.db").string());
  auto m = shop();
  create_all(e, m);
  create_all(e, m);  // existing tables are left alone
  Inspector inspector(e);
  EXPECT_EQ(inspector.get_schema_names(), (std::vector<std::string>{"main"}));
  EXPECT_EQ(inspector.get_table_names(), (std::vector<std::string>{"customers", "orders"}));
  EXPECT_TRUE(inspector.has_table("orders"));
  EXPECT_TRUE(inspector.has_table("orders", ""));  // an empty schema is the default one
  EXPECT_FALSE(inspector.has_table("nope"));
  auto columns = inspector.get_columns("orders");
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].name, "order_id");
  EXPECT_EQ(columns[0].type_name, "BIGINT");
  EXPECT_TRUE(columns[0].primary_key);
  EXPECT_FALSE(columns[0].nullable);
  EXPECT_EQ(columns[2].type, "NUMERIC(10, 2)");
  EXPECT_EQ(columns[2].precision, 10);
  EXPECT_EQ(columns[2].scale, 2);
  auto name = inspector.get_columns("customers")[1];
  EXPECT_EQ(name.type_name, "VARCHAR");
  EXPECT_EQ(name.length, 50);
  EXPECT_EQ(inspector.get_pk_constraint("orders").constrained_columns, (std::vector<std::string>{"order_id"}));
  auto fks = inspector.get_foreign_keys("orders");
  ASSERT_EQ(fks.size(), 1u);
  EXPECT_EQ(fks[0].referred_table, "customers");
  EXPECT_EQ(fks[0].constrained_columns, (std::vector<std::string>{"customer_id"}));
  EXPECT_EQ(fks[0].referred_columns, (std::vector<std::string>{"customer_id"}));
  auto c = e.connect();
  c.execute("CREATE VIEW v_orders AS SELECT order_id FROM orders");
  EXPECT_EQ(inspector.get_view_names(), (std::vector<std::string>{"v_orders"}));
  EXPECT_EQ(inspector.get_table_comment("orders"), std::nullopt);
}

TEST(Ddl, AsyncCreateAllAndTableNames) {
  AsyncEngine e("sqlite://");
  auto names = testing::run([](AsyncEngine& e) -> Task<std::vector<std::string>> {
    auto c = co_await e.connect();
    auto m = shop();
    co_await create_all(c, m);
    co_await c.commit();
    AsyncInspector inspector(c);
    co_return co_await inspector.get_table_names();
  }(e));
  EXPECT_EQ(names, (std::vector<std::string>{"customers", "orders"}));
}

TEST(Inspector, NamesAreBoundNotSpliced) {
  Engine e("sqlite://");
  Inspector inspector(e);
  EXPECT_FALSE(inspector.has_table("x' OR '1'='1"));
  EXPECT_TRUE(inspector.get_columns("x'); DROP TABLE y; --").empty());
  EXPECT_THROW(inspector.get_table_names("no\"such"), OperationalError);
}


// ---- connections in turn ------------------------------------------------------

// A connection given back goes to the waiting caller that holds the fewest,
// the oldest of its waiters first, not to the oldest waiter of all.
TEST(AsyncEngine, AConnectionGivenBackGoesToTheCallerHoldingTheFewest) {
  AsyncEngine e("sqlite://", {.pool_size = 2, .max_overflow = 0});
  boost::asio::io_context io;
  auto busy = boost::asio::make_work_guard(io);  // polled empty, it would stop
  std::vector<std::optional<AsyncEngineConnection>> held(6);
  std::vector<int> served;
  auto take = [&](std::string caller, int slot) {
    boost::asio::co_spawn(
        io,
        [](AsyncEngine& e, std::string caller, std::optional<AsyncEngineConnection>& into, std::vector<int>& served,
           int slot) -> Task<void> {
          into.emplace(co_await e.connect(std::move(caller)));
          served.push_back(slot);
        }(e, std::move(caller), held[static_cast<std::size_t>(slot)], served, slot),
        boost::asio::detached);
    while (io.poll() > 0) {
    }
  };
  take("a", 0);
  take("a", 1);
  take("a", 2);  // waits: the pool is full
  take("b", 3);
  take("a", 4);
  take("c", 5);
  EXPECT_EQ(served, (std::vector<int>{0, 1}));
  auto give_back = [&](int slot) {
    held[static_cast<std::size_t>(slot)].reset();
    while (io.poll() > 0) {
    }
  };
  give_back(0);  // a holds 1, b and c none: b's, the older of theirs
  give_back(1);  // a and c hold none, b one: a's oldest, older than c's
  give_back(3);  // c holds none, a one: c's, though a's waited longer
  give_back(2);  // a's last waiter
  EXPECT_EQ(served, (std::vector<int>{0, 1, 3, 2, 5, 4}));
  EXPECT_EQ(detail::EngineAccess::connections_in_use(e), 2u);
  held.clear();
  EXPECT_EQ(detail::EngineAccess::connections_in_use(e), 0u);
}

// ---- the lane of long statements ----------------------------------------------

enum class Outcome { kWaiting, kDone, kRefused, kFailed };

// One statement's turn in the lane: its place once given, or how its wait ended.
struct Turn {
  std::string caller;
  Outcome outcome = Outcome::kWaiting;
  std::shared_ptr<void> place;
  std::string error;
};

Task<void> take_turn(AsyncEngine& engine, Turn& turn, std::vector<std::size_t>& admitted, std::size_t index,
                     std::stop_token stop) {
  try {
    turn.place = co_await detail::EngineAccess::enter_lane(engine, turn.caller, std::move(stop));
    turn.outcome = Outcome::kDone;
    admitted.push_back(index);
  } catch (const BusyError& e) {
    turn.outcome = Outcome::kRefused;
    turn.error = e.what();
  } catch (const std::exception& e) {
    turn.outcome = Outcome::kFailed;
    turn.error = e.what();
  }
}

// Drives statements through an engine's lane one step at a time.
class Lane {
 public:
  explicit Lane(EngineOptions options) : engine_("sqlite://", std::move(options)), turns_(16) {}
  // A statement of `caller` asks for a place; its index.
  std::size_t enter(std::string caller, std::stop_token stop = {}) {
    const std::size_t i = next_++;
    turns_.at(i).caller = std::move(caller);
    boost::asio::co_spawn(io_, take_turn(engine_, turns_[i], admitted_, i, std::move(stop)), boost::asio::detached);
    settle();
    return i;
  }
  // The statement `i` ends: its place is given back.
  void leave(std::size_t i) {
    turns_.at(i).place.reset();
    settle();
  }
  void settle() {
    while (io_.poll() > 0) {
    }
  }
  const Turn& turn(std::size_t i) const { return turns_.at(i); }
  const std::vector<std::size_t>& admitted() const { return admitted_; }
  AsyncEngine& engine() { return engine_; }
  std::size_t held() const { return detail::EngineAccess::long_statements(engine_); }
  std::size_t waiting() const { return detail::EngineAccess::long_statements_waiting(engine_); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_{io_.get_executor()};  // polled empty, it would stop
  AsyncEngine engine_;
  std::vector<Turn> turns_;
  std::vector<std::size_t> admitted_;
  std::size_t next_ = 0;
};

// Places go to waiting users in turn: the one holding the fewest first, its
// oldest statement first; a user alone takes every place; beyond its share a
// statement waits and is admitted when a place frees.
TEST(LongStatements, PlacesGoToWaitingUsersInTurn) {
  struct Case {
    const char* name;
    EngineOptions options;
    std::vector<std::string> steps;  // a caller's name: its statement asks for a place; "-N": statement N ends
    std::vector<std::size_t> admitted;
    std::size_t places;
  };
  const Case cases[] = {
      {"AUserAloneTakesEveryPlace", {.pool_size = 4, .max_overflow = 0, .long_statements = 3},
       {"a", "a", "a", "a", "-1"}, {0, 1, 2, 3}, 3},
      // a fills the lane; then a, b, a, c wait. b and c hold none, so they go first, b the older.
      {"FewestHeldFirstThenOldest", {.pool_size = 4, .max_overflow = 0, .long_statements = 3},
       {"a", "a", "a", "a", "b", "a", "c", "-0", "-1", "-2", "-4"}, {0, 1, 2, 4, 6, 3, 5}, 3},
      {"AShareLeavesPlacesToOthers",
       {.pool_size = 4, .max_overflow = 0, .long_statements = 3, .long_statements_per_caller = 2},
       {"a", "a", "a", "b", "-0"}, {0, 1, 3, 2}, 3},
      {"UnnamedCallersAreOneUser",
       {.pool_size = 4, .max_overflow = 0, .long_statements = 3, .long_statements_per_caller = 1},
       {"", "", "b", "-0"}, {0, 2, 1}, 3},
      // 15 connections: a third of them.
      {"Defaults", {.pool_size = 5, .max_overflow = 10}, {"a", "a", "a", "a", "a", "a", "b", "-0"},
       {0, 1, 2, 3, 4, 6}, 5},
      // Never every connection of a pool: short work keeps one.
      {"NeverEveryConnection", {.pool_size = 2, .max_overflow = 0, .long_statements = 5}, {"a", "a", "-0"}, {0, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane(c.options);
    for (const std::string& step : c.steps) {
      if (step.starts_with("-")) {
        lane.leave(std::stoul(step.substr(1)));
      } else {
        lane.enter(step);
      }
      EXPECT_LE(lane.held(), c.places);
    }
    EXPECT_EQ(lane.admitted(), c.admitted);
    const auto ends = std::count_if(c.steps.begin(), c.steps.end(), [](const std::string& s) { return s.starts_with("-"); });
    EXPECT_EQ(lane.waiting(), c.steps.size() - static_cast<std::size_t>(ends) - c.admitted.size());
  }
}

// A statement is refused only past its user's backlog (at once) or past its
// wait's deadline; a statement whose caller has gone stops waiting. Nothing
// refused holds a place, and other users still wait their turn.
TEST(LongStatements, RefusedOnlyPastItsBacklogOrItsDeadline) {
  {
    SCOPED_TRACE("Backlog");
    Lane lane({.pool_size = 3, .max_overflow = 0, .long_statements = 2, .long_statements_waiting_per_caller = 2});
    lane.enter("a");
    lane.enter("a");
    lane.enter("a");
    lane.enter("a");
    const std::size_t over = lane.enter("a");
    EXPECT_EQ(lane.turn(over).outcome, Outcome::kRefused);  // at once: nothing else moved
    EXPECT_NE(lane.turn(over).error.find("(long_statements_waiting_per_user)"), std::string::npos)
        << lane.turn(over).error;
    const std::size_t other = lane.enter("b");
    EXPECT_EQ(lane.turn(other).outcome, Outcome::kWaiting);
    EXPECT_EQ(lane.waiting(), 3u);
    EXPECT_EQ(lane.held(), 2u);
    lane.leave(0);
    EXPECT_EQ(lane.turn(other).outcome, Outcome::kDone);  // b holds none, a one: b's turn first
  }
  {
    SCOPED_TRACE("Deadline");
    Lane lane({.pool_size = 2, .max_overflow = 0, .long_statements = 1, .long_statements_wait = std::chrono::milliseconds(0)});
    lane.enter("a");
    const std::size_t late = lane.enter("b");
    EXPECT_EQ(lane.turn(late).outcome, Outcome::kRefused);
    EXPECT_NE(lane.turn(late).error.find("(long_statements_wait_seconds)"), std::string::npos) << lane.turn(late).error;
    EXPECT_EQ(lane.waiting(), 0u);
    EXPECT_EQ(lane.held(), 1u);
    lane.leave(0);
    EXPECT_EQ(lane.held(), 0u);
  }
  {
    SCOPED_TRACE("CallerGone");
    Lane lane({.pool_size = 2, .max_overflow = 0, .long_statements = 1});
    std::stop_source gone;
    lane.enter("a");
    const std::size_t waiting = lane.enter("b", gone.get_token());
    EXPECT_EQ(lane.turn(waiting).outcome, Outcome::kWaiting);
    gone.request_stop();
    lane.settle();
    EXPECT_EQ(lane.turn(waiting).outcome, Outcome::kFailed);
    EXPECT_EQ(lane.waiting(), 0u);
    lane.leave(0);
    EXPECT_EQ(lane.held(), 0u);
  }
}

// Holds every thread of the long statement pool until opened (also when the
// test fails), so that admitted long reads stay queued behind them.
class HeldLongLane {
 public:
  HeldLongLane() : gate_(std::make_shared<testing::Gate>()) {
    const auto threads = static_cast<int>(long_statement_pool().threads());
    for (int i = 0; i < threads; ++i) long_statement_pool().post([gate = gate_] { gate->pass(); });
    held_ = gate_->await_waiting(threads);
  }
  ~HeldLongLane() { gate_->open(); }
  HeldLongLane(const HeldLongLane&) = delete;
  HeldLongLane& operator=(const HeldLongLane&) = delete;
  bool held() const { return held_; }
  void open() { gate_->open(); }

 private:
  std::shared_ptr<testing::Gate> gate_;
  bool held_ = false;
};

// A read that leaves the loop from the start: its text is longer than one
// step may match inline.
const std::string kLongPattern = "%" + std::string(100, 'x') + "%";

// One caller's heavy read through a session on `engine`: its count of
// matching rows, or how it ended. `caller` may be named after the session was opened.
Task<void> long_read(AsyncEngine& engine, std::shared_ptr<const std::string> caller, Outcome& outcome,
                     std::int64_t& count) {
  AsyncSession session(engine);
  session.set_caller(std::move(caller));
  try {
    Compiled statement{"SELECT count(*) FROM notes WHERE body NOT LIKE ?", {Datum{kLongPattern}}};
    statement.heavy = true;
    auto r = co_await session.execute(std::move(statement));
    count = std::get<std::int64_t>(r.rows.at(0).at(0));
    outcome = Outcome::kDone;
  } catch (const BusyError&) {
    outcome = Outcome::kRefused;
  } catch (...) {
    outcome = Outcome::kFailed;
  }
  co_await session.close();
}

// Short work of the same engine: a write committed to the file and a short read.
Task<void> short_work(AsyncEngine& engine, bool& done) {
  auto c = co_await engine.connect("someone else");
  co_await c.begin();
  Params one{Datum{std::int64_t{1}}};
  co_await c.execute("INSERT INTO log VALUES (?)", one);
  co_await c.commit();
  auto r = co_await c.execute("SELECT body FROM notes WHERE id = ?", one);
  done = r.rows.size() == 1;
}

// Long reads of sessions fill their lane: the pool's threads are held and
// the places taken. Beyond them a read waits for its place holding no
// connection, nothing is refused, the connections held are those of the
// admitted reads, and a commit and a short read of the same engine complete
// meanwhile; once the lane moves, every read completes.
TEST(LongStatements, AFullLaneMakesReadsWaitWithoutAConnectionAndShortWorkGoesOn) {
  struct Case {
    const char* name;
    EngineOptions options;
    std::vector<std::string> callers;  // in the order their reads are sent
    std::string expected;              // while the lane is held: A admitted, W waiting
  };
  const Case cases[] = {
      {"EngineShare", {.pool_size = 2, .max_overflow = 2, .long_statements = 2}, {"a", "b", "c"}, "AAW"},
      {"CallerShare", {.pool_size = 2, .max_overflow = 2, .long_statements = 3, .long_statements_per_caller = 1},
       {"a", "a", "b"}, "AWA"},
      {"UnnamedCallersShareOne",
       {.pool_size = 4, .max_overflow = 0, .long_statements = 3, .long_statements_per_caller = 1},
       {"", "", "b"}, "AWA"},
      // 15 connections: a third for long statements, all of them one user's if it is alone.
      {"Defaults", {.pool_size = 5, .max_overflow = 10}, {"a", "a", "a", "a", "a", "b", "c"}, "AAAAAWW"},
      {"ShareBelowThePool", {.pool_size = 2, .max_overflow = 0, .long_statements = 5}, {"a", "b"}, "AW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string url = "sqlite:///" + (dir.path() / "lanes.db").string();
    {
      Engine setup(url);
      auto s = setup.connect();
      s.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
      s.execute("CREATE TABLE log (x INTEGER)");
      for (int i = 1; i <= 3; ++i) s.execute("INSERT INTO notes (id, body) VALUES (?, 'a note')", {Datum{std::int64_t{i}}});
    }
    AsyncEngine engine(url, c.options);
    HeldLongLane lane;
    ASSERT_TRUE(lane.held());
    boost::asio::io_context io;
    std::vector<Outcome> outcomes(c.callers.size(), Outcome::kWaiting);
    std::vector<std::int64_t> counts(c.callers.size(), -1);
    std::string seen;
    for (std::size_t i = 0; i < c.callers.size(); ++i) {
      const std::size_t held = detail::EngineAccess::long_statements(engine);
      const std::size_t waiting = detail::EngineAccess::long_statements_waiting(engine);
      boost::asio::co_spawn(io, long_read(engine, std::make_shared<const std::string>(c.callers[i]), outcomes[i], counts[i]),
                            boost::asio::detached);
      while (io.poll() > 0) {
      }
      if (detail::EngineAccess::long_statements(engine) == held + 1) seen += 'A';
      if (detail::EngineAccess::long_statements_waiting(engine) == waiting + 1) seen += 'W';
      // Only the admitted reads hold a connection.
      EXPECT_EQ(detail::EngineAccess::connections_in_use(engine), detail::EngineAccess::long_statements(engine));
    }
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(outcomes, std::vector<Outcome>(c.callers.size(), Outcome::kWaiting));
    bool done = false;
    boost::asio::co_spawn(io, short_work(engine, done), boost::asio::detached);
    for (int i = 0; i < 1000 && !done; ++i) io.run_one_for(std::chrono::seconds(30));
    EXPECT_TRUE(done) << "short work waited behind the long reads";
    lane.open();
    for (int i = 0; i < 10000 && std::count(outcomes.begin(), outcomes.end(), Outcome::kWaiting) > 0; ++i) {
      io.run_one_for(std::chrono::seconds(30));
    }
    EXPECT_EQ(outcomes, std::vector<Outcome>(c.callers.size(), Outcome::kDone));
    EXPECT_EQ(counts, std::vector<std::int64_t>(c.callers.size(), 3));
    EXPECT_EQ(detail::EngineAccess::long_statements(engine), 0u);
    EXPECT_EQ(detail::EngineAccess::long_statements_waiting(engine), 0u);
    EXPECT_EQ(detail::EngineAccess::connections_in_use(engine), 0u);
  }
}

// A caller named after the session was opened (a request's user, known
// once its token was read) is the one whose share a read takes.
TEST(LongStatements, TheCallerIsReadWhenTheReadTakesItsPlace) {
  testing::TempDir dir;
  const std::string url = "sqlite:///" + (dir.path() / "lanes.db").string();
  {
    Engine setup(url);
    auto s = setup.connect();
    s.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
  }
  AsyncEngine engine(url, {.pool_size = 4, .max_overflow = 0, .long_statements = 3, .long_statements_per_caller = 1});
  HeldLongLane lane;
  ASSERT_TRUE(lane.held());
  boost::asio::io_context io;
  Outcome first = Outcome::kWaiting, second = Outcome::kWaiting;
  std::int64_t count_first = -1, count_second = -1;
  boost::asio::co_spawn(io, long_read(engine, std::make_shared<const std::string>("a"), first, count_first),
                        boost::asio::detached);
  while (io.poll() > 0) {
  }
  auto name = std::make_shared<std::string>();
  bool opened = false;
  boost::asio::co_spawn(
      io,
      [](AsyncEngine& engine, std::shared_ptr<const std::string> name, bool& opened, Outcome& outcome,
         std::int64_t& count) -> Task<void> {
        AsyncSession session(engine);
        session.set_caller(std::move(name));
        opened = true;
        co_await let_others_run();
        Compiled statement{"SELECT count(*) FROM notes WHERE body NOT LIKE ?", {Datum{kLongPattern}}};
        statement.heavy = true;
        auto r = co_await session.execute(std::move(statement));
        count = std::get<std::int64_t>(r.rows.at(0).at(0));
        outcome = Outcome::kDone;
      }(engine, name, opened, second, count_second),
      boost::asio::detached);
  for (int i = 0; i < 100 && !opened; ++i) io.poll_one();
  ASSERT_TRUE(opened);
  *name = "a";  // named after the session was opened, before its read
  while (io.poll() > 0) {
  }
  EXPECT_EQ(detail::EngineAccess::long_statements(engine), 1u);
  EXPECT_EQ(detail::EngineAccess::long_statements_waiting(engine), 1u);
  lane.open();
  for (int i = 0; i < 10000 && (first == Outcome::kWaiting || second == Outcome::kWaiting); ++i) {
    io.run_one_for(std::chrono::seconds(30));
  }
  EXPECT_EQ(first, Outcome::kDone);
  EXPECT_EQ(second, Outcome::kDone);
}

}  // namespace
}  // namespace korvantis::sql
