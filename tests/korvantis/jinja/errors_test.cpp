// Faults of a template: where they are reported (name and line), when (at load
// time for syntax and unknown filters) and that no input can exhaust the stack.
#include "cases.hpp"

#include <korvantis/jinja/jinja.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using korvantis::jinja::Environment;
using korvantis::jinja::TemplateError;
using korvantis::jinja::TemplateSyntaxError;
using korvantis::jinja::UndefinedError;
using korvantis::jinja::testing::context;
using korvantis::jinja::testing::generator_options;
using ::testing::HasSubstr;

struct SyntaxCase {
  std::string source;
  int line;
  // Each source must fail in from_string, at load time, with TemplateSyntaxError at the given
  // line.
  std::string message;  // part of what() after "t:<line>: "
};

TEST(JinjaErrors, SyntaxErrorsNameTemplateAndLine) {
  const SyntaxCase cases[] = {
      {"a\n{% for x in y %}\nb\n", 2, "'for' block is never closed (expected 'else' or 'endfor')"},
      {"{% if x %}\n{% elif y %}\n", 1, "'if' block is never closed"},
      {"{% if x %}\n{% endfor %}", 2, "unexpected 'endfor' inside 'if' block"},
      {"{% endif %}", 1, "unexpected 'endif'"},
      {"\n\n{% frobnicate %}", 3, "unknown tag 'frobnicate'"},
      {"{% for x in y %}{% else %}{% else %}{% endfor %}", 1, "unexpected 'else' inside 'for' block"},
      {"{{ 1 + }}", 1, "expected an expression, got end of variable tag"},
      {"{{\n  x +\n}}", 3, "expected an expression"},
      {"{% for 1 in y %}{% endfor %}", 1, "expected a loop variable, got '1'"},
      {"{% for x y %}{% endfor %}", 1, "expected 'in'"},
      {"{% if (1 %}{% endif %}", 1, "expected ')'"},
      {"\n{{ x|nosuch }}", 2, "no filter named 'nosuch'"},
      {"{% if false %}\n  {{ x|nosuch(1) }}\n{% endif %}", 2, "no filter named 'nosuch'"},
      {"{{ x is frob }}", 1, "no test named 'frob'"},
      {"{{ 'abc }}", 1, "unclosed string literal"},
      {"a\n{{ x ", 2, "unclosed variable tag"},
      {"a\n{% if x ", 2, "unclosed block tag"},
      {"a\n{# note", 2, "unclosed comment"},
      {"{% raw %}\n{{ x }}", 1, "unclosed 'raw' block"},
      {"{{ x.items() }}", 1, "calling functions or methods is not supported"},
      {"{{ x|join(sep=',') }}", 1, "keyword arguments are not supported"},
      {"{{ x $ y }}", 1, "unexpected character '$'"},
      {"{{ 99999999999999999999 }}", 1, "integer literal too large"},
  };
  // Uses the generator's trimming options, so the reported lines are those seen with those
  // settings.
  Environment env(generator_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      // Unknown filters fail here even inside a branch that never runs, such as the "if false"
      // case.
      env.from_string(c.source, "t");
      ADD_FAILURE() << "no error";
    } catch (const TemplateSyntaxError& e) {
      EXPECT_EQ(e.name, "t");
      EXPECT_EQ(e.line, c.line);
      // A substring match allows for text after the message, as in "t:3: expected an expression"
      // for the case split over three lines.
      EXPECT_THAT(e.what(), HasSubstr("t:" + std::to_string(c.line) + ": " + c.message));
    }
  }
}

TEST(JinjaErrors, UndefinedNamesAreErrorsWhereverUsed) {
  struct Case {
    std::string source;
    int line;
    std::string variable;
  };
  // variable is the expression as written: "cols[5]" fails because cols has one element, and the
  // loop names c and loop fail once their loop has ended.
  const Case cases[] = {
      {"ok\n{{ missing }}", 2, "missing"},
      {"{{ col.name }}\n\n{{ col.nme }}", 3, "col.nme"},
      {"{{ cols[5] }}", 1, "cols[5]"},
      {"{{ col['kind'] }}", 1, "col['kind']"},
      {"{% if missing %}x{% endif %}", 1, "missing"},
      {"{% for c in nothing %}{% endfor %}", 1, "nothing"},
      {"{% for c in cols %}\n{{ c.name ~ c.size }}{% endfor %}", 2, "c.size"},
      {"{{ 'a' ~ missing|upper }}", 1, "missing"},
      {"{% for c in cols %}{% endfor %}{{ c }}", 1, "c"},
      {"{% for c in cols %}{% endfor %}{{ loop.index }}", 1, "loop"},
      {"{{ col.name.first }}", 1, "col.name.first"},
  };
  Environment env;
  // col has only "name" and cols has one element, so any other key or index is undefined.
  const auto ctx = context(R"({"col": {"name": "id"}, "cols": [{"name": "id"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto tpl = env.from_string(c.source, "t");
    try {
      tpl->render(ctx);
      ADD_FAILURE() << "no error";
    } catch (const UndefinedError& e) {
      EXPECT_EQ(e.name, "t");
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.variable, c.variable);
      // The whole message is fixed: "t:<line>: '<variable>' is undefined".
      EXPECT_EQ(std::string(e.what()), "t:" + std::to_string(c.line) + ": '" + c.variable + "' is undefined");
    }
  }
}

