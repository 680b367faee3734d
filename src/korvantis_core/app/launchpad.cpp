#include <korvantis_core/app/launchpad.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include <korvantis/modules/module.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/router.hpp>
#include <korvantis/web/server.hpp>
#include <korvantis_core/auth/guarded_endpoints.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/engine/file_store.hpp>
#include <korvantis_core/engine/kv_connector.hpp>
#include <korvantis_core/engine/policy_enforcer.hpp>
#include <korvantis_core/engine/sql_connector.hpp>
#include <korvantis_core/exception/fault_hooks.hpp>
#include <korvantis_core/logger/journal_.hpp>
#include <korvantis_core/models/auth_tables.hpp>
#include <korvantis_core/services/identity_manager.hpp>
#include <korvantis_core/services/policy_manager.hpp>
#include <korvantis_core/tools/schema_probe.hpp>
#include <korvantis_core/tools/type_discovery.hpp>
#include <korvantis_core/utils/common_kit.hpp>

namespace korvantis_core {

namespace web = korvantis::web;
using korvantis::Task;

namespace {

constexpr const char* kFrameworkPackage = "korvantis_core";
constexpr std::size_t kBannerWidth = 68;
constexpr const char* kBannerCredit = "Korvantis · asynchronous HTTP services in C++20";
constexpr const char* kWebFrameworkName = "Korvantis Web";

// Counts code points: the centring rule counts characters, not bytes.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string tags_text(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + tags[i] + "'";
  }
  return out + "]";
}

// Every occurrence of `needle` removed.
std::string erase_all(std::string text, const std::string& needle) {
  if (needle.empty()) return text;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    text.erase(at, needle.size());
  }
  return text;
}

// Tables joined to a registry that no module of an enabled router package
// binds are not created, and their first statement fails with "no such table":
// name the missing binding at start instead.
void warn_unbound_registries(const std::set<const korvantis::sql::Registry*>& checked) {
  for (const korvantis::sql::Registry* registry : korvantis::sql::Registry::all()) {
    if (checked.contains(registry)) continue;
    std::string tables;
    try {
      for (const korvantis::model::ModelMeta* model : registry->models()) {
        if (model->table() == nullptr) continue;
        tables += (tables.empty() ? "" : ", ") + model->table()->name;
      }
    } catch (const std::exception&) {
      continue;  // a faulty declaration fails where its table is first used
    }
    if (tables.empty()) continue;
    const std::string& name = registry->engine_name();
    logging.warning("tables of the database entry '" + name + "' (" + tables +
                    ") are not created at start: no module of an enabled router package binds their registry, "
                    "korvantis::sql::Registry::of(\"" + name + "\")");
  }
}

}  // namespace

std::string center_text(std::string_view text, std::size_t width) {
  const std::size_t length = char_count(text);
  if (length >= width) return std::string(text);
  const std::size_t missing = width - length;
  const std::size_t left = missing / 2 + ((missing % 2 == 1 && width % 2 == 1) ? 1 : 0);
  return std::string(left, ' ') + std::string(text) + std::string(missing - left, ' ');
}

BaseApplication::BaseApplication() = default;
BaseApplication::~BaseApplication() = default;

void BaseApplication::_init() {
  _init_print_banner();
  _init_environment();
  _init_engine();
  app = _init_web_app();
  application_init(*app);
  _init_router();
  _init_exception();
}

