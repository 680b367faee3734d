#include <korvantis/sql/driver.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/sql/detail/engine_access.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis/sql/statement.hpp>
#include <korvantis/sql/url.hpp>

#include "gate.hpp"
#include "run.hpp"
#include "support.hpp"
#include "wait.hpp"

namespace korvantis::sql {
namespace {

using korvantis::testing::run;
using korvantis::testing::unique_name;

std::unique_ptr<Connector> connector(const std::string& url, ConnectArgs args = {}) {
  return make_connector(Url::parse(url), args);
}

// The server URL with another password or port.
std::string with_password(const std::string& url, const std::string& password) {
  Url u = Url::parse(url);
  u.password = password;
  return u.render(false);
}

std::string with_port(const std::string& url, std::uint16_t port) {
  Url u = Url::parse(url);
  u.port = port;
  return u.render(false);
}

std::int64_t integer(const Datum& d) { return std::get<std::int64_t>(d); }

TEST(PostgresqlDriver, RoundTripsEveryDatumKind) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto c = connector(url)->connect();
  const std::string table = unique_name("t");
  c->execute("CREATE TEMPORARY TABLE " + table +
                 " (a bigint, b double precision, c text, d bytea, e boolean, f integer, g numeric(10, 2),"
                 " h timestamp, i date, j varchar(20))",
             {});
  Params in{std::int64_t{-9007199254740993}, 2.5, std::string("x'); DROP TABLE t; --"), Blob{0, 1, 255, 92},
            true, std::monostate{}, std::string("12.30"), std::string("2024-02-29 13:14:15"),
            std::string("2024-02-29"), std::string("名字")};
  auto r = c->execute("INSERT INTO " + table + " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)", in);
  EXPECT_EQ(r.rowcount, 1);
  auto rows = c->execute("SELECT a, b, c, d, e, f, g, h, i, j FROM " + table, {});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], in);
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
  EXPECT_EQ(rows.rowcount, -1);
  auto special = c->execute("SELECT $1::float8, $2::float8, $3::smallint, 1::oid", {1.0 / 0.0, -0.125, std::int64_t{7}});
  EXPECT_EQ(special.rows[0], (Row{1.0 / 0.0, -0.125, std::int64_t{7}, std::int64_t{1}}));
  EXPECT_EQ(c->execute("UPDATE " + table + " SET f = 1", {}).rowcount, 1);
  EXPECT_EQ(c->execute("DELETE FROM " + table + " WHERE a = $1", {std::int64_t{0}}).rowcount, 0);
}

TEST(PostgresqlDriver, AsyncConnectionRunsStatementsOnTheLoop) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto conn = connector(url);
  auto rows = run([](Connector& c) -> Task<Result> {
    auto a = co_await c.async_connect();
    co_await a->execute("BEGIN", {});
    EXPECT_TRUE(a->in_transaction());
    Params params{std::int64_t{41}, std::string("x")};
    auto r = co_await a->execute("SELECT $1 + 1 AS n, $2::text AS s, NULL AS z FROM generate_series(1, 3)", params);
    co_await a->execute("ROLLBACK", {});
    EXPECT_FALSE(a->in_transaction());
    EXPECT_FALSE(a->is_broken());
    co_return r;
  }(*conn));
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"n", "s", "z"}));
  EXPECT_EQ(rows.rows[2], (Row{std::int64_t{42}, std::string("x"), std::monostate{}}));
}

// A result of many rows is turned into values a slice at a time, on both
// paths a statement leaves by; the slices join into the whole result, in
// order, with its columns.
TEST(PostgresqlDriver, ManyRowsAreReadWholeAndInOrder) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto conn = connector(url);
  constexpr std::size_t kRows = 2501;
  Result whole;
  RowBlock block;
  bool inline_started = false;
  run([](Connector& c, Result& whole, RowBlock& block, bool& inline_started) -> Task<void> {
    auto a = co_await c.async_connect();
    const std::string sql = "SELECT g AS n, 'row ' || g AS s FROM generate_series(1, 2501) g ORDER BY g";
    whole = co_await a->execute(sql, {});
    inline_started = a->execute_inline(sql, {}, block) == AsyncConnection::Inline::kUnfinished;
    if (inline_started) co_await a->finish(block);
  }(*conn, whole, block, inline_started));
  ASSERT_TRUE(inline_started);
  EXPECT_EQ(whole.columns, (std::vector<std::string>{"n", "s"}));
  ASSERT_EQ(whole.rows.size(), kRows);
  ASSERT_EQ(block.width, 2u);
  ASSERT_EQ(block.rows(), kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    const Row expected{static_cast<std::int64_t>(i + 1), "row " + std::to_string(i + 1)};
    ASSERT_EQ(whole.rows[i], expected) << i;
    ASSERT_EQ(Row(block.row(i), block.row(i) + 2), expected) << i;
  }
}

