#include <korvantis/policy/role_manager.hpp>

#include <algorithm>

namespace korvantis::policy {

void RoleManager::clear() noexcept {
  domains_.clear();
  links_ = 0;
}

const std::string* RoleManager::intern(Names& names, std::string_view name) {
  auto it = names.find(name);
  if (it == names.end()) it = names.emplace(std::string(name), std::vector<const std::string*>{}).first;
  return &it->first;  // node-based map: the key's address stays put
}

void RoleManager::add_link(std::string_view name1, std::string_view name2, std::string_view domain) {
  auto d = domains_.find(domain);
  if (d == domains_.end()) d = domains_.emplace(std::string(domain), Names{}).first;
  Names& names = d->second;
  const std::string* role = intern(names, name2);
  intern(names, name1);
  auto& roles = names.find(name1)->second;
  if (std::find(roles.begin(), roles.end(), role) != roles.end()) return;
  roles.push_back(role);
  ++links_;
}

const std::vector<const std::string*>* RoleManager::direct(std::string_view name, std::string_view domain) const {
  auto d = domains_.find(domain);
  if (d == domains_.end()) return nullptr;
  auto it = d->second.find(name);
  return it == d->second.end() ? nullptr : &it->second;
}

void RoleManager::reachable(std::string_view name, std::string_view domain,
                            std::vector<const std::string*>& out) const {
  out.clear();
  const auto* first = direct(name, domain);
  if (!first) return;
  // Breadth first; `out` doubles as the queue and the visited list (role sets are small).
  auto seen = [&](const std::string* r) { return *r == name || std::find(out.begin(), out.end(), r) != out.end(); };
  for (const std::string* r : *first) {
    if (!seen(r)) out.push_back(r);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto* next = direct(*out[i], domain);
    if (!next) continue;
    for (const std::string* r : *next) {
      if (!seen(r)) out.push_back(r);
    }
  }
}

bool RoleManager::has_link(std::string_view name1, std::string_view name2, std::string_view domain) const {
  if (name1 == name2) return true;
  std::vector<const std::string*> roles;
  reachable(name1, domain, roles);
  return std::any_of(roles.begin(), roles.end(), [&](const std::string* r) { return *r == name2; });
}

std::vector<std::string> RoleManager::get_roles(std::string_view name, std::string_view domain) const {
  std::vector<std::string> out;
  if (const auto* roles = direct(name, domain)) {
    for (const std::string* r : *roles) out.push_back(*r);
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
