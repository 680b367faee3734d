#include <korvantis/redis/errors.hpp>

namespace korvantis::redis {

RedisError::RedisError(const std::string& message) : std::runtime_error(message) {}
RedisError::~RedisError() = default;
ConnectionError::ConnectionError(const std::string& message) : RedisError(message) {}
ConnectionError::~ConnectionError() = default;
TimeoutError::TimeoutError(const std::string& message) : ConnectionError(message) {}
TimeoutError::~TimeoutError() = default;
ResponseError::ResponseError(const std::string& message) : RedisError(message) {}
ResponseError::~ResponseError() = default;

}  // namespace korvantis::redis