// Values far larger than the socket's buffer: sending waits for room while
// the server reads, on every path a statement leaves by (alone, behind a
// deferred BEGIN, and started inline then finished).
TEST(PostgresqlDriver, StatementsLargerThanTheSocketBufferAreSentWhole) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto conn = connector(url);
  run([](Connector& c) -> Task<void> {
    auto a = co_await c.async_connect();
    const std::string text(24u << 20, 'x');
    const Blob bytes(8u << 20, 0xab);
    const std::string sql = "SELECT length($1::text) || right($1::text, 2), length($2::bytea)";
    const Row expected{std::string("25165826yz"), std::int64_t{8u << 20}};
    Params params{text + "yz", bytes};

    auto alone = co_await a->execute(sql, params);
    EXPECT_EQ(alone.rows.at(0), expected);

    co_await a->execute("BEGIN", {});
    auto with_begin = co_await a->execute(sql, params);
    EXPECT_EQ(with_begin.rows.at(0), expected);
    co_await a->execute("ROLLBACK", {});
    co_await a->execute("SELECT 1", {});  // reads the ROLLBACK's answer: the connection is settled again

    RowBlock block;
    auto started = a->execute_inline(sql, params, block);
    if (started == AsyncConnection::Inline::kUnfinished) {
      co_await a->finish(block);
    } else {
      ADD_FAILURE() << "not started inline";
    }
    EXPECT_EQ(block.values, expected);
    EXPECT_FALSE(a->is_broken());
  }(*conn));
}

TEST(PostgresqlDriver, AsyncConnectionOutlivesTheLoopThatOpenedIt) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto conn = connector(url);
  std::unique_ptr<AsyncConnection> a = run(conn->async_connect());  // that io_context is gone now
  auto r = run([](AsyncConnection& a) -> Task<Result> { co_return co_await a.execute("SELECT 7", {}); }(*a));
  EXPECT_EQ(integer(r.rows.at(0).at(0)), 7);
  std::thread other([&] {
    auto again = run([](AsyncConnection& a) -> Task<Result> { co_return co_await a.execute("SELECT 8", {}); }(*a));
    EXPECT_EQ(integer(again.rows.at(0).at(0)), 8);
  });
  other.join();
}

// Event loops built one after another, usually at the same address, share
// one pooled connection: each must find it working on its own loop.
TEST(PostgresqlDriver, PooledConnectionServesEachLaterEventLoop) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  AsyncEngine engine(url, {.pool_size = 1, .max_overflow = 0});
  auto backend = [](AsyncEngine& e, bool leave_rollback) -> Task<std::int64_t> {
    auto c = co_await e.connect();
    if (leave_rollback) co_await c.begin();
    auto r = co_await c.execute("SELECT pg_backend_pid()");
    if (leave_rollback) co_await c.close();  // the rollback's answer is read on a later loop
    co_return integer(r.rows.at(0).at(0));
  };
  std::optional<boost::asio::io_context> io;
  std::vector<std::int64_t> pids;
  for (int round = 0; round < 4; ++round) {
    io.emplace();
    auto pid = boost::asio::co_spawn(*io, backend(engine, round % 2 == 0), boost::asio::use_future);
    io->run();
    pids.push_back(pid.get());
    io.reset();
  }
  // one connection served every loop
  EXPECT_EQ(pids, std::vector<std::int64_t>(pids.size(), pids.front()));
}

