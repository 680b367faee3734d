#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korvantis/modules/class_info.hpp>

namespace korvantis::modules {
class Module;
}

namespace korvantis_core {

/// What a search found, in the order found. A key, once present, keeps its first value.
class ScanResult {
 public:
  using Entry = std::pair<std::string, korvantis::modules::Value>;

  /// Adds `value` under `key` unless the key is present; false when it was.
  bool insert(std::string key, korvantis::modules::Value value);
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  /// The value under `key`, or nullptr.
  const korvantis::modules::Value* find(std::string_view key) const noexcept;
  std::vector<std::string> keys() const;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

/// Searches a package (a dotted name) and everything below it for classes
/// derived from a base class, or for module-level objects that are instances
/// of it; loading every module on the way, so their declarations take effect.
/// No state; runs wholly on the caller's thread.
class ClassScanner {
 public:
  /// Takes a candidate (a class entry or an object); false drops it.
  using Predicate = std::function<bool(const korvantis::modules::Value&)>;

  ClassScanner() = delete;

  /// Classes derived from `base_class` (not `base_class` itself), keyed by
  /// their home module, ".", their name. A missing package is logged and
  /// gives an empty result; a module that fails below it is logged and skipped.
  static ScanResult find_classes(std::string_view package_name,
                                 const korvantis::modules::ClassInfo& base_class = korvantis::modules::ClassInfo::root(),
                                 const Predicate& predicate = {});

  /// Objects (not classes) that are instances of `base_class`, keyed by the
  /// module holding them, ".", the member's name; the package's own module
  /// comes last. Failures as find_classes().
  static ScanResult find_classes_instances(
      std::string_view package_name,
      const korvantis::modules::ClassInfo& base_class = korvantis::modules::ClassInfo::root(),
      const Predicate& predicate = {});

  /// Adds the qualifying classes that `module` holds to `result`.
  static void _scan_module(const korvantis::modules::Module& module, const korvantis::modules::ClassInfo& base_class,
                           const Predicate& predicate, ScanResult& result);
  /// Adds the qualifying objects that `module` holds to `result`.
  static void _scan_module_for_instances(const korvantis::modules::Module& module,
                                         const korvantis::modules::ClassInfo& base_class, const Predicate& predicate,
                                         ScanResult& result);
};

KORVANTIS_DECLARE_CLASS(ClassScanner);

}  // namespace korvantis_core
