#include <korvantis/redis/pool.hpp>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

#include "run.hpp"
#include "support.hpp"
#include "wait.hpp"

namespace korvantis::redis {
namespace {

using korvantis::testing::unique_name;
using namespace std::chrono_literals;
using namespace std::string_literals;

#define REDIS_OPTIONS(var)                                       \
  KORVANTIS_REQUIRE_ENV_URL(var##_url, "KORVANTIS_TEST_REDIS_URL") \
  PoolOptions var = PoolOptions::from_url(var##_url)

TEST(RedisPool, CommandsTravelAsArgumentVectors) {
  REDIS_OPTIONS(opts);
  Pool pool(opts);
  auto c = pool.client();
  const std::string key = unique_name("k");
  // spaces, newlines, a NUL and protocol text stay one argument
  const std::string value = "a b\r\n*3\r\n$3\r\nDEL\r\n\0end"s;
  EXPECT_EQ(c.command({"SET", key, value}).str, "OK");
  auto got = c.command({"GET", key});
  EXPECT_EQ(got.kind, Reply::Kind::kString);
  EXPECT_EQ(got.str, value);
  EXPECT_EQ(c.command({"EXISTS", key}).integer, 1);
  EXPECT_TRUE(c.command({"GET", key + "_missing"}).is_nil());
  c.command({"RPUSH", key + "_l", "x", "y"});
  auto list = c.command({"LRANGE", key + "_l", "0", "-1"});
  ASSERT_EQ(list.kind, Reply::Kind::kArray);
  ASSERT_EQ(list.elements.size(), 2u);
  EXPECT_EQ(list.elements[1].str, "y");
  c.command({"DEL", key, key + "_l"});
  EXPECT_THROW(c.command({}), ValueError);
}

TEST(RedisPool, ErrorReplyIsResponseErrorAndKeepsTheConnection) {
  REDIS_OPTIONS(opts);
  Pool pool(opts);
  auto c = pool.client();
  EXPECT_THROW(c.command({"NOSUCHCOMMAND", "x"}), ResponseError);
  EXPECT_EQ(pool.open_connections(), 1u);
  EXPECT_EQ(c.command({"PING"}).str, "PONG");
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(RedisPool, ClientsShareTheirPool) {
  REDIS_OPTIONS(opts);
  Pool pool(opts);
  auto a = pool.client();
  auto b = pool.client();
  EXPECT_EQ(a.pool(), b.pool());
  EXPECT_NE(Pool(opts), pool);
}

TEST(RedisPool, SelectsTheDatabase) {
  REDIS_OPTIONS(opts);
  opts.db = 5;
  Pool pool(opts);
  const std::string key = unique_name("db");
  pool.client().command({"SET", key, "1"});
  opts.db = 0;
  EXPECT_TRUE(Pool(opts).client().command({"GET", key}).is_nil());
  pool.client().command({"DEL", key});
}

TEST(RedisPool, WrongPasswordIsAConnectionErrorWithoutThePassword) {
  REDIS_OPTIONS(opts);
  opts.password = "wrong-hunter2";
  Pool pool(opts);
  try {
    pool.client().command({"PING"});
    FAIL() << "login accepted";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("login refused"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(pool.open_connections(), 0u);
}

TEST(RedisPool, UnreachableServerIsAConnectionError) {
  PoolOptions opts{.port = korvantis::testing::free_port(), .socket_connect_timeout = 2s};
  Pool pool(opts);
  try {
    pool.client().command({"PING"});
    FAIL() << "connected to nothing";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot connect"), std::string::npos) << e.what();
  }
  EXPECT_EQ(pool.open_connections(), 0u);
}

TEST(RedisPool, SlowReplyTimesOutAndDropsTheConnection) {
  REDIS_OPTIONS(opts);
  opts.socket_timeout = 200ms;
  Pool pool(opts);
  auto c = pool.client();
  EXPECT_THROW(c.command({"BLPOP", unique_name("never"), "5"}), TimeoutError);
  EXPECT_EQ(pool.open_connections(), 0u);
  EXPECT_EQ(c.command({"PING"}).str, "PONG");
}

TEST(RedisPool, ExhaustedPoolFailsAfterItsWait) {
  REDIS_OPTIONS(opts);
  opts.max_connections = 1;
  opts.pool_timeout = 100ms;
  opts.socket_timeout.reset();
  Pool pool(opts);
  const std::string key = unique_name("wake");
  std::thread holder([&] { pool.client().command({"BLPOP", key, "0"}); });
  EXPECT_TRUE(korvantis::testing::wait_until([&] { return pool.open_connections() > 0; }));
  try {
    pool.client().command({"PING"});
    ADD_FAILURE() << "got a second connection";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("pool exhausted"), std::string::npos) << e.what();
  }
  opts.max_connections = 2;
  Pool(opts).client().command({"LPUSH", key, "go"});
  holder.join();
  EXPECT_EQ(pool.client().command({"PING"}).str, "PONG");
}

TEST(RedisPool, KilledIdleConnectionIsReplaced) {
  REDIS_OPTIONS(opts);
  Pool pool(opts);
  auto c = pool.client();
  const auto id = c.command({"CLIENT", "ID"}).integer;
  Pool(opts).client().command({"CLIENT", "KILL", "ID", std::to_string(id)});
  EXPECT_EQ(c.command({"PING"}).str, "PONG");
  EXPECT_NE(c.command({"CLIENT", "ID"}).integer, id);
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(RedisPool, DisconnectKeepsThePoolUsable) {
  REDIS_OPTIONS(opts);
  Pool pool(opts);
  auto c = pool.client();
  c.command({"PING"});
  pool.disconnect();
  pool.disconnect();
  EXPECT_EQ(pool.open_connections(), 0u);
  EXPECT_EQ(c.command({"PING"}).str, "PONG");
}

TEST(RedisPool, AsyncCommandResumesOnTheLoop) {
  REDIS_OPTIONS(opts);
  Pool pool(opts);
  auto reply = korvantis::testing::run([](Client c) -> Task<Reply> {
    std::vector<std::string> argv{"ECHO", "hi"};
    co_return co_await c.async_command(std::move(argv));
  }(pool.client()));
  EXPECT_EQ(reply.str, "hi");
}

// A server of the test's own, so that it may be stopped and started again.
class LocalRedis {
 public:
  LocalRedis() : port_(korvantis::testing::free_port()) {}
  ~LocalRedis() { stop(); }
  std::uint16_t port() const { return port_; }

  bool start() {
    const std::string cmd = "redis-server --port " + std::to_string(port_) +
                            " --bind 127.0.0.1 --daemonize yes --save '' --appendonly no --dir " +
                            dir_.path().string() + " --pidfile " + pidfile() + " --logfile " +
                            (dir_.path() / "log").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    Pool probe(PoolOptions{.port = port_, .socket_connect_timeout = 1s});
    return korvantis::testing::wait_until([&] {
      try {
        probe.client().command({"PING"});
        return true;
      } catch (const ConnectionError&) {
        return false;
      }
    });
  }

  void stop() {
    std::ifstream in(pidfile());
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    ::kill(pid, SIGTERM);
    korvantis::testing::wait_until([&] { return ::kill(pid, 0) != 0; });
    in.close();
    std::filesystem::remove(pidfile());
  }

 private:
  std::string pidfile() const { return (dir_.path() / "redis.pid").string(); }
  korvantis::testing::TempDir dir_;
  std::uint16_t port_;
};

TEST(RedisPool, RecoversAfterAServerRestart) {
  if (std::system("command -v redis-server >/dev/null 2>&1") != 0) {
    if (korvantis::testing::in_ci()) FAIL() << "redis-server is missing";
    GTEST_SKIP() << "redis-server is missing";
  }
  LocalRedis server;
  ASSERT_TRUE(server.start());
  Pool pool(PoolOptions{.port = server.port(), .socket_connect_timeout = 2s});
  auto c = pool.client();
  EXPECT_EQ(c.command({"SET", "k", "v"}).str, "OK");
  server.stop();
  EXPECT_THROW(c.command({"PING"}), ConnectionError);
  ASSERT_TRUE(server.start());
  EXPECT_EQ(c.command({"PING"}).str, "PONG");
  EXPECT_EQ(pool.open_connections(), 1u);
}

}  // namespace
}  // namespace korvantis::redis
