/*
 * Implements module import: a process-wide registry of load functions, lookup of shared libraries
 * on a search path, and the member table of each Module. Registration constructors push onto a
 * lock-free atomic list during static initialisation. The Importer singleton indexes that list
 * lazily under a recursive mutex, so a load function can import other modules on the same thread.
 * An import resolves parents first, then finds a registration or a .so that registers the name,
 * and runs the load function while the name sits in loading_. It then sorts the members and only
 * after that stores the module in loaded_.
 */
#include <korvantis/modules/module.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <dlfcn.h>

#include <korvantis/base/errors.hpp>

namespace korvantis::modules {

namespace fs = std::filesystem;

namespace detail {

struct ModuleAccess {
  // bind already replaces duplicate names, so the names are unique here, and the sort leaves
  // members() in ascending name order.
  static void publish(Module& module) {
    std::stable_sort(module.members_.begin(), module.members_.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
  }
};

}  // namespace detail

namespace {

// Registrations form a lock-free list: static initialisers (ours and those of
// libraries being opened) only push onto it.
constinit std::atomic<const Registration*> g_registrations{nullptr};

// An identifier uses ASCII letters, digits and underscore and does not start with a digit, and an
// empty one fails. The same rule checks member names, folder and file names, and each part of a
// dotted name.
bool is_identifier(std::string_view segment) noexcept {
  if (segment.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(segment.front())) return false;
  return std::all_of(segment.begin(), segment.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Splits at every dot and keeps empty parts: "a..b" gives "a", "", "b", and "" gives one empty
// part.
std::vector<std::string_view> split(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// /m/a/b.so under /m gives "a/b.so" and passes, and /x/b.so gives "../x/b.so" and fails. An empty
// result also fails.
bool lies_under(const fs::path& file, const fs::path& root) {
  auto rel = file.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

struct Children {
  std::map<std::string, bool> packages;  // segment -> is a package
};

// All module state, guarded by one recursive mutex: load functions import
// other modules on the same thread.
class Importer {
 public:
  static Importer& instance() {
    static Importer importer;
    return importer;
  }

  std::recursive_mutex mutex;

  Module& import(const std::string& name);
  // A module whose load function is still running is not in loaded_ yet, so this returns nullptr
  // for it.
  const Module* loaded(std::string_view name) {
    std::lock_guard lock(mutex);
    auto it = loaded_.find(name);
    return it == loaded_.end() ? nullptr : it->second.get();
  }
  std::map<std::string, bool> children(const std::string& package);

  std::vector<std::string> search_path() {
    std::lock_guard lock(mutex);
    init_search_path();
    std::vector<std::string> out;
    for (const auto& root : roots_) out.push_back(root.string());
    return out;
  }
  // Marks the variable as read, so KORVANTIS_MODULE_PATH is never consulted after an explicit set.
  void set_search_path(std::vector<std::string> folders) {
    std::lock_guard lock(mutex);
    roots_env_read_ = true;
    roots_.clear();
    for (auto& folder : folders) add_root(folder);
  }
  void add_search_path(const std::string& folder) {
    std::lock_guard lock(mutex);
    init_search_path();
    add_root(folder);
  }

 private:
  void refresh_index();
  bool has_children(const std::string& name);
  std::optional<fs::path> shared_library_of(const std::string& name);
  void open_library(const std::string& name, const fs::path& file);
  void init_search_path();
  // Empty entries are dropped. If weakly_canonical fails, the absolute, lexically normal path is
  // kept instead.
  void add_root(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::absolute(folder), ec);
    roots_.push_back(ec ? fs::absolute(folder).lexically_normal() : root);
  }

  // The list head seen at the last indexing, so that entry and everything after it are already in
  // registered_.
  const Registration* indexed_head_ = nullptr;
  std::map<std::string, const Registration*, std::less<>> registered_;
  // Names registered by two distinct Registration objects, which import refuses.
  std::set<std::string, std::less<>> registered_twice_;
  std::map<std::string, std::unique_ptr<Module>, std::less<>> loaded_;
  // Names whose load function is running, used to detect circular imports.
  std::set<std::string, std::less<>> loading_;
  std::set<fs::path> opened_;
  std::vector<fs::path> roots_;
  bool roots_env_read_ = false;
};

void Importer::refresh_index() {
  const Registration* head = g_registrations.load(std::memory_order_acquire);
  if (head == indexed_head_) return;
  // New registrations sit in front of the ones already indexed.
  for (const Registration* r = head; r != indexed_head_; r = r->next) {
    // Null or malformed names are skipped. The first registration indexed for a name stays, and
    // any other one only marks the name as duplicated.
    if (r->name == nullptr || !is_valid_module_name(r->name)) continue;
    auto [it, inserted] = registered_.emplace(r->name, r);
    if (!inserted && it->second != r) registered_twice_.insert(r->name);
  }
  indexed_head_ = head;
}

void Importer::init_search_path() {
  // The variable is read at most once per process, even when it is unset.
  if (roots_env_read_) return;
  roots_env_read_ = true;
  const char* env = std::getenv("KORVANTIS_MODULE_PATH");
  if (env == nullptr) return;
  std::string_view list(env);
  std::size_t start = 0;
  // Using <= lets a trailing colon produce a final empty entry, which add_root drops. For "/m:",
  // "/m" is added, then "" at start 3, and then the loop ends.
  while (start <= list.size()) {
    auto colon = list.find(':', start);
    if (colon == std::string_view::npos) colon = list.size();
    add_root(std::string(list.substr(start, colon - start)));
    start = colon + 1;
  }
}

// Merges children from the registrations and from every search root. A segment counts as a package
// if anything shows something below it.
std::map<std::string, bool> Importer::children(const std::string& package) {
  std::lock_guard lock(mutex);
  refresh_index();
  init_search_path();
  std::map<std::string, bool> out;
  const std::string prefix = package + ".";
  for (auto it = registered_.lower_bound(prefix); it != registered_.end() && it->first.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    auto dot = rest.find('.');
    bool& is_package = out[std::string(rest.substr(0, dot))];
    // A registered "p.a.b" makes "a" a package, and a later plain "p.a" cannot reset the flag.
    is_package = is_package || dot != std::string_view::npos;
  }
  fs::path relative;
  for (auto part : split(package)) relative /= std::string(part);
  for (const auto& root : roots_) {
    std::error_code ec;
    fs::path folder = root / relative;
    if (!fs::is_directory(folder, ec)) continue;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      std::string file = entry.path().filename().string();
      if (entry.is_directory(ec)) {
        // A folder forces the package flag, while a .so uses try_emplace so it never clears a flag
        // already set.
        if (is_identifier(file)) out[file] = true;
      } else if (file.size() > 3 && file.ends_with(".so") && entry.is_regular_file(ec)) {
        std::string stem = file.substr(0, file.size() - 3);
        if (is_identifier(stem)) out.try_emplace(stem, false);
      }
    }
  }
  return out;
}

// Callers already hold the mutex. Either a registered name with this prefix plus a dot, or a
// folder of this path under any root, makes the name a package.
bool Importer::has_children(const std::string& name) {
  const std::string prefix = name + ".";
  // lower_bound finds the first name not below "a.", so any name starting with "a." would be this
  // one.
  auto it = registered_.lower_bound(prefix);
  if (it != registered_.end() && it->first.starts_with(prefix)) return true;
  fs::path relative;
  for (auto part : split(name)) relative /= std::string(part);
  for (const auto& root : roots_) {
    std::error_code ec;
    if (fs::is_directory(root / relative, ec)) return true;
  }
  return false;
}

std::optional<fs::path> Importer::shared_library_of(const std::string& name) {
  // The name is a checked dotted name: its segments are identifiers, so the
  // path stays below the root unless a link leads out of it.
  auto parts = split(name);
  fs::path relative;
  // Every segment but the last becomes a folder: "a.b.c" becomes a/b/c.so.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) relative /= std::string(parts[i]);
  relative /= std::string(parts.back()) + ".so";
  for (const auto& root : roots_) {
    std::error_code ec;
    fs::path file = root / relative;
    if (!fs::is_regular_file(file, ec)) continue;
    // A file whose real path leaves the root it was found under raises ImportError rather than
    // falling through to later roots.
    fs::path real = fs::canonical(file, ec);
    if (ec || !lies_under(real, root)) {
      throw ImportError(name, "module '" + name + "': " + file.string() + " leads outside the module search path");
    }
    // The first root that holds the file wins.
    return real;
  }
  return std::nullopt;
}

void Importer::open_library(const std::string& name, const fs::path& file) {
  // Keyed by canonical path, so a library reached through two names is opened once.
  if (opened_.contains(file)) return;
  // Never closed: the library's registrations and bound objects stay in use.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw ImportError(name, "module '" + name + "': cannot open " + file.string() + ": " + (why ? why : "unknown error"));
  }
  opened_.insert(file);
  // Opening ran the library's static initialisers, which push Registrations, and reindexing makes
  // them findable.
  refresh_index();
}

Module& Importer::import(const std::string& name) {
  std::lock_guard lock(mutex);
  if (auto it = loaded_.find(name); it != loaded_.end()) return *it->second;
  if (!is_valid_module_name(name)) throw ModuleNotFoundError(name);
  if (loading_.contains(name)) {
    throw ImportError(name, "module '" + name + "' is imported while it is being loaded (circular import)");
  }
  // Parents first. A parent that is still loading (its load function imports
  // this module) is left to finish.
  if (auto dot = name.rfind('.'); dot != std::string::npos) {
    std::string parent = name.substr(0, dot);
    // For "a.b.c" this imports "a.b", which first imports "a", so packages load from the outermost
    // inwards.
    if (!loading_.contains(parent)) import(parent);
    // The parent's load function may already have imported this module.
    if (auto it = loaded_.find(name); it != loaded_.end()) return *it->second;
  }

  refresh_index();
  init_search_path();
  auto found = registered_.find(name);
  if (found == registered_.end()) {
    // A library file is only looked for when no registration already has the name.
    if (auto file = shared_library_of(name)) {
      open_library(name, *file);
      found = registered_.find(name);
      if (found == registered_.end()) {
        throw ImportError(name, "module '" + name + "': " + file->string() + " does not register it");
      }
    }
  }
  // Checked after a possible library open, so a duplicate that the library adds is caught too.
  if (registered_twice_.contains(name)) {
    throw ImportError(name, "module '" + name + "' is registered more than once");
  }
  bool package = has_children(name);
  // A package with no registration still gets a module, one with no members.
  if (found == registered_.end() && !package) throw ModuleNotFoundError(name);

  auto module = std::make_unique<Module>(name, package);
  // The name is removed from loading_ on both paths, so a failed load leaves nothing in loaded_
  // and a later import retries it.
  loading_.insert(name);
  try {
    if (found != registered_.end() && found->second->load != nullptr) found->second->load(*module);
  } catch (...) {
    loading_.erase(name);
    throw;
  }
  loading_.erase(name);
  // Members are sorted before the module is stored, so any reader that finds it in loaded_ sees
  // the final order.
  detail::ModuleAccess::publish(*module);
  return *loaded_.emplace(name, std::move(module)).first->second;
}

}  // namespace

// If the compare-exchange fails, it reloads head with the current value and the loop re-points
// next, so each registration is linked in once. The release ordering pairs with the acquire load
// in refresh_index, making name and load visible to the indexer.
Registration::Registration(const char* module_name, LoadFunction load_function) noexcept
    : name(module_name), load(load_function) {
  const Registration* head = g_registrations.load(std::memory_order_relaxed);
  do {
    next = head;
  } while (!g_registrations.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
}

ImportError::ImportError(std::string name, const std::string& message)
    : std::runtime_error(message), name_(std::move(name)) {}
ImportError::~ImportError() = default;

ModuleNotFoundError::ModuleNotFoundError(std::string name)
    : ImportError(name, "No module named '" + name + "'") {}
ModuleNotFoundError::~ModuleNotFoundError() = default;

Module::Module(std::string name, bool is_package) : name_(std::move(name)), package_(is_package) {}
Module::~Module() = default;

// Linear scan in member order.
const Value* Module::find(std::string_view name) const noexcept {
  for (const Member& member : members_) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

const Value& Module::get(std::string_view name) const {
  if (const Value* value = find(name)) return *value;
  throw KeyError(std::string(name), "module '" + name_ + "' has no member '" + std::string(name) + "'");
}

void Module::bind(std::string name, Value value) {
  if (!is_identifier(name)) throw ValueError("module '" + name_ + "': bad member name '" + name + "'");
  // An object value needs a non-null address, but a class entry has none and is allowed.
  if (!value.is_class() && value.address() == nullptr) {
    throw ValueError("module '" + name_ + "': member '" + name + "' is a null object");
  }
  // Rebinding a name replaces the value and keeps the member's position.
  for (Member& member : members_) {
    if (member.name == name) {
      member.value = std::move(value);
      return;
    }
  }
  members_.push_back(Member{std::move(name), std::move(value)});
}

// The copied Value shares the object, so an owned object is held by both modules.
void Module::bind_from(std::string_view from, std::string_view member, std::string as) {
  const Value& value = import_module(from).get(member);
  bind(as.empty() ? std::string(member) : std::move(as), value);
}

Module& import_module(std::string_view name) { return Importer::instance().import(std::string(name)); }

const Module* loaded_module(std::string_view name) { return Importer::instance().loaded(name); }

// children returns a std::map, so siblings come in segment order. Plain modules are reported
// without being imported, and only sub-packages are imported so that the walk can descend.
void walk_packages(const Module& package, const std::function<void(const WalkEntry&)>& visit,
                   const std::function<void(const std::string&)>& on_error) {
  if (!package.is_package()) return;
  for (const auto& [segment, is_package] : Importer::instance().children(package.name())) {
    std::string name = package.name() + "." + segment;
    visit(WalkEntry{name, is_package});
    if (!is_package) continue;
    const Module* sub = nullptr;
    try {
      sub = &import_module(name);
    } catch (const std::exception&) {
      // Only import failures derived from std::exception reach on_error. Exceptions thrown by
      // visit are not caught here.
      if (on_error) on_error(name);
      continue;
    }
    walk_packages(*sub, visit, on_error);
  }
}

std::vector<std::string> search_path() { return Importer::instance().search_path(); }
void set_search_path(std::vector<std::string> folders) { Importer::instance().set_search_path(std::move(folders)); }
void add_search_path(std::string folder) { Importer::instance().add_search_path(folder); }

// Every dot-separated part must be an identifier, so "a..b", ".a" and "a." all fail.
bool is_valid_module_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    if (!is_identifier(name.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace korvantis::modules
