// Centring of the start-up texts and the tag rewriting of router mounting.
#include <korvantis_core/app/launchpad.hpp>

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <korvantis/web/application.hpp>
#include <korvantis/web/router.hpp>

namespace korvantis_core {
namespace {

namespace web = korvantis::web;
using korvantis::Task;

// One centring case: the text, the field width and the blanks expected on each side; name labels
// the instantiated test.
struct CenterCase {
  std::string name;
  std::string text;
  std::size_t width;
  std::size_t left;
  std::size_t right;
};

class CenterText : public ::testing::TestWithParam<CenterCase> {};

// The expected string is rebuilt from the case's blank counts, so each case states the left and
// right split directly.
TEST_P(CenterText, AddsBlanksByCharacterCount) {
  const CenterCase& c = GetParam();
  EXPECT_EQ(center_text(c.text, c.width), std::string(c.left, ' ') + c.text + std::string(c.right, ' '));
}

// Width counts characters, not UTF-8 bytes, so each CJK sign counts as one. When the missing count
// is odd, the spare blank goes left if the width is also odd (35 in 45 gives 18 and 17, 5 in 5
// gives 3 and 2) and right if the width is even (61 in 64 gives 30 and 31). A text as wide as the
// field or wider comes back unchanged.
const CenterCase kCenterCases[] = {
    // "启动应用: " + three characters + " ": 10 characters, 35 missing in 45.
    {"ThreeCharacterName", "启动应用: abc ", 45, 18, 17},
    {"TwoCharacterName", "启动应用: ab ", 45, 18, 18},
    {"EvenWidthOddMissing", "abc", 64, 30, 31},
    {"EvenWidthEvenMissing", "ab", 64, 31, 31},
    {"FillsTheField", std::string(45, 'x'), 45, 0, 0},
    {"Overflows", std::string(50, 'x'), 45, 0, 0},
    {"OddWidthOddMissing", "", 5, 3, 2},
};
INSTANTIATE_TEST_SUITE_P(All, CenterText, ::testing::ValuesIn(kCenterCases),
                         [](const auto& info) { return info.param.name; });

// Six characters, 38 and one blank make 45, exactly the width, so no blank is added.
TEST(CenterText, LongNameOf38CharactersFillsTheEnvironmentLine) {
  const std::string text = "启动应用: " + std::string(38, 'n') + " ";
  EXPECT_EQ(center_text(text, 45), text);
}

class Bare : public BaseApplication {
 public:
  void application_init(web::Application&) override {}
  Task<void> application_load() override { co_return; }
  Task<void> application_unload() override { co_return; }
};

class WithoutLoad : public BaseApplication {
 public:
  void application_init(web::Application&) override {}
  Task<void> application_unload() override { co_return; }
};

// application_load has no default, so leaving only that hook out keeps a subclass abstract.
TEST(BaseApplication, IsAbstractUntilEveryHookIsSupplied) {
  static_assert(std::is_abstract_v<BaseApplication>);
  static_assert(std::is_abstract_v<WithoutLoad>);
  static_assert(!std::is_abstract_v<Bare>);
}

web::Endpoint ok() {
  return [](web::Context&) -> Task<web::Response> { co_return web::text_response("ok"); };
}

// The router's own tag and the route's single tag are both replaced, and the untagged route gets
// the list too. Each route holds a separate copy, so neither the caller's later push nor a change
// to one route reaches the other.
TEST(RouterOverrideTags, GivesEveryRouteItsOwnCopy) {
  web::Router router(web::RouterOptions{.tags = {"own"}});
  router.get("/a", ok(), web::RouteOptions{.tags = {"single"}});
  router.get("/b", ok());
  Bare application;
  std::vector<std::string> tags{"x", "y"};
  application._router_override_tags(router, tags);
  tags.push_back("z");  // the routes do not share the caller's list
  for (const web::Route& route : router.routes()) EXPECT_EQ(route.tags, (std::vector<std::string>{"x", "y"}));
  router.routes().front().tags.push_back("w");
  EXPECT_EQ(router.routes().back().tags, (std::vector<std::string>{"x", "y"}));
}

TEST(RouterOverrideTags, EmptyListRemovesRouteTagsAndATextBecomesAOneElementList) {
  web::Router router;
  router.get("/a", ok(), web::RouteOptions{.tags = {"single"}});
  Bare application;
  // An empty list leaves each route with no tags instead of keeping its old ones.
  application._router_override_tags(router, std::vector<std::string>{});
  EXPECT_TRUE(router.routes().front().tags.empty());
  application._router_override_tags(router, std::string("solo"));
  EXPECT_EQ(router.routes().front().tags, (std::vector<std::string>{"solo"}));
}

}  // namespace
}  // namespace korvantis_core
