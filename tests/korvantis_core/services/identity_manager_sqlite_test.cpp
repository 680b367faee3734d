// Logins against an SQLite "Auth" database while the password work waits:
// what a waiting login holds, the bound of the password queue, and the check
// of a client that has gone.
#include <korvantis_core/services/identity_manager.hpp>

#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/work_queue.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/test_client.hpp>
#include <korvantis_core/exception/fault_hooks.hpp>
#include <korvantis_core/models/auth_tables.hpp>
#include <korvantis_core/services/session_provider.hpp>
#include "gate.hpp"
#include "run.hpp"
#include "support.hpp"
#include "wait.hpp"

namespace korvantis_core {
namespace {

namespace asio = boost::asio;
namespace km = korvantis::model;
namespace sql = korvantis::sql;
namespace web = korvantis::web;
using korvantis::Task;
using korvantis::testing::co_wait_until;
using korvantis::testing::Gate;
using korvantis::testing::run;
using korvantis::testing::wait_until;

constexpr std::size_t kQueueLimit = 4;
// More logins than the one connection of the small pool.
constexpr std::size_t kLogins = 3;

AuthLogin credentials(std::string name, std::string password) {
  auto login = km::make<AuthLogin>();
  login.username = std::move(name);
  login.password = std::move(password);
  return login;
}

class PasswordWork : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = "sqlite:///" + (dir_.path() / "auth.db").string();
    // One hashing thread, so that one held piece of work holds them all.
    korvantis::testing::use_settings("SmartKorvan:\n"
                                     "  auth: {token_jwt_secret_key: a-test-key-that-is-long-enough-for-hs256,"
                                     " password_hash_cost: 4, password_hash_workers: 1, password_queue_limit: " +
                                     std::to_string(kQueueLimit) + "}\n" +
                                     "  storage:\n    database:\n      - {name: Auth, url: '" + url_ + "'}\n");
    sql::create_all(*DBEngineService::get_auth_engine(), auth_registry().metadata());
    alice_ = run([]() -> Task<std::int64_t> {
      sql::AsyncSession session(*DBEngineService::get_auth_async_engine());
      auto user = std::make_shared<AuthUser>(km::make<AuthUser>());
      user->username = "alice";
      user->password = AuthService::hash_password("alice-pw");  // not through the queue under test
      session.add(user);
      co_await session.commit();
      co_await session.close();
      co_return user->auth_user_id;
    }());

    app_.add_middleware([this](web::Request& request, web::Next next) -> Task<web::Response> {
      request.set_client_gone(client_.get_token());
      co_return co_await next(request);
    });
    app_.router().post("/auth/token", [](web::Context& ctx) -> Task<web::Response> {
      RequestSession& db = co_await ctx.get(AuthService::auth_session());
      AuthLogin login = ctx.body<AuthLogin>();
      std::string token = co_await AuthService::login(db.session, std::move(login), ctx.request().client_gone());
      co_return web::json_response(json::object{{"access_token", token}});
    });
    register_exception_handlers(app_);
  }

  static json::value post_login(web::TestClient& client, const std::string& name, const std::string& password) {
    return client.post("/auth/token", json::object{{"username", name}, {"password", password}}).json();
  }

  bool alice_logged_in() {
    return run([](std::int64_t id) -> Task<bool> {
      sql::AsyncSession session(*DBEngineService::get_auth_async_engine());
      auto user = co_await session.get<AuthUser>(km::Value(id));
      co_await session.close();
      co_return user->last_login.has_value();
    }(alice_));
  }

  korvantis::testing::TempDir dir_;
  std::string url_;
  std::int64_t alice_ = 0;
  std::stop_source client_;
  web::Application app_;
};

TEST_F(PasswordWork, LoginsWaitingForTheirCheckLeaveTheConnectionsToOthers) {
  sql::AsyncEngine engine(url_, sql::EngineOptions{.pool_size = 1, .max_overflow = 0,
                                                   .pool_timeout = std::chrono::seconds(5)});
  Gate gate;
  AuthService::password_pool().post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.await_waiting(1));
  const std::string token =
      AuthService::token_encode(json::object{{"sub", "alice"}, {"id", std::to_string(alice_)}});

  run([&]() -> Task<void> {
    // However this ends, the checks go on, so that the loop can finish.
    struct Opener {
      Gate& gate;
      ~Opener() { gate.open(); }
    } opener{gate};
    std::size_t finished = 0;
    std::vector<std::string> tokens;
    std::exception_ptr failure;
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < kLogins; ++i) {
      asio::co_spawn(
          executor,
          [&engine, &tokens]() -> Task<void> {
            auto session = std::make_shared<sql::AsyncSession>(engine);
            tokens.push_back(co_await AuthService::login(session, credentials("alice", "alice-pw")));
            co_await session->close();
          },
          [&](std::exception_ptr e) {
            if (e) failure = e;
            ++finished;
          });
    }
    EXPECT_TRUE(co_await co_wait_until([] { return AuthService::password_queue().admitted() == kLogins; }));
    // A guarded read meanwhile: the current user of a token, on the same pool.
    auto reader = std::make_shared<sql::AsyncSession>(engine);
    std::shared_ptr<AuthUserResponse> user = co_await AuthService::get_current_user(token, reader);
    EXPECT_EQ(user->username, "alice");
    co_await reader->close();
    EXPECT_EQ(finished, 0);  // the logins still wait for their checks

    gate.open();
    EXPECT_TRUE(co_await co_wait_until([&] { return finished == kLogins; }));
    if (failure) std::rethrow_exception(failure);
    EXPECT_EQ(tokens.size(), kLogins);
  }());
  EXPECT_TRUE(alice_logged_in());
}

