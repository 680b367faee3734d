// HTTP benchmarks. Without arguments: in-process cases (Google Benchmark).
// With "serve MODE WORKERS PORT": one of the servers that run.sh loads with wrk.
//   bare       a hand-written server on the same stack answering GET /hello
//              with the framework's reply bytes, prepared once: the floor
//   korvantis  the full stack answering GET /hello
//   service    the example service (guarded notes on SQLite) on temporary
//              databases, with an administrator whose password is "bench"
// With "inserts SECONDS": raw sqlite3 inserts, the floor for creates.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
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
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <unistd.h>
#include <boost/json/value.hpp>
#include <sqlite3.h>

#include <korvantis/web/application.hpp>
#include <korvantis/web/server.hpp>
#include <korvantis_core/exception/fault_hooks.hpp>
#include <korvantis_core/utils/reply_builder.hpp>

#ifdef KORVANTIS_BENCH_SERVICE
#include "notes.hpp"
#endif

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

/// What one would write by hand for the fastest answer on Asio and Beast: the
/// parser and read buffer live as long as the connection, the reply is bytes
/// prepared once, and the socket has the framework's settings (no delay,
/// reused port, one event loop per worker).
Task<void> bare_session(tcp::socket socket, const std::string& reply, const std::string& closing_reply) {
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->eager(true);
    bool failed = false;
    while (!parser->is_done()) {
      if (buffer.size() != 0) {
        boost::system::error_code ec;
        buffer.consume(parser->put(buffer.data(), ec));
        if (ec && ec != http::error::need_more) {
          failed = true;
          break;
        }
        if (parser->is_done()) break;
        if (ec != http::error::need_more) continue;
      }
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(8192), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    if (failed) break;
    const bool keep_alive = parser->get().keep_alive();
    const std::string& bytes = keep_alive ? reply : closing_reply;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> bare_accept(tcp::acceptor& acceptor, const std::string& reply, const std::string& closing_reply) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), bare_session(std::move(socket), reply, closing_reply), asio::detached);
  }
}

/// The framework's reply to GET /hello as bytes: the same head and body.
std::string reply_bytes(const std::string& body, bool close) {
  std::string out = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  if (close) out += "connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

int serve_bare(std::size_t workers, std::uint16_t port, const std::string& body) {
  const std::string reply = reply_bytes(body, false);
  const std::string closing_reply = reply_bytes(body, true);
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
    asio::co_spawn(*ios.back(), bare_accept(*acceptor, reply, closing_reply), asio::detached);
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

#ifdef KORVANTIS_BENCH_SERVICE
/// The example service on databases in a fresh folder, removed at exit.
int serve_service(std::size_t workers, std::uint16_t port) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvantis_http_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto settings = dir / "application.yaml";
  std::ofstream(settings) << "SmartKorvan:\n"
                             "  webapp: {name: bench, version: 0.0.1, host: 127.0.0.1, port: "
                          << port << ", workers: " << workers
                          << "}\n"
                             "  environment: {model: dev, model_desc: development, journal_level: WARNING, "
                             "journal_level_desc: warning, is_prod: false}\n"
                             "  routers: [{name: example}]\n"
                             "  storage:\n"
                             "    database:\n"
                             "      - {name: Auth, url: \"sqlite:///"
                          << (dir / "auth.db").string()
                          << "\", echo: false}\n"
                             "      - {name: Example, url: \"sqlite:///"
                          << (dir / "example.db").string()
                          << "\", echo: false}\n"
                             "    redis: []\n"
                             "    disk: []\n"
                             "  auth:\n"
                             "    token_jwt_secret_key: a-bench-key-that-is-long-enough-for-hs256\n"
                             "    token_jwt_expire_minutes: 60\n"
                             "    password_hash_cost: 4\n"
                             "    rebuild_auth_rule: true\n"
                             "    default_admin_roles: [admin]\n"
                             "    default_admin_users: [admin]\n"
                             "  generate_snowflake: {instance_id: 1, epoch_time: 1704067200000}\n";
  ::setenv("KORVANTIS_CONFIG", settings.c_str(), 1);
  ::setenv("KORVANTIS_ADMIN_PASSWORD", "bench", 1);
  std::filesystem::current_path(KORVANTIS_SOURCE_DIR);  // the project's policy model lives there
  int rc = 0;
  try {
    example::make_application()->run();
  } catch (const std::exception& e) {
    std::cerr << "service failed: " << e.what() << "\n";
    rc = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return rc;
}
#else
int serve_service(std::size_t, std::uint16_t) {
  std::cerr << "built without the examples: no service to serve\n";
  return 2;
}
#endif

/// The floor for creates: the sqlite3 C API inserting rows like the example's
/// notes into a fresh WAL database for `seconds`, one transaction each, with
/// the library's default sync setting (the framework's as well). Prints inserts/s.
int raw_inserts(double seconds) {
  const auto path = std::filesystem::temp_directory_path() / ("korvantis_http_inserts_" + std::to_string(::getpid()) + ".db");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; CREATE TABLE note (note_id BIGINT PRIMARY KEY, category_id BIGINT, "
               "title VARCHAR(120) NOT NULL, body TEXT, rank INTEGER NOT NULL, created DATETIME NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO note (note_id, category_id, title, body, rank, created) VALUES (?, ?, ?, ?, ?, ?)",
                     -1, &stmt, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::int64_t count = 0;
  int rc = 0;
  while (std::chrono::steady_clock::now() < end) {
    sqlite3_bind_int64(stmt, 1, 391000000000000000 + count);
    sqlite3_bind_null(stmt, 2);
    sqlite3_bind_text(stmt, 3, "created by load", -1, SQLITE_STATIC);
    sqlite3_bind_null(stmt, 4);
    sqlite3_bind_int(stmt, 5, 1);
    sqlite3_bind_text(stmt, 6, "2026-12-14 23:00:00.000000", -1, SQLITE_STATIC);
    rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) break;
    ++count;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  if (rc != SQLITE_DONE && count == 0) return 1;
  std::cout << static_cast<double>(count) / elapsed << "\n";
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
  if (argc == 3 && std::string_view(argv[1]) == "inserts") return raw_inserts(std::atof(argv[2]));
  if (argc >= 2 && std::string_view(argv[1]) == "serve") {
    if (argc != 5) {
      std::cerr << "usage: http_bench serve bare|korvantis|service WORKERS PORT\n";
      return 2;
    }
    std::string_view mode = argv[2];
    auto workers = static_cast<std::size_t>(std::atoi(argv[3]));
    auto port = static_cast<std::uint16_t>(std::atoi(argv[4]));
    if (mode == "service") return serve_service(workers, port);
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
