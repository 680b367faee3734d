#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <korvantis/base/registry.hpp>
#include <korvantis/base/task.hpp>
#include <korvantis/sql/engine.hpp>

namespace korvantis_core {

/// The process-wide registry of named SQL databases: for every enabled entry
/// of `storage.database` one asynchronous and one synchronous engine, both
/// under the entry's `name`. `DatabaseEngine::instance()` builds and loads it
/// on first use. After loading the tables are only read; close() and
/// async_close() belong to shutdown.
class DatabaseEngine : public korvantis::RegistrySingleton<DatabaseEngine> {
 public:
  using AsyncEnginePtr = std::shared_ptr<korvantis::sql::AsyncEngine>;
  using EnginePtr = std::shared_ptr<korvantis::sql::Engine>;
  using AsyncPools = std::vector<std::pair<std::string, AsyncEnginePtr>>;
  using Pools = std::vector<std::pair<std::string, EnginePtr>>;
  /// What construction gives: the registry, or one of its engines.
  using Constructed = std::variant<DatabaseEngine*, AsyncEnginePtr, EnginePtr>;

  /// The registry (built on first use); with a non-empty `name`, that entry's
  /// asynchronous engine, or its synchronous engine when `async_engine` is
  /// false. Throws korvantis::KeyError for an unregistered name.
  static Constructed construct(std::optional<std::string> name = std::nullopt, bool async_engine = true);

  /// The asynchronous engine registered under `name`; KeyError otherwise.
  AsyncEnginePtr get_async_engine(const std::string& name) const;
  /// The synchronous engine registered under `name`; KeyError otherwise.
  EnginePtr get_engine(const std::string& name) const;
  /// False when the synchronous engine of `name` speaks "sqlite" (no
  /// schemas), true otherwise; KeyError for an unregistered name.
  bool support_schema(const std::string& name) const;
  /// Disposes every synchronous engine in registration order, then empties
  /// the table. A failing disposal stops it, leaving the table as it was.
  void close();
  /// Disposes every asynchronous engine concurrently on the caller's loop,
  /// then empties their table. The first failure reaches the caller.
  korvantis::Task<void> async_close();

  const AsyncPools& async_pools() const noexcept { return _async_pools; }
  const Pools& pools() const noexcept { return _pools; }

  /// Runs close(); a failure becomes a warning.
  ~DatabaseEngine();

 private:
  friend korvantis::RegistrySingleton<DatabaseEngine>;
  DatabaseEngine() = default;
  void _load();

  AsyncPools _async_pools;
  Pools _pools;
};

}  // namespace korvantis_core
