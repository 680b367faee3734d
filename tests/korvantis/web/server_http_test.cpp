#include <korvantis/web/server.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <stop_token>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/log/log.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/security.hpp>

#include "gate.hpp"
#include "raw_http.hpp"
#include "support.hpp"
#include "wait.hpp"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvantis::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using korvantis::testing::RawClient;
using korvantis::testing::wait_until;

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
    EXPECT_EQ(bad.response(), "");  // nothing after the refusal: no bytes served as a request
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
    // Held back by the parser until a line ends: bounded, not buffered without limit.
    {"ChunkExtensionWithoutEnd",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" + std::string(20000, 'e'), 400},
    {"ChunkExtensionTooLong",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" + std::string(5000, 'e') +
         "\r\nx\r\n0\r\n\r\n",
     400},
    {"LastChunkExtensionWithoutEnd",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0;a=" +
         std::string(20000, 'e'),
     400},
    {"TrailerWithoutEnd",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n1\r\n0\r\nX-T: " +
         std::string(20000, 't'),
     431},
    {"ManyTrailerFields",
     [] {
       std::string r = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n1\r\n0\r\n";
       for (int i = 0; i < 2000; ++i) r += "X-T: 1\r\n";
       return r;
     }(),
     431},
    // Framing that two readers could take differently: never guessed at.
    {"TransferEncodingGzip",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + get("/hello"), 400},
    {"TransferEncodingXchunked",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" + get("/hello"), 400},
    {"TransferEncodingChunkedTwice",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + get("/hello"), 400},
    {"TransferEncodingChunkedInTwoFields",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
     "2\r\n[]\r\n0\r\n\r\n",
     400},
    {"TransferEncodingGzipThenChunked",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n", 400},
    {"TransferEncodingChunkedThenGzip",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + get("/hello"), 400},
    {"TransferEncodingGzipBeforeContentLength",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n[]" + get("/hello"),
     400},
    {"ContentLengthBeforeTransferEncodingGzip",
     "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\n[]" + get("/hello"),
     400},
    {"ChunkedBeforeContentLength",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n"
     "2\r\n[]\r\n0\r\n\r\n",
     400},
    {"ContentLengthBeforeChunked",
     "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n"
     "2\r\n[]\r\n0\r\n\r\n",
     400},
    {"TwoContentLengths",
     "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n[1]", 400},
    {"TransferEncodingInHttp10", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
     400},
    {"Http11WithoutHost", "GET /hello HTTP/1.1\r\n\r\n", 400},
    {"Http11WithTwoHosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
    {"ChunkedIsStillServed",
     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:  Chunked \r\n\r\n2;x=1\r\n[]\r\n0\r\nX-T: 1\r\n\r\n",
     200},
    {"Http10WithoutHostIsStillServed", "GET /hello HTTP/1.0\r\n\r\n", 200},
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

TEST(Server, RefusalsAreAnsweredByTheApplicationsErrorHandlingAndClose) {
  Application app;
  app.router().post("/echo", [](Context& ctx) -> Task<Response> { co_return json_response(ctx.json()); });
  app.add_exception_handler<HttpException>([](Request& request, const HttpException& e) -> Task<Response> {
    json::object body;
    body["code"] = e.status_code();
    body["url"] = request.url();
    co_return json_response(body);
  });
  Server server(app, ServerOptions{.port = 0, .workers = 1, .max_body_bytes = 16, .max_header_bytes = 512,
                                   .max_url_bytes = 32});
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string bytes;
    unsigned code;
    std::string url;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", 413, "http://h/echo"},
      {"GET /" + std::string(40, 'u') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414, "http://h"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(600, 'x') + "\r\n\r\n", 431, base},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400, "http://h/echo"},
      {"GET / HTTP/1.1\r\n\r\n", 400, base + "/"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.bytes);
    std::string reply = client.response();
    EXPECT_EQ(status_of(reply), 200u) << reply;
    auto body = json::parse(body_of(reply)).as_object();
    EXPECT_EQ(body.at("code"), c.code) << reply;
    EXPECT_EQ(body.at("url").as_string(), c.url) << reply;
    EXPECT_NE(reply.find("connection: close"), std::string::npos);
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(Server, TrailerFieldsDoNotBecomeHeaders) {
  Application app;
  app.router().post("/who", [](Context& ctx) -> Task<Response> {
    auto user = ctx.request().header("x-user");
    co_return text_response(std::string(user.value_or("nobody")) + " " + ctx.request().body());
  });
  Server server(app, ServerOptions{.port = 0, .workers = 1});
  server.start();
  RawClient c(server.port());
  c.send("POST /who HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-User: admin\r\n\r\n");
  EXPECT_EQ(body_of(c.response()), "nobody ab");
}

TEST(Server, EachRequestCarriesItsClientsAddress) {
  Application app;
  app.router().get("/peer", [](Context& ctx) -> Task<Response> {
    co_return text_response(ctx.request().peer_address());
  });
  Server server(app, ServerOptions{.port = 0, .workers = 1});
  server.start();
  // Every 127.x.y.z address is this host's: a client may leave from any of them.
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    asio::io_context io;
    tcp::socket socket(io, tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    // Two requests on one connection: the second keeps the address.
    const std::string two = get("/peer") + get("/peer", "Connection: close\r\n");
    asio::write(socket, asio::buffer(two));
    std::string replies;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(replies), ec);
    const std::string first = replies.substr(0, replies.find("HTTP/1.1", 1));
    EXPECT_EQ(body_of(first), from);
    EXPECT_EQ(body_of(replies.substr(first.size())), from);
  }
}

TEST(Server, ABodyMustArriveWithinTheBodyTimeoutHoweverItTrickles) {
  Application app;
  app.router().post("/echo", [](Context& ctx) -> Task<Response> { co_return json_response(ctx.json()); });
  Server server(app, ServerOptions{.port = 0, .workers = 1, .body_timeout = std::chrono::seconds(1)});
  server.start();
  RawClient slow(server.port());
  slow.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n[");
  // One byte every 100 ms would take 10 s; each read used to grant a new minute.
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    answered = slow.readable_within(std::chrono::milliseconds(100));
    if (!answered && !slow.try_send("1")) break;
  }
  std::string reply = slow.response();
  EXPECT_EQ(status_of(reply), 408u) << reply;
  EXPECT_TRUE(slow.closed_by_server());
}

TEST(Server, AtTheConnectionCapAcceptingWaitsForAFreeSlot) {
  korvantis::testing::LogCapture log("korvantis.web");
  Application app;
  app.router().get("/hello", [](Context&) -> Task<Response> { co_return text_response("hi"); });
  Server server(app, ServerOptions{.port = 0, .workers = 1, .max_connections = 2});
  server.start();
  auto first = std::make_unique<RawClient>(server.port());
  RawClient second(server.port());
  for (RawClient* c : {first.get(), &second}) {
    c->send(get("/hello"));
    EXPECT_EQ(body_of(c->response()), "hi");
  }
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server.port()));  // queued by the kernel, not accepted
    waiting.back()->send(get("/hello", "Connection: close\r\n"));
  }
  EXPECT_FALSE(waiting.front()->readable_within(std::chrono::milliseconds(300)));
  first.reset();  // frees a slot: the waiting ones are served one after another
  for (auto& c : waiting) EXPECT_EQ(body_of(c->response()), "hi");
  second.send(get("/hello"));
  EXPECT_EQ(body_of(second.response()), "hi");
  EXPECT_EQ(log.count("connection limit of 2 per worker reached; accepting paused"), 1u);
}

