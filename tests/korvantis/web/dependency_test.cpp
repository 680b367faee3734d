#include <korvantis/web/dependency.hpp>

#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <korvantis/web/application.hpp>
#include <korvantis/web/security.hpp>
#include <korvantis/web/test_client.hpp>

namespace korvantis::web {
namespace {

namespace asio = boost::asio;

/// A resource that records its life, like a database session.
struct Session {
  std::vector<std::string>* log;
  int id;
};

struct Fixture : ::testing::Test {
  std::vector<std::string> log;
  int next_id = 0;

  Dependency<int> counter{[this](Context&) -> int {
    log.push_back("counter");
    return ++next_id;
  }, "counter"};

  // A coroutine dependency that depends on another one.
  Dependency<std::string> user{[this](Context& ctx) -> Task<std::string> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // really suspends
    int& n = co_await ctx.get(counter);
    log.push_back("user");
    co_return "user" + std::to_string(n);
  }, "user"};

  Dependency<Session> session{
      [this](Context&) -> Task<Session> {
        log.push_back("open");
        co_return Session{&log, ++next_id};
      },
      [](Session& s, std::exception_ptr error) -> Task<void> {
        s.log->push_back(error ? "close after failure" : "close");
        co_return;
      },
      "session"};
};

TEST_F(Fixture, EvaluatesEachOnceInListOrderBeforeTheEndpoint) {
  Application app;
  app.router().get(
      "/",
      [this](Context& ctx) -> Task<Response> {
        log.push_back("endpoint");
        std::string& u = co_await ctx.get(user);
        int& c = co_await ctx.get(counter);  // already evaluated: same value
        Session& s = co_await ctx.get(session);
        co_return text_response(u + " " + std::to_string(c) + " " + std::to_string(s.id));
      },
      RouteOptions{.dependencies = {user, session, counter}});
  TestClient client(app);
  EXPECT_EQ(client.get("/").body, "user1 1 2");
  EXPECT_EQ(log, (std::vector<std::string>{"counter", "user", "open", "endpoint", "close"}));
  log.clear();
  next_id = 0;
  EXPECT_EQ(client.get("/").body, "user1 1 2");  // a new request, new values
}

TEST_F(Fixture, CleanupRunsAfterAFailureWhichThenReachesTheHandlers) {
  Application app;
  app.add_exception_handler<std::runtime_error>([this](Request&, const std::runtime_error& e) -> Task<Response> {
    log.push_back("handler");
    co_return text_response(e.what(), 500);
  });
  app.router().get(
      "/",
      [this](Context&) -> Task<Response> {
        log.push_back("endpoint");
        throw std::runtime_error("endpoint failed");
        co_return Response{};
      },
      RouteOptions{.dependencies = {session}});
  TestClient client(app);
  EXPECT_EQ(client.get("/").body, "endpoint failed");
  EXPECT_EQ(log, (std::vector<std::string>{"open", "endpoint", "close after failure", "handler"}));
}

TEST_F(Fixture, ADependencyFailureStopsTheRequestAndCleansWhatWasOpened) {
  Dependency<int> refusing([](Context&) -> int { throw HttpException(403, "refused"); }, "refusing");
  Application app;
  bool reached = false;
  app.router().get(
      "/",
      [&reached](Context&) -> Task<Response> {
        reached = true;
        co_return text_response("");
      },
      RouteOptions{.dependencies = {session, refusing, counter}});
  TestClient client(app);
  EXPECT_EQ(client.get("/").status, 403u);
  EXPECT_FALSE(reached);
  EXPECT_EQ(log, (std::vector<std::string>{"open", "close after failure"}));
}

TEST_F(Fixture, ValueGivesWhatTheRouteEvaluatedAndRefusesTheRest) {
  Application app;
  app.router().get(
      "/",
      [this](Context& ctx) -> Task<Response> {
        int n = ctx.value(counter);
        bool refused = false;
        try {
          ctx.value(user);
        } catch (const std::logic_error&) {
          refused = true;
        }
        co_return text_response(std::to_string(n) + (refused ? " refused" : ""));
      },
      RouteOptions{.dependencies = {counter}});
  TestClient client(app);
  EXPECT_EQ(client.get("/").body, "1 refused");
}

TEST_F(Fixture, RouterDependenciesComeFirst) {
  Router router(RouterOptions{.prefix = "/r", .dependencies = {counter}});
  router.get(
      "/",
      [this](Context&) -> Task<Response> {
        log.push_back("endpoint");
        co_return text_response("");
      },
      RouteOptions{.dependencies = {session}});
  Application app;
  app.include_router(router, IncludeOptions{.dependencies = {user}});
  TestClient client(app);
  client.get("/r/");
  EXPECT_EQ(log, (std::vector<std::string>{"counter", "user", "open", "endpoint", "close"}));
}

TEST(Dependency, ACycleIsAnErrorNotAHang) {
  Dependency<int>* b_ptr = nullptr;
  Dependency<int> a([&b_ptr](Context& ctx) -> Task<int> { co_return (co_await ctx.get(*b_ptr)).get(); });
  Dependency<int> b([&a](Context& ctx) -> Task<int> { co_return (co_await ctx.get(a)).get(); });
  b_ptr = &b;
  Application app;
  app.router().get("/", [](Context&) -> Task<Response> { co_return text_response(""); },
                   RouteOptions{.dependencies = {a}});
  TestClient client(app);
  EXPECT_EQ(client.get("/").status, 500u);
}

struct ParamCase {
  std::string name;
  std::string target;
  Headers headers;
  unsigned status;
  std::string body;
};
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class Params : public ::testing::TestWithParam<ParamCase> {};

TEST_P(Params, ConvertOrRaiseValidationErrorsWithTheirSource) {
  Application app;
  app.router().get("/items/{id}", [](Context& ctx) -> Task<Response> {
    auto id = ctx.path<std::int64_t>("id");
    auto limit = ctx.query<std::optional<int>>("limit");
    auto flag = ctx.query<bool>("flag");
    auto tags = ctx.query<std::vector<std::string>>("tag");
    auto token = ctx.header<std::string>("x-token");
    std::string out = std::to_string(id) + " " + (limit ? std::to_string(*limit) : "none") + " " +
                      (flag ? "true" : "false") + " " + std::to_string(tags.size()) + " " + token;
    co_return text_response(out);
  });
  TestClient client(app);
  const auto& c = GetParam();
  Response r = client.get(c.target, c.headers);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
}

const ParamCase kParamCases[] = {
    {"AllGiven", "/items/5?limit=10&flag=yes&tag=a&tag=b", {{"X-Token", "t"}}, 200, "5 10 true 2 t"},
    {"OptionalAbsent", "/items/5?flag=0", {{"x-token", "t"}}, 200, "5 none false 0 t"},
    {"PathNotAnInteger", "/items/abc?flag=1", {{"x-token", "t"}}, 422,
     R"({"detail":[{"type":"int_parsing","loc":["path","id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})"},
    {"QueryMissing", "/items/5", {{"x-token", "t"}}, 422,
     R"({"detail":[{"type":"missing","loc":["query","flag"],"msg":"Field required","input":null}]})"},
    {"QueryNotABool", "/items/5?flag=maybe", {{"x-token", "t"}}, 422,
     R"({"detail":[{"type":"bool_parsing","loc":["query","flag"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"}]})"},
    {"QueryOutOfIntRange", "/items/5?flag=1&limit=99999999999", {{"x-token", "t"}}, 422,
     R"({"detail":[{"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"99999999999"}]})"},
    {"HeaderMissing", "/items/5?flag=1", {}, 422,
     R"({"detail":[{"type":"missing","loc":["header","x-token"],"msg":"Field required","input":null}]})"},
};

