#include <korvantis/web/detail/reply_head.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvantis::web::detail {
namespace {

TEST(ReplyHead, StatusTypeLengthFieldsInOrderThenClose) {
  Response res;
  res.status = status::kCreated;
  res.headers = {{"Location", "/items/7"}, {"X-A", "1"}, {"X-A", "2"}};
  res.body = std::string(1234567, 'x');
  std::string out = "left from the previous reply";
  write_reply_head(out, res, true);
  EXPECT_EQ(out,
            "HTTP/1.1 201 Created\r\n"
            "content-type: application/json\r\n"
            "content-length: 1234567\r\n"
            "Location: /items/7\r\nX-A: 1\r\nX-A: 2\r\n"
            "connection: close\r\n\r\n");
}

TEST(ReplyHead, KeepAliveEmptyBodyNoTypeUnknownStatus) {
  Response res;
  res.status = 299;
  res.content_type.clear();
  std::string out;
  write_reply_head(out, res, false);
  EXPECT_EQ(out, "HTTP/1.1 299 Unknown\r\ncontent-length: 0\r\n\r\n");
}

// A body with a rest has no length to give: chunked, or ended by closing.
TEST(ReplyHead, ABodyInPartsIsChunkedOrEndsWithTheConnection) {
  Response res;
  res.body = "[1,";
  std::string out;
  write_reply_head(out, res, false, Framing::kChunked);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n");
  write_reply_head(out, res, true, Framing::kUntilClose);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\n\r\n");
}

// A line break in a field would let a handler's input start a new field or a body.
TEST(ReplyHead, DropsFieldsThatWouldInjectLines) {
  struct Case {
    const char* what;
    std::string content_type;
    std::string name;
    std::string value;
    bool type_kept;
    bool field_kept;
  };
  const Case cases[] = {
      {"plain", "text/plain", "X-Id", "7", true, true},
      {"empty value", "text/plain", "X-Id", "", true, true},
      {"CR in type", "text/plain\r\nX-Evil: 1", "X-Id", "7", false, true},
      {"LF in type", "text/plain\nX-Evil: 1", "X-Id", "7", false, true},
      {"empty name", "text/plain", "", "7", true, false},
      {"LF in name", "text/plain", "X-Id\nX-Evil", "7", true, false},
      {"CR in value", "text/plain", "X-Id", "7\r\n\r\n<html>", true, false},
      {"LF in value", "text/plain", "X-Id", "7\nSet-Cookie: a=b", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response res;
    res.content_type = c.content_type;
    res.headers = {{c.name, c.value}, {"X-After", "ok"}};
    std::string out;
    write_reply_head(out, res, false);
    std::string expected = "HTTP/1.1 200 OK\r\n";
    if (c.type_kept) expected += "content-type: " + c.content_type + "\r\n";
    expected += "content-length: 0\r\n";
    if (c.field_kept) expected += c.name + ": " + c.value + "\r\n";
    expected += "X-After: ok\r\n\r\n";
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace korvantis::web::detail
