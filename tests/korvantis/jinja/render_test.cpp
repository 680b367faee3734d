// Template text and a context in, exact output out: whitespace rules with the
// generator's settings and without, expressions, loops, filters.
#include "cases.hpp"

#include <korvantis/jinja/jinja.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace json = korvantis::json;
using korvantis::jinja::Environment;
using korvantis::jinja::EnvironmentOptions;
using korvantis::jinja::testing::context;
using korvantis::jinja::testing::generator_options;
using korvantis::jinja::testing::render;

struct Case {
  const char* title;
  bool generator;  // trim_blocks, lstrip_blocks, keep_trailing_newline
  std::string source;
  std::string expected;
};

const char* const kContext = R"({"x": "", "n": null, "d": {"k": 1, "a": "b"}, "flag": true,
  "names": ["id", "name", "héllo"], "col": {"name": "id", "type": "int"},
  "cols": [{"name": "id", "type": "int"}, {"name": "title", "type": "str"}, {"name": "price", "type": "Decimal"}]})";

const Case kCases[] = {
    // whitespace
    {"loop body lines", true, "{% for i in [1,2] %}\n  {{ i }}\n{% endfor %}\n", "  1\n  2\n"},
    {"loop body lines", false, "{% for i in [1,2] %}\n  {{ i }}\n{% endfor %}\n", "\n  1\n\n  2\n"},
    {"lstrip only at line start", true, "a\n  {% if true %}  {% endif %}x", "a\n  x"},
    {"lstrip only at line start", false, "a\n  {% if true %}  {% endif %}x", "a\n    x"},
    {"comment line vanishes", true, "a\n  {# c #}\nb", "a\nb"},
    {"comment line vanishes", false, "a\n  {# c #}\nb", "a\n  \nb"},
    {"variable tag keeps indent", true, "a\n  {{ 1 }}\nb", "a\n  1\nb"},
    {"variable tag keeps indent", false, "a\n  {{ 1 }}\nb", "a\n  1\nb"},
    {"plus markers disable", true, "  {%+ if true %}\nx{% endif +%}\ny", "  x\ny"},
    {"plus markers disable", false, "  {%+ if true %}\nx{% endif +%}\ny", "  \nx\ny"},
    {"minus markers strip all", true, "a\n\t {%- if true -%}  \n\n x  {% endif %}\n", "ax  "},
    {"minus markers strip all", false, "a\n\t {%- if true -%}  \n\n x  {% endif %}\n", "ax  "},
    {"one trailing newline", true, "a\n", "a\n"},
    {"one trailing newline", false, "a\n", "a"},
    {"two trailing newlines", true, "a\n\n", "a\n\n"},
    {"two trailing newlines", false, "a\n\n", "a\n"},
    {"text before tag on line", true, "x  {% if true %}\ny{% endif %}", "x  y"},
    {"text before tag on line", false, "x  {% if true %}\ny{% endif %}", "x  \ny"},
    {"no trim after variable", true, "{{ 'a' }}\n{{ 'b' }}\n", "a\nb\n"},
    {"no trim after variable", false, "{{ 'a' }}\n{{ 'b' }}\n", "a\nb"},
    {"indent after trimmed newline", true, "{% if true %}\n  {% endif %}x", "x"},
    {"indent after trimmed newline", false, "{% if true %}\n  {% endif %}x", "\n  x"},
    {"after comment not line start", true, "{# c #}  {% if true %}x{% endif %}", "  x"},
    {"after comment not line start", false, "{# c #}  {% if true %}x{% endif %}", "  x"},
    {"raw block", true, "  {% raw %}\n{{ x }}{% if %}\n  {% endraw %}\nq", "\n{{ x }}{% if %}\nq"},
    {"raw block", false, "  {% raw %}\n{{ x }}{% if %}\n  {% endraw %}\nq", "  \n{{ x }}{% if %}\n  \nq"},
    {"minus on variable", true, "x \n {{- 'a' -}} \n y", "xay"},
    {"minus on variable", false, "x \n {{- 'a' -}} \n y", "xay"},
    {"comment minus", true, "a  {#- c -#}  b\n  {#+ c #}\nq", "ab\n  q"},
    {"comment minus", false, "a  {#- c -#}  b\n  {#+ c #}\nq", "ab\n  \nq"},
    {"class template", true, "class {{ col.name }}:\n{% for c in cols %}\n    {{ c.name }}: {{ c.type }}{% if not loop.last %},{% endif %}\n\n{% endfor %}\n{% if flag %}\n    extra = True\n{% endif %}\n    {# trailing #}\nend\n", "class id:\n    id: int,\n    title: str,\n    price: Decimal\n    extra = True\nend\n"},
    {"class template", false, "class {{ col.name }}:\n{% for c in cols %}\n    {{ c.name }}: {{ c.type }}{% if not loop.last %},{% endif %}\n\n{% endfor %}\n{% if flag %}\n    extra = True\n{% endif %}\n    {# trailing #}\nend\n", "class id:\n\n    id: int,\n\n\n    title: str,\n\n\n    price: Decimal\n\n\n\n    extra = True\n\n    \nend"},
    {"nested indented blocks", true, "<\n    {% for c in cols %}\n        {% if c.type == 'int' %}\n    {{ c.name }}\n        {% else %}\n    -{{ c.name }}\n        {% endif %}\n    {% endfor %}\n>", "<\n    id\n    -title\n    -price\n>"},
    {"nested indented blocks", false, "<\n    {% for c in cols %}\n        {% if c.type == 'int' %}\n    {{ c.name }}\n        {% else %}\n    -{{ c.name }}\n        {% endif %}\n    {% endfor %}\n>", "<\n    \n        \n    id\n        \n    \n        \n    -title\n        \n    \n        \n    -price\n        \n    \n>"},
    // expressions
    {"precedence", false, "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 2 * 3 ~ 4 }} {{ -(2) * 3 }} {{ 2 ** 10 }} {{ 10 - 2 - 3 }}", "7 9 64 -6 1024 5"},
    {"division", false, "{{ 7 // 2 }} {{ 7 / 2 }} {{ 4 / 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7.5 // 2 }} {{ 7 % -3 }}", "3 3.5 2.0 -4 2 3.0 -2"},
    {"concatenation", false, "{{ 'a' ~ 1 ~ none ~ true ~ false ~ 2.5 }}", "a1NoneTrueFalse2.5"},
    {"printing a list", false, "{{ [1, 'a', none, true, 1.5, {'k': 'v'}, \"it's\"] }}", "[1, 'a', None, True, 1.5, {'k': 'v'}, \"it's\"]"},
    {"doubles", false, "{{ 1.0 }} {{ 1e20 }} {{ 1e16 }} {{ 1e15 }} {{ 0.0001 }} {{ 0.00001 }} {{ 0.1 + 0.2 }} {{ 1.5e-7 }} {{ -2.5 }}", "1.0 1e+20 1e+16 1000000000000000.0 0.0001 1e-05 0.30000000000000004 1.5e-07 -2.5"},
    {"string escapes", false, "{{ 'a\\tb\\x41\\u00e9\\q' }}|{{ \"it's\" }}|{{ 'x\\'y' }}|{{ 'ab' 'cd' }}", "a\tbAé\\q|it's|x'y|abcd"},
    {"comparisons", false, "{{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ [1] == [1] }} {{ 1 != 2 }} {{ 2 >= 2 }} {{ 'b' <= 'a' }}", "True True True False True True True False"},
    {"membership", false, "{{ 'a' in 'cab' }} {{ 1 in [1,2] }} {{ 'k' in d }} {{ 3 not in [1,2] }} {{ 'z' in d }}", "True True True True False"},
    {"logic returns operands", false, "{{ not 1 == 2 }} {{ x or 'dflt' }} {{ 0 and 1 }} {{ true and 'yes' }} {{ not x }}", "True dflt 0 yes True"},
    {"attribute and key access", false, "{{ col.name }} {{ col['type'] }} {{ cols[1].name }} {{ cols[-1].name }} {{ cols.0.name }} {{ d['a'] }} {{ 'héj'[1] }}{{ 'héj'[-1] }}", "id int title price id b éj"},
    {"inline if", false, "{{ 'y' if flag else 'n' }} {{ 'y' if x else 'n' }}", "y n"},
    {"tests", false, "{{ x is defined }} {{ y is defined }} {{ n is none }} {{ n is not none }} {{ 's' is string }} {{ 1 is number }} {{ 4 is divisibleby 2 }} {{ 3 is odd }} {{ d is mapping }} {{ y is undefined }}", "True False True False True True True True True True"},
    {"plus on text and lists", false, "{{ 'a' + 'b' }} {{ [1] + [2] }} {{ 'ab' * 2 }}", "ab [1, 2] abab"},
    {"loop variables", false, "{% for c in cols %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.revindex }},{% endfor %}", "10TrueFalse33,21FalseFalse32,32FalseTrue31,"},
    {"nested loops", false, "{% for a in [1,2] %}{% for b in ['x','y'] %}{{ a }}{{ b }}{{ loop.index }} {% endfor %}{{ loop.index }}|{% endfor %}", "1x1 1y2 1|2x1 2y2 2|"},
    {"for else", false, "{% for i in [] %}a{% else %}empty{% endfor %}{% for i in [1] %}{{ i }}{% else %}no{% endfor %}", "empty1"},
    {"for with condition", false, "{% for i in [1,2,3] if i > 1 %}{{ loop.index }}/{{ loop.length }} {% endfor %}", "1/2 2/2 "},
    {"unpacking", false, "{% for a, b in [[1,2],[3,4]] %}{{ a }}{{ b }}{% endfor %}", "1234"},
    {"mapping iteration", false, "{% for k in d %}{{ k }}{% endfor %} {% for k, v in d|items %}{{ k }}={{ v }};{% endfor %}", "ka k=1;a=b;"},
    {"string iteration", false, "{% for ch in 'héj' %}[{{ ch }}]{% endfor %}", "[h][é][j]"},
    {"set scope", false, "{% set x = 0 %}{% for i in [1,2] %}{% set x = i %}{{ x }}{% endfor %}{{ x }}", "120"},
    {"set forms", false, "{% set a, b = [1, 2] %}{{ a }}{{ b }}{% set s %}x{{ a }}{% endset %}[{{ s }}]{% set a = a + 1 %}{{ a }}", "12[x1]2"},
    {"elif chain", false, "{% for n in [1,2,3] %}{% if n == 1 %}one{% elif n == 2 %}two{% else %}many{% endif %} {% endfor %}", "one two many "},
    {"join length count", false, "{{ names|join(', ') }} {{ names|join }} {{ names|length }} {{ 'héllo'|length }} {{ names|count }} {{ [1, 2]|join('-') }}", "id, name, héllo idnamehéllo 3 5 3 1-2"},
    {"default", false, "{{ x|default('d') }} {{ ''|default('x') }} {{ ''|default('x', true) }} {{ n|default('n') }} {{ missing|d }}|", "  x None |"},
    {"replace", false, "{{ 'aaa'|replace('a','b') }} {{ 'aaa'|replace('a','b',2) }} {{ 'ab'|replace('','-') }} {{ 'a.b.c'|replace('.', '::') }}", "bbb bba -a-b- a::b::c"},
    {"trim and case", false, "{{ '  a  '|trim }}|{{ 'xax'|trim('x') }}|{{ 'Ab'|upper }}|{{ 'Ab'|lower }}|{{ 'hello WORLD'|capitalize }}", "a|a|AB|ab|Hello world"},
    {"case of letters beyond ASCII", false, "{{ 'àéœßжλ'|upper }} {{ 'ÀÉŒЖΛ'|lower }} {{ 'élan VITAL'|capitalize }}", "ÀÉŒSSЖΛ àéœжλ Élan vital"},
    {"first and last", false, "{{ [3,1]|first }}{{ [3,1]|last }}{{ 'abc'|first }}{{ 'abc'|last }}{{ (cols|last).name }}", "31acprice"},
    {"chained filters", false, "{{ ' a,b '|trim|replace(',', ';')|upper }} {{ cols|length * 2 }} {{ -1 + cols|length }}", "A;B 6 2"},
    {"conversions", false, "{{ 42|string ~ '!' }} {{ '12'|int + 1 }} {{ 'x'|int }} {{ 2.7|int }} {{ [1]|string }}", "42! 13 0 2 [1]"},
};

