#include <korvantis_core/auth/guarded_endpoints.hpp>

#include <algorithm>
#include <stdexcept>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/class_info.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis_core/exception/error_types.hpp>
#include <korvantis_core/logger/journal_.hpp>
#include <korvantis_core/services/policy_manager.hpp>

namespace korvantis_core {

namespace web = korvantis::web;

namespace {

json::object& mutable_permission_rules() {
  static json::object rules;
  return rules;
}

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string part(const char* label, const std::optional<std::string>& value) {
  return non_empty(value) ? std::string(label) + *value + " -" : std::string();
}

}  // namespace

// What the route dependencies read at request time; shared with them so that
// a moved router keeps serving.
struct AuthRouter::State {
  std::optional<std::string> db_config;
  std::vector<AuthDataRule> data_rules;
  std::optional<web::Dependency<RequestSession>> session;
  std::optional<web::Dependency<bool>> role_checker;
  std::optional<web::Dependency<bool>> permission_checker;
};

const AuthDataRule* get_data_rule_from_request(const web::Request& request,
                                               const std::vector<AuthDataRule>& data_rules) {
  const std::string& path = request.path();
  const std::string& method = request.method();
  for (const AuthDataRule& rule : data_rules) {
    if (rule.method == method && rule.pattern.search(path)) return &rule;
  }
  return nullptr;
}

namespace {

const AuthDataRule& rule_of(const web::Request& request, const std::vector<AuthDataRule>& data_rules) {
  const AuthDataRule* rule = get_data_rule_from_request(request, data_rules);
  // Not one of the framework's kinds: answered as an internal error.
  if (rule == nullptr) {
    throw std::runtime_error("no data rule of the router matches " + request.method() + " " + request.path());
  }
  return *rule;
}

// The policy's answers for the request's user; the caller keeps `rule` alive.
korvantis::Task<bool> role_granted(web::Context& ctx, const AuthDataRule* rule) {
  std::shared_ptr<AuthUserResponse>& user = co_await ctx.get(AuthService::current_user());
  std::shared_ptr<PermissionService>& permission_service = co_await ctx.get(AuthService::permission_dependency());
  co_await permission_service->has_role(user->username, rule->data_role.value_or(""));
  co_return true;
}

korvantis::Task<bool> permission_granted(web::Context& ctx, const AuthDataRule* rule) {
  std::shared_ptr<AuthUserResponse>& user = co_await ctx.get(AuthService::current_user());
  std::shared_ptr<PermissionService>& permission_service = co_await ctx.get(AuthService::permission_dependency());
  co_return permission_service->has_permission(user->username, rule->data_obj.value_or(""),
                                               rule->data_act.value_or(""));
}

}  // namespace

AuthRouter::AuthRouter(AuthRouterOptions auth, web::RouterOptions options)
    : web::Router(std::move(options)),
      default_role_(std::move(auth.default_role)),
      auth_role_(std::move(auth.auth_role)),
      auth_obj_(std::move(auth.auth_obj)),
      auth_act_(std::move(auth.auth_act)),
      state_(std::make_shared<State>()) {
  state_->db_config = std::move(auth.db_config_name);
  // The dependencies hold the state weakly: routes copied into an application
  // outlive nothing but the router they came from.
  std::weak_ptr<State> weak = state_;
  auto state_of = [weak] {
    auto state = weak.lock();
    if (!state) throw std::logic_error("the AuthRouter of this route no longer exists");
    return state;
  };
  state_->session.emplace(
      [state_of](web::Context& ctx) -> korvantis::Task<RequestSession> {
        auto state = state_of();
        if (!non_empty(state->db_config)) {
          throw ServiceErrorException({.message = "使用AuthRouter.get_async_session,构造函数必须设置 db_config_name"});
        }
        co_return co_await open_request_session(*state->db_config, ctx.request());
      },
      [](RequestSession& scope, std::exception_ptr) { return close_request_session(scope); }, "get_async_session");
  state_->role_checker.emplace(
      [state_of](web::Context& ctx) -> korvantis::Task<bool> {
        auto state = state_of();
        co_return co_await role_granted(ctx, &rule_of(ctx.request(), state->data_rules));
      },
      "_role_checker");
  state_->permission_checker.emplace(
      [state_of](web::Context& ctx) -> korvantis::Task<bool> {
        auto state = state_of();
        co_return co_await permission_granted(ctx, &rule_of(ctx.request(), state->data_rules));
      },
      "_permission_checker");
}

// The checkers of one declared route: bound to the rule recorded by that
// declaration, so a request is judged by its own route's rule, whatever rules
// of other routes its path or method would also match (HEAD on a GET route too).
web::Dependency<bool> AuthRouter::bound_role_checker(std::size_t rule_index) const {
  std::weak_ptr<State> weak = state_;
  return web::Dependency<bool>(
      [weak, rule_index](web::Context& ctx) -> korvantis::Task<bool> {
        auto state = weak.lock();
        if (!state) throw std::logic_error("the AuthRouter of this route no longer exists");
        co_return co_await role_granted(ctx, &state->data_rules.at(rule_index));
      },
      "_role_checker");
}

web::Dependency<bool> AuthRouter::bound_permission_checker(std::size_t rule_index) const {
  std::weak_ptr<State> weak = state_;
  return web::Dependency<bool>(
      [weak, rule_index](web::Context& ctx) -> korvantis::Task<bool> {
        auto state = weak.lock();
        if (!state) throw std::logic_error("the AuthRouter of this route no longer exists");
        co_return co_await permission_granted(ctx, &state->data_rules.at(rule_index));
      },
      "_permission_checker");
}

AuthRouter::~AuthRouter() = default;
AuthRouter::AuthRouter(AuthRouter&&) noexcept = default;
AuthRouter& AuthRouter::operator=(AuthRouter&&) noexcept = default;

const json::object& AuthRouter::permission_rules() noexcept { return mutable_permission_rules(); }

const std::optional<std::string>& AuthRouter::db_config() const noexcept { return state_->db_config; }
const std::vector<AuthDataRule>& AuthRouter::data_rules() const noexcept { return state_->data_rules; }
const web::Dependency<RequestSession>& AuthRouter::get_async_session() const noexcept { return *state_->session; }
const web::Dependency<bool>& AuthRouter::_role_checker() const noexcept { return *state_->role_checker; }
const web::Dependency<bool>& AuthRouter::_permission_checker() const noexcept { return *state_->permission_checker; }

web::Route& AuthRouter::api_route(std::string path, web::Endpoint endpoint, web::RouteOptions options,
                                  GuardOptions guard) {
  if (non_empty(guard.auth_role)) auth_role_ = guard.auth_role;
  if (non_empty(guard.auth_obj)) auth_obj_ = guard.auth_obj;
  if (non_empty(guard.auth_act)) auth_act_ = guard.auth_act;

  std::vector<web::AnyDependency> dependencies = options.dependencies;
  if (guard.auth) {
    dependencies.push_back(AuthService::current_user());
    if (non_empty(guard.auth_role)) {
      add_access_scope(path, options);
      dependencies.push_back(bound_role_checker(state_->data_rules.size() - 1));
    }
    if (non_empty(auth_obj_) && non_empty(auth_act_)) {
      add_access_scope(path, options);
      dependencies.push_back(bound_permission_checker(state_->data_rules.size() - 1));
    }
  }
  options.dependencies = std::move(dependencies);

  logging.debug(part("角色:", auth_role_) + " " + part("资源:", auth_obj_) + " " + part("动作:", auth_act_) +
                " 路由:" + prefix() + path);
  return web::Router::api_route(std::move(path), std::move(endpoint), std::move(options));
}

void AuthRouter::add_access_scope(std::string_view path, const web::RouteOptions& options) {
  if (options.methods.empty()) {
    throw korvantis::ValueError("a guarded route needs its methods: " + prefix() + std::string(path));
  }
  state_->data_rules.push_back(AuthDataRule{
      .method = options.methods.front(),
      .pattern = AuthDataRule::convert_path_to_regex(prefix() + std::string(path)),
      .data_role = auth_role_,
      .data_act = auth_act_,
      .data_obj = auth_obj_,
  });
  if (!non_empty(default_role_) || !non_empty(auth_obj_) || !non_empty(auth_act_)) return;
  json::object& rules = mutable_permission_rules();
  json::value& objects = rules.contains(*default_role_) ? rules.at(*default_role_)
                                                        : rules.emplace(*default_role_, json::object()).first->value();
  json::object& by_object = objects.as_object();
  json::value& actions = by_object.contains(*auth_obj_) ? by_object.at(*auth_obj_)
                                                        : by_object.emplace(*auth_obj_, json::array()).first->value();
  json::array& list = actions.as_array();
  if (std::find(list.begin(), list.end(), json::value(*auth_act_)) == list.end()) list.emplace_back(*auth_act_);
}

web::Route& AuthRouter::one_method(const char* method, std::string path, web::Endpoint endpoint,
                                   web::RouteOptions options, GuardOptions guard) {
  if (!options.methods.empty()) {
    throw korvantis::ValueError(std::string("the methods of a route declared with ") + method +
                                " are given by the declaration");
  }
  options.methods = {method};
  return api_route(std::move(path), std::move(endpoint), std::move(options), std::move(guard));
}

web::Route& AuthRouter::get(std::string path, web::Endpoint endpoint, web::RouteOptions options, GuardOptions guard) {
  return one_method("GET", std::move(path), std::move(endpoint), std::move(options), std::move(guard));
}
web::Route& AuthRouter::post(std::string path, web::Endpoint endpoint, web::RouteOptions options, GuardOptions guard) {
  return one_method("POST", std::move(path), std::move(endpoint), std::move(options), std::move(guard));
}
web::Route& AuthRouter::put(std::string path, web::Endpoint endpoint, web::RouteOptions options, GuardOptions guard) {
  return one_method("PUT", std::move(path), std::move(endpoint), std::move(options), std::move(guard));
}
web::Route& AuthRouter::patch(std::string path, web::Endpoint endpoint, web::RouteOptions options,
                              GuardOptions guard) {
  return one_method("PATCH", std::move(path), std::move(endpoint), std::move(options), std::move(guard));
}
web::Route& AuthRouter::delete_(std::string path, web::Endpoint endpoint, web::RouteOptions options,
                                GuardOptions guard) {
  return one_method("DELETE", std::move(path), std::move(endpoint), std::move(options), std::move(guard));
}

KORVANTIS_DEFINE_CLASS(AuthRouter, "korvantis_core.auth.guarded_endpoints")

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.auth.guarded_endpoints", [](korvantis::modules::Module&) {
  korvantis_core::AuthService::load();
  korvantis_core::Logger_::instance();
});
