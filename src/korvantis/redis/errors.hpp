#pragma once

#include <stdexcept>
#include <string>

namespace korvantis::redis {

/// Root of the Redis layer's failures. Messages name the server, never a password.
class RedisError : public std::runtime_error {
 public:
  explicit RedisError(const std::string& message);
  ~RedisError() override;
};

/// The server could not be reached, refused the login, or the connection broke;
/// also a pool that had no free connection within its wait.
class ConnectionError : public RedisError {
 public:
  explicit ConnectionError(const std::string& message);
  ~ConnectionError() override;
};

/// The server did not answer within the socket timeout; the connection is dropped.
class TimeoutError : public ConnectionError {
 public:
  explicit TimeoutError(const std::string& message);
  ~TimeoutError() override;
};

/// The server answered with an error reply ("WRONGTYPE ...", "ERR unknown command ...").
class ResponseError : public RedisError {
 public:
  explicit ResponseError(const std::string& message);
  ~ResponseError() override;
};

}  // namespace korvantis::redis