INSTANTIATE_TEST_SUITE_P(All, Params, ::testing::ValuesIn(kParamCases),
                         [](const auto& info) { return info.param.name; });

TEST(Body, JsonParsedOnceAndBadJsonIsAValidationError) {
  Application app;
  app.router().post("/echo", [](Context& ctx) -> Task<Response> {
    const json::value& a = ctx.json();
    const json::value& b = ctx.json();
    EXPECT_EQ(&a, &b);
    co_return json_response(a);
  });
  TestClient client(app);
  EXPECT_EQ(client.post("/echo", json::parse(R"({"a":[1,2.5,"x"]})")).body, R"({"a":[1,2.5,"x"]})");

  Response empty = client.request("POST", "/echo");
  EXPECT_EQ(empty.status, 422u);
  EXPECT_EQ(empty.json().at("detail").at(0).at("loc"), json::parse(R"(["body"])"));
  EXPECT_EQ(empty.json().at("detail").at(0).at("type"), "missing");

  Response bad = client.request("POST", "/echo", "{\"a\": tru}", {{"content-type", "application/json"}});
  EXPECT_EQ(bad.status, 422u);
  EXPECT_EQ(bad.json().at("detail").at(0).at("type"), "json_invalid");
  EXPECT_EQ(bad.json().at("detail").at(0).at("loc").at(0), "body");

  Response trailing = client.request("POST", "/echo", "{} {}", {});
  EXPECT_EQ(trailing.status, 422u);

  // Deep bodies are read (a query nests two levels per condition group) up to a
  // bound that the refusal names.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(client.request("POST", "/echo", nested(1000), {}).status, 200u);
  Response deep = client.request("POST", "/echo", nested(1025), {});
  EXPECT_EQ(deep.status, 422u);
  EXPECT_EQ(deep.json().at("detail").at(0).at("type"), "json_invalid");
  EXPECT_EQ(deep.json().at("detail").at(0).at("msg"),
            "JSON decode error, arrays and objects nested deeper than 1024 levels");
}

