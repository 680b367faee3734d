/*
 * Builds the table of named Redis pools from the enabled `storage.redis` entries and serves
 * clients from it. _load merges each entry's kwargs with its host, port and db into pool options,
 * logs them with credentials masked and registers one pool per name. get_connection and close then
 * only walk that table.
 */
#include <korvantis_core/engine/kv_connector.hpp>

#include <algorithm>

#include <boost/json/value.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/engine/detail/credentials.hpp>
#include <korvantis_core/logger/journal_.hpp>

namespace korvantis_core {

namespace {

const RedisEngine::Pools::value_type* find(const RedisEngine::Pools& pools, const std::string& name) {
  auto it = std::find_if(pools.begin(), pools.end(), [&](const auto& p) { return p.first == name; });
  // The pointer refers into `pools` and stays valid only while the vector is unchanged.
  return it == pools.end() ? nullptr : &*it;
}

}  // namespace

void RedisEngine::_load() {
  // Reset first, so a repeated load starts from an empty table.
  _pools = Pools{};
  logging.info_line();
  logging.info("加载: .yaml - storage - redis");
  logging.debug_line();
  for (const RedisSetting& entry : AppConfig().storage.redis) {
    if (!entry.enabled) {
      logging.warning("redis 禁用 name: " + entry.name + " 如需启用，请设置 enabled: true ");
      continue;
    }
    // This check comes before the duplicate-name skip below, so a later entry of an already
    // registered name with non-mapping kwargs still aborts the load.
    if (!entry.kwargs.is_object()) {
      throw korvantis::TypeError("redis kwargs of '" + entry.name + "' must be a mapping");
    }
    // the entry's own fields replace same-named options, in place
    json::object options = entry.kwargs.get_object();
    options["host"] = entry.host;
    options["port"] = entry.port;
    options["db"] = entry.db;
    if (find(_pools, entry.name)) continue;  // the first enabled entry of a name wins
    logging.debug("redis 载入 name: " + entry.name + " -> " +
                  detail::options_text(detail::mask_credentials(options)) + " ");
    _pools.emplace_back(entry.name, korvantis::redis::Pool(korvantis::redis::PoolOptions::from_json(options)));
  }
}

korvantis::redis::Client RedisEngine::get_connection(const std::string& pool_name) const {
  const auto* entry = find(_pools, pool_name);
  if (!entry) throw korvantis::KeyError(pool_name);
  return entry->second.client();
}

void RedisEngine::close() {
  for (auto& [name, pool] : _pools) pool.disconnect();
}

RedisEngine::~RedisEngine() {
  try {
    close();
    _pools.clear();
  } catch (...) {
    // destruction passes nothing on
  }
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.engine.kv_connector", [](korvantis::modules::Module&) {
  korvantis_core::Logger_::instance();
});
