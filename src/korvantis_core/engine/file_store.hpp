#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <korvantis/base/registry.hpp>

namespace korvantis_core {

/// The process-wide registry of named storage directories, one for each
/// enabled entry of `storage.disk`, created when it loads. A relative entry
/// path is placed under the project root. After loading it is only read.
class DiskEngine : public korvantis::RegistrySingleton<DiskEngine> {
 public:
  using Pools = std::vector<std::pair<std::string, std::filesystem::path>>;

  /// With an empty `child_path`, the directory registered under `name` (the
  /// disk is not consulted). Otherwise that directory joined with `child_path`,
  /// created with its missing parents. Throws korvantis::KeyError for an
  /// unregistered name, korvantis::ValueError (creating nothing) for an absolute
  /// `child_path` or one whose "." and ".." segments lead out of the location,
  /// std::filesystem::filesystem_error when the directory cannot be created.
  /// Thread-safe.
  std::filesystem::path get_path(const std::string& name, const std::string& child_path = "") const;
  /// Does nothing: the registry holds no open resource.
  void close() {}
  /// The registered locations in registration order.
  const Pools& pools() const noexcept { return _pools; }

  ~DiskEngine();

 private:
  friend korvantis::RegistrySingleton<DiskEngine>;
  DiskEngine() = default;
  void _load();

  Pools _pools;
};

}  // namespace korvantis_core