TEST(Body, NumbersBeyondTheDoubleRangeAreRefusedWhereTheyStand) {
  Application app;
  app.router().post("/echo", [](Context& ctx) -> Task<Response> { co_return json_response(ctx.json()); });
  TestClient client(app);
  const std::pair<const char*, const char*> refused[] = {
      {R"({"rank": 1e400})", R"(["body","rank"])"},
      {R"({"title": -1E+309, "rank": 1})", R"(["body","title"])"},
      {R"({"a": [1, 2.5, 123e999]})", R"(["body","a",2])"},
      {R"({"conditions":[{"field":"rank","op":"=","val":1e400}],"size":2})", R"(["body","conditions",0,"val"])"},
      {"1e400", R"(["body"])"},
  };
  for (const auto& [body, loc] : refused) {
    Response r = client.request("POST", "/echo", body, {{"content-type", "application/json"}});
    ASSERT_EQ(r.status, 422u) << body;
    EXPECT_EQ(r.json().at("detail").at(0).at("loc"), json::parse(loc)) << body;
    EXPECT_EQ(r.json().at("detail").at(0).at("type"), "finite_number") << body;
  }
  // Numbers too small for a double are zero, as JSON readers take them.
  EXPECT_EQ(client.request("POST", "/echo", R"({"a":1e-400})", {{"content-type", "application/json"}}).body,
            R"({"a":0.0})");
}

TEST(Body, OnlyJsonMediaTypesAreRead) {
  Application app;
  app.router().post("/echo", [](Context& ctx) -> Task<Response> { co_return json_response(ctx.json()); });
  TestClient client(app);
  const std::pair<const char*, unsigned> cases[] = {
      {"application/json", 200},
      {"application/json; charset=utf-8", 200},
      {"Application/JSON;charset=UTF-8", 200},
      {" application/json ", 200},
      {"application/problem+json", 200},
      {"application/vnd.api+json; charset=utf-8", 200},
      {"text/plain", 422},
      {"text/plain; charset=utf-8", 422},
      {"application/x-www-form-urlencoded", 422},
      {"multipart/form-data; boundary=x", 422},
      {"text/json", 422},
      {"application/jsonp", 422},
      {"application/+json", 422},
      {"application/json+xml", 422},
      {"", 422},
  };
  for (const auto& [content_type, status] : cases) {
    Response r = client.request("POST", "/echo", R"({"a":1})", {{"content-type", content_type}});
    EXPECT_EQ(r.status, status) << content_type;
    if (status == 422u) {
      EXPECT_EQ(r.json().at("detail").at(0).at("loc"), json::parse(R"(["body"])")) << content_type;
      EXPECT_EQ(r.json().at("detail").at(0).at("type"), "content_type") << content_type;
    }
  }
  // Without a Content-Type the body is read as JSON.
  EXPECT_EQ(client.request("POST", "/echo", R"({"a":1})", {}).body, R"({"a":1})");
}