// A loop destroyed while a statement waits on the server: the connection
// is not given to the next loop half-used.
TEST(PostgresqlDriver, StatementAbandonedWithItsLoopLeavesThePoolSound) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto admin = connector(url)->connect();
  const std::string table = unique_name("held");
  admin->execute("CREATE TABLE " + table + " (x integer)", {});
  admin->execute("BEGIN", {});
  admin->execute("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE", {});
  AsyncEngine engine(url, {.pool_size = 1, .max_overflow = 0});
  std::optional<boost::asio::io_context> io;
  io.emplace();
  auto pending = boost::asio::co_spawn(
      *io,
      [](AsyncEngine& e, std::string table) -> Task<void> {
        auto c = co_await e.connect();
        co_await c.execute("SELECT count(*) FROM " + table);  // waits for the lock
      }(engine, table),
      boost::asio::use_future);
  // step the loop until the server holds the statement
  auto waiting = [&] {
    io->poll();
    auto r = admin->execute("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = $1::regclass", {table});
    return integer(r.rows[0][0]) > 0;
  };
  ASSERT_TRUE(korvantis::testing::wait_until(waiting, std::chrono::seconds(30)))
      << "the statement never reached the server";
  ASSERT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  io.reset();  // destroys the waiting coroutine and its lease
  admin->execute("ROLLBACK", {});
  auto r = run([](AsyncEngine& e) -> Task<Result> {
    auto c = co_await e.connect();
    co_return co_await c.execute("SELECT 5");
  }(engine));
  EXPECT_EQ(integer(r.rows.at(0).at(0)), 5);
  admin->execute("DROP TABLE " + table, {});
}

TEST(PostgresqlDriver, ClassifiesBySqlstateWithoutValues) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto c = connector(url)->connect();
  const std::string table = unique_name("u");
  c->execute("CREATE TEMPORARY TABLE " + table + " (name text UNIQUE NOT NULL, n integer)", {});
  c->execute("INSERT INTO " + table + " VALUES ($1, 1)", {std::string("topsecret")});
  try {
    c->execute("INSERT INTO " + table + " VALUES ($1, 2)", {std::string("topsecret")});
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
    EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("unique"), std::string::npos) << e.what();
  }
  try {
    c->execute("INSERT INTO " + table + " VALUES ('a', $1)", {std::string("notanumber")});
    FAIL();
  } catch (const DataError& e) {
    EXPECT_EQ(e.sqlstate(), "22P02");
    EXPECT_EQ(std::string(e.what()).find("notanumber"), std::string::npos) << e.what();
  }
  EXPECT_THROW(c->execute("SELEC 1", {}), ProgrammingError);
  EXPECT_THROW(c->execute("SELECT * FROM missing_table_xyz", {}), ProgrammingError);
  EXPECT_THROW(c->execute("SELECT 1 / 0", {}), DataError);
  c->execute("BEGIN", {});
  EXPECT_THROW(c->execute("SELECT 1 / 0", {}), DataError);
  EXPECT_TRUE(c->in_transaction());  // failed transaction: still open until rolled back
  EXPECT_THROW(c->execute("SELECT 1", {}), DatabaseError);
  c->execute("ROLLBACK", {});
  EXPECT_EQ(integer(c->execute("SELECT 1", {}).rows[0][0]), 1);
  EXPECT_FALSE(c->is_broken());
}