TEST(JinjaRender, TableOfCases) {
  Environment with_settings(generator_options());
  Environment plain;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.title) + (c.generator ? " (generator settings)" : " (defaults)"));
    EXPECT_EQ(render(c.generator ? with_settings : plain, c.source, kContext), c.expected);
  }
}

TEST(JinjaRender, EachSettingAlone) {
  const std::string source = "<\n  {% if true %}\n  x\n  {% endif %}\n>\n";
  EnvironmentOptions trim;
  trim.trim_blocks = true;
  EnvironmentOptions lstrip;
  lstrip.lstrip_blocks = true;
  EnvironmentOptions keep;
  keep.keep_trailing_newline = true;
  Environment t(trim), l(lstrip), k(keep);
  EXPECT_EQ(render(t, source), "<\n    x\n  >");
  EXPECT_EQ(render(l, source), "<\n\n  x\n\n>");
  EXPECT_EQ(render(k, source), "<\n  \n  x\n  \n>\n");
}

TEST(JinjaRender, CrLfSourcesReadAsLf) {
  Environment env(generator_options());
  EXPECT_EQ(render(env, "a\r\n{% if true %}\r\n  b\r\n{% endif %}\r\nc\rd\r\n"), "a\n  b\nc\nd\n");
  Environment plain;
  EXPECT_EQ(render(plain, "a\r\nb\r\n"), "a\nb");
}

