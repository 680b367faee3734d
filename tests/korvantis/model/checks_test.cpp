// Constraint checks on their own: patterns, e-mail addresses and URLs.

#include <korvantis/model/detail/checks.hpp>

#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <korvantis/model/model.hpp>

namespace km = korvantis::model;
namespace json = boost::json;

namespace checks {

struct Tagged {
  KORVANTIS_MODEL(Tagged,
      (std::optional<std::string>, word, .pattern(R"(\w{2})")),
      (std::optional<std::string>, runaway, .pattern("^(a+)+$")))
};

}  // namespace checks

namespace {

// The error type of validating `field` = `text`, or "" when it passes.
std::string pattern_error(const char* field, const std::string& text) {
  json::object input;
  input[field] = json::string(text);
  try {
    km::validate<checks::Tagged>(input);
    return "";
  } catch (const km::ValidationError& e) {
    return e.details().at(0).type;
  }
}

TEST(PatternCheck, SearchesWithUnicodeClassesAndRefusesBrokenText) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"ab", true},
      {"-ab-", true},              // found anywhere, not matched whole
      {"\xC3\xA9\xC3\xA8", true},  // letters of any script are \w
      {"a-b", false},
      {"\xFF\xFF", false},  // not UTF-8: no match, whatever the pattern
      {"ab\xFF", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pattern_error("word", c.text), c.ok ? "" : "string_pattern_mismatch") << c.text;
  }
}

TEST(PatternCheck, ASearchThatHitsTheEngineLimitIsAMismatch) {
  EXPECT_EQ(pattern_error("runaway", std::string(40, 'a') + "b"), "string_pattern_mismatch");
  EXPECT_EQ(pattern_error("runaway", std::string(40, 'a')), "");
}

TEST(PatternCheck, InvalidPatternNamesItsOffsetAndReason) {
  try {
    km::detail::compile_pattern("a(b");
    FAIL();
  } catch (const korvantis::ValueError& e) {
    const std::string text = e.what();
    const std::string head = "invalid pattern 'a(b' at offset 3: ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_GT(text.size(), head.size());
  }
}

TEST(EmailCheck, ReasonsForEachFault) {
  struct Case {
    const char* address;
    const char* reason;  // "" when valid
  };
  const Case cases[] = {
      {"a.b@example.com", ""},
      {"x@sub.example.co", ""},
      {"\xC3\xA9@b\xC3\xBC" "cher.de", ""},
      {"no-at-sign", "An email address must have an @-sign."},
      {"@example.com", "There must be something before the @-sign."},
      {"a@", "There must be something after the @-sign."},
      {"a@b@example.com", "The email address contains invalid characters before the @-sign."},
      {"a b@example.com", "The email address contains invalid characters before the @-sign."},
      {".a@example.com", "The email address contains a period in an invalid place."},
      {"a..b@example.com", "The email address contains a period in an invalid place."},
      {"a@localhost", "The part after the @-sign is not valid. It should have a period."},
      {"a@-x.com", "The part after the @-sign is not valid."},
      {"a@x..com", "The part after the @-sign is not valid."},
      {"a@x_y.com", "The part after the @-sign contains invalid characters."},
      {"a@example.c", "The part after the @-sign is not valid. It is not within a valid top-level domain."},
      {"a@example.123", "The part after the @-sign is not valid. It is not within a valid top-level domain."},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(km::detail::email_ok(c.address, reason), *c.reason == '\0') << c.address;
    EXPECT_EQ(reason, c.reason) << c.address;
  }
  std::string reason;
  EXPECT_FALSE(km::detail::email_ok(std::string(65, 'a') + "@example.com", reason));
  EXPECT_EQ(reason, "The email address is too long before the @-sign.");
}

TEST(UrlCheck, ErrorsForEachFault) {
  struct Case {
    const char* url;
    const char* error;  // "" when valid
  };
  const Case cases[] = {
      {"https://example.com/x?y#z", ""},
      {"http://user@host:8080", ""},
      {"http://[::1]:80/", ""},
      {"", "input is empty"},
      {"example.com", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"http://exa mple.com", "invalid URL character"},
      {"mailto:a@b.c", "empty host"},
      {"http:///path", "empty host"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://host:65536", "invalid port number"},
      {"http://host:8x", "invalid port number"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(km::detail::url_ok(c.url, error), *c.error == '\0') << c.url;
    EXPECT_EQ(error, c.error) << c.url;
  }
}

}  // namespace