TEST(OAuth2PasswordBearer, TakesTheBearerTokenOrRefusesWith401) {
  OAuth2PasswordBearer scheme;
  EXPECT_EQ(scheme.token_url(), "/auth/token");
  Application app;
  app.router().get(
      "/me",
      [&scheme](Context& ctx) -> Task<Response> {
        std::string& token = co_await ctx.get(scheme.dependency());
        co_return text_response(token);
      },
      RouteOptions{.dependencies = {scheme}});
  TestClient client(app);
  EXPECT_EQ(client.get("/me", {{"Authorization", "Bearer abc.def"}}).body, "abc.def");
  EXPECT_EQ(client.get("/me", {{"Authorization", "bearer xyz"}}).body, "xyz");
  for (const char* value : {"", "Basic abc", "Bearerabc"}) {
    Response r = client.get("/me", {{"Authorization", value}});
    EXPECT_EQ(r.status, 401u) << value;
    EXPECT_EQ(r.body, R"({"detail":"Not authenticated"})");
    EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
  }
  EXPECT_EQ(client.get("/me").status, 401u);
}

}  // namespace
}  // namespace korvantis::web

namespace korvantis::web {
namespace {

struct NewUser {
  KORVANTIS_MODEL(NewUser,
    (std::string, username, .min_length(3)),
    (std::int64_t, age),
    (std::optional<std::string>, email))
};

TEST(Body, ValidatesIntoAModelWithLocationsUnderBody) {
  Application app;
  app.router().post("/users", [](Context& ctx) -> Task<Response> {
    NewUser user = ctx.body<NewUser>();
    co_return json_response(user, 201);
  });
  TestClient client(app);
  Response ok = client.post("/users", json::parse(R"({"username":"alice","age":30})"));
  EXPECT_EQ(ok.status, 201u);
  EXPECT_EQ(ok.body, R"({"username":"alice","age":30,"email":null})");

  Response bad = client.post("/users", json::parse(R"({"username":"al","age":"old"})"));
  EXPECT_EQ(bad.status, 422u);
  json::value reply = bad.json();
  const auto& detail = reply.at("detail").as_array();
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0].at("loc"), json::parse(R"(["body","username"])"));
  EXPECT_EQ(detail[0].at("type"), "string_too_short");
  EXPECT_EQ(detail[1].at("loc"), json::parse(R"(["body","age"])"));

  Response missing = client.post("/users", json::parse(R"({"age":1})"));
  EXPECT_EQ(missing.json().at("detail").at(0).at("loc"), json::parse(R"(["body","username"])"));
  EXPECT_EQ(missing.json().at("detail").at(0).at("type"), "missing");

  Response wrong = client.post("/users", json::parse(R"([1,2])"));
  EXPECT_EQ(wrong.status, 422u);
  EXPECT_EQ(wrong.json().at("detail").at(0).at("loc").at(0), "body");
}

TEST(Body, AModelBodyOfAnotherMediaTypeIsRefused) {
  Application app;
  app.router().post("/users", [](Context& ctx) -> Task<Response> {
    NewUser user = ctx.body<NewUser>();
    co_return json_response(user, 201);
  });
  TestClient client(app);
  Response r = client.request("POST", "/users", R"({"username":"alice","age":30})", {{"content-type", "text/plain"}});
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(r.json().at("detail").at(0).at("type"), "content_type");
  EXPECT_EQ(r.json().at("detail").at(0).at("input"), "text/plain");
}

}  // namespace
}  // namespace korvantis::web