void BaseApplication::_init_print_banner() {
  const std::string rule = repeat("─", kBannerWidth);
  const std::string banner = "┌" + rule + "┐\n│" + center_text(kBannerCredit, kBannerWidth - 4) + "│\n└" + rule + "┘ ";
  std::fputs((banner + "\n").c_str(), stdout);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void BaseApplication::_init_environment() {
  const AppConfigSetting& config = AppConfig();
  const EnvironmentSetting& environment = config.environment;
  logging.info_line();
  logging.info(center_text("启动应用: " + config.webapp.name + " ", 45));
  logging.info_line();
  logging.info("工作目录: " + CoreUtil::get_root_path().string());
  logging.info("环境配置: " + environment.model + "「" + environment.model_desc + "」");
  logging.info("日志级别: " + environment.journal_level + "「" + environment.journal_level_desc + "」");
  logging.info("软件版本: " + config.webapp.version);
}

void BaseApplication::_init_engine() {
  // The signing key first: without it no login or guarded call could work, and
  // the failure should name the setting before any module or registry loads.
  AuthService::load();
  // Each registry's module is loaded just before its first construction.
  korvantis::modules::import_module("korvantis_core.engine.kv_connector");
  RedisEngine::instance();
  korvantis::modules::import_module("korvantis_core.engine.sql_connector");
  DatabaseEngine::instance();
  korvantis::modules::import_module("korvantis_core.engine.file_store");
  DiskEngine::instance();
  korvantis::modules::import_module("korvantis_core.engine.policy_enforcer");
  PermissionEngine::instance();
}

std::unique_ptr<web::Application> BaseApplication::_init_web_app() {
  logging.info_line();
  logging.info(std::string(kWebFrameworkName) + " 初始化...");
  const WebappSetting& webapp = AppConfig().webapp;
  return std::make_unique<web::Application>(web::ApplicationOptions{
      .title = webapp.name,
      .description = webapp.name + "接口文档",
      .version = webapp.version,
      .root_path = "",
      .lifespan = [this](web::Application& application, web::Serving serving) -> Task<void> {
        return _lifespan(application, std::move(serving));
      },
  });
}

void BaseApplication::_init_router() {
  logging.info("加载: .yaml - routers ");
  std::vector<RouterConfigSetting> entries{RouterConfigSetting{.name = kFrameworkPackage}};
  for (const RouterConfigSetting& entry : AppConfig().routers) {
    if (entry.name == kFrameworkPackage) {
      logging.warning("name -> " + entry.name + " - 默认加载项，无需配置 ");
      continue;
    }
    if (!entry.enabled) {
      logging.warning("router 禁用 name: " + entry.name + " 如需启用，请设置 enabled: true ");
      continue;
    }
    entries.push_back(entry);
  }

  std::vector<IncludeRouterEntry> include_router_dic;
  const auto& router_class = korvantis::modules::class_of<AuthRouter>();
  for (const RouterConfigSetting& entry : entries) {
    logging.info("name -> " + entry.name + " - prefix: " + entry.prefix + " - tags: " + tags_text(entry.tags));
    const ScanResult found = ClassScanner::find_classes_instances(entry.name, router_class);
    std::size_t count = 0;
    for (const auto& [key, value] : found) {
      AuthRouter* router = value.as<AuthRouter>();
      if (router == nullptr) continue;  // the scan matched the class: never here
      std::vector<std::string> tags;
      if (!router->tags().empty()) tags = router->tags();
      if (!entry.tags.empty()) tags = entry.tags;
      _router_override_tags(*router, tags);
      include_router_dic.push_back(IncludeRouterEntry{.router = router, .prefix = entry.prefix});
      ++count;
    }
    logging.debug("发现 " + std::to_string(count) + " 个 router ");
  }
  logging.info("注册 -> include_router ...");
  _router_load(std::move(include_router_dic));
}

void BaseApplication::_router_override_tags(web::Router& router, const std::vector<std::string>& new_tags) {
  for (web::Route& route : router.routes()) route.tags = new_tags;  // a copy per route
}

void BaseApplication::_router_override_tags(web::Router& router, const std::string& new_tag) {
  _router_override_tags(router, std::vector<std::string>{new_tag});
}

void BaseApplication::_router_load(std::vector<IncludeRouterEntry> include_router_dic) {
  for (IncludeRouterEntry& entry : include_router_dic) {
    app->include_router(*entry.router, web::IncludeOptions{
                                           .prefix = std::move(entry.prefix),
                                           .tags = entry.tags.value_or(std::vector<std::string>{}),
                                       });
  }
}

void BaseApplication::_init_exception() {
  logging.info("加载: 全局异常处理 ");
  korvantis::modules::import_module("korvantis_core.exception.fault_hooks");
  register_exception_handlers(*app);
}

Task<void> BaseApplication::_lifespan(web::Application& application, web::Serving serving) {
  std::exception_ptr failure;
  try {
    co_await _lifespan_check_database();
    co_await _lifespan_services();
    co_await application_load();
    logging.info_line();
    logging.info("启动结束: " + application.title());
    logging.info_line();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    try {
      co_await serving.serve();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  logging.info_line();
  logging.info("应用正在关闭...");
  logging.info_line();
  co_await application_unload();  // its own failure is the one that goes on
  if (failure) std::rethrow_exception(failure);
}

Task<void> BaseApplication::_lifespan_check_database() {
  if (AppConfig().environment.model != "dev") co_return;
  const korvantis::sql::Registry& identity = auth_registry();
  logging.debug_line();
  logging.debug(std::string("搜索 ") + kFrameworkPackage + " 的数据源....");
  logging.debug("检查 auth_registry - " + identity.engine_name() + " 的数据库...");
  co_await DatabaseChecker::metadata_to_database(identity.metadata(), identity.engine_name());

  const auto& registry_class = korvantis::modules::class_of<korvantis::sql::Registry>();
  std::set<const korvantis::sql::Registry*> checked{&identity};
  for (const RouterConfigSetting& entry : AppConfig().routers) {
    if (entry.name == kFrameworkPackage || !entry.enabled) continue;
    logging.debug_line();
    logging.debug("搜索 " + entry.name + " 的数据源....");
    const ScanResult found = ClassScanner::find_classes_instances(entry.name, registry_class);
    for (const auto& [key, value] : found) {
      const korvantis::sql::Registry* registry = value.as<korvantis::sql::Registry>();
      if (registry == nullptr) continue;
      checked.insert(registry);
      const std::string short_key = erase_all(key, entry.name + ".");
      logging.debug("检查 " + short_key + " - " + registry->engine_name() + " 的数据库...");
      co_await DatabaseChecker::metadata_to_database(registry->metadata(), registry->engine_name());
    }
  }
  warn_unbound_registries(checked);
}

Task<void> BaseApplication::_lifespan_services() {
  co_await _service_permission();
  co_await _service_persistence();
}

Task<void> BaseApplication::_service_permission() {
  logging.debug_line();
  PermissionService service;
  co_await service.initialize(AuthRouter::permission_rules());
}

Task<void> BaseApplication::_service_persistence() { co_return; }

void BaseApplication::run() {
  web::Server server(*app, AppConfig().webapp.server_options());
  server.run();
}

KORVANTIS_DEFINE_CLASS(BaseApplication, "korvantis_core.app.launchpad")

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.app.launchpad", [](korvantis::modules::Module& m) {
  for (const char* name : {"korvantis_core.utils.common_kit", "korvantis_core.auth.guarded_endpoints",
                           "korvantis_core.logger.journal_", "korvantis_core.services.policy_manager",
                           "korvantis_core.tools.schema_probe", "korvantis_core.config.settings_loader",
                           "korvantis_core.tools.type_discovery"}) {
    korvantis::modules::import_module(name);
  }
  m.bind_class<korvantis_core::BaseApplication>();
});
