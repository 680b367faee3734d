// HTTP benchmarks. Without arguments: in-process cases (Google Benchmark).
// With "serve bare|korvantis WORKERS PORT": one of the two servers that
// run.sh loads with wrk; both answer GET /hello with the same JSON bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/value.hpp>

#include <korvantis/web/application.hpp>
#include <korvantis/web/server.hpp>
#include <korvantis_core/exception/fault_hooks.hpp>
#include <korvantis_core/utils/reply_builder.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace web = korvantis::web;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using korvantis::Task;

/// A per-request resource with a clean-up, as a database session would be.
struct Session {
  int id = 0;
};

/// The full stack: the central handlers and their middleware, a resource
/// dependency and a dependency on it, a routed path parameter, and the reply
/// envelope built per request.
std::unique_ptr<web::Application> make_app() {
  auto app = std::make_unique<web::Application>(web::ApplicationOptions{.title = "bench"});
  static web::Dependency<Session> session(
      [](web::Context&) -> Task<Session> { co_return Session{1}; },
      [](Session&, std::exception_ptr) -> Task<void> { co_return; }, "session");
  static web::Dependency<int> user([](web::Context& ctx) -> Task<int> {
    Session& s = co_await ctx.get(session);
    co_return s.id + 41;
  });
  web::Router router(web::RouterOptions{.prefix = "/api", .tags = {"bench"}});
  router.get("/items/{id:int}", [](web::Context& ctx) -> Task<web::Response> {
    co_return korvantis_core::ResponseUtil::success({.data = ctx.path<std::int64_t>("id")});
  });
  app->router().get(
      "/hello",
      [](web::Context& ctx) -> Task<web::Response> {
        int& uid = ctx.value(user);  // evaluated before the endpoint: no suspension
        json::object data{{"message", "Hello, World!"}, {"user", uid}};
        co_return korvantis_core::ResponseUtil::success({.data = std::move(data), .name = "Hello"});
      },
      web::RouteOptions{.dependencies = {session, user}});
  app->include_router(router);
  korvantis_core::register_exception_handlers(*app);
  return app;
}

std::string reply_body(const web::Application& app) {
  asio::io_context io;
  web::Request request("GET", "/hello", {{"Host", "bench"}});
  auto f = asio::co_spawn(io, app.handle(request), asio::use_future);
  io.run();
  return f.get().body;
}

// ---- servers for wrk ----

Task<void> bare_session(tcp::socket socket, const std::string& body) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = body;
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> bare_accept(tcp::acceptor& acceptor, const std::string& body) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), bare_session(std::move(socket), body), asio::detached);
  }
}

int serve_bare(std::size_t workers, std::uint16_t port, const std::string& body) {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  for (std::size_t i = 0; i < workers; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    auto acceptor = std::make_unique<tcp::acceptor>(*ios.back());
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(*ios.back(), bare_accept(*acceptor, body), asio::detached);
    acceptors.push_back(std::move(acceptor));
  }
  asio::signal_set signals(*ios.front(), SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    for (auto& io : ios) io->stop();
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers; ++i) threads.emplace_back([&, i] { ios[i]->run(); });
  ios.front()->run();
  for (auto& t : threads) t.join();
  return 0;
}

// ---- in-process cases ----

/// What a hand-written handler does for the same request: look at the path,
/// build the same JSON and serialise it.
void BM_DispatchBaseline(benchmark::State& state) {
  asio::io_context io;
  web::Request request("GET", "/hello", {{"Host", "bench"}});
  auto handle = [](web::Request& r) -> Task<web::Response> {
    if (r.path() != "/hello") co_return web::text_response("", 404);
    json::object data{{"message", "Hello, World!"}, {"user", 42}};
    co_return web::json_response(json::object{
        {"success", true}, {"code", 200}, {"message", "操作成功"}, {"data", std::move(data)}, {"name", "Hello"}});
  };
  for (auto _ : state) {
    web::Response out;
    asio::co_spawn(io, [&]() -> Task<void> { out = co_await handle(request); }, asio::detached);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(out.body.data());
  }
}
BENCHMARK(BM_DispatchBaseline)->Name("http/dispatch/baseline");

void BM_DispatchKorvantis(benchmark::State& state) {
  auto app = make_app();
  asio::io_context io;
  web::Request request("GET", "/hello", {{"Host", "bench"}});
  for (auto _ : state) {
    web::Response out;
    asio::co_spawn(io, [&]() -> Task<void> { out = co_await app->handle(request); }, asio::detached);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(out.body.data());
  }
}
BENCHMARK(BM_DispatchKorvantis)->Name("http/dispatch/korvantis");

}  // namespace

int main(int argc, char** argv) {
  ::setenv("KORVANTIS_CONFIG", KORVANTIS_SOURCE_DIR "/config/application.yaml", 0);
  if (argc >= 2 && std::string_view(argv[1]) == "serve") {
    if (argc != 5) {
      std::cerr << "usage: http_bench serve bare|korvantis WORKERS PORT\n";
      return 2;
    }
    std::string_view mode = argv[2];
    auto workers = static_cast<std::size_t>(std::atoi(argv[3]));
    auto port = static_cast<std::uint16_t>(std::atoi(argv[4]));
    auto app = make_app();
    if (mode == "bare") return serve_bare(workers, port, reply_body(*app));
    web::Server server(*app, web::ServerOptions{.port = port, .workers = workers});
    server.run();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
