/*
 * Tests the database engine registry and its session providers over SQLite, with settings naming
 * an Auth database kept in a file and an in-memory one called other. The registry loads on the
 * first lookup and logs its load line once, and the named getters and the Auth shortcuts return
 * the same engines. Each provider gives one session through next() and refuses a second. finish()
 * then closes it, and when given a failure it rethrows that failure after the uncommitted work is
 * lost.
 */
#include <korvantis_core/services/session_provider.hpp>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/session.hpp>

#include "run.hpp"
#include "support.hpp"

namespace korvantis_core {
namespace {

using korvantis::Task;
using korvantis::testing::LogCapture;
using korvantis::testing::run;
using Session = std::shared_ptr<korvantis::sql::AsyncSession>;

class DBEngineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvantis::testing::use_settings(
        "SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n  storage:\n    database:\n"
        "      - {name: Auth, url: 'sqlite:///" + (dir_.path() / "auth.db").string() + "'}\n"
        "      - {name: other, url: 'sqlite://'}\n");
  }
  // Counts the rows of t over a fresh synchronous connection to the Auth file, so it sees only
  // committed rows.
  std::int64_t rows() {
    auto c = DBEngineService::get_auth_engine()->connect();
    return std::get<std::int64_t>(c.execute("SELECT count(*) FROM t").rows.at(0).at(0));
  }
  korvantis::testing::TempDir dir_;
};

TEST_F(DBEngineServiceTest, FirstCallBuildsTheRegistryWithItsLines) {
  LogCapture capture("SmartKorvan");
  auto engine = DBEngineService::get_auth_async_engine();
  // The load line appears once, so the later lookups in this test reuse the registry already
  // built.
  EXPECT_EQ(capture.count("加载: .yaml - storage - database"), 1u);
  EXPECT_EQ(engine, DBEngineService::get_async_engine("Auth"));
  EXPECT_EQ(DBEngineService::get_auth_engine(), DBEngineService::get_engine("Auth"));
  EXPECT_EQ(engine, DatabaseEngine::instance().get_async_engine("Auth"));
  EXPECT_THROW(DBEngineService::get_engine("missing"), korvantis::KeyError);
  // An empty name is refused as a ValueError, unlike an unknown one, which is a KeyError.
  EXPECT_THROW(DBEngineService::get_async_engine(""), korvantis::ValueError);
}

TEST_F(DBEngineServiceTest, EachProviderOpensItsOwnSessionOnTheSameEngine) {
  auto [a, b] = run([]() -> Task<std::pair<Session, Session>> {
    auto p1 = DBEngineService::get_auth_async_session();
    auto p2 = DBEngineService::get_auth_async_session();
    auto s1 = co_await p1.next();
    auto s2 = co_await p2.next();
    // A provider yields one session; asking it again is a logic_error.
    EXPECT_THROW(co_await p1.next(), std::logic_error);
    co_await p1.finish();
    co_await p2.finish();
    co_return std::pair{s1, s2};
  }());
  EXPECT_NE(a, b);
  EXPECT_EQ(&a->engine(), &b->engine());
  EXPECT_EQ(&a->engine(), DBEngineService::get_auth_async_engine().get());
}

TEST_F(DBEngineServiceTest, UncommittedWorkIsLostAndTheFailurePassesUnchanged) {
  // The table is created over a synchronous connection before any provider opens a session.
  DBEngineService::get_auth_engine()->connect().execute("CREATE TABLE t (x INTEGER)");
  bool caught = false;
  try {
    run([]() -> Task<void> {
      auto provider = DBEngineService::get_auth_async_session();
      auto session = co_await provider.next();
      std::exception_ptr failure;
      try {
        co_await session->execute("INSERT INTO t VALUES (1)");
        throw std::out_of_range("user failure");
      } catch (...) {
        failure = std::current_exception();
      }
      // Passing the captured failure makes finish() rethrow it unchanged, which the outer catch
      // checks by type and message.
      co_await provider.finish(failure);
    }());
  } catch (const std::out_of_range& e) {
    caught = std::string(e.what()) == "user failure";
  }
  EXPECT_TRUE(caught);
  // The insert was never committed, so finishing with a failure leaves the table empty.
  EXPECT_EQ(rows(), 0);
  run([]() -> Task<void> {
    auto provider = DBEngineService::get_auth_async_session();
    auto session = co_await provider.next();
    co_await session->execute("INSERT INTO t VALUES (2)");
    co_await session->commit();
    co_await provider.finish();
  }());
  EXPECT_EQ(rows(), 1);
}

TEST_F(DBEngineServiceTest, UnknownNameFailsAtTheFirstAdvance) {
  // Creating the provider does not load the registry; the lookup, and its KeyError, come with
  // next().
  auto provider = DBEngineService::get_async_session("missing");  // nothing looked up yet
  EXPECT_FALSE(DatabaseEngine::is_loaded());
  EXPECT_THROW(run(provider.next()), korvantis::KeyError);
  run(provider.finish());  // no session: nothing to close
}

}  // namespace
}  // namespace korvantis_core