TEST(PostgresqlDriver, WrongPasswordIsOperationalWithoutThePassword) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto bad = connector(with_password(url, "wrong-hunter2"));
  try {
    bad->connect();
    FAIL();
  } catch (const OperationalError& e) {
    EXPECT_NE(std::string(e.what()).find("password authentication failed"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
  EXPECT_THROW(run(bad->async_connect()), OperationalError);
}

// A failed connect must leave alone the descriptor numbers libpq closed: a
// number is handed out again at once, here to sockets that another thread of
// the same event loop registers while the connects fail. libpq closes a
// socket when it moves on to the next host (the first one refuses); the last
// host fails after the first exchange (SSL asked of a server without it, no
// password work). A registration removed by mistake never sees its data.
TEST(PostgresqlDriver, FailedConnectsLeaveReusedDescriptorsAlone) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  const Url u = Url::parse(url);
  const std::string closed = std::to_string(korvantis::testing::free_port());
  ConnectArgs args{{"host", *u.host + "," + *u.host + "," + *u.host},
                   {"port", closed + "," + closed + "," + std::to_string(u.port.value_or(5432))},
                   {"sslmode", "require"}};
  auto refused = connector(url, args);
  namespace asio = boost::asio;
  asio::io_context io;
  std::atomic<bool> done = false;
  std::atomic<int> failed_connects = 0, other_errors = 0, registrations = 0, lost = 0;

  auto connects = [&]() -> Task<void> {
    while (!done) {
      try {
        co_await refused->async_connect();
        other_errors++;
      } catch (const OperationalError&) {
        failed_connects++;
      } catch (...) {
        other_errors++;
      }
    }
  };
  auto registers = [&]() -> Task<void> {
    using asio::experimental::awaitable_operators::operator||;
    auto executor = co_await asio::this_coro::executor;
    while (!done) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        other_errors++;
        co_return;
      }
      asio::posix::stream_descriptor watched(executor, fds[0]);  // registered from here on
      const char byte = 'x';
      if (::write(fds[1], &byte, 1) != 1) other_errors++;
      asio::steady_timer timer(executor, std::chrono::seconds(2));
      auto outcome = co_await (watched.async_wait(asio::posix::descriptor_base::wait_read,
                                                  asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 1) lost++;
      registrations++;
      ::close(fds[1]);
    }
  };
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, connects(), asio::detached);
  for (int i = 0; i < 2; ++i) asio::co_spawn(io, registers(), asio::detached);
  std::thread stopper([&] {
    // The window opens once both kinds of work run, however late the loop's threads start.
    korvantis::testing::wait_until([&] { return failed_connects > 50 && registrations > 50; },
                                   std::chrono::seconds(60));
    korvantis::testing::wait_until([&] { return failed_connects >= 3000; }, std::chrono::seconds(3));
    done = true;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run_for(std::chrono::seconds(90)); });
  for (auto& t : threads) t.join();
  stopper.join();
  EXPECT_TRUE(io.stopped()) << "work still pending";
  EXPECT_GT(failed_connects, 50);
  EXPECT_GT(registrations, 50);
  EXPECT_EQ(other_errors, 0);
  EXPECT_EQ(lost, 0) << "registrations removed by a failed connect, of " << registrations;
}

TEST(PostgresqlDriver, UnreachableServerIsOperational) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto none = connector(with_port(url, korvantis::testing::free_port()));
  EXPECT_THROW(none->connect(), OperationalError);
  EXPECT_THROW(run(none->async_connect()), OperationalError);
}

TEST(PostgresqlDriver, SilentServerTimesOutTheConnect) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  // a listener that completes the handshake and then never answers
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ConnectArgs args;
  args["timeout"] = 0.3;
  auto silent = connector(with_port(url, ntohs(addr.sin_port)), args);
  try {
    run(silent->async_connect());
    ADD_FAILURE();
  } catch (const OperationalError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  ::close(fd);
}

TEST(PostgresqlDriver, CommandTimeoutStopsTheStatement) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  ConnectArgs args;
  args["command_timeout"] = 0.2;
  auto conn = connector(url, args);
  run([](Connector& c) -> Task<void> {
    auto a = co_await c.async_connect();
    bool timed_out = false;
    try {
      co_await a->execute("SELECT pg_sleep(10)", {});
    } catch (const OperationalError& e) {
      timed_out = true;
      EXPECT_EQ(e.sqlstate(), "57014");
    }
    EXPECT_TRUE(timed_out);
    // stopped by the server, the connection serves on; by the client's timer, it is dropped
    if (!a->is_broken()) {
      auto again = co_await a->execute("SELECT 1", {});
      EXPECT_EQ(integer(again.rows[0][0]), 1);
    }
  }(*conn));
  // blocking connections: the server stops the statement
  auto sync = conn->connect();
  try {
    sync->execute("SELECT pg_sleep(10)", {});
    ADD_FAILURE() << "not stopped";
  } catch (const OperationalError& e) {
    EXPECT_EQ(e.sqlstate(), "57014");
  }
  EXPECT_EQ(integer(sync->execute("SELECT 1", {}).rows[0][0]), 1);
}

