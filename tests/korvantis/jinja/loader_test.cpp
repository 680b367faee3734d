// The file-system loader: templates come from "templates" under the working
// directory at load time, names cannot leave that folder, results are cached.
#include "cases.hpp"

#include <korvantis/jinja/jinja.hpp>

#include <support.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using korvantis::jinja::Environment;
using korvantis::jinja::EnvironmentOptions;
using korvantis::jinja::TemplateNotFound;
using korvantis::jinja::TemplateSyntaxError;
using korvantis::jinja::testing::context;
using korvantis::jinja::testing::generator_options;
using korvantis::testing::TempDir;
using ::testing::HasSubstr;

// A working folder of its own; the previous one comes back after the test.
class JinjaLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    fs::current_path(root_.path());
  }
  void TearDown() override { fs::current_path(saved_); }
  fs::path templates() const { return fs::canonical(root_.path()) / "templates"; }

  TempDir root_;
  fs::path saved_;
};

TEST_F(JinjaLoader, LoadsFromTemplatesUnderTheWorkingDirectory) {
  root_.write("templates/table_entity.txt", "class {{ name }}:\n{% for c in cols %}\n    {{ c }}\n{% endfor %}\n");
  root_.write("templates/sub/inner.txt", "inner {{ name }}");
  Environment env(generator_options());
  auto tpl = env.get_template("table_entity.txt");
  EXPECT_EQ(tpl->name(), "table_entity.txt");
  EXPECT_EQ(tpl->render(context(R"({"name": "User", "cols": ["id", "name"]})")), "class User:\n    id\n    name\n");
  EXPECT_EQ(env.get_template("sub/inner.txt")->render(context(R"({"name": "x"})")), "inner x");
  EXPECT_EQ(env.get_template("./sub/inner.txt")->render(context(R"({"name": "y"})")), "inner y");
}

TEST_F(JinjaLoader, ParsedOnceAndCached) {
  root_.write("templates/a.txt", "one");
  Environment env;
  auto first = env.get_template("a.txt");
  root_.write("templates/a.txt", "two");
  EXPECT_EQ(env.get_template("a.txt"), first);
  EXPECT_EQ(env.get_template("a.txt")->render({}), "one");
  // Copies and moves keep the loaded templates.
  Environment copy = env;
  Environment moved = std::move(env);
  EXPECT_EQ(copy.get_template("a.txt"), first);
  EXPECT_EQ(moved.get_template("a.txt"), first);
}

TEST_F(JinjaLoader, FolderIsTakenAtLoadTime) {
  root_.write("one/templates/a.txt", "from one");
  root_.write("two/templates/a.txt", "from two");
  Environment env;
  fs::current_path(root_.path() / "one");
  EXPECT_EQ(env.get_template("a.txt")->render({}), "from one");
  fs::current_path(root_.path() / "two");
  EXPECT_EQ(env.get_template("a.txt")->render({}), "from two");
}

TEST_F(JinjaLoader, MissingTemplateNamesTheFolderSearched) {
  fs::create_directories(root_.path() / "templates" / "dir.txt");
  Environment env;
  for (const std::string name : {"nope.txt", "dir.txt", ""}) {
    SCOPED_TRACE(name);
    try {
      env.get_template(name);
      ADD_FAILURE() << "no error";
    } catch (const TemplateNotFound& e) {
      EXPECT_EQ(e.name, name);
      EXPECT_EQ(fs::canonical(e.searched), templates());
      EXPECT_TRUE(e.searched.is_absolute());
      EXPECT_EQ(std::string(e.what()), "template not found: " + name + " (searched " + e.searched.string() + ")");
    }
  }
}

TEST_F(JinjaLoader, NamesCannotLeaveTheFolder) {
  root_.write("secret.txt", "secret {{ 1 }}");
  root_.write("templates/ok.txt", "ok");
  const fs::path secret = fs::canonical(root_.path() / "secret.txt");
  Environment env;
  for (const std::string& name : {std::string("../secret.txt"), std::string("sub/../../secret.txt"),
                                 std::string("./../secret.txt"), std::string("ok.txt/.."), secret.string(),
                                 std::string("..")}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(env.get_template(name), TemplateNotFound);
  }
  EXPECT_EQ(env.get_template("ok.txt")->render({}), "ok");
}

TEST_F(JinjaLoader, AbsoluteSearchPathAndCrLfFiles) {
  root_.write("elsewhere/crlf.txt", "a\r\n{% if true %}\r\n  b\r\n{% endif %}\r\n");
  EnvironmentOptions options = generator_options();
  options.search_path = root_.path() / "elsewhere";
  Environment env(options);
  EXPECT_EQ(env.get_template("crlf.txt")->render({}), "a\n  b\n");
}

TEST_F(JinjaLoader, SyntaxErrorsInFilesNameTheTemplate) {
  root_.write("templates/bad.txt", "line 1\r\nline 2\r\n{{ col|unknown_filter }}\r\n");
  Environment env;
  try {
    env.get_template("bad.txt");
    ADD_FAILURE() << "no error";
  } catch (const TemplateSyntaxError& e) {
    EXPECT_EQ(e.name, "bad.txt");
    EXPECT_EQ(e.line, 3);
    EXPECT_THAT(e.what(), HasSubstr("bad.txt:3: no filter named 'unknown_filter'"));
  }
  // Registered afterwards, the filter is found on the next load.
  env.add_filter("unknown_filter", [](const korvantis::json::value& v, std::span<const korvantis::json::value>) {
    return v;
  });
  EXPECT_EQ(env.get_template("bad.txt")->render(context(R"({"col": 7})")), "line 1\nline 2\n7");
}

}  // namespace
