#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>

namespace korvantis_core {

/// Project paths and JSON text conversions. No state besides the project root;
/// every operation is class-level and may be called from any thread.
class CoreUtil {
 public:
  using Bytes = std::vector<std::uint8_t>;

  /// Entry names that mark a directory as the project root (file or directory).
  static constexpr const char* kRootMarkers[] = {"README.md", ".git", "vcpkg.json", "conanfile.py",
                                                  "CMakePresets.json"};

  /// JSON text of `source`: members in their own order, ", " and ": " as
  /// separators, pure ASCII (\uXXXX escapes), floats in their shortest
  /// round-trip form, NaN / Infinity / -Infinity. Throws korvantis::TypeError
  /// "无法将 dict：... 转为 str" for text that is not valid UTF-8.
  static std::string dict_to_str(const korvantis::json::object& source);
  /// As dict_to_str, as bytes; the TypeError ends " 转为 bytes".
  static Bytes dict_to_bytes(const korvantis::json::object& source);
  /// Reads a JSON text (NaN, Infinity and -Infinity accepted; a repeated key
  /// keeps its first position and its last value). The document null gives
  /// std::nullopt. Throws korvantis::ValueError "无法将 str '...' 转换为 dict"
  /// for invalid JSON (and integers beyond 64 bits, floats out of range),
  /// korvantis::TypeError for a valid document that is not an object, and the
  /// UTF-8 decoder's ValueError for invalid UTF-8.
  static std::optional<korvantis::json::object> str_to_dict(std::string_view source);
  /// Decodes `source` as UTF-8 (korvantis::ValueError naming the bad byte),
  /// then as str_to_dict.
  static std::optional<korvantis::json::object> bytes_to_dict(const Bytes& source);

  /// The project root: the nearest directory at or above the working directory
  /// holding one of kRootMarkers, else the working directory (with one line on
  /// standard output). Found by the first successful call, then kept.
  /// Throws std::filesystem::filesystem_error when a directory cannot be probed.
  static std::filesystem::path get_root_path();
  /// The absolute form of `path`: "~" first component: the home directory;
  /// absolute: unchanged; text beginning with "." after lexical normalising
  /// (also none, "" and "."): resolved against the working directory;
  /// anything else: resolved under the project root. Creates nothing.
  static std::filesystem::path get_path(const std::optional<std::filesystem::path>& path = std::nullopt);
  /// The project root joined with "config", "web", "admin", resolved.
  static std::filesystem::path get_config_path();
  static std::filesystem::path get_web_path();
  static std::filesystem::path get_admin_path();
  /// Deletes a file or a whole directory tree; none or nothing there: no-op.
  /// A symbolic link to a directory is refused (std::filesystem::filesystem_error);
  /// sockets, pipes and devices are left alone.
  static void remove_path(const std::optional<std::filesystem::path>& file_or_path);
};

}  // namespace korvantis_core
