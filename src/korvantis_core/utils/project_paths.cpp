// CoreUtil's project paths: finding the project root, resolving paths against
// it or the home directory, and removing files or trees.
#include <korvantis_core/utils/common_kit.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace korvantis_core {
namespace {

namespace fs = std::filesystem;

// Lexical normal form: repeated separators and "." components and a trailing
// separator drop out; ".." stays. The empty path is ".".
fs::path normalise(const fs::path& path) {
  const std::string& text = path.native();
  std::string out = !text.empty() && text.front() == '/' ? "/" : "";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string_view part(text.data() + i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? fs::path(".") : fs::path(out);
}

// Absolute, symbolic links followed as far as the path exists, ".." collapsed.
fs::path resolve(const fs::path& path) {
  fs::path result = fs::weakly_canonical(fs::absolute(path));
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
}

fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
    throw fs::filesystem_error("cannot determine the home directory", "~",
                               std::error_code(rc != 0 ? rc : ENOENT, std::generic_category()));
  return found->pw_dir;
}

// Searched under the mutex by the first successful call, then only read.
std::mutex root_mutex;
std::atomic<const fs::path*> root_path{nullptr};

}  // namespace

fs::path CoreUtil::get_root_path() {
  if (const fs::path* root = root_path.load(std::memory_order_acquire)) return *root;
  std::lock_guard guard(root_mutex);
  if (const fs::path* root = root_path.load(std::memory_order_acquire)) return *root;
  const fs::path start = fs::canonical(fs::current_path());
  fs::path directory = start;
  for (;;) {
    bool marked = false;
    for (const char* marker : kRootMarkers) {
      std::error_code ec;
      const bool exists = fs::exists(directory / marker, ec);
      if (ec) throw fs::filesystem_error("cannot probe the project root marker", directory / marker, ec);
      if (exists) {
        marked = true;
        break;
      }
    }
    if (marked) break;
    if (directory == directory.parent_path()) {
      std::cout << "没找到项目目录，设置项目目录为当前目录" << std::endl;
      directory = start;
      break;
    }
    directory = directory.parent_path();
  }
  root_path.store(new fs::path(directory), std::memory_order_release);  // kept for the process
  return directory;
}

fs::path CoreUtil::get_path(const std::optional<fs::path>& path) {
  const fs::path normal = normalise(path.value_or(fs::path()));
  auto part = normal.begin();
  if (part != normal.end() && *part == "~") {
    fs::path result = home_directory();
    for (++part; part != normal.end(); ++part) result /= *part;
    return result;
  }
  if (normal.is_absolute()) return normal;
  if (normal.native().front() == '.') return resolve(normal);
  return resolve(get_root_path() / normal);
}

fs::path CoreUtil::get_config_path() { return resolve(get_root_path() / "config"); }
fs::path CoreUtil::get_web_path() { return resolve(get_root_path() / "web"); }
fs::path CoreUtil::get_admin_path() { return resolve(get_root_path() / "admin"); }

void CoreUtil::remove_path(const std::optional<fs::path>& file_or_path) {
  if (!file_or_path) return;
  const fs::path& path = *file_or_path;
  const fs::file_status target = fs::status(path);  // follows links; a dangling one is "not found"
  if (!fs::exists(target)) return;
  if (fs::is_regular_file(target)) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot remove", path, ec);
    return;
  }
  if (fs::is_directory(target)) {
    if (fs::is_symlink(fs::symlink_status(path)))
      throw fs::filesystem_error("cannot remove a symbolic link to a directory", path,
                                 std::make_error_code(std::errc::not_a_directory));
    fs::remove_all(path);
  }
}

}  // namespace korvantis_core