/// Lowers the descriptor limit for the test's span, so that the next new descriptor fails.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int probe = ::open("/dev/null", O_RDONLY);  // the lowest free number
    ::close(probe);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(Server, OutOfDescriptorsAcceptingPausesAndLogsOnce) {
  korvantis::testing::LogCapture log("korvantis.web");
  Application app;
  app.router().get("/hello", [](Context&) -> Task<Response> { co_return text_response("hi"); });
  Server server(app, ServerOptions{.port = 0, .workers = 1});
  server.start();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = get("/hello", "Connection: close\r\n");
  {
    // The sanitizer build checks an object's dynamic type the first time it
    // meets the pair, and that check needs a pipe: take the path under test
    // once while descriptors are free (the worker's loop and a served request
    // to its end, a failed accept and its error's text, a logged line).
    RawClient warm(server.port());
    warm.send(request);
    EXPECT_EQ(body_of(warm.response()), "hi");
    EXPECT_TRUE(warm.closed_by_server());
    asio::io_context io;
    tcp::acceptor idle(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    idle.non_blocking(true);
    boost::system::error_code failed;
    idle.accept(failed);
    EXPECT_EQ(failed, asio::error::would_block);
    EXPECT_FALSE(failed.message().empty());
    log::get_logger("korvantis.web").log(log::kWarning, "descriptors about to run out");
  }
  {
    DescriptorsExhausted exhausted;
    for (int fd : clients) {
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // several accept attempts fail meanwhile
  }
  for (int fd : clients) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(body_of(reply), "hi");
    ::close(fd);
  }
  EXPECT_EQ(log.count("accept failed"), 1u);
}

TEST(Server, GracefulStopAnswersRequestsAlreadyReceived) {
  std::promise<void> in_endpoint;
  std::promise<void> release;
  auto released = release.get_future().share();
  Application app;
  app.router().get("/hello", [](Context&) -> Task<Response> { co_return text_response("hi"); });
  app.router().get("/slow", [&](Context&) -> Task<Response> {
    in_endpoint.set_value();
    released.wait();  // holds the only loop while the other requests arrive
    co_return text_response("done");
  });
  Server server(app, ServerOptions{.port = 0, .workers = 1});
  server.start();
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < 16; ++i) {
    kept.push_back(std::make_unique<RawClient>(server.port()));
    kept.back()->send(get("/hello"));
    EXPECT_EQ(body_of(kept.back()->response()), "hi");  // now idle between requests
  }
  RawClient slow(server.port());
  slow.send(get("/slow"));
  in_endpoint.get_future().wait();
  // Two pipelined requests each: the first is answered, the connection then closes without a reset.
  for (auto& c : kept) c->send(get("/hello") + get("/hello"));
  server.stop();
  release.set_value();
  EXPECT_EQ(body_of(slow.response()), "done");
  for (auto& c : kept) {
    std::string reply = c->response();
    EXPECT_EQ(body_of(reply), "hi") << reply;
    EXPECT_NE(reply.find("connection: close"), std::string::npos);
    EXPECT_EQ(c->response(), "");  // none for the second: the client may send it again
    EXPECT_TRUE(c->closed_cleanly());
  }
  kept.clear();
  server.wait();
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

/// A request with `total` bytes of header block (request line, fields, line
/// ends and the blank line), made of many small fields.
std::string header_block_of(std::size_t total) {
  std::string out = "GET /hello HTTP/1.1\r\nHost: t\r\n";
  const std::size_t end = total - 2;  // the blank line
  while (out.size() + 5 + 5 <= end) out += "a:b\r\n";
  out += "p:" + std::string(end - out.size() - 4, 'x') + "\r\n";  // the rest, at least one byte of value
  out += "\r\n";
  return out;
}

TEST(Server, TheWholeHeaderBlockCountsAgainstTheHeaderLimit) {
  Application app;
  app.router().get("/hello", [](Context&) -> Task<Response> { co_return text_response("hi"); });
  Server server(app, ServerOptions{.port = 0, .workers = 1});  // 65,536 bytes of header block
  server.start();
  struct Case {
    std::size_t bytes;
    unsigned status;
  };
  for (const Case c : {Case{70'034, 431}, Case{65'537, 431}, Case{65'536, 200}, Case{200'000, 431}}) {
    std::string request = header_block_of(c.bytes);
    ASSERT_EQ(request.size(), c.bytes);
    RawClient client(server.port());
    client.send(request);
    std::string reply = client.response();
    EXPECT_EQ(status_of(reply), c.status) << c.bytes << " bytes: " << reply.substr(0, 200);
  }
}

// A chunked request whose trailer section (its fields and the blank line that
// ends it) is `total` bytes, of fields of `field` bytes each, the last one
// taking the rest.
std::string trailer_of(std::size_t total, std::size_t field) {
  std::string trailer;
  const std::size_t end = total - 2;  // the blank line
  while (trailer.size() + field + field <= end) trailer += "a:" + std::string(field - 4, 'b') + "\r\n";
  if (end != 0) trailer += "p:" + std::string(end - trailer.size() - 4, 'x') + "\r\n";
  trailer += "\r\n";
  return "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n" + trailer;
}

struct TrailerCase {
  std::string name;
  std::size_t bytes;
  std::size_t field;
  unsigned status;
  std::size_t max_header_bytes = 64 << 10;
};

class ServerTrailer : public ::testing::TestWithParam<TrailerCase> {};

// Counted whole, however it arrives and whatever its fields; refused with a
// reply, never logged as the server's failure.
TEST_P(ServerTrailer, CountsAgainstTheHeaderLimitAsTheHeaderBlockDoes) {
  const TrailerCase& c = GetParam();
  korvantis::testing::LogCapture log("korvantis.web");
  Application app;
  app.router().post("/echo", [](Context& ctx) -> Task<Response> { co_return text_response(ctx.request().body()); });
  Server server(app, ServerOptions{.port = 0, .workers = 1, .max_header_bytes = c.max_header_bytes});
  server.start();
  const std::string request = trailer_of(c.bytes, c.field);
  ASSERT_EQ(request.size() - request.find("0\r\n") - 3, c.bytes);
  {
    RawClient client(server.port());
    client.send(request);
    std::string reply = client.response();
    EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(body_of(reply), "ab");
    }
  }
  RawClient other(server.port());
  other.send(get("/missing"));
  EXPECT_EQ(status_of(other.response()), 404u);  // the loop goes on
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    All, ServerTrailer,
    ::testing::Values(TrailerCase{"OneFieldAtTheLimit", 65'536, 70'000, 200},
                      TrailerCase{"OneFieldOneByteOver", 65'537, 70'000, 431},
                      TrailerCase{"OneFieldWithinTheReadBuffer", 73'000, 80'000, 431},
                      TrailerCase{"SmallFieldsAtTheLimit", 65'536, 6, 200},
                      TrailerCase{"SmallFieldsOneByteOver", 65'537, 6, 431},
                      TrailerCase{"TwelveThousandSmallFields", 73'200, 6, 431},
                      TrailerCase{"FarBeyondTheReadBuffer", 200'000, 6, 431},
                      TrailerCase{"EmptyTrailer", 2, 6, 200},
                      TrailerCase{"FieldLongerThanTheParserHolds", 100'000, 100'000, 431, 256 << 10}),
    [](const auto& info) { return info.param.name; });

/// A body of many parts of letters, counting the parts made; `gone` once the
/// server has let go of it.
struct CountedParts final : BodyStream {
  std::shared_ptr<std::atomic<std::size_t>> made;
  std::shared_ptr<std::atomic<bool>> gone;
  std::size_t left;
  CountedParts(std::shared_ptr<std::atomic<std::size_t>> m, std::shared_ptr<std::atomic<bool>> g, std::size_t parts)
      : made(std::move(m)), gone(std::move(g)), left(parts) {}
  ~CountedParts() override { *gone = true; }
  bool next(std::string& out, std::size_t hint) override {
    out.append(hint, 'x');
    ++*made;
    return --left != 0;
  }
};

std::size_t read_size_limit(const char* path) {
  std::ifstream in(path);
  std::size_t low = 0, initial = 0, high = 0;
  in >> low >> initial >> high;
  return high;
}

// The next part is made only once the socket took the one before: a client
// that does not read holds what the two sockets' buffers hold, no more, and
// is dropped after the idle timeout; the loop serves others meanwhile.
TEST(Server, AReplyInPartsIsNotMadeFasterThanItsClientReads) {
  auto made = std::make_shared<std::atomic<std::size_t>>(0);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  static constexpr std::size_t kParts = 100'000;  // 6.5 GB of 64 KiB parts if made whole
  Application app;
  app.router().get("/hello", [](Context&) -> Task<Response> { co_return text_response("hi"); });
  app.router().get("/table", [made, gone](Context&) -> Task<Response> {
    Response res = text_response("[");
    res.rest = std::make_shared<CountedParts>(made, gone, kParts);
    co_return res;
  });
  Server server(app, ServerOptions{.port = 0, .workers = 1, .idle_timeout = std::chrono::seconds(1)});
  server.start();

  int reader = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 64 << 10;
  ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = get("/table");
  ASSERT_EQ(::send(reader, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

  // Served on the same loop while the reply waits for its reader; once the
  // sockets are full, no part is made between two other replies.
  RawClient other(server.port());
  std::size_t before = SIZE_MAX;
  for (int i = 0; i < 1000 && (made->load() == 0 || made->load() != before); ++i) {
    before = made->load();
    other.send(get("/hello"));
    ASSERT_EQ(body_of(other.response()), "hi");
  }
  int held = 0;
  socklen_t length = sizeof held;
  ::getsockopt(reader, SOL_SOCKET, SO_RCVBUF, &held, &length);
  const std::size_t bound = static_cast<std::size_t>(held) + read_size_limit("/proc/sys/net/ipv4/tcp_wmem") +
                            4 * (64 << 10);
  EXPECT_GT(made->load(), 0u);
  EXPECT_LE(made->load() * (64 << 10), bound) << made->load() << " parts made";
  EXPECT_FALSE(gone->load());

  // Never read: dropped after the idle timeout, and the rest is let go unmade.
  EXPECT_TRUE(korvantis::testing::wait_until([&] { return gone->load(); }, std::chrono::seconds(30)));
  EXPECT_LT(made->load(), kParts);
  ::close(reader);
}

/// Counts the bytes held by the JSON values made with it.
class CountingResource final : public json::memory_resource {
 public:
  explicit CountingResource(std::shared_ptr<std::atomic<std::size_t>> held) : held_(std::move(held)) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    *held_ += n;
    return ::operator new(n, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    *held_ -= n;
    ::operator delete(p, n, std::align_val_t(align));
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  std::shared_ptr<std::atomic<std::size_t>> held_;
};

// A reply made from records (larger than their text) is written out as text
// ahead of a client that does not read, each record let go once written: what
// waits for that client is text alone, and it still arrives whole when read.
TEST(Server, RecordsOfAReplyAreNotHeldForAClientThatDoesNotRead) {
  auto held = std::make_shared<std::atomic<std::size_t>>(0);
  auto built = std::make_shared<std::atomic<bool>>(false);
  // Text twice what both sockets' buffers can take, so the client stalls it.
  const std::size_t buffers =
      read_size_limit("/proc/sys/net/ipv4/tcp_rmem") + read_size_limit("/proc/sys/net/ipv4/tcp_wmem");
  const int count = static_cast<int>(2 * buffers / 1000) + 1000;
  auto make_rows = [count](json::storage_ptr storage) {
    json::array rows(std::move(storage));
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      rows.push_back(json::object{{"id", i}, {"body", std::string(1000, static_cast<char>('a' + i % 26))}});
    }
    return rows;
  };
  const std::string whole = "{\"rows\":" + dump_json(make_rows({})) + "}";
  ASSERT_GT(whole.size(), 2 * buffers);
  Application app;
  app.router().get("/hello", [](Context&) -> Task<Response> { co_return text_response("hi"); });
  app.router().get("/table", [held, built, make_rows](Context&) -> Task<Response> {
    json::array rows = make_rows(json::make_shared_resource<CountingResource>(held));
    *built = held->load() != 0;
    Response res = text_response("{\"rows\":");
    res.rest = json_parts(std::move(rows), "}");
    co_return res;
  });
  Server server(app, ServerOptions{.port = 0, .workers = 1, .idle_timeout = std::chrono::seconds(600)});
  server.start();

  RawClient silent(server.port());
  silent.send(get("/table"));
  // Not read yet, far from the idle timeout: no record is held any more.
  EXPECT_TRUE(korvantis::testing::wait_until([&] { return built->load() && held->load() == 0; },
                                             std::chrono::seconds(30)))
      << held->load() << " bytes of records held";
  RawClient other(server.port());
  other.send(get("/hello"));
  EXPECT_EQ(body_of(other.response()), "hi");

  std::string reply = silent.chunked_response();
  ASSERT_NE(reply.find("transfer-encoding: chunked\r\n"), std::string::npos) << reply.substr(0, 300);
  EXPECT_EQ(body_of(reply), whole);
}

// Chunked for HTTP/1.1 (the connection stays open), ended by closing for
// HTTP/1.0; HEAD gets the head alone; the text is the one write_json writes.
TEST(Server, AReplyInPartsArrivesWholeInEitherFraming) {
  json::array rows;
  for (int i = 0; i < 20'000; ++i) rows.push_back(json::object{{"id", i}, {"body", "note"}});
  const std::string whole = "{\"rows\":" + dump_json(rows) + "}";
  Application app;
  app.router().get("/table", [rows](Context&) -> Task<Response> {
    Response res = text_response("{\"rows\":");
    res.rest = json_parts(rows, "}");
    co_return res;
  });
  app.router().get("/hello", [](Context&) -> Task<Response> { co_return text_response("hi"); });
  Server server(app, ServerOptions{.port = 0, .workers = 1});
  server.start();

  RawClient keep(server.port());
  for (int round = 0; round < 2; ++round) {
    keep.send(get("/table"));
    std::string reply = keep.chunked_response();
    ASSERT_NE(reply.find("transfer-encoding: chunked\r\n"), std::string::npos) << reply.substr(0, 300);
    EXPECT_EQ(reply.find("content-length"), std::string::npos);
    EXPECT_EQ(body_of(reply), whole);
  }
  keep.send("HEAD /table HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string head = keep.response(true);
  EXPECT_NE(head.find("transfer-encoding: chunked\r\n"), std::string::npos);
  keep.send(get("/hello"));
  EXPECT_EQ(body_of(keep.response()), "hi");  // nothing of a body came after the head

  RawClient old(server.port());
  old.send("GET /table HTTP/1.0\r\n\r\n");
  std::string reply = old.rest_until_closed();
  EXPECT_EQ(reply.find("transfer-encoding"), std::string::npos);
  EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos);
  EXPECT_EQ(body_of(reply), whole);
}

TEST(Server, ASilentConnectionGetsTheHeaderTimeoutNotTheIdleOne) {
  Application app;
  app.router().get("/hello", [](Context&) -> Task<Response> { co_return text_response("hi"); });
  Server server(app, ServerOptions{.port = 0, .workers = 1, .header_timeout = std::chrono::seconds(1),
                                   .idle_timeout = std::chrono::seconds(600)});
  server.start();
  RawClient silent(server.port());
  RawClient served(server.port());
  served.send(get("/hello"));
  EXPECT_EQ(body_of(served.response()), "hi");
  // Closed long before the idle timeout would have closed it.
  ASSERT_TRUE(silent.readable_within(std::chrono::seconds(30)));
  EXPECT_TRUE(silent.closed_by_server());
  // Between requests the idle timeout holds: the served connection is still open.
  served.send(get("/hello"));
  EXPECT_EQ(body_of(served.response()), "hi");
}

/// An endpoint that waits until its client has gone, then reports it.
struct WaitsForItsClient {
  std::mutex mutex;
  std::vector<std::stop_token> tokens;  // of the requests that entered, in order
  std::atomic<int> entered{0};
  std::atomic<int> saw_gone{0};

  Endpoint endpoint() {
    return [this](Context& ctx) -> Task<Response> {
      std::stop_token token = ctx.request().client_gone();
      {
        std::lock_guard lock(mutex);
        tokens.push_back(token);
      }
      ++entered;
      asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      std::stop_callback on_gone(token, [&timer] { timer.cancel(); });
      while (!token.stop_requested()) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      ++saw_gone;
      co_return text_response("gone");
    };
  }
  std::stop_token token(std::size_t i) {
    std::lock_guard lock(mutex);
    return tokens.at(i);
  }
};

// A generous bound for the waits below: the server's ticker looks for clients that went every 250 ms.
constexpr std::chrono::seconds kNoticed{20};

TEST(Server, AHandlersTokenStopsWhenItsClientGoes) {
  WaitsForItsClient waiter;
  Application app;
  app.router().get("/wait", waiter.endpoint());
  app.router().get("/hello", [](Context& ctx) -> Task<Response> {
    co_return text_response(ctx.request().client_gone().stop_requested() ? "stopped" : "hi");
  });
  Server server(app, ServerOptions{.port = 0, .workers = 1});
  server.start();
  auto stays = std::make_unique<RawClient>(server.port());
  stays->send(get("/wait"));
  ASSERT_TRUE(wait_until([&] { return waiter.entered == 1; }, kNoticed));
  {
    RawClient leaves(server.port());
    leaves.send(get("/wait"));
    ASSERT_TRUE(wait_until([&] { return waiter.entered == 2; }, kNoticed));
  }  // closed mid-request
  EXPECT_TRUE(wait_until([&] { return waiter.saw_gone == 1; }, kNoticed));
  EXPECT_TRUE(waiter.token(1).stop_requested());
  EXPECT_FALSE(waiter.token(0).stop_requested());  // its client is still there
  RawClient other(server.port());
  other.send(get("/hello"));
  EXPECT_EQ(body_of(other.response()), "hi");
  stays->shutdown_send();
  EXPECT_TRUE(wait_until([&] { return waiter.saw_gone == 2; }, kNoticed));
  EXPECT_TRUE(waiter.token(0).stop_requested());
}

TEST(Server, ExpectContinueIsAnsweredOnlyWhenTheApplicationWouldTakeTheBody) {
  std::atomic<int> bodies_read{0};
  Application app;
  OAuth2PasswordBearer bearer;
  // A dependency that asks for the token inside its provider, as a current-user lookup does.
  Dependency<std::string> user = [&] {
    Dependency<std::string> d(
        [&](Context& ctx) -> Task<std::string> {
          std::string& token = co_await ctx.get(bearer.dependency());
          co_return "user of " + token;
        },
        "user");
    d.uses(bearer);
    return d;
  }();
  auto echo = [&](Context& ctx) -> Task<Response> {
    ++bodies_read;
    co_return text_response(ctx.request().body());
  };
  app.router().post("/echo", echo);
  app.router().post("/guarded", echo, RouteOptions{.dependencies = {bearer}});
  app.router().post("/user", echo, RouteOptions{.dependencies = {user}});
  Server server(app, ServerOptions{.port = 0, .workers = 1, .max_body_bytes = 1024});
  server.start();
  struct Case {
    std::string name;
    std::string head;  // without Content-Length and Expect
    std::size_t length;
    unsigned status;  // 100: continued, then 200
  };
  const Case cases[] = {
      {"plain", "POST /echo HTTP/1.1\r\nHost: t\r\n", 5, 100},
      {"unknown path", "POST /nowhere HTTP/1.1\r\nHost: t\r\n", 5, 404},
      {"other method", "PUT /echo HTTP/1.1\r\nHost: t\r\n", 5, 405},
      {"over the limit", "POST /echo HTTP/1.1\r\nHost: t\r\n", 2000, 413},
      {"guarded without token", "POST /guarded HTTP/1.1\r\nHost: t\r\n", 5, 401},
      {"guarded with another scheme", "POST /guarded HTTP/1.1\r\nHost: t\r\nAuthorization: Basic eA==\r\n", 5, 401},
      {"guarded by a dependency's use", "POST /user HTTP/1.1\r\nHost: t\r\n", 5, 401},
      {"guarded with token", "POST /guarded HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer abc\r\n", 5, 100},
      {"used with token", "POST /user HTTP/1.1\r\nHost: t\r\nAuthorization: bearer abc\r\n", 5, 100},
  };
  int continued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.head + "Content-Length: " + std::to_string(c.length) + "\r\nExpect: 100-continue\r\n\r\n");
    std::string reply = client.response();
    ASSERT_EQ(status_of(reply), c.status) << reply;
    if (c.status == 100) {
      ++continued;
      client.send(std::string(c.length, 'b'));
      reply = client.response();
      EXPECT_EQ(status_of(reply), 200u) << reply;
      EXPECT_EQ(body_of(reply), std::string(c.length, 'b'));
    } else {
      EXPECT_NE(reply.find("connection: close"), std::string::npos) << reply;
      if (c.status == 401) {
        EXPECT_NE(reply.find("WWW-Authenticate: Bearer"), std::string::npos) << reply;
      }
      EXPECT_TRUE(client.closed_by_server());
    }
    EXPECT_EQ(bodies_read, continued);
  }
}

/// A keep-alive client that sends a request as soon as the previous reply
/// has come, until the server ends the connection.
struct LoadClient {
  int sent = 0;
  int replies = 0;
  int late_without_close = 0;  // replies from handlers run after the stop began, kept alive
  int ended_by_reset = 0;
  int ended_by_eof = 0;        // a clean end with a request sent and no reply
  int ended_by_close = 0;      // after a reply with connection: close
  std::string failure;

  /// Connects, then waits at `start` (passed whether or not the connect
  /// worked); counts itself in `served_once` at its first reply.
  void run(std::uint16_t port, korvantis::testing::Gate& start, std::atomic<int>& served_once) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    start.pass();
    if (!connected) {
      failure = "connect";
      ::close(fd);
      return;
    }
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = get("/hello");
    std::string pending;
    for (;;) {
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ++ended_by_reset;  // a server that had closed without reading
        break;
      }
      ++sent;
      std::size_t end = std::string::npos;
      bool ended = false;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos || pending.size() < end + 4 + 2) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          pending.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (!pending.empty()) failure = "reply cut off";
        if (n == 0) {
          ++ended_by_eof;
        } else if (errno == ECONNRESET) {
          ++ended_by_reset;
        } else {
          failure = "no reply within 20 s";
        }
        ended = true;
        break;
      }
      if (ended) break;
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4 + 2);  // the body is "hi"
      if (++replies == 1) ++served_once;
      const bool close = head.find("connection: close") != std::string::npos;
      if (head.find("x-late: 1") != std::string::npos && !close) ++late_without_close;
      if (close) {
        ++ended_by_close;
        break;
      }
    }
    ::close(fd);
  }
};

