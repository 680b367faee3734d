/*
 * Tests the policy model parser. One test checks the parsed sections of an RBAC model containing a
 * comment and a continued matcher line, another parses the model file shipped in the source tree,
 * and a missing file throws a filesystem error. Parameterized cases check that each malformed
 * model throws a ModelError naming the file, the line and a fragment of the message. Further cases
 * check that matcher expressions decide as written against a single stored row.
 */
#include <korvantis/policy/model.hpp>

#include <string>

#include <gtest/gtest.h>

#include <korvantis/policy/enforcer.hpp>

#include "run.hpp"
#include "support.hpp"

namespace korvantis::policy {
namespace {

// The text opens with a comment line and breaks the matcher with a backslash, so parsing must skip
// the comment and join the continued line.
const char* kRbac = R"(# comment
[request_definition]
r = sub, obj, act

[policy_definition]
p = sub, obj, act

[role_definition]
g = _, _

[policy_effect]
e = some(where (p.eft == allow))

[matchers]
m = g(r.sub, p.sub) && \
    r.obj == p.obj && r.act == p.act
)";

TEST(Model, ParsesTheSections) {
  Model m = Model::from_text(kRbac);
  EXPECT_EQ(m.request_tokens(), (std::vector<std::string>{"sub", "obj", "act"}));
  ASSERT_NE(m.policy_tokens("p"), nullptr);
  EXPECT_EQ(m.policy_tokens("p")->size(), 3u);
  EXPECT_EQ(m.role_arity("g"), 2u);
  EXPECT_FALSE(m.role_arity("g2").has_value());
  EXPECT_EQ(m.effect(), Effect::kAllowOverride);
  // The joined text keeps the space before the backslash and the four-space indent after it, plus
  // one space where the break was, giving six spaces after &&.
  EXPECT_EQ(m.matcher_text(), "g(r.sub, p.sub) &&      r.obj == p.obj && r.act == p.act");
  // The p definition has no eft token, and effect_index is empty.
  EXPECT_FALSE(m.effect_index().has_value());
}

TEST(Model, ShippedModelFileParses) {
  Model m = Model::from_file(std::filesystem::path(KORVANTIS_SOURCE_DIR) / "config/casbin/model.conf");
  EXPECT_EQ(m.role_arity("g"), 2u);
  EXPECT_EQ(m.effect(), Effect::kAllowOverride);
}

TEST(Model, MissingFileIsAFileSystemError) {
  testing::TempDir dir;
  EXPECT_THROW(Model::from_file(dir.path() / "nope.conf"), std::filesystem::filesystem_error);
}

// One malformed model: its text, the line the error must name (0 when the problem concerns the
// whole file), and a fragment of the expected message.
struct BadModel {
  std::string name;
  std::string text;
  int line;
  std::string fragment;
};

const std::string kHead = "[request_definition]\nr = sub, obj, act\n[policy_definition]\np = sub, obj, act\n";
const std::string kTail = "[policy_effect]\ne = some(where (p.eft == allow))\n";

// Builds the long inputs used for the size and depth limits.
std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

std::string with_matcher(const std::string& m) { return kHead + kTail + "[matchers]\nm = " + m + "\n"; }

const BadModel kBadModels[] = {
    {"UnknownSection", kHead + "[roles]\ng = _, _\n", 5, "unknown section [roles]"},
    {"LineOutsideSection", "r = sub\n", 1, "outside any section"},
    {"NoEquals", kHead + kTail + "[matchers]\nm r.sub\n", 8, "expected 'key = value'"},
    {"WrongKeyForSection", "[request_definition]\np = sub\n", 2, "does not belong"},
    {"MissingMatchers", kHead + kTail, 0, "missing section [matchers]"},
    {"BadRoleDefinition", kHead + "[role_definition]\ng = _, x\n" + kTail + "[matchers]\nm = true\n", 6,
     "must be '_, _'"},
    {"UnsupportedEffect", kHead + "[policy_effect]\ne = max(p.eft)\n[matchers]\nm = true\n", 6,
     "unsupported policy effect"},
    {"UnknownAttribute", kHead + kTail + "[matchers]\nm = r.user == p.sub\n", 8, "'r.user' is not defined"},
    {"UnknownFunction", kHead + kTail + "[matchers]\nm = regexMatch(r.obj, p.obj)\n", 8, "unknown function"},
    {"RoleFunctionUndefined", kHead + kTail + "[matchers]\nm = g(r.sub, p.sub)\n", 8, "unknown function 'g'"},
    {"WrongArgumentCount", kHead + "[role_definition]\ng = _, _\n" + kTail + "[matchers]\nm = g(r.sub)\n", 10,
     "g takes 2 arguments"},
    {"TextAsTruth", kHead + kTail + "[matchers]\nm = r.sub && p.sub\n", 8, "needs truth values"},
    {"TextResult", kHead + kTail + "[matchers]\nm = r.sub\n", 8, "gives a text"},
    {"Unterminated", kHead + kTail + "[matchers]\nm = r.sub == \"admin\n", 8, "unterminated text"},
    {"TrailingTokens", kHead + kTail + "[matchers]\nm = r.sub == p.sub p.obj\n", 8, "unexpected 'p'"},
    {"UnbalancedParen", kHead + kTail + "[matchers]\nm = (r.sub == p.sub\n", 8, "expected ')'"},
    {"StrayCharacter", kHead + kTail + "[matchers]\nm = r.sub == p.sub; drop\n", 8, "unexpected character ';'"},
    {"NestedAttribute", kHead + kTail + "[matchers]\nm = r.sub.Owner == p.sub\n", 8, "not supported"},
    {"DuplicateToken",
     "[request_definition]\nr = sub, sub\n[policy_definition]\np = sub\n" + kTail + "[matchers]\nm = true\n", 2,
     "appears twice"},
    {"DuplicateSection", kHead + "[policy_definition]\np2 = sub\n", 5, "appears twice"},
    // Shapes that would exhaust the stack while parsing or evaluating.
    {"HugeParentheses", with_matcher(repeat("(", 200000) + "true" + repeat(")", 200000)), 8,
     "longer than 65536 characters"},
    {"HugeNegation", with_matcher(repeat("!", 200000) + "true"), 8, "longer than 65536 characters"},
    {"HugeConjunction", with_matcher("true" + repeat(" && true", 99999)), 8, "longer than 65536 characters"},
    {"DeepParentheses", with_matcher(repeat("(", 300) + "true" + repeat(")", 300)), 8, "nests deeper than 256 levels"},
    {"DeepNegation", with_matcher(repeat("!", 300) + "true"), 8, "nests deeper than 256 levels"},
    {"LongConjunction", with_matcher("true" + repeat(" && true", 5000)), 8, "nests deeper than 256 levels"},
    {"LongDisjunction", with_matcher("r.sub == p.sub" + repeat(" || r.sub == p.sub", 300)), 8,
     "nests deeper than 256 levels"},
};

class MalformedModel : public ::testing::TestWithParam<BadModel> {};

TEST_P(MalformedModel, NamesTheLine) {
  const BadModel& c = GetParam();
  try {
    Model::from_text(c.text, "model.conf");
    FAIL() << "parsed";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.line(), c.line) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    // An error with a line reads file:line: message, while a whole-file error such as a missing
    // section reads file: message.
    std::string prefix = c.line > 0 ? "model.conf:" + std::to_string(c.line) + ": " : "model.conf: ";
    // rfind at position 0 tests that the message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(All, MalformedModel, ::testing::ValuesIn(kBadModels),
                         [](const auto& info) { return info.param.name; });

// Matchers evaluated against one row ("alice", "data", "read") and requests.
struct MatcherCase {
  // name is the test name, matcher is the m expression, request holds the three request values,
  // and allowed is the expected decision.
  std::string name;
  std::string matcher;
  std::vector<std::string> request;
  bool allowed;
};

// With q,q,read, the && part of AndBindsTighterThanOr is false, but act matches the row, so the
// whole is true; with the parentheses, the && applies to a false subject test and gives false. The
// 254 negations in DeepNegationWithinBound are an even count, so the true comparison stays true.
const MatcherCase kMatcherCases[] = {
    {"EqualAll", "r.sub == p.sub && r.obj == p.obj && r.act == p.act", {"alice", "data", "read"}, true},
    {"EqualAllMiss", "r.sub == p.sub && r.obj == p.obj && r.act == p.act", {"alice", "data", "write"}, false},
    {"NotEqual", "r.sub != p.sub", {"bob", "x", "y"}, true},
    {"OrLiteral", "r.sub == p.sub || r.sub == \"root\"", {"root", "x", "y"}, true},
    {"SingleQuotes", "r.sub == 'root'", {"root", "x", "y"}, true},
    {"EscapedQuote", "r.obj == 'it\\'s'", {"a", "it's", "y"}, true},
    {"Not", "!(r.sub == p.sub)", {"alice", "x", "y"}, false},
    {"NotNot", "!!(r.sub == p.sub)", {"alice", "x", "y"}, true},
    {"AndBindsTighterThanOr", "r.sub == 'x' && r.obj == 'y' || r.act == p.act", {"q", "q", "read"}, true},
    {"Parentheses", "r.sub == 'x' && (r.obj == 'y' || r.act == p.act)", {"q", "q", "read"}, false},
    {"BoolLiterals", "true && !false", {"a", "b", "c"}, true},
    {"BoolCompare", "(r.sub == p.sub) == false", {"bob", "b", "c"}, true},
    {"KeyMatchStar", "keyMatch(r.obj, '/api/*')", {"a", "/api/users/1", "c"}, true},
    {"KeyMatchPrefixOnly", "keyMatch(r.obj, '/api/*')", {"a", "/ap", "c"}, false},
    {"KeyMatchExact", "keyMatch(r.obj, '/api')", {"a", "/api", "c"}, true},
    {"EmptyRequestValue", "r.sub == ''", {"", "b", "c"}, true},
    {"DeepNegationWithinBound", repeat("!", 254) + "(r.sub == p.sub)", {"alice", "x", "y"}, true},
    {"LongConjunctionWithinBound", "r.sub == p.sub" + repeat(" && true", 200) + " && false", {"alice", "x", "y"}, false},
};

class MatcherEvaluation : public ::testing::TestWithParam<MatcherCase> {};

TEST_P(MatcherEvaluation, DecidesAsWritten) {
  const MatcherCase& c = GetParam();
  Enforcer e(Model::from_text(kHead + kTail + "[matchers]\nm = " + c.matcher + "\n"));
  // The table starts empty, so this add is new and returns true.
  EXPECT_TRUE(testing::run(e.add_policy({"alice", "data", "read"})));
  EXPECT_EQ(e.enforce(c.request), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(All, MatcherEvaluation, ::testing::ValuesIn(kMatcherCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvantis::policy
