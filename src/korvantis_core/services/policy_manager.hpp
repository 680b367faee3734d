#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

#include <korvantis/base/task.hpp>
#include <korvantis/policy/enforcer.hpp>
#include <korvantis_core/engine/policy_enforcer.hpp>

namespace korvantis_core {

/// Asks and changes the one policy of the process (PermissionEngine's
/// enforcer). Policy subjects are "user::" + user name and "role::" + role
/// name; objects and actions are stored unchanged. Only roles carry
/// permission rows. Cheap to make: one per request is fine. Runs on the event
/// loops; has_permission never suspends.
class PermissionService {
 public:
  struct RoleArgs {
    std::string user{};
    std::string role{};
  };
  struct RoleRoleArgs {
    std::string parent_role{};
    std::string child_role{};
  };
  struct PermArgs {
    std::string role{};
    std::string obj{};
    std::string act{};
  };
  struct GroupingArgs {
    std::string p_obj{};  ///< already prefixed: holds
    std::string c_obj{};  ///< already prefixed: is held
  };

  /// Takes the PermissionEngine holder (built on first use) and its enforcer.
  PermissionService();

  /// True when "user::" + user holds "role::" + role directly or through
  /// other roles; otherwise throws PermissionException ("非法访问，没有角色授权").
  korvantis::Task<bool> has_role(std::string user, std::string role);
  /// True when "user::" + user may perform `act` on `obj`; otherwise throws
  /// PermissionException ("非法访问，没有权限授权").
  bool has_permission(std::string_view user, std::string_view obj, std::string_view act);

  /// A user named by a number: its decimal text is the name.
  template <class N>
    requires std::integral<N> && (!std::same_as<N, bool>)
  korvantis::Task<bool> has_role(N user, std::string role) {
    return has_role(std::to_string(user), std::move(role));
  }
  template <class N>
    requires std::integral<N> && (!std::same_as<N, bool>)
  bool has_permission(N user, std::string_view obj, std::string_view act) {
    return has_permission(std::string_view(std::to_string(user)), obj, act);
  }

  /// Adds the permission row ("role::" + role, obj, act), stored at once.
  korvantis::Task<void> add_permission(PermArgs args);
  /// Adds the grouping row ("user::" + user, "role::" + role).
  korvantis::Task<void> add_role_for_user(RoleArgs args);
  /// Adds ("role::" + parent_role, "role::" + child_role): the parent gets
  /// every permission and role of the child.
  korvantis::Task<void> add_role_for_role(RoleRoleArgs args);
  korvantis::Task<void> _add_grouping_policy(GroupingArgs args);
  /// Replaces every stored row with the in-memory policy.
  korvantis::Task<void> save_policy();

  /// Start-up: loads the stored policy, or with `auth.rebuild_auth_rule`
  /// empties the rule table and rebuilds it from `permission_rules` (role ->
  /// object -> list of actions, in insertion order) and the default
  /// administrators. A table of the wrong shape throws korvantis::TypeError
  /// before anything is changed.
  korvantis::Task<void> initialize(boost::json::object permission_rules);

  PermissionEngine& engine;
  korvantis::policy::Enforcer& _enforcer;
};

}  // namespace korvantis_core
