#include <korvantis/redis/options.hpp>

#include <charconv>
#include <limits>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/seconds.hpp>

namespace korvantis::redis {
namespace {

using boost::json::value;

std::string text_option(std::string_view name, const value& v) {
  if (!v.is_string()) throw TypeError("redis option '" + std::string(name) + "' must be a text");
  return std::string(v.get_string());
}

std::int64_t integer_option(std::string_view name, const value& v, std::int64_t low, std::int64_t high) {
  std::int64_t n = 0;
  if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(high)) {
    n = static_cast<std::int64_t>(v.get_uint64());
  } else if (v.is_uint64()) {
    n = high + (high < std::numeric_limits<std::int64_t>::max() ? 1 : 0);
  } else {
    throw TypeError("redis option '" + std::string(name) + "' must be an integer");
  }
  if (n < low || n > high) {
    throw ValueError("redis option '" + std::string(name) + "' is out of range");
  }
  return n;
}

std::chrono::milliseconds seconds_option(std::string_view name, const value& v) {
  return seconds_setting("redis option '" + std::string(name) + "'", v);
}

}  // namespace

PoolOptions PoolOptions::from_json(const value& options) {
  if (!options.is_object()) throw TypeError("redis options must be a mapping");
  PoolOptions o;
  for (const auto& [key, v] : options.get_object()) {
    const std::string_view name = key;
    if (name == "host") {
      o.host = text_option(name, v);
    } else if (name == "port") {
      o.port = static_cast<std::uint16_t>(integer_option(name, v, 1, 65535));
    } else if (name == "db") {
      o.db = integer_option(name, v, 0, std::numeric_limits<std::int32_t>::max());
    } else if (name == "username") {
      o.username = v.is_null() ? std::nullopt : std::optional(text_option(name, v));
    } else if (name == "password") {
      o.password = v.is_null() ? std::nullopt : std::optional(text_option(name, v));
    } else if (name == "client_name") {
      o.client_name = v.is_null() ? std::nullopt : std::optional(text_option(name, v));
    } else if (name == "socket_timeout") {
      o.socket_timeout = v.is_null() ? std::nullopt : std::optional(seconds_option(name, v));
    } else if (name == "socket_connect_timeout") {
      o.socket_connect_timeout = seconds_option(name, v);
    } else if (name == "pool_timeout") {
      o.pool_timeout = seconds_option(name, v);
    } else if (name == "max_connections") {
      o.max_connections = static_cast<std::size_t>(integer_option(name, v, 1, 1 << 20));
    } else if (name == "decode_responses") {
      if (!v.is_bool()) throw TypeError("redis option 'decode_responses' must be true or false");
    } else {
      throw TypeError("redis option '" + std::string(name) + "' is not supported");
    }
  }
  if (o.host.empty()) throw ValueError("redis option 'host' is empty");
  return o;
}

PoolOptions PoolOptions::from_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->scheme() != "redis" || parsed->encoded_host().empty()) {
    throw ValueError("not a redis URL (expected redis://[:password@]host[:port][/db])");
  }
  const auto& url = *parsed;
  PoolOptions o;
  o.host = url.host();
  if (url.has_port()) {
    const auto port = url.port_number();
    if (port == 0) throw ValueError("redis URL has a bad port");
    o.port = port;
  }
  if (url.has_userinfo()) {
    if (!url.user().empty()) o.username = url.user();
    if (url.has_password()) o.password = url.password();
  }
  std::string path = url.path();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty()) {
    std::int64_t db = -1;
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), db);
    if (ec != std::errc() || end != path.data() + path.size() || db < 0) {
      throw ValueError("redis URL has a bad database number");
    }
    o.db = db;
  }
  return o;
}

}  // namespace korvantis::redis
