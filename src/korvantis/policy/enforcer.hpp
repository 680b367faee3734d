#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <korvantis/base/task.hpp>
#include <korvantis/policy/adapter.hpp>
#include <korvantis/policy/model.hpp>

namespace korvantis::policy {

/// A policy enforcer: a model, the in-memory policy (rows of each policy and
/// role type, in the order added), the role links built from the role rows,
/// and an optional adapter that stores the rows.
///
/// Thread safety: enforce() and the readers may run on any number of threads
/// at once (a readers-writer lock); the writers take the lock exclusively and
/// never hold it across a suspension. Adds of the same row that overlap
/// store it once; a load or save overlapping an add may miss that add's row.
///
/// Logs to the logger "casbin".
class Enforcer {
 public:
  /// `adapter` may be null: load_policy/save_policy then throw and the add
  /// operations change only the memory.
  explicit Enforcer(Model model, std::shared_ptr<Adapter> adapter = nullptr);
  /// Parses the model file first; ModelError names the faulty line.
  explicit Enforcer(const std::filesystem::path& model_path, std::shared_ptr<Adapter> adapter = nullptr);
  ~Enforcer();
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  const Model& model() const noexcept;
  const std::shared_ptr<Adapter>& adapter() const noexcept;

  /// On: each row the add operations put into memory is first stored through the adapter.
  void enable_auto_save(bool on) noexcept;
  /// On: role links follow every change of the role rows at once.
  void enable_auto_build_role_links(bool on) noexcept;
  /// Rebuilds every role link from the role rows.
  void build_role_links();

  /// Whether the request (one value per request token) is allowed. In
  /// memory, never suspends. Throws ValueError for a wrong number of values.
  bool enforce(std::initializer_list<std::string_view> request) const;
  bool enforce(const std::vector<std::string>& request) const;

  /// Replaces the in-memory policy with the adapter's rows and rebuilds the
  /// role links. A row whose type the model does not define or whose number
  /// of values is wrong throws ValueError and leaves the policy as it was.
  Task<void> load_policy();
  /// Replaces every stored row with the in-memory rows.
  Task<void> save_policy();
  /// Adds a row of type "p" (add_named_policy) or "g" (add_named_grouping_policy).
  /// False, and nothing stored, when the row is there already. With auto-save
  /// the row is stored first; a failure there leaves the memory unchanged.
  /// Throws ValueError for an undefined type or a wrong number of values.
  Task<bool> add_policy(std::vector<std::string> rule);
  Task<bool> add_named_policy(std::string ptype, std::vector<std::string> rule);
  Task<bool> add_grouping_policy(std::vector<std::string> rule);
  Task<bool> add_named_grouping_policy(std::string gtype, std::vector<std::string> rule);
  /// Empties the in-memory policy and the role links; the store is untouched.
  void clear_policy();

  /// The rows of type "p" / "g" (or the named type), in the order added.
  std::vector<std::vector<std::string>> get_policy() const;
  std::vector<std::vector<std::string>> get_named_policy(std::string_view ptype) const;
  std::vector<std::vector<std::string>> get_grouping_policy() const;
  std::vector<std::vector<std::string>> get_named_grouping_policy(std::string_view gtype) const;
  bool has_policy(const std::vector<std::string>& rule) const;
  bool has_grouping_policy(const std::vector<std::string>& rule) const;

  /// The roles `name` holds through the "g" links, directly or not, breadth
  /// first, each once, without `name`.
  std::vector<std::string> get_implicit_roles_for_user(std::string_view name, std::string_view domain = {}) const;
  /// The roles `name` holds directly through the "g" links.
  std::vector<std::string> get_roles_for_user(std::string_view name, std::string_view domain = {}) const;

 private:
  bool enforce_values(const std::string_view* request, std::size_t size) const;
  Task<bool> add_row(std::string ptype, std::vector<std::string> rule, bool grouping);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvantis::policy
