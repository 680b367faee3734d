#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis::log {

/// Level numbers; any integer is a valid level, these are the named ones.
inline constexpr int kNotSet = 0;
inline constexpr int kDebug = 10;
inline constexpr int kInfo = 20;
inline constexpr int kWarning = 30;
inline constexpr int kError = 40;
inline constexpr int kCritical = 50;

/// "DEBUG", "INFO", ... or "Level N" for an unnamed level.
std::string level_name(int level);

struct Record {
  std::string logger;
  int level = kNotSet;
  std::string message;
};

/// Turns a record into one line (without the line end).
using Formatter = std::function<std::string(const Record&)>;

/// "name:LEVEL  : message", the level name left-aligned in 7 characters.
std::string default_format(const Record& record);

/// Receives records. emit() may be called from several threads at once;
/// implementations serialise their own output.
class Handler {
 public:
  virtual ~Handler();
  virtual void emit(const Record& record) = 0;
  void set_formatter(Formatter formatter);
  std::string format(const Record& record) const;

 private:
  Formatter formatter_ = default_format;
};

/// Writes one line a record to standard error.
class StreamHandler : public Handler {
 public:
  StreamHandler();
  ~StreamHandler() override;
  void emit(const Record& record) override;
};

/// Keeps formatted lines in memory (tests).
class CaptureHandler : public Handler {
 public:
  ~CaptureHandler() override;
  void emit(const Record& record) override;
  std::vector<std::string> lines() const;
  std::vector<Record> records() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<std::string> lines_;
};

/// A named logger. Names are dotted; the root logger has the name "root".
/// A logger without a level of its own takes its nearest ancestor's; records
/// pass to its handlers and then to its ancestors' handlers. Thread-safe.
class Logger {
 public:
  const std::string& name() const noexcept { return name_; }
  /// The logger's own level, kNotSet when it has none.
  int level() const noexcept;
  void set_level(int level) noexcept;
  /// The level that filters this logger's records.
  int effective_level() const noexcept;
  bool enabled_for(int level) const noexcept { return level >= effective_level(); }

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  bool has_handlers() const;
  void set_propagate(bool propagate) noexcept;

  /// Writes `message` at `level` when enabled.
  void log(int level, std::string_view message);

  Logger(std::string name, Logger* parent);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  void handle(const Record& record);
  struct State;
  std::string name_;
  Logger* parent_;
  std::unique_ptr<State> state_;
};

/// The logger of that name, created on first use; "" and "root" give the root.
Logger& get_logger(std::string_view name);
Logger& root();

struct BasicConfig {
  int level = kWarning;
  Formatter formatter = default_format;
};

/// Gives the root a standard-error handler with the formatter and the level,
/// unless the root already has a handler: then nothing changes. Returns
/// whether it configured the root.
bool basic_config(BasicConfig config = {});

}  // namespace korvantis::log
