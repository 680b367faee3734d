#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/modules/class_info.hpp>
#include <korvantis/web/dependency.hpp>
#include <korvantis/web/router.hpp>
#include <korvantis_core/auth/access_scope.hpp>
#include <korvantis_core/services/identity_manager.hpp>

namespace korvantis_core {

/// The router's own constructor arguments; every other option goes to the
/// web router unchanged.
struct AuthRouterOptions {
  std::optional<std::string> default_role{};  ///< role under which object/action pairs enter permission_rules
  std::optional<std::string> auth_role{};     ///< the router's current role
  std::optional<std::string> auth_obj{};      ///< the router's current object
  std::optional<std::string> auth_act{};      ///< the router's current action
  std::optional<std::string> db_config_name{};  ///< database entry of get_async_session
};

/// The guard arguments of one route declaration.
struct GuardOptions {
  bool auth = true;  ///< false: no current user, no checkers, no data rule
  std::optional<std::string> auth_role{};  ///< non-empty: becomes the router's role, adds the role checker
  std::optional<std::string> auth_obj{};   ///< non-empty: becomes the router's object
  std::optional<std::string> auth_act{};   ///< non-empty: becomes the router's action
};

/// A web router whose routes are guarded: each declaration may add the
/// current user, the role checker and the permission checker to the route's
/// dependencies, records data rules for the checkers, and adds the route's
/// object and action under the router's default role to permission_rules.
/// Routes are declared while modules load, before serving; afterwards the
/// router is only read and may serve any number of loops at once.
class AuthRouter : public korvantis::web::Router {
 public:
  explicit AuthRouter(AuthRouterOptions auth = {}, korvantis::web::RouterOptions options = {});
  ~AuthRouter() override;
  AuthRouter(const AuthRouter&) = delete;
  AuthRouter& operator=(const AuthRouter&) = delete;
  AuthRouter(AuthRouter&&) noexcept;
  AuthRouter& operator=(AuthRouter&&) noexcept;

  /// The process-wide permission table: default role -> object -> actions, each
  /// level in order of first addition, no action twice. Only grows, while
  /// routes are declared; read once at start-up.
  static const json::object& permission_rules() noexcept;

  const std::optional<std::string>& default_role() const noexcept { return default_role_; }
  const std::optional<std::string>& auth_role() const noexcept { return auth_role_; }
  const std::optional<std::string>& auth_obj() const noexcept { return auth_obj_; }
  const std::optional<std::string>& auth_act() const noexcept { return auth_act_; }
  const std::optional<std::string>& db_config() const noexcept;
  /// The data rules in order of declaration.
  const std::vector<AuthDataRule>& data_rules() const noexcept;

  /// A session on the router's database for one request, closed once the
  /// endpoint is done (never committed here). Raises ServiceErrorException
  /// when the router has no database name, the lookup error of
  /// DBEngineService::get_async_engine when no enabled entry has it.
  const korvantis::web::Dependency<RequestSession>& get_async_session() const noexcept;
  /// The role checker by lookup: the user must hold the role of the rule that
  /// get_data_rule_from_request finds for the request among this router's
  /// rules (an internal error when none matches). For routes declared
  /// elsewhere; a route declared here gets checkers bound to its own rule.
  const korvantis::web::Dependency<bool>& _role_checker() const noexcept;
  /// The permission checker by lookup: the policy must allow the user the
  /// found rule's action on its object. As _role_checker for declared routes.
  const korvantis::web::Dependency<bool>& _permission_checker() const noexcept;

  /// Declares a guarded route (see the class comment). `options.dependencies`
  /// come first, then, with `guard.auth`: the current user, the role checker
  /// (when `guard.auth_role` is non-empty) and the permission checker (when the
  /// router's object and action are both set). Each checker judges every
  /// request of the route (any of its methods, HEAD of a GET route) by the
  /// data rule this declaration records. Throws korvantis::ValueError
  /// when a data rule is due and `options.methods` is empty, or the path gives
  /// no valid pattern; the router's guard values changed by `guard` stay.
  korvantis::web::Route& api_route(std::string path, korvantis::web::Endpoint endpoint,
                                   korvantis::web::RouteOptions options = {}, GuardOptions guard = {});
  /// Records a data rule for `path` (method: the first of `options.methods`)
  /// from the router's current values, and adds to permission_rules.
  void add_access_scope(std::string_view path, const korvantis::web::RouteOptions& options);

  /// api_route with one method; `options.methods` must be empty (ValueError).
  korvantis::web::Route& get(std::string path, korvantis::web::Endpoint endpoint,
                             korvantis::web::RouteOptions options = {}, GuardOptions guard = {});
  korvantis::web::Route& post(std::string path, korvantis::web::Endpoint endpoint,
                              korvantis::web::RouteOptions options = {}, GuardOptions guard = {});
  korvantis::web::Route& put(std::string path, korvantis::web::Endpoint endpoint,
                             korvantis::web::RouteOptions options = {}, GuardOptions guard = {});
  korvantis::web::Route& patch(std::string path, korvantis::web::Endpoint endpoint,
                               korvantis::web::RouteOptions options = {}, GuardOptions guard = {});
  korvantis::web::Route& delete_(std::string path, korvantis::web::Endpoint endpoint,
                                 korvantis::web::RouteOptions options = {}, GuardOptions guard = {});

 private:
  struct State;
  korvantis::web::Dependency<bool> bound_role_checker(std::size_t rule_index) const;
  korvantis::web::Dependency<bool> bound_permission_checker(std::size_t rule_index) const;
  korvantis::web::Route& one_method(const char* method, std::string path, korvantis::web::Endpoint endpoint,
                                    korvantis::web::RouteOptions options, GuardOptions guard);

  std::optional<std::string> default_role_;
  std::optional<std::string> auth_role_;
  std::optional<std::string> auth_obj_;
  std::optional<std::string> auth_act_;
  std::shared_ptr<State> state_;  // shared with the route dependencies
};

/// The class entry through which the package scanner finds AuthRouter objects.
KORVANTIS_DECLARE_CLASS(AuthRouter);

/// The first rule whose method equals the request's (exact text) and whose
/// pattern occurs in the request's path; null when none does.
const AuthDataRule* get_data_rule_from_request(const korvantis::web::Request& request,
                                               const std::vector<AuthDataRule>& data_rules);

}  // namespace korvantis_core
