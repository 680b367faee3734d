#include <korvantis/policy/role_manager.hpp>

#include <gtest/gtest.h>

namespace korvantis::policy {
namespace {

using Names = std::vector<std::string>;

TEST(RoleManager, ImplicitRolesAreTransitiveBreadthFirst) {
  RoleManager rm;
  rm.add_link("user::root", "role::admin");
  rm.add_link("role::admin", "role::editor");
  rm.add_link("role::admin", "role::viewer");
  rm.add_link("role::editor", "role::writer");
  rm.add_link("role::editor", "role::viewer");  // reached twice: listed once
  EXPECT_EQ(rm.get_roles("user::root"), Names{"role::admin"});
  EXPECT_EQ(rm.get_implicit_roles("user::root"),
            (Names{"role::admin", "role::editor", "role::viewer", "role::writer"}));
  EXPECT_TRUE(rm.has_link("user::root", "role::writer"));
  EXPECT_FALSE(rm.has_link("role::writer", "user::root"));  // links go one way
  EXPECT_TRUE(rm.has_link("nobody", "nobody"));
  EXPECT_TRUE(rm.get_implicit_roles("nobody").empty());
  EXPECT_EQ(rm.size(), 5u);
}

TEST(RoleManager, CyclesEndAndNeverListTheStart) {
  RoleManager rm;
  rm.add_link("role::a", "role::b");
  rm.add_link("role::b", "role::c");
  rm.add_link("role::c", "role::a");
  rm.add_link("role::self", "role::self");
  EXPECT_EQ(rm.get_implicit_roles("role::a"), (Names{"role::b", "role::c"}));
  EXPECT_EQ(rm.get_implicit_roles("role::c"), (Names{"role::a", "role::b"}));
  EXPECT_TRUE(rm.get_implicit_roles("role::self").empty());
  EXPECT_TRUE(rm.has_link("role::c", "role::b"));
  EXPECT_FALSE(rm.has_link("role::a", "role::d"));
}

TEST(RoleManager, DomainsKeepLinksApart) {
  RoleManager rm;
  rm.add_link("alice", "admin", "shop");
  EXPECT_TRUE(rm.has_link("alice", "admin", "shop"));
  EXPECT_FALSE(rm.has_link("alice", "admin", "blog"));
  EXPECT_FALSE(rm.has_link("alice", "admin"));
}

TEST(RoleManager, DuplicateLinksCountOnceAndClearEmpties) {
  RoleManager rm;
  rm.add_link("a", "b");
  rm.add_link("a", "b");
  EXPECT_EQ(rm.size(), 1u);
  EXPECT_EQ(rm.get_roles("a"), Names{"b"});
  rm.clear();
  EXPECT_EQ(rm.size(), 0u);
  EXPECT_FALSE(rm.has_link("a", "b"));
}

TEST(RoleManager, LongChainIsFollowedToTheEnd) {
  RoleManager rm;
  for (int i = 0; i < 200; ++i) rm.add_link("r" + std::to_string(i), "r" + std::to_string(i + 1));
  EXPECT_TRUE(rm.has_link("r0", "r200"));
  EXPECT_EQ(rm.get_implicit_roles("r0").size(), 200u);
}

}  // namespace
}  // namespace korvantis::policy
