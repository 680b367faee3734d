// Engines across a restart of the PostgreSQL server, on a private cluster the
// test starts itself (the shared test server serves other tests meanwhile).
#include <korvantis/sql/engine.hpp>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <korvantis/sql/errors.hpp>

#include "run.hpp"
#include "support.hpp"
#include "wait.hpp"

namespace korvantis::sql {
namespace {

namespace fs = std::filesystem;
using korvantis::testing::run;

const fs::path kBin = "/usr/lib/postgresql/15/bin";

class LocalPostgres {
 public:
  LocalPostgres() : port_(korvantis::testing::free_port()) {}
  ~LocalPostgres() { pg_ctl("-m immediate stop"); }

  /// Whether the PostgreSQL server programs are installed.
  static bool installed() { return fs::exists(kBin / "initdb") && fs::exists(kBin / "pg_ctl"); }
  bool init() {
    if (::geteuid() == 0) {
      const passwd* pg = ::getpwnam("postgres");
      if (!pg || ::chown(dir_.path().c_str(), pg->pw_uid, pg->pw_gid) != 0) return false;
      prefix_ = "runuser -u postgres -- ";
    }
    return shell(prefix_ + (kBin / "initdb").string() + " -D " + data() + " -U postgres --auth=trust -N >" +
                 (dir_.path() / "initdb.log").string() + " 2>&1");
  }
  bool start() {
    return pg_ctl("-w -t 60 -l " + (dir_.path() / "pg.log").string() + " -o \"-p " + std::to_string(port_) + " -k " +
                  dir_.path().string() + " -c listen_addresses=127.0.0.1 -c fsync=off\" start");
  }
  bool stop() { return pg_ctl("-w -t 60 -m fast stop"); }
  std::string url() const { return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres"; }

 private:
  static bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }
  bool pg_ctl(const std::string& args) {
    return shell(prefix_ + (kBin / "pg_ctl").string() + " -D " + data() + " " + args + " >/dev/null 2>&1");
  }
  std::string data() const { return (dir_.path() / "data").string(); }

  korvantis::testing::TempDir dir_;
  std::uint16_t port_;
  std::string prefix_;
};

#define LOCAL_SERVER_OR_SKIP(server)                                                                       \
  if (!LocalPostgres::installed()) {                                                                       \
    if (korvantis::testing::in_ci()) FAIL() << kBin / "initdb" << " is missing (postgresql), and CI=true"; \
    GTEST_SKIP() << kBin / "initdb" << " is missing (postgresql)";                                         \
  }                                                                                                        \
  LocalPostgres server;                                                                                    \
  ASSERT_TRUE(server.init()) << "initdb failed";                                                           \
  ASSERT_TRUE(server.start())

Task<std::int64_t> select_one(AsyncEngine& engine) {
  auto c = co_await engine.connect();
  auto r = co_await c.execute("SELECT 1");
  co_await c.close();
  co_return std::get<std::int64_t>(r.rows.at(0).at(0));
}

TEST(PgRestart, PoolsServeAgainWithoutARestartOfTheirOwn) {
  LOCAL_SERVER_OR_SKIP(server);
  AsyncEngine async(server.url(), {.pool_size = 2, .max_overflow = 0, .pool_timeout = std::chrono::seconds(5)});
  Engine sync(server.url(), {.pool_size = 2, .max_overflow = 0});
  // two idle connections in each pool
  run([](AsyncEngine& e) -> Task<void> {
    auto a = co_await e.connect();
    auto b = co_await e.connect();
    co_await a.execute("SELECT 1");
    co_await b.execute("SELECT 1");
    co_await a.close();
    co_await b.close();
  }(async));
  {
    auto a = sync.connect();
    auto b = sync.connect();
    a.execute("SELECT 1");
    b.execute("SELECT 1");
  }

  ASSERT_TRUE(server.stop());
  EXPECT_THROW(run(select_one(async)), OperationalError);  // down: a clear failure, at once
  EXPECT_THROW(sync.connect().execute("SELECT 1"), OperationalError);

  ASSERT_TRUE(server.start());
  // every pooled connection died with the old server; callers never see one
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run(select_one(async)), 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::get<std::int64_t>(sync.connect().execute("SELECT 1").rows.at(0).at(0)), 1);
  }
}

TEST(PgRestart, TransactionCutByARestartFailsClearlyAndLeavesThePoolSound) {
  LOCAL_SERVER_OR_SKIP(server);
  AsyncEngine async(server.url(), {.pool_size = 1, .max_overflow = 0, .pool_timeout = std::chrono::seconds(5)});
  run([](AsyncEngine& e, LocalPostgres& server) -> Task<void> {
    auto c = co_await e.connect();
    co_await c.begin();
    co_await c.execute("SELECT 1");
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(server.start());
    bool failed = false;
    try {
      co_await c.execute("SELECT 2");
    } catch (const OperationalError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    co_await c.close();  // broken: dropped, not pooled
  }(async, server));
  EXPECT_EQ(run(select_one(async)), 1);
}

struct Load {
  std::atomic<int> before{0}, after{0}, operational{0}, other{0}, done{0};
  std::atomic<bool> restarted{false};
};

// Runs select_one until 20 of its answers came after the restart.
Task<void> load_worker(AsyncEngine& engine, Load& load) {
  int mine_after = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mine_after < 20 && std::chrono::steady_clock::now() < deadline) {
    const bool late = load.restarted.load();
    try {
      co_await select_one(engine);
      (late ? load.after : load.before)++;
      if (late) ++mine_after;
    } catch (const OperationalError&) {
      ++load.operational;
    } catch (...) {
      ++load.other;
    }
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  ++load.done;
}

TEST(PgRestart, RestartUnderLoadGivesOperationalErrorsOnlyAndRecovers) {
  LOCAL_SERVER_OR_SKIP(server);
  AsyncEngine engine(server.url(), {.pool_size = 8, .max_overflow = 0, .pool_timeout = std::chrono::seconds(5)});
  constexpr int kWorkers = 16;
  Load load;
  boost::asio::io_context io;
  for (int w = 0; w < kWorkers; ++w) boost::asio::co_spawn(io, load_worker(engine, load), boost::asio::detached);
  std::thread loop([&] { io.run(); });
  EXPECT_TRUE(korvantis::testing::wait_until([&] { return load.before.load() >= 100; }, std::chrono::seconds(60)));
  EXPECT_TRUE(server.stop());
  EXPECT_TRUE(server.start());
  load.restarted = true;
  loop.join();
  EXPECT_EQ(load.done.load(), kWorkers);
  EXPECT_EQ(load.after.load(), kWorkers * 20);  // every worker is served again
  EXPECT_EQ(load.other.load(), 0);              // failures while down are OperationalError, nothing else
}

}  // namespace
}  // namespace korvantis::sql
