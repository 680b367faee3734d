/*
 * Parses a database URL into a Url with Boost.URL, copying out the scheme, user, password, host,
 * port, path and query pairs, and turns a Url back into text by percent-encoding each part.
 * Rendering masks the password and the values of query keys whose lowercased name contains a
 * password-like word. redact_url uses this to produce log-safe text, and returns a fixed
 * placeholder when parsing throws.
 */
#include <korvantis/sql/url.hpp>

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <korvantis/base/ascii.hpp>
#include <korvantis/base/errors.hpp>

namespace korvantis::sql {
namespace {

// Percent-encodes every byte outside the unreserved set as %XX in uppercase hex. With `path` set,
// '/' and ':' also stay as they are, so a path such as "/data/x.db" or ":memory:" keeps its shape.
// Example: a space (0x20) becomes "%20" from kHex[2] and kHex[0].
std::string encode_part(std::string_view text, bool path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || (path && (c == '/' || c == ':'));
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Matches substrings of the lowercased key, so "PGPASSWORD" and "auth_token" both count as secret.
bool secret_key(std::string_view key) {
  const std::string lower = korvantis::ascii::to_lower(key);
  for (const char* word : {"password", "passwd", "pwd", "secret", "token", "sslkey"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Url Url::parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw ValueError("Could not parse SQL URL: not of the form dialect[+driver]://...");
  boost::urls::url_view view = *parsed;
  Url url;
  url.drivername = std::string(view.scheme());
  if (url.drivername.empty()) throw ValueError("Could not parse SQL URL: no dialect");
  if (view.has_authority()) {
    if (view.has_userinfo()) {
      url.username = std::string(view.user());
      if (view.has_password()) url.password = std::string(view.password());
      // A userinfo that is only "@" gives an empty user and no password; it is treated as no user
      // at all, so render does not write "@".
      if (url.username->empty() && !url.password) url.username.reset();
    }
    if (!view.host().empty()) url.host = std::string(view.host_address());
    if (view.has_port()) {
      if (view.port().empty()) throw ValueError("Could not parse SQL URL: empty port");
      // Digits are accumulated one at a time and checked after each step, so "70000" fails at its
      // fifth digit before the sum can grow further. The empty-port check above rejects "host:".
      unsigned long number = 0;
      for (char c : view.port()) {
        number = number * 10 + static_cast<unsigned long>(c - '0');
        if (number > 65535) throw ValueError("Could not parse SQL URL: port out of range");
      }
      url.port = static_cast<std::uint16_t>(number);
    }
  }
  std::string path = view.path();
  // "/relative.db" -> "relative.db", "//absolute.db" -> "/absolute.db".
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty()) url.database = std::move(path);
  // Repeated keys are kept, in order; query_value returns the first.
  for (auto param : view.params()) url.query.emplace_back(std::string(param.key), std::string(param.value));
  return url;
}

// With no '+', find gives npos and substr takes the whole name.
std::string Url::dialect() const {
  auto plus = drivername.find('+');
  return drivername.substr(0, plus);
}

std::string Url::driver() const {
  auto plus = drivername.find('+');
  return plus == std::string::npos ? std::string() : drivername.substr(plus + 1);
}

std::optional<std::string> Url::query_value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool Url::is_memory() const { return !database || database->empty() || *database == ":memory:"; }

std::string Url::render(bool hide_password) const {
  std::string out = drivername + "://";
  if (username || password) {
    out += encode_part(username.value_or(""), false);
    if (password) out += ":" + (hide_password ? std::string("***") : encode_part(*password, false));
    out += "@";
  }
  // A host containing ':' is an IPv6 address; it is written back inside brackets and unencoded.
  if (host) out += host->find(':') != std::string::npos ? "[" + *host + "]" : encode_part(*host, false);
  if (port) out += ":" + std::to_string(*port);
  if (database) out += "/" + encode_part(*database, true);
  char sep = '?';
  for (const auto& [k, v] : query) {
    // libpq also takes a password as a query parameter.
    out += sep + encode_part(k, false) + "=" + (hide_password && secret_key(k) ? std::string("***") : encode_part(v, false));
    sep = '&';
  }
  return out;
}

std::string redact_url(std::string_view text) {
  // Any std::exception from parsing or rendering yields the placeholder, so no part of malformed
  // text is echoed.
  try {
    return Url::parse(text).render(true);
  } catch (const std::exception&) {
    return "<unparsable url>";
  }
}

}  // namespace korvantis::sql
