#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/web/errors.hpp>

namespace korvantis::web {

/// HTTP status codes used by the framework and its users.
namespace status {
inline constexpr unsigned kOk = 200;
inline constexpr unsigned kCreated = 201;
inline constexpr unsigned kNoContent = 204;
inline constexpr unsigned kBadRequest = 400;
inline constexpr unsigned kUnauthorized = 401;
inline constexpr unsigned kForbidden = 403;
inline constexpr unsigned kNotFound = 404;
inline constexpr unsigned kMethodNotAllowed = 405;
inline constexpr unsigned kRequestTimeout = 408;
inline constexpr unsigned kPayloadTooLarge = 413;
inline constexpr unsigned kUriTooLong = 414;
inline constexpr unsigned kUnprocessableEntity = 422;
inline constexpr unsigned kRequestHeaderFieldsTooLarge = 431;
inline constexpr unsigned kInternalServerError = 500;
inline constexpr unsigned kNotImplemented = 501;
inline constexpr unsigned kServiceUnavailable = 503;
}  // namespace status

/// "Not Found" for 404; "Unknown" for a code without a phrase.
std::string_view reason_phrase(unsigned status_code) noexcept;

/// Appends `value` as compact JSON (no blanks, UTF-8 kept, floats in their
/// shortest round-trip form with ".0" for whole numbers). Throws ValueError
/// for NaN and infinities, which JSON cannot carry.
void write_json(std::string& out, const json::value& value);
std::string dump_json(const json::value& value);
/// Appends `text` as a JSON string (quoted and escaped).
void write_json_string(std::string& out, std::string_view text);

/// Decodes %XX escapes (and '+' as a blank when `plus_is_space`); a malformed
/// escape is kept as it is.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

/// One incoming request. The server fills it once per request (a connection
/// reuses the object), handlers read it. Not thread-safe; lives for the request.
class Request {
 public:
  Request() = default;
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {});

  /// Replaces the whole request, reusing the object's buffers; the header list
  /// is emptied (keeping its capacity) for add_header() to refill.
  void assign(std::string_view method, std::string_view target, std::string body);
  void add_header(std::string_view name, std::string_view value);
  void set_server(std::string scheme, std::string host) {
    scheme_ = std::move(scheme);
    server_host_ = std::move(host);
  }
  void set_root_path(std::string root_path) { root_path_ = std::move(root_path); }

  /// The method as received ("GET").
  const std::string& method() const noexcept { return method_; }
  /// The request target as received (path and query, still encoded).
  const std::string& target() const noexcept { return target_; }
  /// The decoded path, without the query.
  const std::string& path() const noexcept { return path_; }
  /// The query text after "?", still encoded; empty without one.
  std::string_view query_string() const noexcept;
  /// The first header of that name (letter case ignored).
  std::optional<std::string_view> header(std::string_view name) const noexcept;
  /// The headers in order.
  std::vector<std::pair<std::string_view, std::string_view>> headers() const;
  const std::string& body() const noexcept { return body_; }
  std::string& body() noexcept { return body_; }

  /// The decoded values of a query parameter, in order.
  std::vector<std::string> query_params(std::string_view name) const;
  /// The first decoded value of a query parameter.
  std::optional<std::string> query_param(std::string_view name) const;

  /// Path parameters of the matched route (names of the route, values from path()).
  std::optional<std::string_view> path_param(std::string_view name) const noexcept;
  const std::vector<std::pair<std::string_view, std::string_view>>& path_params() const noexcept {
    return path_params_;
  }
  std::vector<std::pair<std::string_view, std::string_view>>& mutable_path_params() noexcept {
    return path_params_;
  }

  /// The full URL: scheme "://" host (the Host header, else the server's
  /// address) root path, path, and "?" query when there is one.
  std::string url() const;
  const std::string& root_path() const noexcept { return root_path_; }

