/*
 * Turns JSON values into compact text. Strings are escaped, ill-formed UTF-8 becomes U+FFFD, and
 * non-finite floats are refused. write_json does this in one pass, while JsonParts walks the same
 * tree on its own stack of frames so a reply body can be made a slice at a time, freeing each
 * nested container once it is written. Request is a reusable holder: assign resets it,
 * split_target derives the decoded path and the query position, and headers live in a vector whose
 * count is reset so its strings keep their capacity. Query and path lookups decode on demand, and
 * the Response helpers build JSON or text replies.
 */
#include <korvantis/web/http.hpp>

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/web/detail/ascii.hpp>

namespace korvantis::web {

namespace {

using detail::iequals;

// Returns 0 to 15 for a hex digit and -1 otherwise; percent_decode relies on the -1 to keep a
// malformed escape as it is.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when none starts
// there; `bad` is then the length of the maximal ill-formed prefix to replace
// with one U+FFFD (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = at(i);
  std::size_t length = 0;
  // Only the second byte's range depends on the lead. For example, lead E0 needs A0..BF, so the
  // overlong E0 80 80 fails at k=1 with bad=1.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // The bounds test comes first. A sequence cut off by the end of the text, such as E2 82 at the
    // end, fails at k=2 with bad=2, so both bytes become one U+FFFD.
    const bool ok = i + k < s.size() && (k == 1 ? at(i + k) >= low && at(i + k) <= high : (at(i + k) & 0xC0) == 0x80);
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return length;
}

// Control characters, quote and backslash are escaped; text that is not
// UTF-8 gets U+FFFD for each ill-formed part, so the reply always parses.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // run marks the first byte not yet copied. Plain ASCII and valid UTF-8 are copied in bulk when
  // an escape, a replacement or the end is reached.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t bad = 0;
      if (const std::size_t length = utf8_sequence(s, i, bad)) {
        i += length;
        continue;
      }
      // Flushes the pending run before the replacement, then skips the bad bytes so the next run
      // starts after them.
      out.append(s.data() + run, i - run);
      out.append("\xEF\xBF\xBD");
      i += bad;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    // run is moved past the byte being escaped, so the later bulk copy does not repeat it.
    run = ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) throw ValueError("Out of range float values are not JSON compliant");
  char buf[64];
  // to_chars without a precision gives the shortest text that reads back to the same double; 64
  // bytes is more than any double needs.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // A whole value such as 3.0 prints as "3", so ".0" is added to keep it a float when read back;
  // "1e+20" already has 'e' and is left alone.
  if (text.find_first_of(".en") == std::string_view::npos) out.append(".0");
}

}  // namespace

std::string_view reason_phrase(unsigned code) noexcept {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// Recursion depth equals the nesting depth of the value; JsonParts does the same walk without
// recursion.
void write_json(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out.append("null"); break;
    case json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    // 24 bytes holds any 64-bit integer in decimal, sign included.
    case json::kind::int64: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, end);
      break;
    }
    case json::kind::uint64: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, end);
      break;
    }
    case json::kind::double_: write_double(out, v.get_double()); break;
    case json::kind::string: write_string(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, item);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        // Keys go through the same escaping as string values, so a key with a quote or bad UTF-8
        // still gives valid JSON.
        write_string(out, key);
        out.push_back(':');
        write_json(out, item);
      }
      out.push_back('}');
      break;
    }
  }
}

void write_json_string(std::string& out, std::string_view text) { write_string(out, text); }

BodyStream::~BodyStream() = default;

namespace {

// write_json with its recursion on a stack of its own, so that it can stop
// between any two items and go on later.
class JsonParts final : public BodyStream {
 public:
  // The root is the first frame. frames_ holds the path from the root to the container being
  // written, one frame per open list or mapping.
  JsonParts(json::value value, std::string suffix) : value_(std::move(value)), suffix_(std::move(suffix)) {
    frames_.push_back(Frame{&value_});
  }