TEST(JinjaRender, UserFiltersGetInputAndArguments) {
  Environment env(generator_options());
  env.add_filter("field", [](const json::value& column, std::span<const json::value> args) -> json::value {
    std::string s = std::string(column.at("name").as_string()) + ": " + std::string(column.at("type").as_string());
    for (const auto& a : args) s += " " + std::string(a.is_string() ? a.get_string().c_str() : "?");
    return json::string(s);
  });
  env.add_filter("count_args", [](const json::value&, std::span<const json::value> args) -> json::value {
    return static_cast<std::int64_t>(args.size());
  });
  env.add_filter("upper", [](const json::value&, std::span<const json::value>) -> json::value {
    return "replaced";  // a user filter replaces a built-in one of the same name
  });
  const std::string source =
      "{% for c in cols %}\n"
      "    {{ c|field(col.name, 'x'|upper)|trim }}\n"
      "{% endfor %}\n"
      "{{ 1|count_args }}{{ 1|count_args() }}{{ 1|count_args(1, 2, 3) }}\n";
  EXPECT_EQ(render(env, source, kContext),
            "    id: int id replaced\n    title: str id replaced\n    price: Decimal id replaced\n003\n");
}

TEST(JinjaRender, UserFilterExceptionsPassUnchanged) {
  Environment env;
  env.add_filter("boom", [](const json::value&, std::span<const json::value>) -> json::value {
    throw std::invalid_argument("bad column type");
  });
  auto tpl = env.from_string("{{ 1|boom }}");
  EXPECT_THROW(tpl->render({}), std::invalid_argument);
}

