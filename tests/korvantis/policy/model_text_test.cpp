// The model text on its own: the section reader, then each section's builder.

#include <korvantis/policy/detail/model_text.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvantis::policy::detail {
namespace {

const std::string kSource = "model.conf";

// Runs `f`, which must throw ModelError at `line` with `fragment` in its text.
template <typename F>
void expect_fault(F&& f, int line, const std::string& fragment) {
  try {
    f();
    ADD_FAILURE() << "no error; expected '" << fragment << "'";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.line(), line) << e.what();
    EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
  }
}

std::vector<std::string> keys_lines(const std::vector<ModelEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key + "@" + std::to_string(e.line) + "=" + e.value);
  return out;
}

// --- Section reader: what it keeps ---

struct ReadCase {
  std::string name;
  std::string text;
  std::vector<std::string> policy;  // key@line=value of [policy_definition]
};

const ReadCase kReads[] = {
    {"CommentsAndBlankLinesDropped", "# a\n; b\n\n[policy_definition]\n  # c\np = sub\n", {"p@6=sub"}},
    {"ContinuedLineNamedByItsFirstLine", "[policy_definition]\np = sub, \\\n  obj\np2 = x\n",
     {"p@2=sub,    obj", "p2@4=x"}},
    {"CommentEndingInBackslashDoesNotContinue", "[policy_definition]\n# note \\\np = sub\n", {"p@3=sub"}},
    {"LastLineContinuedIntoTheEnd", "[policy_definition]\np = sub, \\", {"p@2=sub,"}},
    {"CarriageReturnsDropped", "[policy_definition]\r\np = sub, obj\r\n", {"p@2=sub, obj"}},
    {"SpacesAroundKeyValueAndHeader", "[ policy_definition ]\n  p2   =  a , b  \np=c\n", {"p2@2=a , b", "p@3=c"}},
    {"HeaderWithoutEntries", "[policy_definition]\n[matchers]\nm = true\n", {}},
    {"ValueMayHoldEquals", "[policy_definition]\np = a==b\n", {"p@2=a==b"}},
};

class SectionReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SectionReader, KeepsEntriesWithTheirLines) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(keys_lines(read_sections(c.text, kSource).policy), c.policy);
}

INSTANTIATE_TEST_SUITE_P(All, SectionReader, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return info.param.name; });

TEST(SectionReader, SortsEntriesIntoTheirSections) {
  ModelSections s = read_sections(
      "[matchers]\nm = true\n[policy_effect]\ne = x\n[role_definition]\ng = _, _\ng2 = _, _, _\n"
      "[policy_definition]\np = a\n[request_definition]\nr = b\n",
      kSource);
  EXPECT_EQ(keys_lines(s.matchers), (std::vector<std::string>{"m@2=true"}));
  EXPECT_EQ(keys_lines(s.effect), (std::vector<std::string>{"e@4=x"}));
  EXPECT_EQ(keys_lines(s.role), (std::vector<std::string>{"g@6=_, _", "g2@7=_, _, _"}));
  EXPECT_EQ(keys_lines(s.policy), (std::vector<std::string>{"p@9=a"}));
  EXPECT_EQ(keys_lines(s.request), (std::vector<std::string>{"r@11=b"}));
}

// --- Section reader: what it refuses ---

struct Fault {
  std::string name;
  std::string text;
  int line;
  std::string fragment;
};

