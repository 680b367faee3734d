#include <korvantis/web/http.hpp>

#include <gtest/gtest.h>

#include <cmath>

#include <boost/json/parse.hpp>

#include <korvantis/base/errors.hpp>

namespace korvantis::web {
namespace {

TEST(WriteJson, CompactWithReadableFloatsAndUtf8) {
  json::value v = json::parse(R"({"s":"é\"\n\u0001","i":-3,"u":18446744073709551615,"f":2.5,"w":3.0,"e":1e300,"n":null,"b":[true,false]})");
  EXPECT_EQ(dump_json(v),
            "{\"s\":\"é\\\"\\n\\u0001\",\"i\":-3,\"u\":18446744073709551615,\"f\":2.5,\"w\":3.0,\"e\":1e+300,"
            "\"n\":null,\"b\":[true,false]}");
  EXPECT_THROW(dump_json(json::value(std::nan(""))), ValueError);
}

// Each ill-formed part of a text becomes one U+FFFD (the maximal-subpart
// rule), well-formed neighbours stay as they are, and the result parses.
TEST(WriteJson, ReplacesEveryIllFormedUtf8SequenceWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\xff\xfe", r + r},                       // bytes that never occur
      {"a\x80" "b", "a" + r + "b"},                // lone continuation byte
      {"\xc0\xaf", r + r},                       // overlong two-byte form
      {"\xc1\xbf", r + r},                       // overlong two-byte form
      {"\xe0\x80\xaf", r + r + r},              // overlong three-byte form
      {"\xf0\x80\x80\xaf", r + r + r + r},     // overlong four-byte form
      {"\xed\xa0\x80", r + r + r},              // surrogate half
      {"\xf4\x90\x80\x80", r + r + r + r},     // beyond U+10FFFF
      {"\xf5\x80", r + r},                       // lead byte beyond U+10FFFF
      {"\xe4\xb8", r},                           // truncated at the end
      {"\xe4\xb8x", r + "x"},                    // truncated before ASCII
      {"\xf0\x9f\x98", r},                      // truncated four-byte form
      {"\xe4\xb8\xe4\xb8\xad", r + "中"},      // truncated, then whole
      {"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbf", "é😀\xef\xbf\xbf"},  // all valid
  };
  for (const auto& [input, expected] : cases) {
    const std::string text = dump_json(json::value(input));
    EXPECT_EQ(text, "\"" + expected + "\"") << testing::PrintToString(input);
    boost::system::error_code ec;
    const json::value back = json::parse(text, ec);
    ASSERT_FALSE(ec) << testing::PrintToString(input);
    EXPECT_EQ(back.as_string(), expected);
  }
  // Keys are written by the same rule.
  EXPECT_EQ(dump_json(json::object{{"k\xff", "\"\xfe"}}), "{\"k" + r + "\":\"\\\"" + r + "\"}");
}

// Parts of any size join into write_json's text, then the suffix.
TEST(JsonParts, JoinIntoTheTextWriteJsonWritesWhateverThePartSize) {
  const char* values[] = {
      "null", "1.5", R"("t\u00e9xt")", "[]", "{}", "[[],{},[[]]]", R"([1,"a",{"k":[true,null,2.0]},[[3],[]]])",
      R"({"a":{"b":{"c":[1,2,{"d":"e"}]}},"f":[{"g":1},{"h":[]}],"i":-7})"};
  for (const char* text : values) {
    const json::value value = json::parse(text);
    for (std::size_t hint : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{1} << 20}) {
      auto parts = json_parts(value, ",\"end\"}");
      std::string out;
      int calls = 0;
      while (parts->next(out, hint)) ASSERT_LT(++calls, 1000) << text;
      EXPECT_EQ(out, dump_json(value) + ",\"end\"}") << text << " in parts of " << hint;
    }
  }
}

TEST(JsonParts, AListOfRecordsGoesOutAboutAPartAtATime) {
  json::array rows;
  for (int i = 0; i < 2000; ++i) rows.push_back(json::object{{"id", i}, {"body", std::string(90, 'b')}});
  const std::string whole = dump_json(rows);
  auto parts = json_parts(json::value(std::move(rows)));
  std::string out;
  std::size_t calls = 0;
  for (bool more = true; more; ++calls) {
    const std::size_t before = out.size();
    more = parts->next(out, 4096);
    EXPECT_LT(out.size() - before, 4096u + 200u);  // never more than one record past the hint
  }
  EXPECT_EQ(out, whole);
  EXPECT_GE(calls, whole.size() / (4096 + 200));
}

TEST(Response, ReadRestJoinsTheBodyAndItsParts) {
  Response res = json_response(json::parse("[1]"));
  res.body = "[0,";
  res.rest = json_parts(json::parse("[1,2]"), "]");
  res.read_rest();
  EXPECT_EQ(res.body, "[0,[1,2]]");
  EXPECT_EQ(res.rest, nullptr);
}

TEST(Request, SplitsTargetAndFindsHeadersIgnoringCase) {
  Request r("GET", "/a%20b/c?x=1&y=%E4%B8%AD+z&x=2&flag", {{"Host", "h:1"}, {"X-Id", "7"}});
  EXPECT_EQ(r.path(), "/a b/c");
  EXPECT_EQ(r.query_string(), "x=1&y=%E4%B8%AD+z&x=2&flag");
  EXPECT_EQ(r.query_params("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.query_param("y"), "中 z");
  EXPECT_EQ(r.query_param("flag"), "");
  EXPECT_FALSE(r.query_param("none"));
  EXPECT_EQ(r.header("x-id"), "7");
  EXPECT_EQ(r.url(), "http://h:1/a%20b/c?x=1&y=%E4%B8%AD+z&x=2&flag");
}

TEST(Request, ReuseKeepsNoStaleHeaders) {
  Request r("GET", "/", {{"A", "1"}, {"B", "2"}});
  r.assign("POST", "/x", "body");
  r.add_header("C", "3");
  EXPECT_FALSE(r.header("a"));
  EXPECT_EQ(r.header("c"), "3");
  EXPECT_EQ(r.headers().size(), 1u);
  EXPECT_EQ(r.body(), "body");
}

TEST(PercentDecode, KeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

}  // namespace
}  // namespace korvantis::web
