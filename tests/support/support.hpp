#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvantis/log/log.hpp>

namespace korvantis::testing {

/// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  /// Writes `text` to `relative` under the folder (parents created) and returns its path.
  std::filesystem::path write(const std::string& relative, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

/// The source tree the tests were built from.
std::filesystem::path source_dir();

/// Makes a project root of the process's own the working directory: a
/// temporary folder with the root marker README.md and a copy of the source
/// tree's config/ folder (the shipped settings and access model), removed when
/// the process ends. The test main calls it before the first test, so that
/// tests pass from a build folder outside the source tree.
const std::filesystem::path& enter_project_root();

/// Writes a settings document and points KORVANTIS_CONFIG at it. The document
/// is `yaml` as given; it stays until the process ends.
std::filesystem::path use_settings(std::string_view yaml);

/// The URL in the environment variable `name`. Unset: the calling test is
/// skipped locally, and fails when CI=true.
#define KORVANTIS_REQUIRE_ENV_URL(var, name)                                         \
  std::string var;                                                                   \
  if (auto _url = ::korvantis::testing::env_url(name)) {                             \
    var = *_url;                                                                     \
  } else if (::korvantis::testing::in_ci()) {                                        \
    FAIL() << name << " is not set, and CI=true";                                    \
  } else {                                                                           \
    GTEST_SKIP() << name << " is not set";                                           \
  }

std::optional<std::string> env_url(const char* name);
bool in_ci();

/// A TCP port of 127.0.0.1 that nothing listens on right now (for servers a
/// test starts itself, and for "unreachable server" cases).
std::uint16_t free_port();

/// A name unique within the machine, for tables, keys and folders.
std::string unique_name(std::string_view prefix);

/// Captures the lines of a logger (the root by default) while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view logger = "root");
  ~LogCapture();
  std::vector<std::string> lines() const { return handler_->lines(); }
  /// Lines containing `needle`.
  std::size_t count(std::string_view needle) const;

 private:
  korvantis::log::Logger* logger_;
  std::shared_ptr<korvantis::log::CaptureHandler> handler_;
};

}  // namespace korvantis::testing
