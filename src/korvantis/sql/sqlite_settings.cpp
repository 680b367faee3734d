// SQLite connect settings: the URL and the connect arguments.
#include <korvantis/sql/detail/sqlite.hpp>

#include <atomic>
#include <cstdint>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/seconds.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/url.hpp>

namespace korvantis::sql::detail::sqlite {

Settings make_settings(const Url& url, const ConnectArgs& args) {
  static std::atomic<std::uint64_t> memory_count{0};
  Settings settings;
  if (url.host) throw ValueError("SQLite URL takes no host: use sqlite:///relative.db or sqlite:////absolute.db");
  if (url.is_memory()) {
    settings.filename = "file:/korvantis-memory-" + std::to_string(reinterpret_cast<std::uintptr_t>(&memory_count)) +
                        "-" + std::to_string(memory_count.fetch_add(1)) + "?vfs=memdb";
    settings.uri = true;
  } else {
    settings.filename = *url.database;
    settings.wal = true;
  }
  for (const auto& [key, value] : args) {
    if (key == "timeout") {
      settings.busy_timeout = seconds_setting("connect argument 'timeout'", value, ZeroSeconds::kAccepted);
    } else if (key == "read_only") {
      if (!value.is_bool()) throw ValueError("connect argument 'read_only' must be true or false");
      settings.read_only = value.get_bool();
    } else if (key == "command_timeout") {
      if (value.is_null()) {
        settings.command_timeout.reset();  // no limit
        continue;
      }
      settings.command_timeout = seconds_setting("connect argument 'command_timeout'", value);
    } else if (key == "check_same_thread" || key == "uri" || key == "isolation_level") {
      // Meaningful for other SQLite bindings; connections here are never shared between threads at once.
    } else {
      throw InterfaceError("Unknown SQLite connect argument '" + std::string(key) + "'");
    }
  }
  return settings;
}

}  // namespace korvantis::sql::detail::sqlite