TEST(JinjaErrors, DefinedTestsAndDefaultAcceptUndefinedNames) {
  Environment env;
  auto tpl = env.from_string("{{ a is defined }} {{ a.b is defined }} {{ a|default('-') }} {{ c.x is undefined }}");
  // "a.b is defined" is False although a itself is undefined; "c.x is undefined" is True because c
  // exists but lacks x.
  EXPECT_EQ(tpl->render(context(R"({"c": {"y": 1}})")), "False False - True");
}

TEST(JinjaErrors, FaultsWhileRenderingNameTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"\n{{ 1 + 'a' }}", "t:2: unsupported operand types for +: 'int' and 'str'"},
      {"{{ 1 // 0 }}", "t:1: integer division or modulo by zero"},
      {"{{ 1 / 0 }}", "t:1: division by zero"},
      {"{{ 9223372036854775807 * 9223372036854775807 * 4 }}", "t:1: integer overflow"},
      {"{{ 1 < 'a' }}", "t:1: ordering is not supported between 'int' and 'str'"},
      {"{% for x in 5 %}{% endfor %}", "t:1: 'int' object is not iterable"},
      {"{% for a, b in [[1, 2, 3]] %}{% endfor %}", "t:1: cannot unpack 'list' into 2 names"},
      {"{{ 5|length }}", "t:1: object of type 'int' has no length"},
      {"{{ 'a'|replace(1, 'b') }}", "t:1: filter 'replace' needs a string as argument 1"},
      {"{{ []|first }}", "t:1: filter 'first' of an empty sequence"},
      {"{{ 1 in 2 }}", "t:1: argument of type 'int' is not a container"},
      {"{{ 'abc'|trim(1, 2) }}", "t:1: filter 'trim' takes at most 1 argument(s)"},
  };
  Environment env;
  for (const auto& [source, message] : cases) {
    SCOPED_TRACE(source);
    auto tpl = env.from_string(source, "t");
    try {
      // An empty context suffices, since each case fails on its literals alone.
      tpl->render({});
      ADD_FAILURE() << "no error";
    } catch (const UndefinedError&) {
      ADD_FAILURE() << "not an undefined name";
    } catch (const TemplateError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

std::string repeat(const std::string& s, int n) {
  // Concatenates n copies of s; n of zero or less gives an empty string.
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JinjaErrors, DeepNestingIsASyntaxErrorNotACrash) {
  Environment env;
  const int deep = 20000;
  const std::string sources[] = {
      repeat("{% if true %}", deep) + repeat("{% endif %}", deep),
      repeat("{% for x in [1] %}", deep) + repeat("{% endfor %}", deep),
      repeat("{% set x %}", deep) + repeat("{% endset %}", deep),
      "{{ " + repeat("(", deep) + "1" + repeat(")", deep) + " }}",
      "{{ " + repeat("[", deep) + repeat("]", deep) + " }}",
      "{{ " + repeat("-", deep) + "1 }}",
      "{{ " + repeat("not ", deep) + "1 }}",
      "{{ 1" + repeat(" + 1", deep) + " }}",
      "{{ 'a'" + repeat("|trim", deep) + " }}",
      "{{ x" + repeat(".a", deep) + " }}",
  };
  for (const auto& source : sources) {
    // Only the first 40 characters are traced, since each source runs to tens of thousands.
    SCOPED_TRACE(source.substr(0, 40));
    try {
      env.from_string(source, "t");
      ADD_FAILURE() << "no error";
    } catch (const TemplateSyntaxError& e) {
      EXPECT_EQ(e.line, 1);
      EXPECT_THAT(e.what(), HasSubstr("nested too deeply"));
    }
  }
  // Depths that real templates use are fine.
  EXPECT_EQ(env.from_string(repeat("{% if true %}", 40) + "x" + repeat("{% endif %}", 40))->render({}), "x");
  // Thirty parentheses around 1 followed by fifty "+ 1" gives 1 + 50 = 51.
  EXPECT_EQ(env.from_string("{{ " + repeat("(", 30) + "1" + repeat(")", 30) + repeat(" + 1", 50) + " }}")->render({}),
            "51");
}

}  // namespace
