#include <korvantis/web/router.hpp>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/test_client.hpp>

namespace korvantis::web {
namespace {

Endpoint ok() {
  return [](Context&) -> Task<Response> { co_return text_response("ok"); };
}

struct MatchCase {
  std::string name;
  std::string templ;
  std::string path;
  bool matches;
  std::vector<std::pair<std::string, std::string>> params;
};
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class RouteMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RouteMatch, MatchesLikeAnAnchoredPattern) {
  const auto& c = GetParam();
  Route route(c.templ, ok(), {});
  std::vector<std::pair<std::string_view, std::string_view>> params;
  ASSERT_EQ(route.match(c.path, params), c.matches);
  if (!c.matches) return;
  ASSERT_EQ(params.size(), c.params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(params[i].first, c.params[i].first);
    EXPECT_EQ(params[i].second, c.params[i].second);
  }
}

const MatchCase kMatchCases[] = {
    {"Literal", "/health", "/health", true, {}},
    {"LiteralTrailingSlash", "/health", "/health/", false, {}},
    {"StrOneSegment", "/users/{id}", "/users/42", true, {{"id", "42"}}},
    {"StrNotTwoSegments", "/users/{id}", "/users/42/orders", false, {}},
    {"StrNotEmpty", "/users/{id}", "/users/", false, {}},
    {"IntDigits", "/items/{id:int}", "/items/17", true, {{"id", "17"}}},
    {"IntRejectsLetters", "/items/{id:int}", "/items/abc", false, {}},
    {"FloatFraction", "/p/{x:float}", "/p/1.25", true, {{"x", "1.25"}}},
    {"FloatWhole", "/p/{x:float}", "/p/3", true, {{"x", "3"}}},
    {"PathSeveralSegments", "/files/{p:path}", "/files/a/b/c.txt", true, {{"p", "a/b/c.txt"}}},
    {"PathEmpty", "/files/{p:path}", "/files/", true, {{"p", ""}}},
    {"ParamInsideSegment", "/files/{name}.txt", "/files/readme.txt", true, {{"name", "readme"}}},
    {"ParamInsideSegmentBacktracks", "/f/{a}.{b}", "/f/x.y.z", true, {{"a", "x.y"}, {"b", "z"}}},
    {"TwoParams", "/{a}/{b}", "/one/two", true, {{"a", "one"}, {"b", "two"}}},
    {"NotAPlaceholderIsLiteral", "/x/{item-id}", "/x/{item-id}", true, {}},
};

INSTANTIATE_TEST_SUITE_P(All, RouteMatch, ::testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return info.param.name; });

TEST(Route, RefusesMalformedTemplates) {
  EXPECT_THROW(Route("/{id}/{id}", ok(), {}), ValueError);
  EXPECT_THROW(Route("/{id:uuidish}", ok(), {}), ValueError);
  EXPECT_THROW(Route("users", ok(), {}), ValueError);
  EXPECT_THROW(Router(RouterOptions{.prefix = "/api/"}), ValueError);
  EXPECT_THROW(Router(RouterOptions{.prefix = "api"}), ValueError);
}

TEST(Route, GetAlsoAnswersHeadAndMethodsAreUpperCase) {
  Route route("/a", ok(), RouteOptions{.methods = {"get", "post"}});
  EXPECT_TRUE(route.allows("GET"));
  EXPECT_TRUE(route.allows("HEAD"));
  EXPECT_TRUE(route.allows("POST"));
  EXPECT_FALSE(route.allows("get"));
  EXPECT_FALSE(route.allows("PUT"));
}

TEST(Router, DeclaresUnderPrefixWithRouterTagsFirst) {
  Router router(RouterOptions{.prefix = "/users", .tags = {"users"}});
  Route& route = router.get("/{id}", ok(), RouteOptions{.tags = {"read"}});
  EXPECT_EQ(route.path(), "/users/{id}");
  EXPECT_EQ(route.tags, (std::vector<std::string>{"users", "read"}));
  EXPECT_THROW(router.get("/x", ok(), RouteOptions{.methods = {"POST"}}), ValueError);
}

TEST(Router, IncludeCopiesRoutesWithTheirTagsAtThatMoment) {
  Router inner(RouterOptions{.prefix = "/users", .tags = {"users"}});
  inner.get("/{id}", ok());
  inner.post("", ok());
  for (Route& r : inner.routes()) r.tags = {"rewritten"};

  Application app;
  app.include_router(inner, IncludeOptions{.prefix = "/api", .tags = {"v1"}});
  inner.routes().front().tags = {"later"};  // after inclusion: not seen by the app

  const auto& routes = app.router().routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].path(), "/api/users/{id}");
  EXPECT_EQ(routes[0].tags, (std::vector<std::string>{"v1", "rewritten"}));
  EXPECT_EQ(routes[1].path(), "/api/users");

  TestClient client(app);
  EXPECT_EQ(client.get("/api/users/7").status, 200u);
  EXPECT_EQ(client.get("/users/7").status, 404u);
}

TEST(Router, FirstDeclaredRouteWinsAndOtherMethodGives405) {
  Application app;
  app.router().get("/items/me", [](Context&) -> Task<Response> { co_return text_response("me"); });
  app.router().get("/items/{id}", [](Context& ctx) -> Task<Response> {
    co_return text_response("id " + ctx.path<std::string>("id"));
  });
  app.router().post("/items/{id}", ok());
  TestClient client(app);
  EXPECT_EQ(client.get("/items/me").body, "me");
  EXPECT_EQ(client.get("/items/5").body, "id 5");
  EXPECT_EQ(client.post("/items/5", nullptr).status, 200u);

  Response r = client.request("PUT", "/items/5");
  EXPECT_EQ(r.status, 405u);
  EXPECT_FALSE(r.header("allow").has_value());
  EXPECT_EQ(r.json().as_object().at("detail"), "Method Not Allowed");

  Response missing = client.get("/nothing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.json().as_object().at("detail"), "Not Found");
}

TEST(Router, MatchesTheDecodedPath) {
  Application app;
  app.router().get("/files/{name}", [](Context& ctx) -> Task<Response> {
    co_return text_response(ctx.path<std::string>("name"));
  });
  TestClient client(app);
  EXPECT_EQ(client.get("/files/a%20b").body, "a b");
  EXPECT_EQ(client.get("/files/a%2Fb").status, 404u);  // a decoded "/" splits the segment
}

}  // namespace
}  // namespace korvantis::web