TEST(JinjaRender, RendersManyTimesAndFromManyThreads) {
  Environment env(generator_options());
  auto tpl = env.from_string(
      "{% for c in cols %}\n{% set last = c.name %}\n{{ loop.index }} {{ last|upper }}\n{% endfor %}\n{{ who }}\n");
  auto ctx = [](const std::string& who) {
    return context(R"({"cols": [{"name": "a"}, {"name": "b"}], "who": ")" + who + "\"}");
  };
  EXPECT_EQ(tpl->render(ctx("x")), "1 A\n2 B\nx\n");
  EXPECT_EQ(tpl->render(ctx("y")), "1 A\n2 B\ny\n");

  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string who = "w" + std::to_string(t);
      const auto c = ctx(who);
      for (int i = 0; i < 500; ++i)
        if (tpl->render(c) != "1 A\n2 B\n" + who + "\n") ++wrong[static_cast<std::size_t>(t)];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(JinjaRender, LoopOverFilterResultKeepsItsItems) {
  // The iterable is a temporary value; the loop variables refer into it.
  Environment env;
  EXPECT_EQ(render(env, "{% for k, v in {'a': [1, 2], 'b': [3]}|items %}{{ k }}{{ v|join(',') }};{% endfor %}"),
            "a1,2;b3;");
  // The list is held by a binding that moves as more names are bound.
  EXPECT_EQ(render(env, "{% set a = 1 %}{% set xs = [[1], [2]] %}{% for x in xs if x %}{% set xs = 0 %}"
                        "{% for y in x %}{% set b = y %}{{ x[0] }}{{ b }}{% endfor %}{% endfor %}{{ xs|length }}"),
            "11222");
}

}  // namespace
