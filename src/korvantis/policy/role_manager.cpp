#include <korvantis/policy/role_manager.hpp>

#include <algorithm>

namespace korvantis::policy {

namespace {

template <class Names>
auto& node_of(Names& names, std::string_view name) {
  auto it = names.find(name);
  if (it == names.end()) {
    it = names.emplace(std::string(name), typename Names::mapped_type{}).first;
    it->second.name = &it->first;  // node-based map: key and value stay where they are
  }
  return it->second;
}

}  // namespace

void RoleManager::clear() noexcept {
  default_domain_.clear();
  domains_.clear();
  links_ = 0;
}

void RoleManager::add_link(std::string_view name1, std::string_view name2, std::string_view domain) {
  Names* names = &default_domain_;
  if (!domain.empty()) {
    auto d = domains_.find(domain);
    if (d == domains_.end()) d = domains_.emplace(std::string(domain), Names{}).first;
    names = &d->second;
  }
  const Node* role = &node_of(*names, name2);
  Node& holder = node_of(*names, name1);
  if (std::find(holder.roles.begin(), holder.roles.end(), role) != holder.roles.end()) return;
  holder.roles.push_back(role);
  ++links_;
}

const RoleManager::Node* RoleManager::find(std::string_view name, std::string_view domain) const {
  const Names* names = &default_domain_;
  if (!domain.empty()) {
    auto d = domains_.find(domain);
    if (d == domains_.end()) return nullptr;
    names = &d->second;
  }
  auto it = names->find(name);
  return it == names->end() ? nullptr : &it->second;
}

bool RoleManager::walk(const Node& start, std::string_view target, std::vector<const Node*>& seen) {
  // `seen` doubles as the queue; role sets are small, a linear check beats a hash set.
  seen.clear();
  for (const Node* r : start.roles) {
    if (r != &start && std::find(seen.begin(), seen.end(), r) == seen.end()) seen.push_back(r);
    if (!target.empty() && *r->name == target) return true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    for (const Node* r : seen[i]->roles) {
      if (r == &start || std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
      seen.push_back(r);
      if (!target.empty() && *r->name == target) return true;
    }
  }
  return false;
}

void RoleManager::reachable(std::string_view name, std::string_view domain,
                            std::vector<const std::string*>& out) const {
  out.clear();
  const Node* start = find(name, domain);
  if (!start) return;
  thread_local std::vector<const Node*> seen;
  walk(*start, {}, seen);
  for (const Node* n : seen) out.push_back(n->name);
}

bool RoleManager::has_link(std::string_view name1, std::string_view name2, std::string_view domain) const {
  if (name1 == name2) return true;
  if (name2.empty()) return false;  // no role has an empty name
  const Node* start = find(name1, domain);
  if (!start) return false;
  thread_local std::vector<const Node*> seen;
  return walk(*start, name2, seen);
}

std::vector<std::string> RoleManager::get_roles(std::string_view name, std::string_view domain) const {
  std::vector<std::string> out;
  if (const Node* n = find(name, domain)) {
    for (const Node* r : n->roles) out.push_back(*r->name);
  }
  return out;
}

std::vector<std::string> RoleManager::get_implicit_roles(std::string_view name, std::string_view domain) const {
  std::vector<const std::string*> roles;
  reachable(name, domain, roles);
  std::vector<std::string> out;
  out.reserve(roles.size());
  for (const std::string* r : roles) out.push_back(*r);
  return out;
}

}  // namespace korvantis::policy
