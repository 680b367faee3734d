#pragma once

#include <filesystem>
#include <memory>

#include <korvantis/base/registry.hpp>
#include <korvantis/base/task.hpp>
#include <korvantis/policy/adapter.hpp>
#include <korvantis/policy/enforcer.hpp>
#include <korvantis/sql/engine.hpp>

namespace korvantis_core {

/// Holds the one policy enforcer of the process: the model file
/// "casbin/model.conf" of the configuration directory over the rule table
/// AuthRule of the database entry "Auth", with auto-save and automatic role
/// links on. `PermissionEngine::instance()` builds it on first use (the
/// policy stays empty until the start-up loads or rebuilds it). The enforcer
/// is internally synchronised; the holder's members never change after loading.
class PermissionEngine : public korvantis::RegistrySingleton<PermissionEngine> {
 public:
  /// The enforcer (the same object on every call).
  korvantis::policy::Enforcer& get_async_enforcer() const;
  /// In rebuild mode (`auth.rebuild_auth_rule`): creates the rule table when
  /// missing, else announces the clearing; then empties the in-memory policy
  /// and saves it, leaving the table without rows. Otherwise does nothing.
  korvantis::Task<void> check_table();
  /// Whether the rule table exists in the "Auth" database (in its current
  /// schema, when it has one).
  korvantis::Task<bool> _check_table_exists();

  /// "casbin/model.conf" under CoreUtil::get_config_path().
  static std::filesystem::path model_path();

  /// The asynchronous engine of "Auth".
  std::shared_ptr<korvantis::sql::AsyncEngine> engine;
  /// The adapter over AuthRule on `engine`.
  std::shared_ptr<korvantis::policy::SqlAdapter> adapter;

 private:
  friend korvantis::RegistrySingleton<PermissionEngine>;
  PermissionEngine() = default;
  void _load();

  std::shared_ptr<korvantis::policy::Enforcer> _enforcer;
};

}  // namespace korvantis_core
