// A request's session over the web test client: its statements answer to the
// engine's command timeout and to the request's client going away, and a
// stopped statement gives the general error envelope.
#include <korvantis_core/services/identity_manager.hpp>

#include <memory>
#include <stop_token>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <korvantis/sql/session.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/test_client.hpp>
#include <korvantis_core/exception/fault_hooks.hpp>

#include "support.hpp"

namespace korvantis_core {
namespace {

namespace web = korvantis::web;
using korvantis::Task;

// Yields no row for minutes unless it is stopped.
constexpr const char* kEndlessScan =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT x FROM c WHERE x < 0";

class RequestSessionStops : public ::testing::Test {
 protected:
  void SetUp() override {
    korvantis::testing::use_settings(
        "SmartKorvan:\n  environment: {model: dev, journal_level: INFO}\n  storage:\n    database:\n"
        "      - {name: main, url: 'sqlite://'}\n"
        "      - {name: quick, url: 'sqlite://', connect_args: {command_timeout: 0.05}}\n");
    // The client goes away once the statement runs: the loop is free then, its step being on the worker pool.
    gone_ = std::make_shared<std::stop_source>();
    web::Dependency<bool> client_leaves(
        [gone = gone_](web::Context& ctx) -> Task<bool> {
          ctx.request().set_client_gone(gone->get_token());
          auto executor = co_await boost::asio::this_coro::executor;  // first: g++ 12 mishandles it inside a call
          boost::asio::post(executor, [gone] { gone->request_stop(); });
          co_return true;
        },
        "client_leaves");
    auto endless = [](web::Dependency<RequestSession> session) {
      return [session](web::Context& ctx) -> Task<web::Response> {
        RequestSession& db = co_await ctx.get(session);
        co_await db->execute(std::string(kEndlessScan));
        co_return web::text_response("finished");
      };
    };
    auto quick = session_dependency("quick");
    auto main = session_dependency("main");
    app_.router().get("/timeout", endless(quick), web::RouteOptions{.dependencies = {quick}});
    app_.router().get("/gone", endless(main), web::RouteOptions{.dependencies = {client_leaves, main}});
    register_exception_handlers(app_);
  }

  std::shared_ptr<std::stop_source> gone_;
  web::Application app_;
};

TEST_F(RequestSessionStops, StatementPastTheCommandTimeoutGivesTheGeneralEnvelope) {
  web::TestClient client(app_);
  const web::Response r = client.get("/timeout");
  ASSERT_EQ(r.status, 200u);
  const auto e = r.json().as_object();
  EXPECT_EQ(e.at("code"), 500);
  EXPECT_EQ(e.at("message"), "服务器内部错误");
  EXPECT_NE(std::string(e.at("error").as_string()).find("statement timed out after 50 ms"), std::string::npos)
      << e.at("error");
}

TEST_F(RequestSessionStops, ClientGoneInterruptsTheRequestsStatement) {
  web::TestClient client(app_);
  const web::Response r = client.get("/gone");
  ASSERT_EQ(r.status, 200u);
  const auto e = r.json().as_object();
  EXPECT_EQ(e.at("code"), 500);
  EXPECT_NE(std::string(e.at("error").as_string()).find("statement cancelled"), std::string::npos)
      << e.at("error");
  EXPECT_TRUE(gone_->stop_requested());
}

}  // namespace
}  // namespace korvantis_core
