#include <korvantis/policy/role_manager.hpp>

#include <algorithm>
#include <array>
#include <memory>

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

// The nodes met by a walk, on the stack while few (role sets are small).
struct RoleManager::NodeList {
  std::array<const Node*, 32> local{};
  std::unique_ptr<const Node*[]> heap{};
  const Node** data = local.data();
  std::size_t size = 0;
  std::size_t capacity = local.size();

  bool contains(const Node* n) const { return std::find(data, data + size, n) != data + size; }
  void push_back(const Node* n) {
    if (size == capacity) {
      auto grown = std::make_unique<const Node*[]>(capacity * 2);
      std::copy(data, data + size, grown.get());
      heap = std::move(grown);
      data = heap.get();
      capacity *= 2;
    }
    data[size++] = n;
  }
};

bool RoleManager::walk(const Node& start, std::string_view target, NodeList& seen) {
  // `seen` doubles as the queue; a linear check beats a hash set at these sizes.
  for (const Node* r : start.roles) {
    if (r != &start && !seen.contains(r)) seen.push_back(r);
    if (!target.empty() && *r->name == target) return true;
  }
  for (std::size_t i = 0; i < seen.size; ++i) {
    for (const Node* r : seen.data[i]->roles) {
      if (r == &start || seen.contains(r)) continue;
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
  NodeList seen;
  walk(*start, {}, seen);
  for (std::size_t i = 0; i < seen.size; ++i) out.push_back(seen.data[i]->name);
}

bool RoleManager::has_link(std::string_view name1, std::string_view name2, std::string_view domain) const {
  if (name1 == name2) return true;
  if (name2.empty()) return false;  // no role has an empty name
  const Node* start = find(name1, domain);
  if (!start) return false;
  NodeList seen;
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
