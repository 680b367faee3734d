/*
 * Checks how AuthDataRule::convert_path_to_regex turns a route template into a regex. Each {name}
 * or {name:converter} becomes a named group of one path segment, the rest of the text stays
 * unescaped, and only the end is anchored. The parameterised cases compare the pattern text and
 * which paths search finds. The other tests cover group names that throw, case sensitivity and
 * invalid UTF-8, and copying of the rule record.
 */
#include <korvantis_core/auth/access_scope.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

namespace korvantis_core {
namespace {

// found lists paths that search must match and not_found lists paths it must not match.
struct PatternCase {
  std::string name, templ, pattern;
  std::vector<std::string> found, not_found;
};

// Only names shaped like identifiers become groups, and a hyphen or an empty converter leaves the
// braces literal. Every converter, even path or int, narrows to [^/]+. Because search matches at
// the tail of the path, /api/users/42 is found.
const PatternCase kPatterns[] = {
    {"Placeholder", "/users/{id}", "/users/(?P<id>[^/]+)$", {"/users/42", "/api/users/42"},
     {"/users/42/orders", "/users/", "/users"}},
    {"PathConverterNarrowed", "/files/{path:path}", "/files/(?P<path>[^/]+)$", {"/files/a"}, {"/files/a/b"}},
    {"Literal", "/health", "/health$", {"/health", "/x/health"}, {"/health/", "/Health"}},
    {"IntConverter", "/items/{item_id:int}/detail", "/items/(?P<item_id>[^/]+)/detail$", {"/items/5/detail"},
     {"/items/5/detail/x"}},
    {"DotNotEscaped", "/files/{name}.txt", "/files/(?P<name>[^/]+).txt$", {"/files/readme.txt", "/files/readme_txt"},
     {"/files/readme.txt2"}},
    {"TwoPlaceholders", "/{a}/{b}", "/(?P<a>[^/]+)/(?P<b>[^/]+)$", {"/x/y", "/w/x/y"}, {"/x/"}},
    {"Empty", "", "$", {"", "/", "/anything/at/all"}, {}},
    {"HyphenStaysLiteral", "/i/{item-id}", "/i/{item-id}$", {"/i/{item-id}"}, {"/i/5"}},
    {"EmptyConverterStaysLiteral", "/i/{id:}", "/i/{id:}$", {"/i/{id:}"}, {"/i/5"}},
    {"UnicodeName", "/u/{名字}", "/u/(?P<名字>[^/]+)$", {"/u/张三"}, {"/u/a/b"}},
};

class ConvertPathToRegex : public ::testing::TestWithParam<PatternCase> {};

TEST_P(ConvertPathToRegex, GivesThePatternTextAndItsMatches) {
  const auto& c = GetParam();
  const auto re = AuthDataRule::convert_path_to_regex(c.templ);
  EXPECT_EQ(re.pattern(), c.pattern);
  for (const auto& path : c.found) EXPECT_TRUE(re.search(path)) << path;
  for (const auto& path : c.not_found) EXPECT_FALSE(re.search(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(All, ConvertPathToRegex, ::testing::ValuesIn(kPatterns),
                         [](const auto& info) { return info.param.name; });

// A repeated group name and a name starting with a digit both raise ValueError instead of yielding
// a pattern.
TEST(ConvertPathToRegexFailure, InvalidGroupNamesFail) {
  EXPECT_THROW(AuthDataRule::convert_path_to_regex("/{id}/{id}"), korvantis::ValueError);
  EXPECT_THROW(AuthDataRule::convert_path_to_regex("/{1}"), korvantis::ValueError);
}

TEST(ConvertPathToRegexMatching, IsCaseSensitiveAndSurvivesBadUtf8) {
  const auto re = AuthDataRule::convert_path_to_regex("/users/{id}");
  EXPECT_FALSE(re.search("/USERS/1"));
  // Bytes that are not valid UTF-8 still count as segment characters, while a slash still ends the
  // segment.
  EXPECT_TRUE(re.search("/users/\xff\xfe"));
  EXPECT_FALSE(re.search("/users/\xff/x"));
}

TEST(AuthDataRuleRecord, KeepsItsFields) {
  const AuthDataRule rule{.method = "GET",
                          .pattern = AuthDataRule::convert_path_to_regex("/a"),
                          .data_role = std::nullopt,
                          .data_act = "read",
                          .data_obj = "user"};
  const AuthDataRule copy = rule;
  EXPECT_EQ(copy.method, "GET");
  EXPECT_EQ(copy.pattern.pattern(), "/a$");
  EXPECT_FALSE(copy.data_role);
  EXPECT_EQ(copy.data_act, "read");
  EXPECT_EQ(copy.data_obj, "user");
}

}  // namespace
}  // namespace korvantis_core