// A stop cancels the statement on the server, sent either way a statement
// may go (awaited whole, or sent at once and finished later); the connection
// is not used again, as a cancel request may still be on its way.
TEST(PostgresqlDriver, StoppedTokenCancelsTheRunningStatement) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  ConnectArgs args;
  args["command_timeout"] = nullptr;  // only the stop ends the statement
  auto conn = connector(url, args);
  for (const bool sent_at_once : {false, true}) {
    run([](Connector& c, bool sent_at_once) -> Task<void> {
      auto a = co_await c.async_connect();
      std::stop_source source;
      a->watch(source.get_token());
      auto executor = co_await boost::asio::this_coro::executor;  // first: g++ 12 mishandles it inside a call
      boost::asio::post(executor, [&source] { source.request_stop(); });
      const std::string sql = "SELECT pg_sleep(60)";
      try {
        if (sent_at_once) {
          RowBlock block;
          EXPECT_EQ(a->execute_inline(sql, {}, block), AsyncConnection::Inline::kUnfinished);
          co_await a->finish(block);
        } else {
          co_await a->execute(sql, {});
        }
        ADD_FAILURE() << "not stopped";
      } catch (const OperationalError& e) {
        EXPECT_EQ(e.sqlstate(), "57014") << e.what();
      }
      EXPECT_TRUE(a->is_broken());
      EXPECT_THROW(co_await a->execute("SELECT 1", {}), OperationalError);
    }(*conn, sent_at_once));
  }
}

// Waits until the server process of `pid` is gone.
void wait_backend_gone(Connection& admin, std::int64_t pid) {
  EXPECT_TRUE(korvantis::testing::wait_until([&] {
    return integer(admin.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid}).rows[0][0]) == 0;
  })) << "backend " << pid << " still alive";
}

TEST(PostgresqlDriver, IdleConnectionDroppedByTheServerReconnects) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto conn = connector(url);
  auto admin = conn->connect();
  auto sync = conn->connect();
  const auto sync_pid = integer(sync->execute("SELECT pg_backend_pid()", {}).rows[0][0]);
  admin->execute("SELECT pg_terminate_backend($1)", {sync_pid});
  wait_backend_gone(*admin, sync_pid);
  EXPECT_NE(integer(sync->execute("SELECT pg_backend_pid()", {}).rows[0][0]), sync_pid);
  EXPECT_FALSE(sync->is_broken());

  run([](Connector& c, Connection& admin) -> Task<void> {
    auto a = co_await c.async_connect();
    const auto pid = integer((co_await a->execute("SELECT pg_backend_pid()", {})).rows[0][0]);
    admin.execute("SELECT pg_terminate_backend($1)", {pid});
    wait_backend_gone(admin, pid);
    const auto again = integer((co_await a->execute("SELECT pg_backend_pid()", {})).rows[0][0]);
    EXPECT_NE(again, pid);
    EXPECT_FALSE(a->is_broken());
  }(*conn, *admin));
}

TEST(PostgresqlDriver, ConnectionLostInATransactionIsOperationalAndBroken) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto conn = connector(url);
  auto admin = conn->connect();
  run([](Connector& c, Connection& admin) -> Task<void> {
    auto a = co_await c.async_connect();
    co_await a->execute("BEGIN", {});
    const auto pid = integer((co_await a->execute("SELECT pg_backend_pid()", {})).rows[0][0]);
    admin.execute("SELECT pg_terminate_backend($1)", {pid});
    wait_backend_gone(admin, pid);
    bool failed = false;
    try {
      co_await a->execute("SELECT 1", {});
    } catch (const OperationalError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(a->is_broken());
  }(*conn, *admin));
}

