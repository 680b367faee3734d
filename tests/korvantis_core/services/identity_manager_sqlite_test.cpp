// Logins against an SQLite "Auth" database while the password work waits:
// what a waiting login holds, the bound of the password queue, and the check
// of a client that has gone.
#include <korvantis_core/services/identity_manager.hpp>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/offload.hpp>
#include <korvantis/base/work_queue.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/sql/detail/engine_access.hpp>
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
// The places an address keeps when the queue is full.
constexpr std::size_t kKept = 1;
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
  explicit PasswordWork(int wait_seconds = 10) : wait_seconds_(wait_seconds) {}

  void SetUp() override {
    url_ = "sqlite:///" + (dir_.path() / "auth.db").string();
    // One hashing thread, so that one held piece of work holds them all.
    korvantis::testing::use_settings("SmartKorvan:\n"
                                     "  auth: {token_jwt_secret_key: a-test-key-that-is-long-enough-for-hs256,"
                                     " password_hash_cost: 4, password_hash_workers: 1, password_queue_limit: " +
                                     std::to_string(kQueueLimit) +
                                     ", password_queue_per_peer: " + std::to_string(kKept) +
                                     ", password_queue_wait_seconds: " + std::to_string(wait_seconds_) + "}\n" +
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

    // The test client reads no socket: the client's address comes in a header.
    app_.add_middleware([this](web::Request& request, web::Next next) -> Task<web::Response> {
      request.set_client_gone(client_.get_token());
      if (auto peer = request.header("x-test-peer")) request.set_peer_address(std::string(*peer));
      co_return co_await next(request);
    });
    app_.router().post("/auth/token", [](web::Context& ctx) -> Task<web::Response> {
      RequestSession& db = co_await ctx.get(AuthService::auth_session());
      AuthLogin login = ctx.body<AuthLogin>();
      std::string token = co_await AuthService::login(db.session, std::move(login), ctx.request());
      co_return web::json_response(json::object{{"access_token", token}});
    });
    register_exception_handlers(app_);
  }

  static json::value post_login(web::TestClient& client, const std::string& name, const std::string& password,
                                const std::string& peer = {}) {
    web::Headers headers;
    if (!peer.empty()) headers.emplace_back("X-Test-Peer", peer);
    return client.post("/auth/token", json::object{{"username", name}, {"password", password}}, std::move(headers))
        .json();
  }

  // Logs in from `peer` on a thread of its own, keeping the reply.
  std::thread login_from(std::string peer, json::value& reply, std::string name = "alice",
                         std::string password = "alice-pw") {
    return std::thread([this, peer = std::move(peer), &reply, name = std::move(name), password = std::move(password)] {
      web::TestClient client(app_);
      reply = post_login(client, name, password, peer);
    });
  }

  // As login_from, once the password queue has admitted or refused the login
  // (while its threads are held: a place taken, or given by another check).
  std::thread queued_login_from(std::string peer, json::value& reply, std::string name = "alice",
                                std::string password = "alice-pw") {
    auto decided = [] {
      const korvantis::WorkQueue& queue = AuthService::password_queue();
      return queue.admitted() + queue.dropped() + queue.refused();
    };
    const std::uint64_t before = decided();
    std::thread login = login_from(std::move(peer), reply, std::move(name), std::move(password));
    EXPECT_TRUE(wait_until([&] { return decided() > before; }));
    return login;
  }

  static bool has_token(const json::value& reply) {
    return reply.is_object() && reply.as_object().contains("access_token");
  }

  bool alice_logged_in() {
    return run([](std::int64_t id) -> Task<bool> {
      sql::AsyncSession session(*DBEngineService::get_auth_async_engine());
      auto user = co_await session.get<AuthUser>(km::Value(id));
      co_await session.close();
      co_return user->last_login.has_value();
    }(alice_));
  }

  int wait_seconds_;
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


TEST_F(PasswordWork, ABurstFromOneAddressWaitsItsTurnAndIsChecked) {
  Gate gate;
  AuthService::password_pool().post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.await_waiting(1));
  // As many logins from one address as the queue has places, all waiting
  // behind the held thread: more than that address keeps when others come.
  json::value replies[kQueueLimit];
  std::vector<std::thread> logins;
  for (json::value& reply : replies) logins.push_back(login_from("10.0.0.1", reply));
  EXPECT_TRUE(wait_until([] { return AuthService::password_queue().admitted() == kQueueLimit; }));
  EXPECT_EQ(AuthService::password_queue().refused(), 0u);
  gate.open();
  for (auto& login : logins) login.join();
  for (const json::value& reply : replies) EXPECT_TRUE(has_token(reply)) << json::serialize(reply);
  EXPECT_EQ(AuthService::password_queue().ran(), kQueueLimit);
  EXPECT_EQ(AuthService::password_queue().admitted(), 0u);
}

