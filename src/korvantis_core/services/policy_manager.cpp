/*
 * Wraps the process-wide policy enforcer for role and permission checks, for adding permission and
 * grouping rows, and for start-up loading or rebuilding of the rules. Every user name is prefixed
 * "user::" and every role name "role::" before it reaches the enforcer, so a user and a role with
 * the same name stay distinct. Failed checks throw PermissionException; they never return false.
 * initialize validates the JSON table in full first, then checks the rule table. Only then does it
 * load the stored rules or re-add every row and save.
 */
#include <korvantis_core/services/policy_manager.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/core.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/exception/error_types.hpp>
#include <korvantis_core/logger/journal_.hpp>

namespace korvantis_core {

namespace {

// Subject prefixes. Lookups and insertions must use the same prefix, or the rows never match.
constexpr std::string_view kUser = "user::";
constexpr std::string_view kRole = "role::";

// For example, prefixed(kUser, "alice") gives "user::alice".
std::string prefixed(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}

// One permission row from the JSON table. The role is still unprefixed here.
struct Permission {
  std::string role, obj, act;
};

// The routes' table as rows, in its order; checked whole before anything changes.
std::vector<Permission> permission_rows(const boost::json::object& rules, std::vector<std::string>& roles) {
  std::vector<Permission> out;
  for (const auto& [role, objects] : rules) {
    if (!objects.is_object()) {
      throw korvantis::TypeError(fmt::format("permission_rules[{}] must map objects to actions", role));
    }
    // The role is recorded before its objects are read, so a role mapped to an empty object still
    // gets admin inheritance. A linear search keeps first-seen order without repeats.
    if (std::find(roles.begin(), roles.end(), role) == roles.end()) roles.emplace_back(role);
    for (const auto& [obj, actions] : objects.get_object()) {
      if (!actions.is_array()) {
        throw korvantis::TypeError(fmt::format("permission_rules[{}][{}] must be a list of actions", role, obj));
      }
      for (const auto& act : actions.get_array()) {
        if (!act.is_string()) {
          throw korvantis::TypeError(
              fmt::format("permission_rules[{}][{}] holds an action that is no text", role, obj));
        }
        // For example, {"editor": {"doc": ["read", "write"]}} yields two rows: (editor, doc, read)
        // and (editor, doc, write).
        out.push_back({std::string(role), std::string(obj), std::string(act.get_string())});
      }
    }
  }
  return out;
}

}  // namespace

// Binds references to the engine singleton and its enforcer. Each service shares the same policy.
PermissionService::PermissionService() : engine(PermissionEngine::instance()), _enforcer(engine.get_async_enforcer()) {}

korvantis::Task<bool> PermissionService::has_role(std::string user, std::string role) {
  // Implicit roles include roles reached through role-to-role grouping rows, not only direct ones.
  std::vector<std::string> roles = _enforcer.get_implicit_roles_for_user(prefixed(kUser, user));
  if (std::find(roles.begin(), roles.end(), prefixed(kRole, role)) != roles.end()) co_return true;
  // A missing role throws, so this coroutine only ever completes with true.
  throw PermissionException({.message = "非法访问，没有角色授权", .errors = "拒绝 " + user + " - " + role + " "});
}

bool PermissionService::has_permission(std::string_view user, std::string_view obj, std::string_view act) {
  const std::string subject = prefixed(kUser, user);
  // Only the subject is prefixed; obj and act are matched as given. enforce does not suspend.
  if (_enforcer.enforce({subject, obj, act})) return true;
  throw PermissionException(
      {.message = "非法访问，没有权限授权", .errors = fmt::format("拒绝 -> {} - {} - {}", user, obj, act)});
}

korvantis::Task<void> PermissionService::add_permission(PermArgs args) {
  // The permission is attached to the prefixed role, never to a user directly.
  std::vector<std::string> rule{prefixed(kRole, args.role), std::move(args.obj), std::move(args.act)};
  co_await _enforcer.add_policy(std::move(rule));
}

korvantis::Task<void> PermissionService::add_role_for_user(RoleArgs args) {
  // The grouping row reads "user::<user> holds role::<role>".
  GroupingArgs grouping{.p_obj = prefixed(kUser, args.user), .c_obj = prefixed(kRole, args.role)};
  co_await _add_grouping_policy(std::move(grouping));
}

korvantis::Task<void> PermissionService::add_role_for_role(RoleRoleArgs args) {
  // The parent role comes first, so the parent inherits the child's rights.
  GroupingArgs grouping{.p_obj = prefixed(kRole, args.parent_role), .c_obj = prefixed(kRole, args.child_role)};
  co_await _add_grouping_policy(std::move(grouping));
}

korvantis::Task<void> PermissionService::_add_grouping_policy(GroupingArgs args) {
  std::vector<std::string> rule{std::move(args.p_obj), std::move(args.c_obj)};
  co_await _enforcer.add_grouping_policy(std::move(rule));
}

korvantis::Task<void> PermissionService::save_policy() { co_await _enforcer.save_policy(); }

korvantis::Task<void> PermissionService::initialize(boost::json::object permission_rules) {
  std::vector<std::string> roles;
  // Validation runs before check_table and before any policy change. A malformed table therefore
  // leaves the stored rules untouched.
  const std::vector<Permission> permissions = permission_rows(permission_rules, roles);
  co_await engine.check_table();
  const AuthSetting& auth = AppConfig().auth;
  if (!auth.rebuild_auth_rule) {
    logging.debug("正在载入规则...");
    // Without rebuild, the stored rows are used and permission_rules only served validation.
    co_await _enforcer.load_policy();
  } else {
    logging.debug("正在初始化规则...");
    logging.debug("角色权限: role - obj - act  ");
    for (const Permission& p : permissions) {
      PermArgs args{.role = p.role, .obj = p.obj, .act = p.act};
      // Rows are added one by one, in table order.
      co_await add_permission(std::move(args));
    }
    logging.debug("角色继承: admin_role  <- role  ");
    const std::vector<std::string> admin_roles = AppConfig().auth.default_admin_roles;
    const std::vector<std::string> admin_users = AppConfig().auth.default_admin_users;
    // Every admin role holds every role of the table. For example, 2 admin roles and 3 table roles
    // add 6 grouping rows.
    for (const std::string& admin_role : admin_roles) {
      for (const std::string& role : roles) {
        RoleRoleArgs args{.parent_role = admin_role, .child_role = role};
        co_await add_role_for_role(std::move(args));
      }
    }
    logging.debug("用户授权: admin_user  <- admin_role  ");
    // Each default admin user receives each admin role, and so all table roles through
    // inheritance.
    for (const std::string& user : admin_users) {
      for (const std::string& admin_role : admin_roles) {
        RoleArgs args{.user = user, .role = admin_role};
        co_await add_role_for_user(std::move(args));
      }
    }
    // Persists the rebuilt in-memory policy in place of the stored rows.
    co_await save_policy();
  }
  // Row counts are logged on both branches.
  logging.debug("policy : " + std::to_string(_enforcer.get_policy().size()));
  logging.debug("grouping_policy : " + std::to_string(_enforcer.get_grouping_policy().size()));
}

}  // namespace korvantis_core

// Registers the module; loading it creates the Logger_ singleton.
KORVANTIS_MODULE("korvantis_core.services.policy_manager",
                 [](korvantis::modules::Module&) { korvantis_core::Logger_::instance(); });
