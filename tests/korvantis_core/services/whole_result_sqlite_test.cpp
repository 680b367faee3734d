// Whole results of the data service sent over real sockets under the reply
// memory budget: clients that do not read hold no more than it allows, the
// one holding the most and reading the least is dropped first for a result
// that waits, others are served meanwhile, and a result that finds no room
// is refused with the busy envelope.
#include <korvantis_core/services/record_store.hpp>

#include <memory>
#include <ostream>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/reply_memory.hpp>
#include <korvantis/web/server.hpp>
#include <korvantis/web/test_client.hpp>
#include <korvantis_core/exception/fault_hooks.hpp>
#include <korvantis_core/utils/reply_builder.hpp>

#include "raw_http.hpp"
#include "run.hpp"
#include "support.hpp"
#include "wait.hpp"

namespace lines {

struct Line {
  KORVANTIS_TABLE(.name = "line", .registry = "WholeResultTests")
  KORVANTIS_MODEL(Line, (std::int64_t, id, .primary_key()), (std::string, text))
};

}  // namespace lines

namespace korvantis_core {
namespace {

namespace sql = korvantis::sql;
namespace web = korvantis::web;
using korvantis::Task;
using korvantis::testing::RawClient;
using korvantis::testing::wait_until;
using lines::Line;

constexpr int kRows = 16'000;   // about 16 MB of text for all of them
constexpr int kHalf = kRows / 2;  // still a whole result (more than 1024 rows)
constexpr int kSmallBuffer = 4096;

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }
std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// The rows' query, its size from the target: /lines/<size>.
Task<web::Response> list_lines(std::shared_ptr<sql::AsyncEngine> engine, std::int64_t size) {
  sql::AsyncSession session(*engine);
  QueryRequest query = QueryRequest::from_json(boost::json::parse(R"({"orderby":[{"field":"id"}]})"));
  query.size = size;
  auto result = co_await DataService::query<Line>(session, query);
  co_await session.close();
  co_return ResponseUtil::success({.data = std::move(std::get<json::array>(result))});
}

class WholeResults : public ::testing::Test {
 protected:
  void SetUp() override {
    korvantis::testing::use_settings("SmartKorvan:\n  environment: {model: dev, journal_level: INFO}\n");
    engine_ = std::make_shared<sql::AsyncEngine>("sqlite+aiosqlite:///" + (dir_.path() / "lines.db").string());
    Line::korvantis_meta().set_schema(std::nullopt);
    korvantis::testing::run([](std::shared_ptr<sql::AsyncEngine> e) -> Task<void> {
      auto c = co_await e->connect();
      sql::MetaData m;
      m.add(sql::table_of(Line::korvantis_meta()));
      co_await sql::create_all(c, m);
      co_await c.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
          ") INSERT INTO line(id, text) SELECT i, printf('%08d', i) || substr(hex(zeroblob(500)), 1, 992) FROM n");
      co_await c.commit();
      co_await c.close();
    }(engine_));
    app_.router().get("/lines/{size:int}", [engine = engine_](web::Context& ctx) -> Task<web::Response> {
      return list_lines(engine, ctx.path<std::int64_t>("size"));
    });
    register_exception_handlers(app_);
  }

  korvantis::testing::TempDir dir_;
  std::shared_ptr<sql::AsyncEngine> engine_;
  web::Application app_;
};

