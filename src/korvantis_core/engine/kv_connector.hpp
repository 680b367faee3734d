#pragma once

#include <string>
#include <utility>
#include <vector>

#include <korvantis/base/registry.hpp>
#include <korvantis/redis/pool.hpp>

namespace korvantis_core {

/// The process-wide registry of named Redis connection pools, one for each
/// enabled entry of `storage.redis`. `RedisEngine::instance()` builds and loads
/// it on first use; later calls return it. After loading it is only read.
class RedisEngine : public korvantis::RegistrySingleton<RedisEngine> {
 public:
  using Pools = std::vector<std::pair<std::string, korvantis::redis::Pool>>;

  /// A new client on the pool registered under `pool_name`; clients of one name
  /// share its pool. Throws korvantis::KeyError naming an unregistered name.
  korvantis::redis::Client get_connection(const std::string& pool_name) const;
  /// Disconnects every pool in registration order; pools stay registered and
  /// usable. Stops at the first failure, which it passes on.
  void close();
  /// The registered pools in registration order (empty once destroyed).
  const Pools& pools() const noexcept { return _pools; }

  /// Runs close(); a failure there is swallowed, leaving the table in place.
  ~RedisEngine();

 private:
  friend korvantis::RegistrySingleton<RedisEngine>;
  RedisEngine() = default;
  void _load();

  Pools _pools;
};

}  // namespace korvantis_core
