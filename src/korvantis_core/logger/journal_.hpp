#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace korvantis::log {
class Logger;
}

namespace korvantis_core {

/// Level numbers of the framework logger, looked up by name.
enum class LoggingLevel : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

/// The member whose name ("DEBUG", "INFO", "WARNING", "ERROR") equals `name`
/// upper-cased. Throws korvantis::KeyError naming the upper-cased text.
LoggingLevel logging_level_from_name(std::string_view name);

namespace detail {

template <class M>
std::string text_form(const M& message) {
  if constexpr (std::is_convertible_v<const M&, std::string_view>) {
    return std::string(std::string_view(message));
  } else {
    return fmt::format("{}", message);
  }
}

}  // namespace detail

/// The framework logger: every line passes through the logger "SmartKorvan".
/// Built once; holds no changing state, so it may be used from any thread.
class Logger_ {
 public:
  static constexpr int line_length = 60;

  /// The one instance, built on first use from the settings (which load first).
  /// Throws what the settings load throws, or KeyError for an unknown level name.
  static Logger_& instance();

  korvantis::log::Logger& logger() const noexcept { return *logger_; }

  /// Writes `message` at INFO; arguments fill its {} placeholders.
  template <class M, class... Args>
  void info(const M& message, Args&&... args) const {
    write(20, message, std::forward<Args>(args)...);
  }
  template <class M, class... Args>
  void debug(const M& message, Args&&... args) const {
    write(10, message, std::forward<Args>(args)...);
  }
  /// Writes "❗" + message + " ❗" at WARNING.
  template <class M, class... Args>
  void warning(const M& message, Args&&... args) const {
    if (!enabled(30)) return;
    emit(30, "❗" + detail::text_form(message) + " ❗", fmt::make_format_args(args...), sizeof...(Args) > 0);
  }
  /// Writes "❌ " + message + " ❌" at ERROR.
  template <class M, class... Args>
  void error(const M& message, Args&&... args) const {
    if (!enabled(40)) return;
    emit(40, "❌ " + detail::text_form(message) + " ❌", fmt::make_format_args(args...), sizeof...(Args) > 0);
  }
  void info_line() const;
  void debug_line() const;

  /// Sets the levels of the outside libraries' loggers.
  static void _suppress_third_party_logs(int level_value);

 private:
  Logger_();
  void _setup_logging();
  bool enabled(int level) const noexcept;

  template <class M, class... Args>
  void write(int level, const M& message, Args&&... args) const {
    if (!enabled(level)) return;
    emit(level, detail::text_form(message), fmt::make_format_args(args...), sizeof...(Args) > 0);
  }
  void emit(int level, std::string text, fmt::format_args args, bool has_args) const;

  korvantis::log::Logger* logger_;
};

/// `logging.info(...)` and friends on the one framework logger.
struct LoggingFront {
  template <class M, class... Args>
  void info(const M& message, Args&&... args) const {
    Logger_::instance().info(message, std::forward<Args>(args)...);
  }
  template <class M, class... Args>
  void debug(const M& message, Args&&... args) const {
    Logger_::instance().debug(message, std::forward<Args>(args)...);
  }
  template <class M, class... Args>
  void warning(const M& message, Args&&... args) const {
    Logger_::instance().warning(message, std::forward<Args>(args)...);
  }
  template <class M, class... Args>
  void error(const M& message, Args&&... args) const {
    Logger_::instance().error(message, std::forward<Args>(args)...);
  }
  void info_line() const { Logger_::instance().info_line(); }
  void debug_line() const { Logger_::instance().debug_line(); }
};

inline constexpr LoggingFront logging{};

}  // namespace korvantis_core