// Which logins are one client in the password queue: `holder` fills the
// whole queue, then `other` logs in. The same client is refused at once
// (the queue is full); another takes the place of the holder's newest check.
struct ClientCase {
  std::string name;
  std::string holder;
  std::string other;
  bool same = false;
};

class PeerShare : public PasswordWork, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(PeerShare, AFullQueueGivesAPlaceOnlyToAnotherClient) {
  const ClientCase& c = GetParam();
  Gate gate;
  AuthService::password_pool().post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.await_waiting(1));
  json::value held[kQueueLimit];
  std::vector<std::thread> logins;
  for (json::value& reply : held) logins.push_back(queued_login_from(c.holder, reply));

  json::value other;
  if (c.same) {
    web::TestClient client(app_);
    other = post_login(client, "alice", "alice-pw", c.other);  // answered while the thread is still held
    EXPECT_EQ(other.at("code"), 503) << json::serialize(other);
  } else {
    logins.push_back(queued_login_from(c.other, other));
  }
  EXPECT_EQ(AuthService::password_queue().admitted(), kQueueLimit);
  gate.open();
  for (auto& login : logins) login.join();
  EXPECT_EQ(has_token(other), !c.same) << json::serialize(other);
  std::size_t tokens = 0;
  for (const json::value& reply : held) {
    if (has_token(reply)) {
      ++tokens;
    } else {
      EXPECT_EQ(reply.at("code"), 503) << json::serialize(reply);
    }
  }
  EXPECT_EQ(tokens, c.same ? kQueueLimit : kQueueLimit - 1);
  EXPECT_EQ(AuthService::password_queue().admitted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    All, PeerShare,
    ::testing::Values(ClientCase{"SameAddress", "10.0.0.1", "10.0.0.1", true},
                      ClientCase{"OtherAddress", "10.0.0.1", "10.0.0.2", false},
                      ClientCase{"SameIpv6Network", "2001:db8::1", "2001:db8::ffff:2", true},
                      ClientCase{"OtherIpv6Network", "2001:db8::1", "2001:db8:0:1::1", false},
                      ClientCase{"Ipv4MappedIsItsIpv4Address", "10.0.0.1", "::ffff:10.0.0.1", true},
                      ClientCase{"Ipv4MappedAddressesDiffer", "::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
                      ClientCase{"NoAddressTakesNoPlace", "", "", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(PasswordWork, ChecksThatGiveTheirPlaceToOtherClientsAreRefusedAlikeForEveryName) {
  Gate gate;
  AuthService::password_pool().post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.await_waiting(1));
  // One address fills the queue: a login, then a known name, an unknown
  // name and a wrong password, in that order.
  const std::string peer = "10.0.0.7";
  json::value first, known, unknown, wrong;
  std::vector<std::thread> logins;
  logins.push_back(queued_login_from(peer, first));
  logins.push_back(queued_login_from(peer, known, "alice", "alice-pw"));
  logins.push_back(queued_login_from(peer, unknown, "nobody", "alice-pw"));
  logins.push_back(queued_login_from(peer, wrong, "alice", "wrong"));
  const std::uint64_t ran = AuthService::password_queue().ran();
  // Three other clients come: each takes the place of its newest check.
  json::value others[3];
  for (std::size_t i = 0; i < 3; ++i) logins.push_back(queued_login_from("10.0.1." + std::to_string(i), others[i]));
  // Refused before any thread was free, unchecked.
  EXPECT_EQ(AuthService::password_queue().dropped(), 3u);
  EXPECT_EQ(AuthService::password_queue().ran(), ran);
  EXPECT_EQ(AuthService::password_queue().admitted(), kQueueLimit);

  gate.open();
  for (auto& login : logins) login.join();
  EXPECT_EQ(known.at("code"), 503) << json::serialize(known);
  EXPECT_EQ(known.at("message"), "服务繁忙，请稍后重试");
  EXPECT_EQ(known.at("name"), "ServiceBusyError (http://testserver/auth/token)");
  EXPECT_EQ(json::serialize(unknown), json::serialize(known));
  EXPECT_EQ(json::serialize(wrong), json::serialize(known));
  EXPECT_TRUE(has_token(first)) << json::serialize(first);
  for (const json::value& reply : others) EXPECT_TRUE(has_token(reply)) << json::serialize(reply);
}

class PasswordDeadline : public PasswordWork {
 protected:
  PasswordDeadline() : PasswordWork(1) {}
};

TEST_F(PasswordDeadline, ALoginThatWaitsPastTheDeadlineIsRefusedAlikeForEveryName) {
  Gate gate;
  AuthService::password_pool().post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.await_waiting(1));
  json::value known, unknown, wrong;
  std::vector<std::thread> logins;
  logins.push_back(queued_login_from("10.0.0.1", known, "alice", "alice-pw"));
  logins.push_back(queued_login_from("10.0.0.2", unknown, "nobody", "alice-pw"));
  logins.push_back(queued_login_from("10.0.0.3", wrong, "alice", "wrong"));
  // Their deadlines were set before this: once it is a second past, all have passed.
  const auto admitted = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() > admitted + std::chrono::seconds(1); }));
  const std::uint64_t ran = AuthService::password_queue().ran();
  gate.open();
  for (auto& login : logins) login.join();
  EXPECT_EQ(AuthService::password_queue().ran(), ran);  // no check began
  EXPECT_EQ(known.at("code"), 503) << json::serialize(known);
  EXPECT_EQ(known.at("message"), "服务繁忙，请稍后重试");
  EXPECT_EQ(json::serialize(unknown), json::serialize(known));
  EXPECT_EQ(json::serialize(wrong), json::serialize(known));
  EXPECT_FALSE(alice_logged_in());
  web::TestClient client(app_);
  EXPECT_TRUE(has_token(post_login(client, "alice", "alice-pw", "10.0.0.1")));
}

