#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <korvantis/modules/class_info.hpp>
#include <korvantis/modules/register.hpp>

namespace korvantis::modules {

namespace detail {
struct ModuleAccess;
}

/// A module could not be imported; carries the module's dotted name.
class ImportError : public std::runtime_error {
 public:
  ImportError(std::string name, const std::string& message);
  ~ImportError() override;
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

/// No module of that name exists. what(): "No module named 'shop.orders'".
class ModuleNotFoundError : public ImportError {
 public:
  explicit ModuleNotFoundError(std::string name);
  ~ModuleNotFoundError() override;
};

/// One top-level member of a module.
struct Member {
  std::string name;
  Value value;
};

/// A module: a dotted name and the members its load function bound. Every
/// dotted prefix of a module's name is a package; a package may have a module
/// of its own (registered under the package's name) or none (no members).
/// Once imported a module is never unloaded and its members never change, so
/// a loaded module may be read from any thread.
class Module {
 public:
  explicit Module(std::string name, bool is_package = false);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  const std::string& name() const noexcept { return name_; }
  /// True when other modules lie below this name.
  bool is_package() const noexcept { return package_; }

  /// The members, in ascending order of name once the module is loaded.
  const std::vector<Member>& members() const noexcept { return members_; }
  /// The member `name`, or nullptr.
  const Value* find(std::string_view name) const noexcept;
  /// The member `name`; throws korvantis::KeyError when there is none.
  const Value& get(std::string_view name) const;

  // For load functions.

  /// Binds `object` (a namespace-scope object that outlives the module) under `name`.
  template <BindableObject T>
  void bind(std::string name, T& object) {
    bind(std::move(name), Value::reference(object));
  }
  /// Binds an owned object under `name`.
  template <class T>
  void bind(std::string name, std::shared_ptr<T> object) {
    bind(std::move(name), Value::object(std::move(object)));
  }
  /// Binds a class entry under `name`.
  void bind(std::string name, const ClassInfo& class_entry) { bind(std::move(name), Value(class_entry)); }
  /// Binds `value` under `name`, replacing an earlier binding of that name.
  void bind(std::string name, Value value);
  /// Binds T's class entry under the class's own name.
  template <class T>
  void bind_class() {
    const ClassInfo& info = class_of<T>();
    bind(info.name(), info);
  }
  /// Imports the module `from` and binds its member `member` here under `as`
  /// (default: the member's own name).
  void bind_from(std::string_view from, std::string_view member, std::string as = {});


 private:
  friend struct detail::ModuleAccess;

  std::string name_;
  bool package_;
  std::vector<Member> members_;
};

/// Imports the module `name`: loads its parent packages first, then runs its
/// load function once per process and returns the module. A name that is
/// already loaded returns the same module and runs nothing. A module is found
/// among the registered ones first, then as a shared library on the search
/// path. Throws ModuleNotFoundError when no such module exists (nor a
/// package of that name), ImportError when it cannot be loaded, and whatever
/// its load function throws; a failed load publishes nothing, and a later
/// import tries again. Thread-safe (imports run one at a time).
Module& import_module(std::string_view name);

/// The loaded module `name`, or nullptr when it is not loaded.
const Module* loaded_module(std::string_view name);

/// One module or sub-package reported by walk_packages().
struct WalkEntry {
  std::string name;  ///< full dotted name
  bool is_package;
};

/// Walks everything below `package`: reports its children in name order, each
/// sub-package before its own contents. To look inside a sub-package it
/// imports it (after reporting it); when that import fails it calls
/// `on_error` with the sub-package's name and skips what lies inside.
/// `visit` may import modules; what it throws ends the walk.
void walk_packages(const Module& package, const std::function<void(const WalkEntry&)>& visit,
                   const std::function<void(const std::string&)>& on_error);

/// The folders searched for shared-library modules, in order. Initially the
/// ':'-separated list in KORVANTIS_MODULE_PATH. Module "a.b.c" is the file
/// a/b/c.so under one of them, package "a.b" the folder a/b (its own module,
/// if any, a/b.so). A library registers its module(s) with KORVANTIS_MODULE
/// and is opened when its module is first imported; it is never closed.
std::vector<std::string> search_path();
void set_search_path(std::vector<std::string> folders);
void add_search_path(std::string folder);

/// True when `name` is a well-formed dotted name (identifiers joined by '.').
bool is_valid_module_name(std::string_view name) noexcept;

}  // namespace korvantis::modules
