#pragma once

// The head of an HTTP/1.1 reply (status line and fields), written in place.
// Inline and hidden: the server writes one per reply and calls it directly,
// not through the PLT.

#include <cstddef>
#include <string>
#include <string_view>

#include <korvantis/web/http.hpp>

namespace korvantis::web::detail {

[[gnu::visibility("hidden")]] inline bool has_line_break(std::string_view s) noexcept {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

[[gnu::visibility("hidden")]] inline void append_decimal(std::string& out, std::size_t n) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(p, end);
}

/// How the end of a reply's body is known.
enum class Framing {
  kLength,      ///< content-length of `body`
  kChunked,     ///< transfer-encoding: chunked (a body with a rest, HTTP/1.1)
  kUntilClose,  ///< neither: the body ends with the connection (a body with a rest, HTTP/1.0)
};

/// Replaces `out` with the head of `res`: status line, content-type, the
/// framing field, the reply's own fields, and `connection: close` when
/// `close`. A content type, name or value with a line break is left out
/// (no header injection), as is a field without a name.
[[gnu::visibility("hidden")]] inline void write_reply_head(std::string& out, const Response& res, bool close,
                                                           Framing framing = Framing::kLength) {
  out.clear();
  out.append("HTTP/1.1 ");
  append_decimal(out, res.status);
  out.push_back(' ');
  out.append(reason_phrase(res.status));
  out.append("\r\n");
  if (!res.content_type.empty() && !has_line_break(res.content_type)) {
    out.append("content-type: ");
    out.append(res.content_type);
    out.append("\r\n");
  }
  if (framing == Framing::kLength) {
    out.append("content-length: ");
    append_decimal(out, res.body.size());
    out.append("\r\n");
  } else if (framing == Framing::kChunked) {
    out.append("transfer-encoding: chunked\r\n");
  }
  for (const auto& [name, value] : res.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value)) continue;
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  if (close) out.append("connection: close\r\n");
  out.append("\r\n");
}

}  // namespace korvantis::web::detail