// The notes of the fixture below, as statements name them.
sql::TablePtr notes_table() {
  static const sql::TablePtr table = std::make_shared<sql::Table>(
      "notes", std::vector<sql::Column>{
                   {.name = "id", .type = {.kind = sql::TypeKind::kInteger}, .primary_key = true, .nullable = false},
                   {.name = "body", .type = {.kind = sql::TypeKind::kText}},
               });
  return table;
}

// Requests whose long reads fill the long statement lane of the "Auth"
// engine (its threads held, its places taken): a user over its share waits
// for a place while another user is admitted, and a login and a committed
// write on the same engine complete meanwhile. The user is named by the
// current-user dependency, evaluated after the request's session was opened.
class LongStatementsOfRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = "sqlite:///" + (dir_.path() / "auth.db").string();
    korvantis::testing::use_settings("SmartKorvan:\n"
                                     "  auth: {token_jwt_secret_key: a-test-key-that-is-long-enough-for-hs256,"
                                     " password_hash_cost: 4}\n"
                                     "  storage:\n    database:\n      - {name: Auth, url: '" + url +
                                     "', long_statements: 2, long_statements_per_user: 1,"
                                     " long_statements_waiting_per_user: 1}\n");
    auto engine = DBEngineService::get_auth_engine();
    sql::create_all(*engine, auth_registry().metadata());
    {
      auto c = engine->connect();
      c.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
      for (int i = 1; i <= 3; ++i) c.execute("INSERT INTO notes (body) VALUES ('a note')");
    }
    run([]() -> Task<void> {
      sql::AsyncSession session(*DBEngineService::get_auth_async_engine());
      for (const char* name : {"alice", "bob"}) {
        auto user = std::make_shared<AuthUser>(km::make<AuthUser>());
        user->username = name;
        user->password = AuthService::hash_password(std::string(name) + "-pw");
        session.add(user);
      }
      co_await session.commit();
      co_await session.close();
    }());
    auto session = session_dependency(DBEngineService::kAuth);
    // As a guarded router lists them: the route's session first, the user after.
    // A count over a filter: heavy. Its long text leaves the loop at once.
    app_.router().get("/notes/long", [session](web::Context& ctx) -> Task<web::Response> {
      RequestSession& db = co_await ctx.get(session);
      auto body = sql::ColumnRef::of(notes_table(), "body");
      const std::int64_t n =
          co_await db->scalar_int(sql::Select::count(notes_table()).where(body.ne(std::string(100, 'x'))));
      co_return web::json_response(json::object{{"count", n}});
    }, web::RouteOptions{.dependencies = {session, AuthService::current_user()}});
    // What the endpoint finds: the Auth connections in use, and whom the request acts for.
    app_.router().get("/pool", [session](web::Context& ctx) -> Task<web::Response> {
      co_await ctx.get(session);
      const auto& engine = *DBEngineService::get_auth_async_engine();
      co_return web::json_response(json::object{
          {"in_use", sql::detail::EngineAccess::connections_in_use(engine)}, {"caller", ctx.request().caller()}});
    }, web::RouteOptions{.dependencies = {session, AuthService::current_user()}});
    app_.router().post("/notes", [session](web::Context& ctx) -> Task<web::Response> {
      RequestSession& db = co_await ctx.get(session);
      co_await db->execute("INSERT INTO notes (body) VALUES ('another')");
      co_await db->commit();
      auto r = co_await db->execute("SELECT count(*) FROM notes");
      co_return web::json_response(json::object{{"count", std::get<std::int64_t>(r.rows.at(0).at(0))}});
    }, web::RouteOptions{.dependencies = {session, AuthService::current_user()}});
    app_.router().post("/auth/token", [](web::Context& ctx) -> Task<web::Response> {
      RequestSession& db = co_await ctx.get(AuthService::auth_session());
      AuthLogin login = ctx.body<AuthLogin>();
      std::string token = co_await AuthService::login(db.session, std::move(login), ctx.request().client_gone());
      co_return web::json_response(json::object{{"access_token", token}});
    });
    register_exception_handlers(app_);
    web::TestClient client(app_);
    for (const char* name : {"alice", "bob"}) {
      const json::value reply =
          client.post("/auth/token", json::object{{"username", name}, {"password", std::string(name) + "-pw"}}).json();
      tokens_[name] = std::string(reply.at("access_token").as_string());
    }
  }

  // A request handled on `io`; its reply lands in the returned slot.
  std::shared_ptr<std::optional<web::Response>> send(asio::io_context& io, std::string method, std::string target,
                                                     const std::string& user, std::string body = {}) {
    web::Headers headers;
    if (!user.empty()) headers.emplace_back("Authorization", "Bearer " + tokens_.at(user));
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto request = std::make_shared<web::Request>(std::move(method), std::move(target), std::move(headers),
                                                  std::move(body));
    auto reply = std::make_shared<std::optional<web::Response>>();
    asio::co_spawn(
        io,
        [](const web::Application& app, std::shared_ptr<web::Request> request,
           std::shared_ptr<std::optional<web::Response>> reply) -> Task<void> {
          *reply = co_await app.handle(*request);
        }(app_, request, reply),
        asio::detached);
    return reply;
  }

  // Runs `io` until `done` holds (bounded: a fault fails instead of hanging).
  static bool run_until(asio::io_context& io, const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) {
      if (io.run_one_for(std::chrono::seconds(30)) == 0) break;
    }
    return done();
  }

  korvantis::testing::TempDir dir_;
  std::map<std::string, std::string> tokens_;
  web::Application app_;
};

