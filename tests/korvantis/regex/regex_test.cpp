#include <korvantis/regex/regex.hpp>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

namespace korvantis::regex {
namespace {

TEST(Regex, SearchesAnywhere) {
  const Regex re("b+c$");
  EXPECT_TRUE(re.search("abbc"));
  EXPECT_FALSE(re.search("abbcd"));
  EXPECT_EQ(re.pattern(), "b+c$");
}

TEST(Regex, PythonStyleNamedGroups) {
  EXPECT_TRUE(Regex("(?P<x>a)(?P=x)").search("aa"));
  EXPECT_THROW(Regex("(?P<x>a)(?P<x>b)"), ValueError);
}

TEST(Regex, CompileErrorNamesThePatternAndOffset) {
  try {
    Regex bad("a(b");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("a(b"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("offset"), std::string::npos);
  }
  try {
    Regex bad("ab)");
    FAIL();
  } catch (const RegexError& e) {
    EXPECT_EQ(e.offset(), 2u);
    EXPECT_FALSE(e.reason().empty());
    EXPECT_NE(std::string(e.what()).find(e.reason()), std::string::npos);
  }
}

TEST(Regex, StrayBytesReadAsReplacementUnlessStrict) {
  const RegexOptions strict{.strict_utf8 = true};
  struct Case {
    const char* pattern;
    std::string subject;
    bool lenient;
    bool strict;
  };
  const Case cases[] = {
      {"^.$", "\xFF", true, false},          // one stray byte, one character
      {"^a.b$", "a\xC3" "b", true, false},  // cut-off sequence
      {"^..$", "\xC0\x80", true, false},    // overlong NUL: two stray bytes, two characters
      {"^...$", "\xED\xA0\x80", true, false},  // a surrogate is three stray bytes
      {"^.$", "\xC3\xA9", true, true},      // well-formed text is the same either way
      {"x", "x\xFF", true, false},           // strict refuses the subject, not just the match
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Regex(c.pattern).search(c.subject), c.lenient) << c.pattern;
    EXPECT_EQ(Regex(c.pattern, strict).search(c.subject), c.strict) << c.pattern;
  }
}

TEST(Regex, ReplaceAllWithGroups) {
  const Regex re(R"(\{(\w+)})");
  EXPECT_EQ(re.replace_all("/{a}/{b}", "<${1}>"), "/<a>/<b>");
  EXPECT_EQ(re.replace_all("plain", "x"), "plain");
  const std::string long_text(1000, 'z');
  EXPECT_EQ(Regex("z").replace_all(long_text, "yy"), std::string(2000, 'y'));
}

TEST(Regex, UnicodeClassesOnlyWhenAsked) {
  EXPECT_FALSE(Regex(R"(^\w+$)").search("名字"));
  EXPECT_TRUE(Regex(R"(^\w+$)", RegexOptions{.unicode_classes = true}).search("名字"));
}

TEST(Regex, CopiesShareOneCompiledFormAcrossThreads) {
  const Regex re("/users/[^/]+$");
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = re, &hits, t] {
      for (int i = 0; i < 1000; ++i) hits[t] += copy.search("/users/" + std::to_string(i)) ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 1000);
}

}  // namespace
}  // namespace korvantis::regex
