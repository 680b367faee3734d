/*
 * Keeps two name-keyed tables of SQL engines, asynchronous and synchronous, filled side by side
 * from the enabled `storage.database` entries. The get_ methods, support_schema and construct all
 * find engines through lookup, which throws KeyError for an unknown name. Shutdown is split: close
 * disposes the synchronous engines and also runs from the destructor, while async_close disposes
 * the asynchronous ones concurrently and has to be awaited.
 */
#include <korvantis_core/engine/sql_connector.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/url.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/engine/detail/credentials.hpp>
#include <korvantis_core/logger/journal_.hpp>

namespace korvantis_core {

namespace asio = boost::asio;

namespace {

template <class Table>
auto lookup(const Table& table, const std::string& name) {
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.first == name; });
  if (it == table.end()) throw korvantis::KeyError(name);
  // Returns a copy of the stored shared pointer, so a caller holding it keeps the engine alive
  // after the table is cleared.
  return it->second;
}

template <class Table>
bool registered(const Table& table, const std::string& name) {
  return std::any_of(table.begin(), table.end(), [&](const auto& p) { return p.first == name; });
}

}  // namespace

DatabaseEngine::Constructed DatabaseEngine::construct(std::optional<std::string> name, bool async_engine) {
  DatabaseEngine& self = instance();
  // An empty name counts as no name: construct("") gives the registry, not a KeyError.
  if (!name || name->empty()) return &self;
  if (async_engine) return self.get_async_engine(*name);
  return self.get_engine(*name);
}

void DatabaseEngine::_load() {
  _async_pools = AsyncPools{};
  _pools = Pools{};
  logging.debug_line();
  logging.info("加载: .yaml - storage - database");
  for (const DatabaseSetting& entry : AppConfig().storage.database) {
    if (!entry.enabled) {
      logging.warning("database 禁用 name: " + entry.name + " 如需启用，请设置 enabled: true ");
      continue;
    }
    if (!entry.connect_args.is_object()) {
      throw korvantis::TypeError("connect_args of database '" + entry.name + "' must be a mapping");
    }
    // One option set serves both engines; the configuration's per-user limits fill the per-caller
    // ones, and the wait is taken in whole seconds.
    const korvantis::sql::EngineOptions options{.connect_args = entry.connect_args.get_object(),
                                                .echo = entry.echo,
                                                .name = entry.name,
                                                .long_statements = entry.long_statements,
                                                .long_statements_per_caller = entry.long_statements_per_user,
                                                .long_statements_wait = std::chrono::seconds(entry.long_statements_wait_seconds),
                                                .long_statements_waiting_per_caller =
                                                    entry.long_statements_waiting_per_user};
    // The first enabled entry of a name wins. Both engines of an entry are added together, so the
    // two tables hold the same names in the same order.
    if (!registered(_async_pools, entry.name)) {
      logging.debug_line();
      logging.debug("数据源 载入 name: " + entry.name + "  - 日志" + (entry.echo ? "启用" : "抑制"));
      logging.debug("异步请求 url: " + korvantis::sql::redact_url(entry.get_async_url()) + " ");
      _async_pools.emplace_back(entry.name,
                                std::make_shared<korvantis::sql::AsyncEngine>(entry.get_async_url(), options));
    }
    if (!registered(_pools, entry.name)) {
      logging.debug("同步请求 url: " + korvantis::sql::redact_url(entry.get_url()) + " ");
      // Connection arguments are logged only after masking, and URLs only in redacted form.
      logging.debug("请求参数 args: " + detail::options_text(detail::mask_credentials(entry.connect_args)) + " ");
      _pools.emplace_back(entry.name, std::make_shared<korvantis::sql::Engine>(entry.get_url(), options));
    }
  }
}

DatabaseEngine::AsyncEnginePtr DatabaseEngine::get_async_engine(const std::string& name) const {
  return lookup(_async_pools, name);
}

DatabaseEngine::EnginePtr DatabaseEngine::get_engine(const std::string& name) const { return lookup(_pools, name); }

bool DatabaseEngine::support_schema(const std::string& name) const {
  // Decided from the synchronous engine's dialect alone.
  return lookup(_pools, name)->dialect().name() != "sqlite";
}

void DatabaseEngine::close() {
  for (auto& [name, engine] : _pools) engine->dispose();
  _pools.clear();
}

korvantis::Task<void> DatabaseEngine::async_close() {
  if (!_async_pools.empty()) {
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, std::declval<korvantis::Task<void>>(), asio::deferred));
    std::vector<Op> disposals;
    for (auto& [name, engine] : _async_pools) {
      disposals.push_back(asio::co_spawn(executor, engine->dispose(), asio::deferred));
    }
    // The group starts all disposals at once; wait_for_one_error ends the wait at the first
    // failure and requests cancellation of the rest. `order` lists operation indexes by
    // completion, and `failures` holds each operation's exception at its own index.
    auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(disposals))
                                 .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    for (std::size_t i : order) {
      if (failures[i]) std::rethrow_exception(failures[i]);  // the first one that ended with a failure
    }
  }
  // A rethrown failure skips this, leaving the asynchronous table filled; an empty table comes
  // straight here without a group.
  _async_pools.clear();
}

DatabaseEngine::~DatabaseEngine() {
  try {
    // Only the synchronous engines are closed here; asynchronous ones are disposed only by
    // async_close.
    close();
  } catch (const std::exception& e) {
    logging.warning(std::string("DatabaseEngine.__del__ 同步资源关闭异常: ") + e.what());
  } catch (...) {
    logging.warning("DatabaseEngine.__del__ 同步资源关闭异常: unknown error");
  }
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.engine.sql_connector", [](korvantis::modules::Module&) {
  korvantis_core::Logger_::instance();
});
