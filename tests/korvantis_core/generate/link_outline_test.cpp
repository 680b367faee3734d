#include <korvantis_core/generate/link_outline.hpp>

#include <gtest/gtest.h>

namespace korvantis_core {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(MetaForeignColumn, PluralNamesOfTheWorkedExamplesAndEdges) {
  const Case cases[] = {
      {"t_sys_user", "sys_users"}, {"order_item", "order_items"}, {"category", "categories"},
      {"v_user_role", "user_roles"}, {"t_person", "people"},     {"sys_Index", "sys_indices"},
      {"t_v_log", "logs"},          {"v_t_log", "t_logs"},        {"day", "days"},
      {"leaf", "leaves"},           {"knife", "knives"},          {"quiz", "quizes"},
      {"church", "churches"},       {"", "s"},                    {"t_", "s"},
      {"a_", "a_s"},                {"tag_tag", "tags"},
  };
  MetaForeignColumn record;
  for (const auto& c : cases) EXPECT_EQ(record.get_plural_name(c.input), c.expected) << c.input;
}

TEST(MetaForeignColumn, PluralOfOneWordFollowsTheRulesInOrder) {
  const Case cases[] = {
      {"Person", "people"}, {"BOX", "BOXs"},    {"data", "datas"}, {"staff", "stafves"}, {"roof", "rooves"},
      {"y", "ys"},          {"ox", "oxen"},     {"Oxen", "Oxens"}, {"boy", "boys"},      {"fish", "fishes"},
      {"match", "matches"}, {"vertex", "vertices"}, {"safe", "saves"}, {"MATRIX", "matrices"},
  };
  for (const auto& c : cases) EXPECT_EQ(MetaForeignColumn::_make_plural_entity(c.input), c.expected) << c.input;
}

TEST(MetaForeignColumn, PropertyNameDropsOnlyALowerCaseIdEnding) {
  EXPECT_EQ(MetaForeignColumn::get_property_name("customer_id"), "customer");
  EXPECT_EQ(MetaForeignColumn::get_property_name("_id"), "");
  EXPECT_EQ(MetaForeignColumn::get_property_name("customer_ID"), "customer_ID");
  EXPECT_EQ(MetaForeignColumn::get_property_name("owner"), "owner");
}

}  // namespace
}  // namespace korvantis_core
