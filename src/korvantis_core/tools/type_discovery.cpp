#include <korvantis_core/tools/type_discovery.hpp>

#include <exception>

#include <korvantis/modules/module.hpp>
#include <korvantis_core/logger/journal_.hpp>

namespace korvantis_core {

namespace modules = korvantis::modules;

namespace {

using ModuleScan = void (*)(const modules::Module&, const modules::ClassInfo&, const ClassScanner::Predicate&,
                            ScanResult&);

ScanResult search(std::string_view package_name, const modules::ClassInfo& base_class,
                  const ClassScanner::Predicate& predicate, ModuleScan scan, bool scan_own_module) {
  ScanResult result;
  const modules::Module* package = nullptr;
  try {
    package = &modules::import_module(package_name);
  } catch (const modules::ModuleNotFoundError& e) {
    logging.error("无法导入包 " + std::string(package_name) + ": " + e.what());
    return result;
  }
  if (!package->is_package()) {
    scan(*package, base_class, predicate, result);
    return result;
  }
  modules::walk_packages(
      *package,
      [&](const modules::WalkEntry& entry) {
        // Anything thrown that is no std::exception (a forced unwind) is no
        // failure of the module and passes through.
        try {
          scan(modules::import_module(entry.name), base_class, predicate, result);
        } catch (const std::exception& e) {
          logging.error("导入模块 " + entry.name + " 失败: " + e.what());
        }
      },
      [](const std::string& name) { logging.error("导入错误: " + name); });
  if (scan_own_module) scan(*package, base_class, predicate, result);
  return result;
}

}  // namespace

bool ScanResult::insert(std::string key, modules::Value value) {
  if (contains(key)) return false;
  entries_.emplace_back(std::move(key), std::move(value));
  return true;
}

const modules::Value* ScanResult::find(std::string_view key) const noexcept {
  for (const Entry& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

std::vector<std::string> ScanResult::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(entry.first);
  return out;
}

ScanResult ClassScanner::find_classes(std::string_view package_name, const modules::ClassInfo& base_class,
                                      const Predicate& predicate) {
  return search(package_name, base_class, predicate, &ClassScanner::_scan_module, false);
}

ScanResult ClassScanner::find_classes_instances(std::string_view package_name, const modules::ClassInfo& base_class,
                                                const Predicate& predicate) {
  return search(package_name, base_class, predicate, &ClassScanner::_scan_module_for_instances, true);
}

void ClassScanner::_scan_module(const modules::Module& module, const modules::ClassInfo& base_class,
                                const Predicate& predicate, ScanResult& result) {
  for (const modules::Member& member : module.members()) {
    const modules::ClassInfo* cls = member.value.as_class();
    if (cls == nullptr) continue;
    if (!cls->derives_from(base_class) || cls == &base_class) continue;
    if (predicate && !predicate(member.value)) continue;
    result.insert(cls->module() + "." + cls->name(), member.value);
  }
}

void ClassScanner::_scan_module_for_instances(const modules::Module& module, const modules::ClassInfo& base_class,
                                              const Predicate& predicate, ScanResult& result) {
  for (const modules::Member& member : module.members()) {
    if (!member.value.is_instance_of(base_class) || member.value.is_class()) continue;
    if (predicate && !predicate(member.value)) continue;
    result.insert(module.name() + "." + member.name, member.value);
  }
}

KORVANTIS_DEFINE_CLASS(ClassScanner, "korvantis_core.tools.type_discovery")

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.tools.type_discovery", [](korvantis::modules::Module& m) {
  korvantis_core::Logger_::instance();
  m.bind_class<korvantis_core::ClassScanner>();
});
