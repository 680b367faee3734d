/*
 * Starts a real server with small limits and sends raw bytes that it refuses before routing: an
 * oversized body, an oversized header, a long URL, a malformed request, conflicting framing, and a
 * missing Host. Each refusal must still return an envelope with HTTP status 200 and the refused
 * status as its code. The reply must carry connection: close, and the server must then close the
 * connection.
 */
#include <korvantis_core/exception/fault_hooks.hpp>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <korvantis/web/server.hpp>

#include "raw_http.hpp"
#include "support.hpp"

namespace korvantis_core {
namespace {

namespace web = korvantis::web;
using korvantis::Task;
using korvantis::testing::RawClient;

struct Refusal {
  std::string name;
  std::string bytes;
  std::int64_t code;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ServerRefusals : public ::testing::TestWithParam<Refusal> {};

// The server's own refusals are envelopes like every other reply, and still end the connection.
TEST_P(ServerRefusals, AreEnvelopesFromTheHttpHandlerAndClose) {
  // The settings select a non-production environment for the handlers.
  korvantis::testing::use_settings("SmartKorvan:\n  environment: {model: dev, is_prod: false}\n");
  web::Application app;
  app.router().post("/items", [](web::Context& ctx) -> Task<web::Response> { co_return web::json_response(ctx.json()); });
  register_exception_handlers(app);
  // Port 0 lets the system pick a free port, read back through server.port(); the limits are small
  // so that short byte strings exceed them.
  web::Server server(app, web::ServerOptions{.port = 0, .workers = 1, .max_body_bytes = 64,
                                             .max_header_bytes = 1024, .max_url_bytes = 64});
  server.start();
  RawClient client(server.port());
  client.send(GetParam().bytes);
  std::string reply = client.response();
  ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
  EXPECT_NE(reply.find("connection: close"), std::string::npos);
  // The envelope is the body that follows the blank line ending the headers.
  auto envelope = boost::json::parse(reply.substr(reply.find("\r\n\r\n") + 4)).as_object();
  EXPECT_EQ(envelope.at("success"), false);
  EXPECT_EQ(envelope.at("code"), GetParam().code);
  EXPECT_EQ(envelope.at("message"), "请求异常");
  EXPECT_TRUE(envelope.at("name").as_string().starts_with("HTTPException (http://"));
  // An empty second read and the closed flag show that no further reply came and that the server
  // ended the connection.
  EXPECT_EQ(client.response(), "");
  EXPECT_TRUE(client.closed_by_server());
}

const Refusal kRefusals[] = {
    {"BodyTooLarge", "POST /items HTTP/1.1\r\nHost: t\r\nContent-Length: 65\r\n\r\n", 413},
    {"ChunkedBodyTooLarge",
     "POST /items HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, '1') + "\r\n", 413},
    {"HeaderTooLarge", "GET /items HTTP/1.1\r\nHost: t\r\nX: " + std::string(2000, 'x') + "\r\n\r\n", 431},
    {"UrlTooLong", "GET /" + std::string(100, 'u') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
    {"Malformed", "GET /items HTTP/1.1\r\nHost t\r\n\r\n", 400},
    {"AmbiguousFraming", "POST /items HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n[]", 400},
    {"NoHost", "GET /items HTTP/1.1\r\n\r\n", 400},
};

INSTANTIATE_TEST_SUITE_P(All, ServerRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvantis_core