const Fault kReadFaults[] = {
    {"KeyBeforeAnySection", "# top\np = sub\n[policy_definition]\n", 2, "line outside any section"},
    {"DuplicateSection", "[matchers]\nm = true\n\n[matchers]\n", 4, "section [matchers] appears twice"},
    {"DuplicateSectionWithoutEntries", "[matchers]\n[matchers]\n", 2, "appears twice"},
    {"UnknownSection", "[policy_definition]\np = a\n[effects]\n", 3, "unknown section [effects]"},
    {"UnclosedHeader", "[policy_definition\n", 1, "unclosed section header '[policy_definition'"},
    {"KeyDefinedTwice", "[policy_definition]\np = a\np2 = b\np = c\n", 4, "'p' is defined twice"},
    {"KeyOfAnotherSection", "[role_definition]\np = _, _\n", 2, "keys start with 'g'"},
    {"KeyNotAName", "[policy_definition]\np-2 = a\n", 2, "key 'p-2' does not belong"},
    {"NoValue", "[policy_definition]\np =   \n", 2, "'p' has no value"},
    {"NoEquals", "[policy_definition]\np sub\n", 2, "expected 'key = value'"},
    {"FaultInContinuedLineNamesItsFirstLine", "[policy_definition]\np \\\n sub\n", 2, "expected 'key = value'"},
};

class SectionReaderFault : public ::testing::TestWithParam<Fault> {};

TEST_P(SectionReaderFault, NamesTheLine) {
  const Fault& c = GetParam();
  expect_fault([&] { read_sections(c.text, kSource); }, c.line, c.fragment);
}

INSTANTIATE_TEST_SUITE_P(All, SectionReaderFault, ::testing::ValuesIn(kReadFaults),
                         [](const auto& info) { return info.param.name; });

// --- Builders ---

// `text` is read, then the required sections checked (kRequire) or one section built.
enum class Step { kRequire, kRequest, kPolicies, kRoles, kEffect, kMatcher };

struct BuildFault {
  std::string name;
  Step step;
  std::string text;
  int line;
  std::string fragment;
};

void build(Step step, const std::string& text) {
  ModelSections s = read_sections(text, kSource);
  switch (step) {
    case Step::kRequire: require_sections(s, kSource); break;
    case Step::kRequest: build_request(s.request, kSource); break;
    case Step::kPolicies: build_policies(s.policy, kSource); break;
    case Step::kRoles: build_roles(s.role, kSource); break;
    case Step::kEffect: build_effect(s.effect, kSource); break;
    case Step::kMatcher: build_matcher(s.matchers, kSource, {"sub"}, {"sub"}, {}); break;
  }
}

const BuildFault kBuildFaults[] = {
    {"MissingRequest", Step::kRequire, "[policy_definition]\np = a\n", 0, "missing section [request_definition]"},
    {"HeaderOnlyCountsAsMissing", Step::kRequire,
     "[request_definition]\nr = a\n[policy_definition]\np = a\n[policy_effect]\n[matchers]\nm = true\n", 0,
     "missing section [policy_effect]"},
    {"RequestOtherKey", Step::kRequest, "[request_definition]\nr2 = a\n", 2, "must define 'r' only"},
    {"RequestTwoKeys", Step::kRequest, "[request_definition]\nr = a\nr2 = b\n", 2, "must define 'r' only"},
    {"RequestAlone", Step::kRequest, "[policy_definition]\np = a\n", 0, "missing section [request_definition]"},
    {"RequestEmptyToken", Step::kRequest, "[request_definition]\nr = sub,,act\n", 2, "bad token '' in r"},
    {"RequestTokenNotAName", Step::kRequest, "[request_definition]\nr = sub, 1obj\n", 2, "bad token '1obj'"},
    {"RequestDuplicateToken", Step::kRequest, "[request_definition]\nr = sub, obj, sub\n", 2,
     "token 'sub' appears twice in r"},
    {"PolicyWithoutP", Step::kPolicies, "[policy_definition]\np2 = a\np3 = b\n", 2, "must define 'p'"},
    {"PolicyBadTokenInOtherType", Step::kPolicies, "[policy_definition]\np = a\np2 = a b\n", 3,
     "bad token 'a b' in p2"},
    {"RoleOneValue", Step::kRoles, "[role_definition]\ng = _\n", 2, "role definition 'g' must be"},
    {"RoleFourValues", Step::kRoles, "[role_definition]\ng = _, _\ng2 = _, _, _, _\n", 3, "'g2' must be"},
    {"RoleNamedValue", Step::kRoles, "[role_definition]\ng = _, dom\n", 2, "must be '_, _' or '_, _, _'"},
    {"UnknownEffect", Step::kEffect, "[policy_effect]\ne = some(where (p.eft == maybe))\n", 2,
     "unsupported policy effect 'some(where (p.eft == maybe))'"},
    {"EffectPrefixOnly", Step::kEffect, "[policy_effect]\ne = some(where (p.eft == allow)) &&\n", 2,
     "unsupported policy effect"},
    {"TwoEffects", Step::kEffect,
     "[policy_effect]\ne = some(where (p.eft == allow))\ne2 = !some(where (p.eft == deny))\n", 3,
     "policy_effect must define one effect"},
    {"EffectMissing", Step::kEffect, "[matchers]\nm = true\n", 0, "missing section [policy_effect]"},
    {"MatcherWithoutM", Step::kMatcher, "[matchers]\nm2 = true\n", 2, "matchers must define 'm'"},
    {"MatcherFaultNamesItsLine", Step::kMatcher, "[matchers]\n\nm = r.sub == \\\n  p.obj\n", 3,
     "'p.obj' is not defined"},
};