TEST(PostgresqlDriver, DeferredBeginAndUnawaitedRollbackKeepTransactionsExact) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto conn = connector(url);
  auto admin = conn->connect();
  const std::string table = unique_name("tx");
  admin->execute("CREATE TABLE " + table + " (x integer)", {});
  run([](Connector& c, Connection& admin, std::string table) -> Task<void> {
    auto a = co_await c.async_connect();
    auto count = [&]() -> Task<std::int64_t> {
      auto r = co_await a->execute("SELECT count(*) FROM " + table, {});
      co_return integer(r.rows[0][0]);
    };
    co_await a->execute("BEGIN", {});
    EXPECT_TRUE(a->in_transaction());
    co_await a->execute("COMMIT", {});  // nothing ran: nothing to end
    EXPECT_FALSE(a->in_transaction());

    co_await a->execute("BEGIN", {});
    EXPECT_EQ((co_await a->execute("INSERT INTO " + table + " VALUES (1)", {})).rowcount, 1);
    co_await a->execute("ROLLBACK", {});
    EXPECT_FALSE(a->in_transaction());
    // the rollback holds no lock once sent: the table can be locked at once
    admin.execute("BEGIN", {});
    admin.execute("SET LOCAL lock_timeout = '10s'", {});
    admin.execute("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE", {});
    admin.execute("ROLLBACK", {});
    EXPECT_EQ(co_await count(), 0);

    co_await a->execute("BEGIN", {});
    co_await a->execute("INSERT INTO " + table + " VALUES (2)", {});
    co_await a->execute("COMMIT", {});
    EXPECT_EQ(co_await count(), 1);

    co_await a->execute("BEGIN", {});
    bool failed = false;
    try {
      co_await a->execute("SELECT * FROM no_such_table_here", {});
    } catch (const ProgrammingError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(a->in_transaction());
    co_await a->execute("ROLLBACK", {});
    EXPECT_EQ(co_await count(), 1);
    EXPECT_FALSE(a->is_broken());

    // a connection that dies with a rollback in flight comes back at the next statement
    co_await a->execute("BEGIN", {});
    const auto pid = integer((co_await a->execute("SELECT pg_backend_pid()", {})).rows[0][0]);
    co_await a->execute("ROLLBACK", {});
    admin.execute("SELECT pg_terminate_backend($1)", {pid});
    wait_backend_gone(admin, pid);
    EXPECT_EQ(co_await count(), 1);
    EXPECT_FALSE(a->is_broken());
  }(*conn, *admin, table));
  admin->execute("DROP TABLE " + table, {});
}

TEST(PostgresqlDriver, RejectsUnknownConnectArgs) {
  ConnectArgs args;
  args["bogus"] = 1;
  EXPECT_THROW(connector("postgresql://u:p@127.0.0.1:1/db", args), InterfaceError);
  ConnectArgs bad_timeout;
  bad_timeout["connect_timeout"] = -1;
  EXPECT_THROW(connector("postgresql+asyncpg://u:p@127.0.0.1:1/db", bad_timeout), ValueError);
}


enum class LongOutcome { kWaiting, kDone, kRefused, kFailed };

// One caller's heavy read through a session: a count of the whole of `table`.
Task<void> pg_long_read(AsyncEngine& engine, std::string caller, TablePtr table, LongOutcome& outcome,
                        std::string& error) {
  AsyncSession session(engine);
  session.set_caller(std::make_shared<const std::string>(std::move(caller)));
  try {
    co_await session.scalar_int(Select::count(std::move(table)));
    outcome = LongOutcome::kDone;
  } catch (const BusyError& e) {
    outcome = LongOutcome::kRefused;
    error = e.what();
  } catch (const std::exception& e) {
    outcome = LongOutcome::kFailed;
    error = e.what();
  }
  co_await session.close();
}

// The server processes of the engine's connections, by their application name.
std::vector<std::int64_t> backends(Connection& admin, const std::string& application) {
  std::vector<std::int64_t> pids;
  for (const Row& row : admin.execute("SELECT pid FROM pg_stat_activity WHERE application_name = $1 ORDER BY pid",
                                      {Datum{application}}).rows) {
    pids.push_back(integer(row.at(0)));
  }
  return pids;
}

// A connection opened beyond pool_size for a burst stays for the next one
// rather than closing when given back: the second burst runs on the same
// server processes.
TEST(PostgresqlDriver, ConnectionsOfABurstServeTheNext) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  const std::string application = unique_name("burst");
  auto watcher = connector(url)->connect();
  ConnectArgs args;
  args["application_name"] = application;
  AsyncEngine engine(url, {.connect_args = args, .pool_size = 1, .max_overflow = 1});
  auto burst = [](AsyncEngine& engine) -> Task<void> {
    auto a = co_await engine.connect();
    auto b = co_await engine.connect();
    co_await a.execute("SELECT 1");
    co_await b.execute("SELECT 1");
  };
  run(burst(engine));
  const auto first = backends(*watcher, application);
  EXPECT_EQ(first.size(), 2u);
  run(burst(engine));
  EXPECT_EQ(backends(*watcher, application), first);
}

