#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvantis::policy {

/// Role links of one role type: "name1 holds role name2" within a domain
/// ("" when the model has no domains). Links are followed through any number
/// of levels; cycles are harmless. Not synchronised: the enforcer guards it.
class RoleManager {
 public:
  void clear() noexcept;
  /// Adds the link; an existing link is kept once.
  void add_link(std::string_view name1, std::string_view name2, std::string_view domain = {});
  /// True when `name1` is `name2` or holds it directly or through other roles.
  bool has_link(std::string_view name1, std::string_view name2, std::string_view domain = {}) const;
  /// The roles `name` holds directly, in the order the links were added.
  std::vector<std::string> get_roles(std::string_view name, std::string_view domain = {}) const;
  /// Every role `name` holds directly or through other roles, breadth first,
  /// each once, without `name` itself.
  std::vector<std::string> get_implicit_roles(std::string_view name, std::string_view domain = {}) const;
  /// As get_implicit_roles, as pointers to the stored names (valid until the next change).
  void reachable(std::string_view name, std::string_view domain, std::vector<const std::string*>& out) const;
  /// Number of links.
  std::size_t size() const noexcept { return links_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // One name of a domain and the roles it holds directly; links are pointers,
  // so that following them hashes nothing.
  struct Node {
    const std::string* name = nullptr;
    std::vector<const Node*> roles{};
  };
  using Names = std::unordered_map<std::string, Node, Hash, std::equal_to<>>;
  const Node* find(std::string_view name, std::string_view domain) const;
  /// Breadth-first walk from `start`; stops early when `target` is reached.
  struct NodeList;
  static bool walk(const Node& start, std::string_view target, NodeList& seen);

  Names default_domain_;  // the domain "" (models without domains), found without a lookup
  std::unordered_map<std::string, Names, Hash, std::equal_to<>> domains_;
  std::size_t links_ = 0;
};

}  // namespace korvantis::policy