TEST_F(LongStatementsOfRequests, AUserOverItsShareWaitsForItsTurnAndLoginsAndWritesGoThrough) {
  auto gate = std::make_shared<Gate>();
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->open(); }
  } opener{gate};
  const auto threads = static_cast<int>(korvantis::long_statement_pool().threads());
  for (int i = 0; i < threads; ++i) korvantis::long_statement_pool().post([gate] { gate->pass(); });
  ASSERT_TRUE(gate->await_waiting(threads));
  auto& engine = *DBEngineService::get_auth_async_engine();
  auto held = [&engine] { return sql::detail::EngineAccess::long_statements(engine); };
  auto waiting = [&engine] { return sql::detail::EngineAccess::long_statements_waiting(engine); };

  asio::io_context io;
  auto first = send(io, "GET", "/notes/long", "alice");
  ASSERT_TRUE(run_until(io, [&] { return held() == 1 || first->has_value(); }));
  auto over = send(io, "GET", "/notes/long", "alice");  // past alice's share of one: waits
  ASSERT_TRUE(run_until(io, [&] { return waiting() == 1 || over->has_value(); }));
  auto beyond = send(io, "GET", "/notes/long", "alice");  // past alice's backlog of one: refused at once
  ASSERT_TRUE(run_until(io, [&] { return beyond->has_value(); }));
  const json::value refused = (*beyond)->json();
  EXPECT_EQ(refused.at("code"), 503) << json::serialize(refused);
  EXPECT_EQ(refused.at("message"), "服务繁忙，请稍后重试");
  EXPECT_NE(json::serialize(refused).find("(long_statements_waiting_per_user)"), std::string::npos);
  auto other = send(io, "GET", "/notes/long", "bob");
  ASSERT_TRUE(run_until(io, [&] { return held() == 2 || other->has_value(); }));
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(over->has_value());
  EXPECT_FALSE(other->has_value());
  // The waiting read holds no connection: only the two admitted do.
  EXPECT_EQ(sql::detail::EngineAccess::connections_in_use(engine), 2u);

  auto login = send(io, "POST", "/auth/token", "", R"({"username":"alice","password":"alice-pw"})");
  auto write = send(io, "POST", "/notes", "bob");
  ASSERT_TRUE(run_until(io, [&] { return login->has_value() && write->has_value(); }));
  EXPECT_TRUE((*login)->json().as_object().contains("access_token")) << (*login)->body;
  EXPECT_EQ((*write)->json().at("count"), 4) << (*write)->body;
  EXPECT_EQ(held(), 2u);
  EXPECT_EQ(waiting(), 1u);

  gate->open();
  ASSERT_TRUE(run_until(io, [&] { return first->has_value() && over->has_value() && other->has_value(); }));
  for (const auto* reply : {&first, &over, &other}) {
    EXPECT_EQ((**reply)->json().at("count"), 4) << (**reply)->body;
  }
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(waiting(), 0u);
}

// The current user's read gives its Auth connection back before the
// endpoint runs, and names the request's caller.
TEST_F(LongStatementsOfRequests, TheCurrentUsersReadHoldsNoConnectionIntoTheEndpoint) {
  asio::io_context io;
  auto reply = send(io, "GET", "/pool", "alice");
  ASSERT_TRUE(run_until(io, [&] { return reply->has_value(); }));
  const json::value body = (*reply)->json();
  EXPECT_EQ(body.at("in_use"), 0) << json::serialize(body);
  EXPECT_EQ(body.at("caller"), "alice");
}

}  // namespace
}  // namespace korvantis_core
