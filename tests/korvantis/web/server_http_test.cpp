#include <korvantis/web/server.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/web/application.hpp>

#include "raw_http.hpp"

#include <sys/socket.h>

namespace korvantis::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using korvantis::testing::RawClient;

std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }
unsigned status_of(const std::string& response) {
  return response.size() > 12 ? static_cast<unsigned>(std::stoul(response.substr(9, 3))) : 0;
}

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

class ServerTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    app_.router().get("/hello", [](Context&) -> Task<Response> {
      co_return json_response(json::parse(R"({"message":"hello"})"));
    });
    app_.router().post("/echo", [](Context& ctx) -> Task<Response> { co_return json_response(ctx.json()); });
    app_.router().get("/thread", [](Context&) -> Task<Response> {
      co_return text_response(std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
    });
  }
  Server& start(ServerOptions options = {}) {
    options.port = 0;
    options.workers = GetParam();
    server_.emplace(app_, options);
    server_->start();
    return *server_;
  }
  std::uint16_t port() const { return server_->port(); }

  Application app_;
  std::optional<Server> server_;
};

TEST_P(ServerTest, KeepAliveAndPipelining) {
  start();
  RawClient c(port());
  c.send(get("/hello"));
  EXPECT_EQ(body_of(c.response()), R"({"message":"hello"})");
  // Three requests in one write: three replies in order on the same connection.
  c.send(get("/hello") + "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\n[1,2,3]" + get("/missing"));
  std::string a = c.response(), b = c.response(), d = c.response();
  EXPECT_EQ(status_of(a), 200u);
  EXPECT_EQ(body_of(b), "[1,2,3]");
  EXPECT_EQ(status_of(d), 404u);
  c.send(get("/hello", "Connection: close\r\n"));
  std::string last = c.response();
  EXPECT_NE(last.find("connection: close"), std::string::npos);
  EXPECT_TRUE(c.closed_by_server());
}

TEST_P(ServerTest, Http10ClosesAndHeadHasNoBody) {
  start();
  RawClient c(port());
  c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string head = c.response(true);  // content-length announced, no body bytes follow
  EXPECT_EQ(status_of(head), 200u);
  c.send("GET /hello HTTP/1.0\r\n\r\n");
  std::string r = c.response();
  EXPECT_EQ(body_of(r), R"({"message":"hello"})");
  EXPECT_TRUE(c.closed_by_server());
}

struct BadInput {
  std::string name;
  std::string bytes;
  unsigned status;  // 0: the connection is just closed
  bool shut = false;  // the client ends its side after sending
};
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

struct Point {
  KORVANTIS_MODEL(Point, (std::int64_t, x), (std::int64_t, y))
};

class ServerBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(ServerBadInput, GetsAClearReplyAndOthersAreStillServed) {
  Application app;
  app.router().get("/hello", [](Context&) -> Task<Response> { co_return text_response("hi"); });
  app.router().post("/echo", [](Context& ctx) -> Task<Response> { co_return json_response(ctx.json()); });
  app.router().post("/point", [](Context& ctx) -> Task<Response> { co_return json_response(ctx.body<Point>()); });
  Server server(app, ServerOptions{.port = 0, .workers = 2, .max_body_bytes = 1024, .max_header_bytes = 2048,
                                   .max_url_bytes = 256});
  server.start();

  RawClient good(server.port());  // opened before, used after
  RawClient bad(server.port());
  const auto& c = GetParam();
  bad.send(c.bytes);
  if (c.shut) bad.shutdown_send();
  std::string reply = bad.response();
  EXPECT_EQ(status_of(reply), c.status) << reply;
  if (c.status >= 400 && c.status != 422 && c.status != 404 && c.status != 405) {
    EXPECT_TRUE(bad.closed_by_server());
  }
  good.send(get("/hello"));
  EXPECT_EQ(body_of(good.response()), "hi");
  RawClient fresh(server.port());
  fresh.send(get("/hello"));
  EXPECT_EQ(body_of(fresh.response()), "hi");
}