TEST_F(PasswordWork, APasswordChangeWaitingForItsChecksLeavesTheConnectionToOthers) {
  sql::AsyncEngine engine(url_, sql::EngineOptions{.pool_size = 1, .max_overflow = 0,
                                                   .pool_timeout = std::chrono::seconds(5)});
  Gate gate;
  AuthService::password_pool().post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.await_waiting(1));
  const std::string token =
      AuthService::token_encode(json::object{{"sub", "alice"}, {"id", std::to_string(alice_)}});

  run([&]() -> Task<void> {
    struct Opener {
      Gate& gate;
      ~Opener() { gate.open(); }
    } opener{gate};
    bool changed = false;
    std::exception_ptr failure;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&engine, id = alice_]() -> Task<void> {
          auto session = std::make_shared<sql::AsyncSession>(engine);
          auto row = co_await session->get<AuthUser>(km::Value(id));  // the read that took the connection
          auto change = km::make<AuthPassword>();
          change.old_password = "alice-pw";
          change.new_password = "alice-new-pw";
          co_await AuthService::modify_password(session, std::move(change), *row);
          co_await session->close();
        },
        [&](std::exception_ptr e) {
          failure = e;
          changed = true;
        });
    EXPECT_TRUE(co_await co_wait_until([] { return AuthService::password_queue().admitted() == 1; }));
    auto reader = std::make_shared<sql::AsyncSession>(engine);
    std::shared_ptr<AuthUserResponse> user = co_await AuthService::get_current_user(token, reader);
    EXPECT_EQ(user->username, "alice");
    co_await reader->close();

    gate.open();
    EXPECT_TRUE(co_await co_wait_until([&] { return changed; }));
    if (failure) std::rethrow_exception(failure);
  }());
  web::TestClient client(app_);
  EXPECT_TRUE(post_login(client, "alice", "alice-new-pw").as_object().contains("access_token"));
}

TEST_F(PasswordWork, BeyondTheQueueLimitALoginIsRefusedAtOnceAlikeForEveryName) {
  // Fill the queue: one piece holds the thread, the rest wait behind it.
  Gate gate;
  asio::io_context io;
  for (std::size_t i = 0; i < kQueueLimit; ++i) {
    asio::co_spawn(io, AuthService::password_queue().run([&gate] { gate.pass(); }), [](std::exception_ptr) {});
  }
  std::thread holder([&io] { io.run(); });
  EXPECT_TRUE(wait_until([] { return AuthService::password_queue().admitted() == kQueueLimit; }));
  // Admitted is not begun: count from the moment the thread holds the first piece.
  EXPECT_TRUE(gate.await_waiting(1));
  const std::uint64_t started = AuthService::password_pool().started();

  json::value known, unknown, wrong;
  {
    web::TestClient client(app_);
    known = post_login(client, "alice", "alice-pw");
    unknown = post_login(client, "nobody", "alice-pw");
    wrong = post_login(client, "alice", "wrong");
  }
  EXPECT_EQ(known.at("success"), false);
  EXPECT_EQ(known.at("code"), 503) << json::serialize(known);
  EXPECT_EQ(known.at("message"), "服务繁忙，请稍后重试");
  EXPECT_EQ(known.at("name"), "ServiceBusyError (http://testserver/auth/token)");
  // Nothing in the refusal tells a known name from an unknown one.
  EXPECT_EQ(json::serialize(unknown), json::serialize(known));
  EXPECT_EQ(json::serialize(wrong), json::serialize(known));
  EXPECT_EQ(AuthService::password_queue().refused(), 3u);
  EXPECT_EQ(AuthService::password_pool().started(), started);  // no check began
  EXPECT_FALSE(alice_logged_in());

  gate.open();
  holder.join();
  web::TestClient client(app_);
  EXPECT_TRUE(post_login(client, "alice", "alice-pw").as_object().contains("access_token"));
}

TEST_F(PasswordWork, AQueuedCheckWhoseClientHasGoneIsDroppedUnrun) {
  Gate gate;
  AuthService::password_pool().post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.await_waiting(1));
  // A known and an unknown name, each queued behind the held thread.
  json::value replies[2];
  std::vector<std::thread> requests;
  const char* names[2] = {"alice", "nobody"};
  for (int i = 0; i < 2; ++i) {
    requests.emplace_back([this, &replies, &names, i] {
      web::TestClient client(app_);
      replies[i] = post_login(client, names[i], "alice-pw");
    });
  }
  EXPECT_TRUE(wait_until([] { return AuthService::password_queue().admitted() == 2; }));
  client_.request_stop();  // the clients hang up while their checks wait
  gate.open();
  for (auto& request : requests) request.join();
  for (const json::value& reply : replies) {
    EXPECT_NE(reply.at("success"), true) << json::serialize(reply);
    EXPECT_FALSE(reply.as_object().contains("access_token"));
  }
  EXPECT_EQ(AuthService::password_queue().dropped(), 2u);
  EXPECT_EQ(AuthService::password_queue().ran(), 0u);
  EXPECT_FALSE(alice_logged_in());
}

}  // namespace
}  // namespace korvantis_core
