#pragma once

namespace korvantis::redis {
class RedisError;
class ConnectionError;
class TimeoutError;
class ResponseError;
struct PoolOptions;
struct Reply;
class Pool;
class Client;
}  // namespace korvantis::redis