class BuilderFault : public ::testing::TestWithParam<BuildFault> {};

TEST_P(BuilderFault, NamesTheLine) {
  const BuildFault& c = GetParam();
  expect_fault([&] { build(c.step, c.text); }, c.line, c.fragment);
}

INSTANTIATE_TEST_SUITE_P(All, BuilderFault, ::testing::ValuesIn(kBuildFaults),
                         [](const auto& info) { return info.param.name; });

struct EffectCase {
  std::string name;
  std::string text;
  Effect effect;
};

const EffectCase kEffects[] = {
    {"AllowOverride", "some(where (p.eft == allow))", Effect::kAllowOverride},
    {"DenyOverride", "!some(where (p.eft == deny))", Effect::kDenyOverride},
    {"AllowAndDeny", "some(where (p.eft == allow)) && !some(where (p.eft == deny))", Effect::kAllowAndDeny},
    {"Priority", "priority(p.eft) || deny", Effect::kPriority},
    {"WhitespaceIgnored", "some ( where(p.eft==allow ) )", Effect::kAllowOverride},
};

class EffectBuilder : public ::testing::TestWithParam<EffectCase> {};

TEST_P(EffectBuilder, ReadsTheExpression) {
  const EffectCase& c = GetParam();
  EXPECT_EQ(build_effect({{"e", c.text, 4}}, kSource), c.effect);
}

INSTANTIATE_TEST_SUITE_P(All, EffectBuilder, ::testing::ValuesIn(kEffects),
                         [](const auto& info) { return info.param.name; });

TEST(Builders, KeepTypesInFileOrder) {
  ModelSections s = read_sections(
      "[request_definition]\nr = sub , obj\n"
      "[policy_definition]\np2 = a\np = sub, obj, eft\n"
      "[role_definition]\ng2 = _, _, _\ng = _ , _\n",
      kSource);
  EXPECT_EQ(build_request(s.request, kSource), (std::vector<std::string>{"sub", "obj"}));
  EXPECT_EQ(build_policies(s.policy, kSource),
            (PolicyTypes{{"p2", {"a"}}, {"p", {"sub", "obj", "eft"}}}));
  EXPECT_EQ(build_roles(s.role, kSource), (RoleTypes{{"g2", 3}, {"g", 2}}));
  EXPECT_TRUE(build_roles({}, kSource).empty());
}

TEST(Builders, MatcherKeepsItsTextAsWritten) {
  BuiltMatcher m = build_matcher({{"m2", "false", 7}, {"m", "r.sub == p.sub  &&  true", 8}}, kSource, {"sub"},
                                 {"sub"}, {});
  EXPECT_EQ(m.text, "r.sub == p.sub  &&  true");
}

}  // namespace
}  // namespace korvantis::policy::detail
