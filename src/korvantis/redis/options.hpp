#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace korvantis::redis {

/// How a pool reaches its server and how long it waits.
struct PoolOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  std::int64_t db = 0;
  std::optional<std::string> username{};     ///< ACL user; none: the default user
  std::optional<std::string> password{};
  std::optional<std::string> client_name{};  ///< CLIENT SETNAME on every new connection
  /// Wait for one reply; none waits without limit (blocking commands).
  std::optional<std::chrono::milliseconds> socket_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds socket_connect_timeout = std::chrono::seconds(5);
  std::size_t max_connections = 64;           ///< open connections at most
  std::chrono::milliseconds pool_timeout = std::chrono::seconds(5);  ///< wait for a free one

  bool operator==(const PoolOptions&) const = default;

  /// Options from a mapping of option names (the names of the members above;
  /// durations in seconds, socket_timeout may be null; `decode_responses` is
  /// accepted, as replies are text already). Throws korvantis::TypeError for a
  /// name it does not know or a value of the wrong kind, korvantis::ValueError
  /// for a value out of range. Messages name the option, never its value.
  static PoolOptions from_json(const boost::json::value& options);

  /// Options from "redis://[[user]:password@]host[:port][/db]". Throws
  /// korvantis::ValueError (without the URL's password) when malformed.
  static PoolOptions from_url(std::string_view url);
};

}  // namespace korvantis::redis
