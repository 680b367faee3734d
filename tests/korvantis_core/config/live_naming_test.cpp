/*
 * Checks that RunningConfig's engine-name and schema hooks return their input unchanged, for an
 * empty schema and a named one alike.
 */
#include <korvantis_core/config/live_naming.hpp>

#include <gtest/gtest.h>

namespace korvantis_core {
namespace {

TEST(RunningConfig, HooksReturnTheNamesUnchanged) {
  EXPECT_EQ(RunningConfig::get_engine_name("Main", ""), "Main");
  EXPECT_EQ(RunningConfig::get_engine_name("Main", "sales"), "Main");
  EXPECT_EQ(RunningConfig::get_sqlmodel_schema(""), "");
  EXPECT_EQ(RunningConfig::get_sqlmodel_schema("sales"), "sales");
  EXPECT_EQ(RunningConfig::get_controller_schema(""), "");
  EXPECT_EQ(RunningConfig::get_controller_schema("sales"), "sales");
}

}  // namespace
}  // namespace korvantis_core
