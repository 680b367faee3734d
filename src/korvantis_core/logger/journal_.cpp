#include <korvantis_core/logger/journal_.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <korvantis/base/ascii.hpp>
#include <korvantis/base/errors.hpp>
#include <korvantis/log/log.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis_core/config/settings_loader.hpp>

namespace korvantis_core {
namespace {

// The loggers of outside clients that follow the framework level outside dev
// mode: the platform's HTTP layer (its test client included). The SQL layer is
// left alone, so that an engine's echo writes its statements in every mode.
constexpr const char* kThirdPartyLoggers[] = {"korvantis.web"};

}  // namespace

LoggingLevel logging_level_from_name(std::string_view name) {
  const std::string upper = korvantis::ascii::to_upper(name);
  if (upper == "DEBUG") return LoggingLevel::kDebug;
  if (upper == "INFO") return LoggingLevel::kInfo;
  if (upper == "WARNING") return LoggingLevel::kWarning;
  if (upper == "ERROR") return LoggingLevel::kError;
  throw korvantis::KeyError(upper);
}

Logger_& Logger_::instance() {
  // A throwing initialiser leaves the static unset, so a later call retries.
  static Logger_ logger;
  return logger;
}

Logger_::Logger_() : logger_(&korvantis::log::get_logger("SmartKorvan")) { _setup_logging(); }

void Logger_::_setup_logging() {
  const auto& config = AppConfig();
  korvantis::log::basic_config({
      .level = config.environment == "dev" ? korvantis::log::kDebug : korvantis::log::kInfo,
      .formatter = korvantis::log::default_format,
  });
  int level_value = static_cast<int>(logging_level_from_name(config.environment.journal_level));
  logger_->set_level(level_value);
  _suppress_third_party_logs(level_value);
}

void Logger_::_suppress_third_party_logs(int level_value) {
  if (!(AppConfig().environment == "dev")) {
    for (const char* name : kThirdPartyLoggers) korvantis::log::get_logger(name).set_level(level_value);
  }
  korvantis::log::get_logger("casbin").set_level(korvantis::log::kWarning);
}

bool Logger_::enabled(int level) const noexcept { return logger_->enabled_for(level); }

void Logger_::emit(int level, std::string text, fmt::format_args args, bool has_args) const {
  if (has_args) {
    try {
      text = fmt::vformat(text, args);
    } catch (const std::runtime_error& e) {
      // A message that does not fit its arguments is still written, as given.
      text += " (log format error: ";
      text += e.what();
      text += ")";
    }
  }
  logger_->log(level, text);
}

void Logger_::info_line() const { info(std::string(line_length, '-')); }
void Logger_::debug_line() const { debug(std::string(line_length, '-')); }

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.logger.journal_", [](korvantis::modules::Module&) { korvantis_core::Logger_::instance(); });