// Heavy reads blocked behind a table lock fill the lane: a user alone takes
// every place, reads beyond wait for theirs holding no connection, one past
// its user's backlog is refused while the others still wait, with nothing
// sent, cancelled or reconnected (the engine's server processes stay the
// same); a short read and a commit complete meanwhile, and once the lock
// goes every waiting read is admitted and completes.
TEST(PostgresqlDriver, LongStatementsHoldAtMostTheirShareOfConnections) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  const std::string locked = unique_name("locked");
  const std::string log = unique_name("log");
  const std::string application = unique_name("lane");
  auto admin = connector(url)->connect();
  auto watcher = connector(url)->connect();
  admin->execute("CREATE TABLE " + locked + " (x integer)", {});
  admin->execute("CREATE TABLE " + log + " (x integer)", {});
  struct Drop {
    Connection& admin;
    std::string tables;
    ~Drop() {
      try {
        admin.execute("ROLLBACK", {});
        admin.execute("DROP TABLE IF EXISTS " + tables, {});
      } catch (...) {
      }
    }
  } drop{*admin, locked + ", " + log};
  admin->execute("BEGIN", {});
  admin->execute("LOCK TABLE " + locked + " IN ACCESS EXCLUSIVE MODE", {});
  auto table = std::make_shared<Table>(locked, std::vector<Column>{{.name = "x", .type = {.kind = TypeKind::kInteger}}});
  ConnectArgs args;
  args["application_name"] = application;
  AsyncEngine engine(url, {.connect_args = args, .pool_size = 2, .max_overflow = 2, .long_statements = 2,
                           .long_statements_waiting_per_caller = 1});
  run([](AsyncEngine& engine, Connection& admin, Connection& watcher, TablePtr table, std::string log,
         std::string application) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const std::vector<std::string> callers{"a", "a", "b", "a", "a"};
    const std::string expected = "AAWWR";  // admitted, waiting, refused
    std::vector<LongOutcome> outcomes(callers.size(), LongOutcome::kWaiting);
    std::vector<std::string> errors(callers.size());
    std::string seen;
    std::vector<std::int64_t> before;
    for (std::size_t i = 0; i < callers.size(); ++i) {
      const std::size_t held = detail::EngineAccess::long_statements(engine);
      const std::size_t waiting = detail::EngineAccess::long_statements_waiting(engine);
      if (expected[i] == 'R') before = backends(watcher, application);
      boost::asio::co_spawn(ex, pg_long_read(engine, callers[i], table, outcomes[i], errors[i]), boost::asio::detached);
      EXPECT_TRUE(co_await testing::co_wait_until(
          [&] {
            return detail::EngineAccess::long_statements(engine) > held ||
                   detail::EngineAccess::long_statements_waiting(engine) > waiting ||
                   outcomes[i] != LongOutcome::kWaiting;
          },
          std::chrono::seconds(30)));
      if (outcomes[i] == LongOutcome::kRefused) {
        seen += 'R';
      } else if (detail::EngineAccess::long_statements(engine) > held) {
        seen += 'A';
      } else if (detail::EngineAccess::long_statements_waiting(engine) > waiting) {
        seen += 'W';
      } else {
        seen += '?';
      }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_NE(errors[4].find("(long_statements_waiting_per_user)"), std::string::npos) << errors[4];
    // The refusal sent nothing and dropped no connection.
    EXPECT_EQ(backends(watcher, application), before);
    // The waiting reads hold no connection: only the two admitted do.
    EXPECT_EQ(detail::EngineAccess::connections_in_use(engine), 2u);
    {
      auto c = co_await engine.connect("someone else");
      EXPECT_EQ(integer((co_await c.execute("SELECT 1")).rows.at(0).at(0)), 1);
      co_await c.begin();
      co_await c.execute("INSERT INTO " + log + " VALUES (1)");
      co_await c.commit();
    }
    admin.execute("ROLLBACK", {});  // the lock goes: the admitted reads end, the waiting ones follow
    EXPECT_TRUE(co_await testing::co_wait_until(
        [&] { return std::count(outcomes.begin(), outcomes.end(), LongOutcome::kWaiting) == 0; },
        std::chrono::seconds(30)));
    EXPECT_EQ(outcomes, (std::vector<LongOutcome>{LongOutcome::kDone, LongOutcome::kDone, LongOutcome::kDone,
                                                  LongOutcome::kDone, LongOutcome::kRefused}));
    EXPECT_EQ(detail::EngineAccess::long_statements(engine), 0u);
    EXPECT_EQ(detail::EngineAccess::long_statements_waiting(engine), 0u);
    EXPECT_EQ(detail::EngineAccess::connections_in_use(engine), 0u);
  }(engine, *admin, *watcher, table, log, application));
}

}  // namespace
}  // namespace korvantis::sql
