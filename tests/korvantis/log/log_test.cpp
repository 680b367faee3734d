#include <korvantis/log/log.hpp>

#include <gtest/gtest.h>

#include "support.hpp"

namespace korvantis::log {
namespace {

TEST(Log, DefaultFormatPadsTheLevelToSevenCharacters) {
  EXPECT_EQ(default_format({"SmartKorvan", kInfo, "hi"}), "SmartKorvan:INFO   : hi");
  EXPECT_EQ(default_format({"SmartKorvan", kWarning, "w"}), "SmartKorvan:WARNING: w");
  EXPECT_EQ(default_format({"x", kCritical, "c"}), "x:CRITICAL: c");
  EXPECT_EQ(default_format({"x", 25, "m"}), "x:Level 25: m");
}

TEST(Log, ChildWithoutLevelFollowsNearestAncestor) {
  auto& parent = get_logger("a");
  auto& child = get_logger("a.b.c");
  EXPECT_EQ(child.effective_level(), kWarning);  // the root's default
  parent.set_level(kDebug);
  EXPECT_EQ(child.effective_level(), kDebug);
  child.set_level(kError);
  EXPECT_EQ(child.effective_level(), kError);
  EXPECT_EQ(&get_logger("a.b.c"), &child);
}

TEST(Log, RecordsPropagateToAncestorHandlersIgnoringTheirLevels) {
  korvantis::testing::LogCapture root_capture;
  root().set_level(kError);
  auto& l = get_logger("svc");
  l.set_level(kDebug);
  l.log(kDebug, "d");
  get_logger("other").log(kInfo, "dropped by the root level");
  EXPECT_EQ(root_capture.lines(), std::vector<std::string>{"svc:DEBUG  : d"});
}

TEST(Log, BasicConfigLeavesAConfiguredRootAlone) {
  korvantis::testing::LogCapture capture;  // the root now has an output
  EXPECT_FALSE(basic_config({.level = kDebug}));
  EXPECT_EQ(root().level(), kWarning);
}

TEST(Log, BasicConfigSetsLevelOnce) {
  EXPECT_TRUE(basic_config({.level = kInfo}));
  EXPECT_EQ(root().level(), kInfo);
  EXPECT_FALSE(basic_config({.level = kDebug}));
  EXPECT_EQ(root().level(), kInfo);
}

}  // namespace
}  // namespace korvantis::log
