/*
 * Keeps the table of named storage directories built from the enabled `storage.disk` entries and
 * hands out paths inside them. _load empties the table, then creates each enabled entry's
 * directory and records it under its name. get_path finds a name, checks by normalised path
 * components that a requested child stays inside that directory, and only then creates the child.
 * Both go through make_directory, so a path that occupies its place as a plain file makes them
 * throw.
 */
#include <korvantis_core/engine/file_store.hpp>

#include <algorithm>
#include <system_error>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/logger/journal_.hpp>
#include <korvantis_core/utils/common_kit.hpp>

namespace korvantis_core {

namespace fs = std::filesystem;

namespace {

// Creates `dir` with its parents; a file standing in its place is a failure
// (create_directories alone would report that as "nothing to do").
void make_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw fs::filesystem_error("cannot create directory", dir, ec);
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("cannot create directory", dir, std::make_error_code(std::errc::file_exists));
  }
}

// The components of `p` after lexical normalisation, without a trailing empty one.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p.lexically_normal()) out.push_back(part);
  // Normalising a path that ends in a separator leaves an empty last component: "/data/a/" gives
  // "/", "data", "a", "", which after the pop compares equal to "/data/a".
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

void DiskEngine::_load() {
  // Starting from an empty table drops names no longer configured; if make_directory throws, the
  // entries recorded before the failing one stay registered.
  _pools = Pools{};
  const fs::path root = CoreUtil::get_root_path();
  logging.debug_line();
  logging.info("加载: .yaml - storage - disk");
  logging.debug_line();
  for (const DiskSetting& entry : AppConfig().storage.disk) {
    if (!entry.enabled) {
      logging.warning("disk 禁用 name: " + entry.name + " 如需启用，请设置 enabled: true ");
      continue;
    }
    const fs::path location = root / entry.path;  // an absolute path replaces the root
    make_directory(location);
    logging.debug("disk 载入 name: " + entry.name + " -> " + location.string() + " ");
    auto it = std::find_if(_pools.begin(), _pools.end(), [&](const auto& p) { return p.first == entry.name; });
    if (it != _pools.end()) {
      it->second = location;  // the last entry of a name wins
    } else {
      _pools.emplace_back(entry.name, location);
    }
  }
}

fs::path DiskEngine::get_path(const std::string& name, const std::string& child_path) const {
  auto it = std::find_if(_pools.begin(), _pools.end(), [&](const auto& p) { return p.first == name; });
  if (it == _pools.end()) throw korvantis::KeyError(name);
  const fs::path& location = it->second;
  if (child_path.empty()) return location;
  const fs::path child(child_path);
  if (child.is_absolute()) {
    throw korvantis::ValueError("child path of disk location '" + name + "' must be relative");
  }
  const fs::path joined = location / child;
  // compared by components so that "/data/a" never admits "/data/ab"
  const auto base = components(location);
  const auto target = components(joined);
  // Example: location "/data/a" with child "x/../y" normalises to "/data/a/y", whose first three
  // components match, so it is inside. Child "../ab" gives "/data/ab", which differs at "ab" and
  // is refused before anything is created.
  const bool inside = target.size() >= base.size() && std::equal(base.begin(), base.end(), target.begin()) &&
                      std::none_of(target.begin() + static_cast<std::ptrdiff_t>(base.size()), target.end(),
                                   [](const fs::path& part) { return part == ".."; });
  if (!inside) {
    throw korvantis::ValueError("child path leaves disk location '" + name + "'");
  }
  make_directory(joined);
  return joined;
}

DiskEngine::~DiskEngine() { _pools.clear(); }

}  // namespace korvantis_core

// The module's initialiser only obtains the logger instance.
KORVANTIS_MODULE("korvantis_core.engine.file_store", [](korvantis::modules::Module&) {
  korvantis_core::Logger_::instance();
});
