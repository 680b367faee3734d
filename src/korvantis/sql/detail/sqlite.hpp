#pragma once

// What the SQLite driver's files share: connect settings and the write gate
// of a database file. Not API.

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <korvantis/base/task.hpp>
#include <korvantis/base/detail/hand_off.hpp>
#include <korvantis/sql/driver.hpp>

namespace korvantis::sql::detail::sqlite {

struct Settings {
  std::string filename;
  bool uri = false;
  bool wal = false;
  bool read_only = false;  // opens an existing file without changing it
  std::chrono::milliseconds busy_timeout{5000};
  std::optional<std::chrono::milliseconds> command_timeout{std::chrono::seconds(30)};
};

/// The settings of a connector for `url` and its connect arguments. Throws
/// ValueError for a bad URL or value, InterfaceError for an unknown argument.
Settings make_settings(const Url& url, const ConnectArgs& args);

/// The turn to write one database file, shared by the process's connections
/// to it. Asynchronous waiters queue first come, first served; a blocking
/// waiter (a synchronous connection) waits on a condition.
class WriteGate {
 public:
  bool try_acquire();

  /// False when the gate was not handed over within `timeout`.
  Task<bool> acquire(std::chrono::milliseconds timeout);

  bool acquire_blocking(std::chrono::milliseconds timeout);

  void release();

  /// The gate of the database keyed `key` (gate_key()), shared with every other connector to it.
  static std::shared_ptr<WriteGate> of(const std::string& key);

 private:
  void leave(const std::shared_ptr<korvantis::detail::HandOff>& waiter);
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
  int blocked_ = 0;
  std::list<std::shared_ptr<korvantis::detail::HandOff>> waiters_;
};

/// One key per database file however its name is written (relative or
/// absolute, with "." or "..", through a symbolic link). A file not created
/// yet is keyed by the real path of its folder and its name.
std::string gate_key(const Settings& settings);

}  // namespace korvantis::sql::detail::sqlite
