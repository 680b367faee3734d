// One generated module: a template with a loop of 20 column lines through a
// filter, against the same text built by hand with std::string appends (the
// same line function in both). The figure is korvantis / baseline.
#include <korvantis/jinja/jinja.hpp>

#include <benchmark/benchmark.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace {

namespace json = korvantis::json;

// Each block tag sits on its own line. With trim_blocks and lstrip_blocks those tag lines leave
// nothing in the output, which lets the rendered text equal by_hand's.
const char* const kTemplate =
    "from typing import Optional\n"
    "{% for line in imports %}\n"
    "{{ line }}\n"
    "{% endfor %}\n"
    "\n"
    "\n"
    "class {{ class_name }}Base(SQLModel):\n"
    "{% for column in columns %}\n"
    "    {{ column|format_column }}\n"
    "{% endfor %}\n"
    "\n"
    "\n"
    "class {{ class_name }}({{ class_name }}Base, table=True):\n"
    "    __tablename__ = \"{{ table_name }}\"\n"
    "{% if comment %}\n"
    "    # {{ comment }}\n"
    "{% endif %}\n";

// Shared by the filter and by_hand. Column 0 gives "column_0: Optional[int] = Field(default=None,
// description="the column number 0")". Column 1 gives "column_1: str = Field(max_length=255,
// description="the column number 1")".
std::string format_column(const json::object& c) {
  std::string s(c.at("name").get_string());
  s += ": ";
  const bool nullable = c.at("nullable").get_bool();
  if (nullable) s += "Optional[";
  s += c.at("type").get_string();
  if (nullable) s += "]";
  s += " = Field(";
  if (nullable) s += "default=None, ";
  // A max_length of 0 or less leaves the argument out.
  if (auto len = c.at("max_length").as_int64(); len > 0) s += "max_length=" + std::to_string(len) + ", ";
  s += "description=\"";
  s += c.at("comment").get_string();
  s += "\")";
  return s;
}

// Built once, on first call. Both benchmarks render from the same object, so they get equal input.
const json::object& context() {
  static const json::object ctx = [] {
    json::object o;
    o["class_name"] = "OrderLine";
    o["table_name"] = "order_line";
    o["comment"] = "lines of an order";
    o["imports"] = json::array{"from datetime import datetime", "from decimal import Decimal",
                               "from sqlmodel import Field, SQLModel"};
    json::array cols;
    // Types cycle int, str, Decimal. Even columns are nullable, and only str columns get a length.
    for (int i = 0; i < 20; ++i) {
      json::object c;
      c["name"] = "column_" + std::to_string(i);
      c["type"] = i % 3 == 0 ? "int" : i % 3 == 1 ? "str" : "Decimal";
      c["nullable"] = i % 2 == 0;
      c["max_length"] = i % 3 == 1 ? 255 : 0;
      c["comment"] = "the column number " + std::to_string(i);
      cols.push_back(std::move(c));
    }
    o["columns"] = std::move(cols);
    return o;
  }();
  return ctx;
}

// Follows the template step for step: the imports, the base class with one line per column, then
// the table class. The comment line is added only when the comment is non-empty, like {% if
// comment %}.
std::string by_hand(const json::object& ctx) {
  std::string out = "from typing import Optional\n";
  for (const auto& line : ctx.at("imports").get_array()) {
    out += line.get_string();
    out += '\n';
  }
  const std::string_view name = ctx.at("class_name").get_string();
  out += "\n\nclass ";
  out += name;
  out += "Base(SQLModel):\n";
  for (const auto& c : ctx.at("columns").get_array()) {
    out += "    ";
    out += format_column(c.get_object());
    out += '\n';
  }
  out += "\n\nclass ";
  out += name;
  out += "(";
  out += name;
  out += "Base, table=True):\n    __tablename__ = \"";
  out += ctx.at("table_name").get_string();
  out += "\"\n";
  if (const auto& comment = ctx.at("comment").get_string(); !comment.empty()) {
    out += "    # ";
    out += comment;
    out += '\n';
  }
  return out;
}

std::shared_ptr<const korvantis::jinja::Template> compiled() {
  // Both statics are set up once. The filter is added to the environment before the template is
  // compiled from it.
  static korvantis::jinja::Environment env([] {
    korvantis::jinja::EnvironmentOptions o;
    o.trim_blocks = o.lstrip_blocks = o.keep_trailing_newline = true;
    return o;
  }());
  static const auto tpl = [] {
    env.add_filter("format_column", [](const json::value& c, std::span<const json::value>) -> json::value {
      return json::string(format_column(c.get_object()));
    });
    auto t = env.from_string(kTemplate, "bench");
    // Runs once, at first use. If the template's text differs from the hand-built one, this throws
    // std::logic_error rather than time two different texts.
    if (t->render(context()) != by_hand(context())) throw std::logic_error("the two texts differ");
    return t;
  }();
  return tpl;
}

void BM_Baseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(by_hand(context()));
}

void BM_Korvantis(benchmark::State& state) {
  // Compiling happens outside the loop, so only render is timed.
  auto tpl = compiled();
  for (auto _ : state) benchmark::DoNotOptimize(tpl->render(context()));
}

}  // namespace

BENCHMARK(BM_Baseline)->Name("jinja/render_module/baseline");
BENCHMARK(BM_Korvantis)->Name("jinja/render_module/korvantis");
