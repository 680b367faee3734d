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