  bool next(std::string& out, std::size_t hint) override {
    // stop is an absolute size of out: hint counts from what out already holds.
    const std::size_t stop = out.size() + hint;
    bool stepped = false;  // each call takes one step at least
    while (!frames_.empty()) {
      // The check runs after at least one step, so a hint of 0 still makes progress. A single step
      // may overshoot stop by one key or scalar.
      if (stepped && out.size() >= stop) return true;
      stepped = true;
      Frame& frame = frames_.back();
      json::value& v = *frame.value;
      json::value* item = nullptr;
      if (json::array* a = v.if_array()) {
        // opened is false on the first visit only, so the bracket is written once. An empty list
        // writes '[' and is then closed at once, giving "[]".
        if (!frame.opened) out.push_back('[');
        if (frame.index == a->size()) {
          close(out, ']');
          continue;
        }
        // A comma goes before every item but the first; frame.index was already advanced past the
        // previous one.
        if (frame.opened && frame.index != 0) out.push_back(',');
        item = &(*a)[frame.index++];
      } else if (json::object* o = v.if_object()) {
        if (!frame.opened) out.push_back('{');
        if (frame.index == o->size()) {
          close(out, '}');
          continue;
        }
        if (frame.opened && frame.index != 0) out.push_back(',');
        // Members are reached by index rather than by a kept iterator, so the position is a plain
        // number that survives between calls.
        auto& member = o->begin()[frame.index++];
        write_string(out, member.key());
        out.push_back(':');
        item = &member.value();
      } else {
        // A scalar at the root is written whole and its frame popped.
        write_json(out, v);
        frames_.pop_back();
        continue;
      }
      frame.opened = true;
      if (item->is_array() || item->is_object()) {
        // push_back may reallocate frames_ and leave frame dangling, which is why nothing after
        // this line touches it.
        frames_.push_back(Frame{item});  // `frame` is not used after this
      } else {
        write_json(out, *item);
      }
    }
    // The suffix follows the last frame exactly once; clearing it keeps a further call from
    // repeating it. Returning false tells the caller this was the last part.
    if (!suffix_.empty()) out.append(suffix_);
    suffix_.clear();
    return false;
  }

  bool smaller_as_text() const noexcept override { return true; }
  // Reports the memory resource the tree was built on, so text written from it can be matched to
  // that storage.
  const json::memory_resource* resource() const noexcept override { return value_.storage().get(); }

 private:
  // One open container: the value being walked, the index of its next child, and whether its
  // opening bracket is already out.
  struct Frame {
    json::value* value;
    std::size_t index = 0;
    bool opened = false;
  };

  // Ends the innermost list or mapping and frees it: what is sent is not kept.
  void close(std::string& out, char bracket) {
    out.push_back(bracket);
    json::value* done = frames_.back().value;
    frames_.pop_back();
    // A nested container is set to null once closed, releasing its memory while the rest still
    // streams. The root is kept, since value_ owns the tree and goes with the object.
    if (done != &value_) *done = nullptr;
  }

  json::value value_;
  std::string suffix_;
  std::vector<Frame> frames_;
};

}  // namespace

std::shared_ptr<BodyStream> json_parts(json::value value, std::string suffix) {
  return std::make_shared<JsonParts>(std::move(value), std::move(suffix));
}

// Drains the stream in parts of about 1 MiB until next reports the last one; afterwards body holds
// the whole reply and rest is empty.
void Response::read_rest() {
  if (!rest) return;
  while (rest->next(body, std::size_t{1} << 20)) {
  }
  rest.reset();
}

