/*
 * Builds the process's policy enforcer over the rule table of the "Auth" database and, in rebuild
 * mode, prepares that table at start-up. _load fetches the asynchronous engine, adjusts AuthRule's
 * schema for SQLite, then wires an SqlAdapter and the enforcer together. check_table uses
 * _check_table_exists and the adapter to create or empty the table, and needs a finished _load
 * because it reaches the enforcer through get_async_enforcer.
 */
#include <korvantis_core/engine/policy_enforcer.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include <korvantis/model/model.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/url.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/logger/journal_.hpp>
#include <korvantis_core/models/auth_tables.hpp>
#include <korvantis_core/services/session_provider.hpp>
#include <korvantis_core/utils/common_kit.hpp>

namespace korvantis_core {

std::filesystem::path PermissionEngine::model_path() { return CoreUtil::get_config_path() / "casbin/model.conf"; }

void PermissionEngine::_load() {
  // Reset first, so that if a later step throws, get_async_enforcer reports the enforcer as not
  // built instead of handing out an old one.
  _enforcer = nullptr;
  logging.debug_line();
  logging.info("加载: .yaml - auth ");
  logging.debug_line();
  logging.debug("验证模型: casbin 「访问控制框架」");
  engine = DBEngineService::get_auth_async_engine();
  if (engine->dialect().name() == "sqlite") {
    // SQLite has no schemas: the rule table is addressed by its name alone.
    korvantis::model::meta<AuthRule>().set_schema(std::nullopt);
  }
  logging.debug("数据存储: name: Auth - " + engine->url().render(true));
  // The schema change above happens before the adapter is built from the same AuthRule metadata,
  // and it holds for every later reader of that metadata, _check_table_exists included.
  adapter = std::make_shared<korvantis::policy::SqlAdapter>(engine, korvantis::model::meta<AuthRule>());
  const std::filesystem::path path = model_path();
  logging.debug("模型文件: " + path.string());
  _enforcer = std::make_shared<korvantis::policy::Enforcer>(path, adapter);
  // With auto-save on, each policy change made through the enforcer is also written through the
  // adapter to the table.
  _enforcer->enable_auto_save(true);
  _enforcer->enable_auto_build_role_links(true);
}

korvantis::policy::Enforcer& PermissionEngine::get_async_enforcer() const {
  if (!_enforcer) throw std::logic_error("PermissionEngine: the policy enforcer was not built");
  return *_enforcer;
}

korvantis::Task<void> PermissionEngine::check_table() {
  if (!AppConfig().auth.rebuild_auth_rule) co_return;
  bool exists = co_await _check_table_exists();
  if (!exists) {
    logging.debug("正在创建数据表...");
    co_await adapter->create_table();
  } else {
    logging.debug("正在清除规则数据...");
  }
  korvantis::policy::Enforcer& enforcer = get_async_enforcer();
  enforcer.clear_policy();
  co_await enforcer.save_policy();
}

korvantis::Task<bool> PermissionEngine::_check_table_exists() {
  const std::string table_name = korvantis::model::meta<AuthRule>().table()->name;
  auto connection = co_await engine->connect();
  bool exists = false;
  {
    // The inspector lives in this block, so it is destroyed before the connection is closed below.
    korvantis::sql::AsyncInspector inspector(connection);
    std::optional<std::string> schema = korvantis::model::meta<AuthRule>().schema();  // read again now
    std::string name = table_name;
    // An empty schema text is treated as no schema.
    if (schema && !schema->empty()) {
      exists = co_await inspector.has_table(std::move(name), std::move(schema));
    } else {
      exists = co_await inspector.has_table(std::move(name));
    }
  }
  co_await connection.close();
  co_return exists;
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.engine.policy_enforcer",
                 [](korvantis::modules::Module&) { korvantis_core::Logger_::instance(); });