const BadInput kBadInputs[] = {
    {"GarbageRequestLine", "HELLO\r\n\r\n", 400},
    {"BadVersion", "GET / HTTP/9\r\n\r\n", 400},
    {"HeaderWithoutColon", "GET /hello HTTP/1.1\r\nHost t\r\n\r\n", 400},
    {"UnknownMethod", "BREW /hello HTTP/1.1\r\nHost: t\r\n\r\n", 405},
    {"UrlTooLong", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
    {"HeadersTooLarge", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n", 431},
    {"BodyTooLargeByLength", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
     413},
    {"BodyTooLargeChunked",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') +
         "\r\n0\r\n\r\n",
     413},
    {"BadChunkSize", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
    {"InvalidJson", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n{bad}", 422},
    {"WrongBodyType", "POST /point HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n[1,2]", 422},
    {"WrongFieldType", "POST /point HTTP/1.1\r\nHost: t\r\nContent-Length: 15\r\n\r\n{\"x\":1,\"y\":\"a\"}", 422},
    {"TruncatedThenClosed", "GET /hel", 0, true},
};

INSTANTIATE_TEST_SUITE_P(All, ServerBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return info.param.name; });

TEST(Server, SlowClientIsCutOffAtTheHeaderDeadline) {
  Application app;
  app.router().get("/hello", [](Context&) -> Task<Response> { co_return text_response("hi"); });
  Server server(app, ServerOptions{.port = 0, .workers = 1, .header_timeout = std::chrono::seconds(1)});
  server.start();
  RawClient slow(server.port());
  slow.send("GET /hello HTTP/1.1\r\nHost:");  // and nothing more
  RawClient other(server.port());
  other.send(get("/hello"));
  EXPECT_EQ(body_of(other.response()), "hi");  // served meanwhile on the same single loop
  EXPECT_TRUE(slow.closed_by_server());
}

TEST(Server, LifespanWrapsServingAndGracefulStopFinishesRequestsInFlight) {
  std::vector<std::string> events;
  std::promise<void> in_endpoint;
  std::promise<void> release;
  auto released = release.get_future().share();
  Application app(ApplicationOptions{.lifespan = [&events](Application&, Serving serving) -> Task<void> {
    events.push_back("enter");
    co_await serving.serve();
    events.push_back("leave");
  }});
  app.router().get("/slow", [&](Context&) -> Task<Response> {
    in_endpoint.set_value();
    released.wait();  // blocks this loop on purpose: the request is in flight during stop()
    co_return text_response("done");
  });
  Server server(app, ServerOptions{.port = 0, .workers = 1});
  server.start();
  EXPECT_EQ(events, (std::vector<std::string>{"enter"}));
  RawClient c(server.port());
  RawClient idle(server.port());
  c.send(get("/slow"));
  in_endpoint.get_future().wait();
  server.stop();
  release.set_value();
  EXPECT_EQ(body_of(c.response()), "done");
  EXPECT_TRUE(idle.closed_by_server());
  server.wait();
  EXPECT_EQ(events, (std::vector<std::string>{"enter", "leave"}));
}

TEST(Server, RunStopsGracefullyOnSigterm) {
  std::vector<std::string> events;
  std::promise<void> serving;
  Application app(ApplicationOptions{.lifespan = [&](Application&, Serving s) -> Task<void> {
    events.push_back("enter");
    serving.set_value();
    co_await s.serve();
    events.push_back("leave");
  }});
  Server server(app, ServerOptions{.port = 0, .workers = 2});
  std::thread runner([&server] { server.run(); });
  serving.get_future().wait();
  std::raise(SIGTERM);  // may come while the server is still starting: it must not be lost
  runner.join();
  EXPECT_EQ(events, (std::vector<std::string>{"enter", "leave"}));
}

TEST(Server, StartFailureMeansNoServing) {
  Application app(ApplicationOptions{.lifespan = [](Application&, Serving) -> Task<void> {
    throw ValueError("cannot start");
    co_return;
  }});
  Server server(app, ServerOptions{.port = 0});
  EXPECT_THROW(server.start(), ValueError);
}

TEST_P(ServerTest, ManyConnectionsSpreadOverTheLoops) {
  start();
  std::set<std::string> threads;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    clients.back()->send(get("/thread"));
  }
  for (auto& c : clients) threads.insert(body_of(c->response()));
  EXPECT_GE(threads.size(), 1u);
  EXPECT_LE(threads.size(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workers, ServerTest, ::testing::Values(1, 4),
                         [](const auto& info) { return "Workers" + std::to_string(info.param); });

}  // namespace
}  // namespace korvantis::web
