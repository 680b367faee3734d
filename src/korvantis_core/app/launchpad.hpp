#pragma once

// The application base class: a host application derives its one
// application class from BaseApplication and creates it with
// BaseApplication::create<App>(), which builds the whole service.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvantis/base/task.hpp>
#include <korvantis/modules/class_info.hpp>
#include <korvantis/web/fwd.hpp>

namespace korvantis_core {

class AuthRouter;

/// One router found by _init_router, to be included by _router_load.
struct IncludeRouterEntry {
  AuthRouter* router = nullptr;
  std::string prefix{};
  std::optional<std::vector<std::string>> tags{};  ///< none: the routes keep their own
};

/// `text` with blanks added up to `width` characters (not bytes): the left
/// half of the missing count, plus one when both it and `width` are odd; a
/// text as long as the field or longer is returned unchanged.
std::string center_text(std::string_view text, std::size_t width);

/// The base of a host application. create<App>() builds, in order: the console
/// banner, the environment lines, the registries (Redis, databases, disks,
/// policy enforcer), the web application (`app`), the application's own
/// application_init, the routers of the framework package and of every enabled
/// `routers` entry, and the central exception handlers. Serving `app` runs
/// _lifespan around it: the development-mode table check, the policy start-up
/// and application_load before the first request, application_unload after the
/// last (also when the start failed).
///
/// Every step is virtual, so an application class may redefine any of them;
/// the three hooks are pure. No step catches anything: the first failure
/// reaches the caller of create(). The object must outlive `app` and serving.
class BaseApplication {
 public:
  virtual ~BaseApplication();
  BaseApplication(const BaseApplication&) = delete;
  BaseApplication& operator=(const BaseApplication&) = delete;

  /// Constructs `App` (default-constructible, derived from this class) and
  /// runs the construction steps on it. What a step throws reaches the caller.
  template <class App>
  static std::unique_ptr<App> create() {
    auto application = std::make_unique<App>();
    application->_init();
    return application;
  }

  /// The web application, set by the construction (step 4).
  std::unique_ptr<korvantis::web::Application> app;

  /// Serves `app` with the settings' `webapp` host, port and workers until
  /// SIGINT or SIGTERM, then stops gracefully. Throws the lifespan's start-up
  /// failure or the bind failure.
  virtual void run();

  // ---- construction -------------------------------------------------------

  /// The construction sequence (the steps below, in order).
  virtual void _init();
  /// The banner, written to standard output; then a pause of half a second.
  virtual void _init_print_banner();
  /// The environment block at INFO.
  virtual void _init_environment();
  /// Checks the token signing key (korvantis::KeyError naming
  /// `auth.token_jwt_secret_key` when it is missing or empty), then builds
  /// RedisEngine, DatabaseEngine, DiskEngine and PermissionEngine.
  virtual void _init_engine();
  /// A new web application (title, description, version, lifespan, root path ""); not stored.
  virtual std::unique_ptr<korvantis::web::Application> _init_web_app();
  /// The application's set-up hook: receives `*app`, before routers and handlers.
  virtual void application_init(korvantis::web::Application& app) = 0;
  /// Finds the AuthRouter objects of "korvantis_core" and of every enabled
  /// `routers` entry, writes their tags and includes them (_router_load).
  virtual void _init_router();
  /// Writes `new_tags` into every route of `router`, each route getting its own copy.
  virtual void _router_override_tags(korvantis::web::Router& router, const std::vector<std::string>& new_tags);
  /// As above with a single tag: every route gets a one-element list.
  virtual void _router_override_tags(korvantis::web::Router& router, const std::string& new_tag);
  /// Includes each router in `app` under its prefix, in order.
  virtual void _router_load(std::vector<IncludeRouterEntry> include_router_dic);
  /// Installs the middleware and the central exception handlers on `app`.
  virtual void _init_exception();

  // ---- lifespan -----------------------------------------------------------

  /// The scope around serving that `app` is given: start part, serving, stop
  /// part. The stop part runs also after a failed start, whose failure then
  /// goes on (unless application_unload fails: that failure goes on instead).
  virtual korvantis::Task<void> _lifespan(korvantis::web::Application& app, korvantis::web::Serving serving);
  /// In mode "dev" only: creates the missing tables of the identity registry,
  /// then of every ORM registry bound in the enabled router packages, and
  /// warns about each other registry holding tables (none of them is created).
  virtual korvantis::Task<void> _lifespan_check_database();
  /// The policy start-up, then the further services.
  virtual korvantis::Task<void> _lifespan_services();
  /// PermissionService().initialize(AuthRouter::permission_rules()).
  virtual korvantis::Task<void> _service_permission();
  /// Nothing (a placeholder for persistence services).
  virtual korvantis::Task<void> _service_persistence();
  /// The application's start hook, awaited before serving.
  virtual korvantis::Task<void> application_load() = 0;
  /// The application's stop hook, awaited after serving or after a failed start.
  virtual korvantis::Task<void> application_unload() = 0;

 protected:
  BaseApplication();
};

KORVANTIS_DECLARE_CLASS(BaseApplication);

}  // namespace korvantis_core
