/*
 * Defines the class entries and the values that carry them. A ClassInfo holds a name, a module
 * name and its direct bases, each paired with an upcast function. derives_from and cast both walk
 * that base graph depth first, and both treat root() as a base of every class. root() and the
 * built-in entries are function-local statics, so each is built on first use and keeps one
 * address, which is what identity comparisons rely on. A Value pairs either an object pointer or a
 * class entry with its ClassInfo.
 */
#include <korvantis/modules/class_info.hpp>

namespace korvantis::modules {

ClassInfo::ClassInfo(std::string name, std::string module, std::vector<Base> bases)
    : name_(std::move(name)), module_(std::move(module)), bases_(std::move(bases)) {}

ClassInfo::~ClassInfo() = default;

const ClassInfo& ClassInfo::root() noexcept {
  static const ClassInfo info("object", "builtins", {});
  return info;
}

bool ClassInfo::derives_from(const ClassInfo& other) const noexcept {
  // Classes are the same only if their addresses are equal, and root() matches any class even when
  // it lists no bases.
  if (this == &other || &other == &root()) return true;
  for (const Base& base : bases_) {
    if (base.info->derives_from(other)) return true;
  }
  return false;
}

void* ClassInfo::cast(void* object, const ClassInfo& target) const noexcept {
  if (this == &target || &target == &root()) return object;
  for (const Base& base : bases_) {
    // Each base receives the pointer already adjusted by its own upcast before the search
    // recurses, and the first match in base order wins.
    if (void* found = base.info->cast(base.upcast(object), target)) return found;
  }
  return nullptr;
}

const ClassInfo& korvantis_class_of(ClassTag<std::string>) {
  static const ClassInfo info("str", "builtins", {});
  return info;
}
const ClassInfo& korvantis_class_of(ClassTag<bool>) {
  static const ClassInfo info("bool", "builtins", {});
  return info;
}
const ClassInfo& korvantis_class_of(ClassTag<int>) {
  static const ClassInfo info("int", "builtins", {});
  return info;
}
const ClassInfo& korvantis_class_of(ClassTag<long>) {
  static const ClassInfo info("long", "builtins", {});
  return info;
}
const ClassInfo& korvantis_class_of(ClassTag<long long>) {
  static const ClassInfo info("long long", "builtins", {});
  return info;
}
const ClassInfo& korvantis_class_of(ClassTag<double>) {
  static const ClassInfo info("float", "builtins", {});
  return info;
}

Value::Value(const ClassInfo& class_entry) noexcept : class_(&class_entry), is_class_(true) {}

Value::Value(std::shared_ptr<void> object, const ClassInfo& object_class) noexcept
    : object_(std::move(object)), class_(&object_class), is_class_(false) {}

bool Value::is_instance_of(const ClassInfo& base) const noexcept {
  // A class entry is an instance of root only, never of the class it describes.
  if (is_class()) return &base == &ClassInfo::root();
  return class_->derives_from(base);
}

namespace detail {

std::string short_class_name(std::string_view spelled) {
  auto colon = spelled.rfind("::");
  // For "ns::Foo" this keeps "Foo", and leading spaces are also trimmed.
  if (colon != std::string_view::npos) spelled.remove_prefix(colon + 2);
  while (!spelled.empty() && spelled.front() == ' ') spelled.remove_prefix(1);
  return std::string(spelled);
}

}  // namespace detail

}  // namespace korvantis::modules