std::string dump_json(const json::value& value) {
  std::string out;
  write_json(out, value);
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A '%' needs two following characters to count as an escape. "a%2Fb" decodes to "a/b", while
    // "%G1", or a '%' near the end, is copied as is.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // '+' becomes a blank only in query decoding; a literal plus then has to arrive as %2B, which
    // the branch above decodes.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

Request::Request(std::string method, std::string target, Headers headers, std::string body) {
  assign(method, target, std::move(body));
  // Headers go through add_header, so a built request stores them the same way as one filled by
  // the server.
  for (auto& [name, value] : headers) add_header(name, value);
}

void Request::assign(std::string_view method, std::string_view target, std::string body) {
  method_.assign(method);
  target_.assign(target);
  body_ = std::move(body);
  // The count is reset but headers_ is kept, so add_header reuses its strings and their capacity.
  header_count_ = 0;
  path_params_.clear();
  caller_.reset();  // a session of the last request keeps its own
  split_target();
}

const std::string& Request::caller() const noexcept {
  // A static empty string lets caller() return a reference even when no caller was ever set.
  static const std::string none;
  return caller_ ? *caller_ : none;
}

void Request::set_caller(std::string name) {
  if (!caller_) caller_ = std::make_shared<std::string>();
  *caller_ = std::move(name);
}

// The cell is shared, and set_caller assigns into it rather than replacing it, so a holder of this
// pointer sees a name set later.
std::shared_ptr<const std::string> Request::caller_cell() {
  if (!caller_) caller_ = std::make_shared<std::string>();
  return caller_;
}

void Request::split_target() {
  // Without '?', query_pos_ is npos and the substr below takes the whole target as the path.
  query_pos_ = target_.find('?');
  std::string_view raw = std::string_view(target_).substr(0, query_pos_);
  // An absolute-form target ("http://host/path") carries the path after the authority.
  if (!raw.empty() && raw.front() != '/') {
    auto scheme_end = raw.find("://");
    if (scheme_end != std::string_view::npos) {
      auto slash = raw.find('/', scheme_end + 3);
      raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
    }
  }
  // Decoding, and its allocation, happen only when a '%' is present. '+' in a path stays a plus.
  if (raw.find('%') == std::string_view::npos) {
    path_.assign(raw);
  } else {
    path_ = percent_decode(raw);
  }
}

void Request::add_header(std::string_view name, std::string_view value) {
  // Slots left over from an earlier request are overwritten before any new pair is appended.
  if (header_count_ < headers_.size()) {
    headers_[header_count_].first.assign(name);
    headers_[header_count_].second.assign(value);
  } else {
    headers_.emplace_back(std::string(name), std::string(value));
  }
  ++header_count_;
}

std::string_view Request::query_string() const noexcept {
  // Both "/a" and "/a?" give an empty query string.
  if (query_pos_ == std::string::npos) return {};
  return std::string_view(target_).substr(query_pos_ + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < header_count_; ++i) {
    // The first match wins; later headers of the same name are seen only through headers().
    if (iequals(headers_[i].first, name)) return std::string_view(headers_[i].second);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> Request::headers() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(header_count_);
  for (std::size_t i = 0; i < header_count_; ++i) out.emplace_back(headers_[i].first, headers_[i].second);
  return out;
}

std::vector<std::string> Request::query_params(std::string_view name) const {
  std::vector<std::string> out;
  std::string_view q = query_string();
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped, and a pair without '=' has an empty value. For
    // "a=1&a=2&b", asking for "a" gives ["1","2"] and asking for "b" gives [""].
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A key is decoded only when it contains '%' or '+'; otherwise it is compared as it stands.
    bool plain = key.find_first_of("%+") == std::string_view::npos;
    if (plain ? key == name : percent_decode(key, true) == name) out.push_back(percent_decode(value, true));
  }
  return out;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  auto all = query_params(name);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::optional<std::string_view> Request::path_param(std::string_view name) const noexcept {
  for (const auto& [key, value] : path_params_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string Request::url() const {
  std::string out = scheme_;
  out.append("://");
  auto host = header("host");
  // The Host header is preferred; a missing or empty one falls back to the server's address.
  out.append(host && !host->empty() ? *host : std::string_view(server_host_));
  out.append(root_path_);
  std::string_view raw = std::string_view(target_).substr(0, query_pos_);
  // For an absolute-form target the raw part still holds scheme and authority, so the decoded
  // path_ is used. Otherwise the raw path keeps its original encoding.
  if (raw.empty() || raw.front() != '/') {
    out.append(path_);
  } else {
    out.append(raw);
  }
  // '?' is added only when text follows it, so "/a?" yields a URL without a trailing '?'.
  if (query_pos_ != std::string::npos && query_pos_ + 1 < target_.size()) {
    out.push_back('?');
    out.append(query_string());
  }
  return out;
}

std::optional<std::string_view> Response::header(std::string_view name) const noexcept {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

json::value Response::json() const { return json::parse(body); }

Response json_response(const json::value& value, unsigned status_code, Headers headers) {
  Response res;
  res.status = status_code;
  res.headers = std::move(headers);
  res.body.reserve(256);  // one allocation for a typical reply instead of a series of doublings
  write_json(res.body, value);
  return res;
}

Response text_response(std::string text, unsigned status_code) {
  Response res;
  res.status = status_code;
  // Replaces the default JSON content type set in Response.
  res.content_type = "text/plain; charset=utf-8";
  res.body = std::move(text);
  return res;
}

}  // namespace korvantis::web