  /// Stopped once the client has gone before its reply was written, so that
  /// work done only for that reply (a statement, a queued password check) ends
  /// early. Never stopped for a request the server did not read off a socket.
  const std::stop_token& client_gone() const noexcept { return client_gone_; }
  void set_client_gone(std::stop_token token) noexcept { client_gone_ = std::move(token); }

  /// The address of the client's end of the connection, as text ("127.0.0.1",
  /// "2001:db8::1"; an IPv4 client of an IPv6 socket in its IPv4 form); empty
  /// for a request the server did not read off a socket. The client's own
  /// address only when no proxy stands between.
  const std::string& peer_address() const noexcept { return peer_address_; }
  void set_peer_address(std::string address) { peer_address_ = std::move(address); }
  /// Whom the request acts for, once a dependency has established it (the
  /// signed-in user's name); empty before. The request's SQL sessions read
  /// it as they take a connection or a place for a long statement: when
  /// these are contended, callers take their turns.
  const std::string& caller() const noexcept;
  void set_caller(std::string name);
  /// The caller as a session holds it: a name set later shows through.
  std::shared_ptr<const std::string> caller_cell();

 private:
  void split_target();

  std::string method_;
  std::string target_;
  std::string path_;
  std::size_t query_pos_ = std::string::npos;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::size_t header_count_ = 0;
  std::string body_;
  std::vector<std::pair<std::string_view, std::string_view>> path_params_;
  std::string scheme_ = "http";
  std::string server_host_ = "localhost";
  std::string root_path_;
  std::stop_token client_gone_;
  std::string peer_address_;
  std::shared_ptr<std::string> caller_;  // made on first need: most requests name none
};

/// The rest of a reply's body, made a part at a time while it is sent: a
/// large reply is not made faster than its client takes it, unless it is
/// smaller as text (see smaller_as_text). Used by one connection at a time.
class BodyStream {
 public:
  virtual ~BodyStream();
  /// Appends the next part to `out`, about `hint` bytes (more when one item
  /// is larger); false once this call appended the last part.
  virtual bool next(std::string& out, std::size_t hint) = 0;
  /// True when the rest is made from something larger than its text (a tree
  /// of records): the server then writes it all out ahead of the client, a
  /// slice at a time, so that a client that stops reading holds text alone.
  virtual bool smaller_as_text() const noexcept { return false; }
  /// The storage of the values the rest is made from, if any: text written
  /// from a whole result's values takes the room they gave up in the reply
  /// memory budget (ReplyMemory::Holder::add).
  virtual const json::memory_resource* resource() const noexcept { return nullptr; }
};

/// `value` as write_json writes it, then `suffix`, a part at a time; each
/// list item or mapping member is released once written.
std::shared_ptr<BodyStream> json_parts(json::value value, std::string suffix = {});

/// One reply. The server adds Content-Length (or chunked framing for a body
/// with a rest) and Connection itself.
struct Response {
  unsigned status = status::kOk;
  std::string content_type = "application/json";
  Headers headers{};
  std::string body{};
  /// When set, the body goes on with these parts after `body`.
  std::shared_ptr<BodyStream> rest{};

  /// Appends every part of `rest` to `body` and drops `rest`.
  void read_rest();

  /// The first header of that name (letter case ignored).
  std::optional<std::string_view> header(std::string_view name) const noexcept;
  /// The body parsed as JSON (tests and clients); throws on malformed text.
  json::value json() const;
};

/// A JSON reply of `value`.
Response json_response(const json::value& value, unsigned status_code = status::kOk, Headers headers = {});
/// A JSON reply of a model object (its fields in declaration order).
template <model::Model T>
Response json_response(const T& object, unsigned status_code = status::kOk, Headers headers = {}) {
  return json_response(model::to_json(object), status_code, std::move(headers));
}
/// A plain-text reply.
Response text_response(std::string text, unsigned status_code = status::kOk);

}  // namespace korvantis::web
