/*
 * Tests the framework's journal. A settings document picks a model ("dev" or "prod") and a journal
 * level. The tests check how that level is spread over the framework's own logger, the root and
 * other named loggers, and how the `logging` object lays out and decorates its lines. Level names
 * are parsed in any case, and unknown names throw KeyError. Each test installs its settings first,
 * then calls `Logger_::instance()` or `logging` so the levels are applied, and only then attaches
 * a LogCapture to read the output.
 */
#include <korvantis_core/logger/journal_.hpp>

#include <vector>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/log/log.hpp>

#include "support.hpp"

namespace korvantis_core {
namespace {

using korvantis::testing::LogCapture;
using korvantis::testing::use_settings;
namespace klog = korvantis::log;

// The level is written in quotes, so any text reaches the level parser as a string, including an
// empty or unknown name.
void settings(const std::string& model, const std::string& level) {
  use_settings("SmartKorvan:\n  environment: {model: " + model + ", journal_level: '" + level + "'}\n");
}

TEST(Journal, LevelNamesInAnyCase) {
  settings("prod", "debug");
  // 10 is the number the logger gives for the debug level, so a lower-case "debug" in the settings
  // was accepted.
  EXPECT_EQ(Logger_::instance().logger().level(), 10);
  EXPECT_EQ(logging_level_from_name("Info"), LoggingLevel::kInfo);
  EXPECT_EQ(logging_level_from_name("wArNiNg"), LoggingLevel::kWarning);
}

TEST(Journal, LinesHaveTheLayoutAndDecorations) {
  settings("dev", "DEBUG");
  LogCapture capture("SmartKorvan");
  logging.warning("disk full");
  logging.error("boom");
  logging.info(42);
  logging.info("{} of {}", 1, 2);
  logging.warning("disk {} full", "/var");
  logging.info("braces {} kept without arguments");
  logging.info_line();
  logging.debug_line();
  // Warnings and errors are wrapped in their markers, and format arguments fill the braces. A lone
  // string keeps its braces as written, and each `*_line` call writes a rule of 60 dashes at its
  // own level.
  std::vector<std::string> expected{
      "SmartKorvan:WARNING: ❗disk full ❗",
      "SmartKorvan:ERROR  : ❌ boom ❌",
      "SmartKorvan:INFO   : 42",
      "SmartKorvan:INFO   : 1 of 2",
      "SmartKorvan:WARNING: ❗disk /var full ❗",
      "SmartKorvan:INFO   : braces {} kept without arguments",
      "SmartKorvan:INFO   : " + std::string(60, '-'),
      "SmartKorvan:DEBUG  : " + std::string(60, '-'),
  };
  EXPECT_EQ(capture.lines(), expected);
}

// In dev mode the journal level bounds only the framework's own logger. At INFO its debug record
// and debug rule are dropped, while another library's debug record still reaches the root.
TEST(Journal, FrameworkLevelFiltersOwnRecordsOnly) {
  settings("dev", "INFO");
  // Called before the capture is attached, so the levels from the settings are already in place
  // when records are written.
  Logger_::instance();
  LogCapture capture;  // root
  logging.debug("hidden");
  logging.debug_line();
  logging.info("shown");
  klog::get_logger("korvantis.web").log(klog::kDebug, "client debug");
  EXPECT_EQ(capture.count("hidden"), 0u);
  EXPECT_EQ(capture.count("---"), 0u);
  EXPECT_EQ(capture.count("shown"), 1u);
  EXPECT_EQ(capture.count("client debug"), 1u);  // root is at DEBUG in dev mode
}

TEST(Journal, ProductionLevels) {
  settings("prod", "ERROR");
  Logger_::instance();
  // In prod the root stays at INFO, and the framework and web loggers take the journal level.
  // casbin is held at WARNING whatever the journal level is.
  EXPECT_EQ(klog::root().level(), klog::kInfo);
  EXPECT_EQ(klog::get_logger("SmartKorvan").level(), klog::kError);
  EXPECT_EQ(klog::get_logger("korvantis.web").level(), klog::kError);
  EXPECT_EQ(klog::get_logger("casbin").level(), klog::kWarning);
  // The SQL layer keeps its own level: an engine with echo writes its statements.
  EXPECT_EQ(klog::get_logger("korvantis.sql").level(), klog::kNotSet);
  LogCapture capture;  // root
  klog::get_logger("korvantis.sql").log(klog::kInfo, "SELECT 1");
  klog::get_logger("korvantis.web").log(klog::kWarning, "accept failed");
  // The SQL record has no level of its own, so it passes at INFO through the root. The web warning
  // is below that logger's ERROR level and never reaches the capture.
  EXPECT_EQ(capture.count("SELECT 1"), 1u);
  EXPECT_EQ(capture.count("accept failed"), 0u);
}

TEST(Journal, HostRootConfigurationIsKept) {
  settings("dev", "warning");
  LogCapture capture;  // the host's own root output
  // The host lowers the root's verbosity after the settings are loaded. The journal's first use
  // must not undo this, yet the framework logger keeps its own WARNING level, and its warning
  // still reaches the capture.
  klog::root().set_level(klog::kError);
  logging.warning("w");
  EXPECT_EQ(klog::root().level(), klog::kError);
  EXPECT_EQ(klog::get_logger("SmartKorvan").level(), klog::kWarning);
  EXPECT_EQ(capture.count("❗w ❗"), 1u);
}

TEST(Journal, UnknownLevelFailsWithTheUpperCasedName) {
  // Names from other logging vocabularies and the empty name are all refused. The KeyError carries
  // the name upper-cased, so "warn" is reported as "WARN".
  for (const char* bad : {"warn", "CRITICAL", ""}) {
    try {
      logging_level_from_name(bad);
      FAIL() << bad;
    } catch (const korvantis::KeyError& e) {
      std::string upper(bad);
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(e.key(), upper);
    }
  }
  // An unknown level in the settings does not fall back to a default: both building the journal
  // and the first logging call throw.
  settings("dev", "verbose");
  EXPECT_THROW(Logger_::instance(), korvantis::KeyError);
  EXPECT_THROW(logging.info("x"), korvantis::KeyError);
}

}  // namespace
}  // namespace korvantis_core