TEST(Server, AGracefulStopUnderLoadAnswersEveryRequestItReadAndClosesEachReplyAfter) {
  std::atomic<bool> stop_begun{false};
  std::atomic<int> handled{0};
  Application app;
  app.router().get("/hello", [&](Context&) -> Task<Response> {
    ++handled;
    Response response = text_response("hi");
    if (stop_begun) response.headers.emplace_back("x-late", "1");
    co_return response;
  });
  Server server(app, ServerOptions{.port = 0, .workers = 4});
  server.start();
  constexpr int kClients = 32;
  korvantis::testing::Gate start;
  std::atomic<int> served_once{0};
  std::vector<LoadClient> clients(kClients);
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    threads.emplace_back([&c, &start, &served_once, port = server.port()] { c.run(port, start, served_once); });
  }
  // The stop begins once every client is connected and accepted (a connection
  // still in the kernel's queue would be reset at the stop), and under load.
  const bool connected = start.await_waiting(kClients);
  start.open();
  const bool loaded =
      connected && wait_until([&] { return served_once == kClients && handled >= 3000; }, std::chrono::seconds(60));
  server.stop();
  stop_begun = true;
  for (auto& t : threads) t.join();
  server.wait();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(loaded) << served_once << " clients served, " << handled << " requests";
  int sent = 0;
  int replies = 0;
  for (const auto& c : clients) {
    EXPECT_EQ(c.failure, "");
    EXPECT_EQ(c.ended_by_reset, 0);
    EXPECT_EQ(c.late_without_close, 0);
    EXPECT_EQ(c.ended_by_close + c.ended_by_eof, 1);
    EXPECT_EQ(c.sent, c.replies + c.ended_by_eof);  // a request without reply only at a clean end
    sent += c.sent;
    replies += c.replies;
  }
  EXPECT_EQ(handled, replies);  // every request the application saw was answered
  EXPECT_GT(sent, 3000);
}

INSTANTIATE_TEST_SUITE_P(Workers, ServerTest, ::testing::Values(1, 4),
                         [](const auto& info) { return "Workers" + std::to_string(info.param); });

}  // namespace
}  // namespace korvantis::web