TEST_F(WholeResults, HeldForClientsThatDoNotReadTheyStayWithinTheBudget) {
  web::ReplyMemory& memory = web::ReplyMemory::instance();
  const void* kind = &Line::korvantis_meta();
  web::TestClient reference(app_);
  const std::string all = reference.get("/lines/0").body;
  const std::string half = reference.get("/lines/" + std::to_string(kHalf)).body;
  const std::string few = reference.get("/lines/5").body;
  ASSERT_GT(all.size(), std::size_t{kRows} * 1000);

  web::Server server(app_, web::ServerOptions{.port = 0, .workers = 1, .idle_timeout = std::chrono::seconds(600),
                                              .reply_memory_wait = std::chrono::seconds(30)});
  server.start();
  // Three clients that do not read; no connection is dropped yet.
  web::ReplyMemoryOptions options = memory.options();
  options.drop_grace = std::chrono::hours(1);
  memory.set_options(options);
  RawClient b(server.port(), kSmallBuffer), a(server.port(), kSmallBuffer), c(server.port(), kSmallBuffer);
  b.send(get("/lines/" + std::to_string(kHalf)));
  ASSERT_TRUE(wait_until([&] { return memory.clients_waiting() == 1; }, std::chrono::seconds(60)));
  const std::size_t held_by_b = memory.held();
  a.send(get("/lines/0"));
  ASSERT_TRUE(wait_until([&] { return memory.clients_waiting() == 2; }, std::chrono::seconds(60)));
  const std::size_t held_by_a = memory.held() - held_by_b;
  c.send(get("/lines/" + std::to_string(kHalf)));
  ASSERT_TRUE(wait_until([&] { return memory.clients_waiting() == 3; }, std::chrono::seconds(60)));
  const std::size_t held_by_c = memory.held() - held_by_a - held_by_b;
  ASSERT_GT(held_by_a, std::max(held_by_b, held_by_c));  // a holds the most
  // What the builds let go comes back with the next trim, which the stalled replies do not hold up.
  ASSERT_TRUE(wait_until([&] { return memory.unreturned() == 0; }, std::chrono::seconds(60)));

  // A budget with room for one more whole result once the connection holding
  // the most goes, not before: the next one waits, and ordinary replies do not.
  options.limit = memory.used() + memory.expected(kind) - held_by_a / 2;
  memory.set_options(options);
  RawClient d(server.port());
  d.send(get("/lines/" + std::to_string(kHalf)));
  ASSERT_TRUE(wait_until([&] { return memory.waiting() == 1; }, std::chrono::seconds(60)));
  RawClient other(server.port());
  other.send(get("/lines/5"));
  EXPECT_EQ(body_of(other.response()), few);
  EXPECT_EQ(memory.waiting(), 1u);
  EXPECT_EQ(memory.dropped(), 0u);

  // Dropping allowed: the connection holding the most and reading nothing
  // goes, a trim gives its memory back (while b and c still hold theirs),
  // and the waiting result proceeds.
  options.drop_grace = std::chrono::milliseconds(0);
  memory.set_options(options);
  ASSERT_TRUE(wait_until([&] { return memory.waiting() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(body_of(d.chunked_response()), half);
  EXPECT_EQ(memory.dropped(), 1u);
  EXPECT_LE(a.rest_until_closed().size(), all.size());
  EXPECT_TRUE(a.closed_by_server());
  EXPECT_LE(memory.peak(), options.limit);

  // The others were not dropped: their replies arrive whole when read.
  EXPECT_EQ(body_of(b.chunked_response()), half);
  EXPECT_EQ(body_of(c.chunked_response()), half);
  EXPECT_LE(memory.peak(), options.limit);
}

struct Refusal {
  std::string name;
  bool held;  // the room is held by another result; else the result outgrows the whole budget
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

class WholeResultRefused : public WholeResults, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WholeResultRefused, AnswersTheBusyEnvelope) {
  web::ReplyMemory& memory = web::ReplyMemory::instance();
  memory.set_options(web::ReplyMemoryOptions{.limit = 1 << 20, .wait = std::chrono::seconds(1)});
  std::optional<web::ReplyMemory::Build> holding;
  if (GetParam().held) {
    holding = korvantis::testing::run([](web::ReplyMemory& m) -> Task<web::ReplyMemory::Build> {
      web::BuildOptions options{.expected = 1 << 20};
      co_return co_await m.admit(std::move(options));
    }(memory));
  }
  web::TestClient client(app_);
  const auto reply = client.get("/lines/0").json().as_object();
  EXPECT_EQ(reply.at("code"), 503);
  EXPECT_EQ(reply.at("message"), "服务繁忙，请稍后重试");
  EXPECT_NE(std::string(reply.at("error").as_string()).find("webapp.max_reply_memory_bytes"), std::string::npos)
      << reply.at("error");
  EXPECT_EQ(memory.waiting(), 0u);
  holding.reset();
  EXPECT_EQ(memory.used(), memory.unreturned());  // nothing of the refused one is held
  // An ordinary page never waits for the budget.
  memory.set_options(web::ReplyMemoryOptions{.limit = 1, .wait = std::chrono::seconds(1)});
  EXPECT_EQ(client.get("/lines/5").json().at("code"), 200);
}

INSTANTIATE_TEST_SUITE_P(All, WholeResultRefused,
                         ::testing::Values(Refusal{"WhenItsWaitForRoomEnds", true},
                                           Refusal{"WhenLargerThanTheWholeBudget", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvantis_core
