/*
 * Tests the policy enforcer on an RBAC model and on small inline models. MemoryAdapter acts as
 * storage, keeping rows in a vector and throwing on every call while fail is set. SlowAdapter
 * suspends once before storing, so two adds can interleave on one io_context. The tests cover role
 * chains and cycles, duplicate refusal, rollback after a failed auto-save, and loads that replace
 * memory or meet bad stored rows. They also cover deferred role-link builds, effect combinations,
 * matchers that see rows only, domain roles, and readers running beside a writer on other threads.
 */
#include <korvantis/policy/enforcer.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "rbac_model.hpp"
#include "run.hpp"
#include "support.hpp"

namespace korvantis::policy {
namespace {

using testing::kRbacModel;
using testing::run;
using Rows = std::vector<std::vector<std::string>>;

// Keeps rows in memory; fails on request.
class MemoryAdapter : public Adapter {
 public:
  // Returns a copy of the stored rows, or throws while fail is set.
  Task<std::vector<PolicyLine>> load_policy() override {
    if (fail) throw std::runtime_error("store down");
    co_return lines;
  }
  // Replaces all stored rows at once; tests read lines afterwards to see what a whole save wrote.
  Task<void> save_policy(std::vector<PolicyLine> l) override {
    if (fail) throw std::runtime_error("store down");
    lines = std::move(l);
    co_return;
  }
  // Appends one row; the duplicate and auto-save tests count these appends to see which adds
  // reached storage.
  Task<void> add_policy(PolicyLine line) override {
    if (fail) throw std::runtime_error("store down");
    lines.push_back(std::move(line));
    co_return;
  }
  // Public so tests can seed storage and inspect it directly.
  std::vector<PolicyLine> lines;
  // While true, every adapter call throws std::runtime_error("store down").
  bool fail = false;
};

// Builds root to admin to editor and alice to viewer; editor may read and write orders, while
// viewer may only read them.
void seed(Enforcer& e) {
  run(e.add_policy({"role::editor", "orders", "read"}));
  run(e.add_policy({"role::editor", "orders", "write"}));
  run(e.add_policy({"role::viewer", "orders", "read"}));
  run(e.add_grouping_policy({"role::admin", "role::editor"}));
  run(e.add_grouping_policy({"user::root", "role::admin"}));
  run(e.add_grouping_policy({"user::alice", "role::viewer"}));
}

TEST(Enforcer, AllowsThroughRoleChainsOnly) {
  Enforcer e(Model::from_text(kRbacModel));
  EXPECT_FALSE(e.enforce({"user::root", "orders", "read"}));  // empty policy refuses
  seed(e);
  // root may write only through two grouping steps, admin and then editor.
  EXPECT_TRUE(e.enforce({"user::root", "orders", "write"}));
  EXPECT_TRUE(e.enforce({"user::alice", "orders", "read"}));
  EXPECT_FALSE(e.enforce({"user::alice", "orders", "write"}));
  EXPECT_FALSE(e.enforce({"user::bob", "orders", "read"}));
  // A role used as the subject matches its own p row directly.
  EXPECT_TRUE(e.enforce({"role::editor", "orders", "read"}));
  EXPECT_FALSE(e.enforce({"user::root", "Orders", "read"}));  // case-sensitive
  // Implicit roles follow the chain transitively, while get_roles_for_user returns only the direct
  // role.
  EXPECT_EQ(e.get_implicit_roles_for_user("user::root"), (std::vector<std::string>{"role::admin", "role::editor"}));
  EXPECT_EQ(e.get_roles_for_user("user::root"), std::vector<std::string>{"role::admin"});
  EXPECT_EQ(e.get_policy().size(), 3u);
  EXPECT_EQ(e.get_grouping_policy().size(), 3u);
  // A two-value request for a three-token model throws rather than counting as a refusal.
  EXPECT_THROW(e.enforce({"user::root", "orders"}), ValueError);
}

TEST(Enforcer, RoleCycleStillDecides) {
  Enforcer e(Model::from_text(kRbacModel));
  run([](Enforcer& e) -> Task<void> {
    {
      auto pending = e.add_grouping_policy({"role::a", "role::b"});
      co_await std::move(pending);
    }
    {
      auto pending = e.add_grouping_policy({"role::b", "role::a"});
      co_await std::move(pending);
    }
    {
      auto pending = e.add_grouping_policy({"user::u", "role::a"});
      co_await std::move(pending);
    }
    {
      auto pending = e.add_policy({"role::b", "x", "y"});
      co_await std::move(pending);
    }
  }(e));
  // The a/b cycle does not stop the search: u reaches b through a and gets b's permission.
  EXPECT_TRUE(e.enforce({"user::u", "x", "y"}));
  EXPECT_FALSE(e.enforce({"user::u", "x", "z"}));
  // Each role in the cycle is listed once.
  EXPECT_EQ(e.get_implicit_roles_for_user("user::u"), (std::vector<std::string>{"role::a", "role::b"}));
}

TEST(Enforcer, DuplicatesAreRefusedAndNotStored) {
  auto store = std::make_shared<MemoryAdapter>();
  Enforcer e(Model::from_text(kRbacModel), store);
  EXPECT_TRUE(run(e.add_policy({"role::a", "o", "r"})));
  EXPECT_FALSE(run(e.add_policy({"role::a", "o", "r"})));
  EXPECT_TRUE(run(e.add_grouping_policy({"role::x", "role::x"})));  // a role holding itself is a plain row
  EXPECT_FALSE(run(e.add_grouping_policy({"role::x", "role::x"})));
  // Only the two accepted adds reached storage; the refused duplicates wrote nothing.
  EXPECT_EQ(store->lines.size(), 2u);
  EXPECT_EQ(store->lines[0], (PolicyLine{"p", {"role::a", "o", "r"}}));
  EXPECT_EQ(store->lines[1], (PolicyLine{"g", {"role::x", "role::x"}}));
  EXPECT_THROW(run(e.add_policy({"role::a", "o"})), ValueError);
  // The RBAC model defines only g, so a g2 grouping is refused.
  EXPECT_THROW(run(e.add_named_grouping_policy("g2", {"a", "b"})), ValueError);
}

// Stores after a suspension, so that two adds overlap.
class SlowAdapter : public MemoryAdapter {
 public:
  Task<void> add_policy(PolicyLine line) override {
    auto executor = co_await boost::asio::this_coro::executor;
    // Posting to the executor and awaiting it yields to the io_context, so the other add runs
    // before this one stores its row.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    lines.push_back(std::move(line));
  }
};

TEST(Enforcer, OverlappingAddsOfOneRowStoreItOnce) {
  auto store = std::make_shared<SlowAdapter>();
  Enforcer e(Model::from_text(kRbacModel), store);
  boost::asio::io_context io;
  std::vector<std::string> row{"role::a", "o", "r"};
  // Both adds are spawned before io.run, so both start before either has stored its row.
  auto first = boost::asio::co_spawn(io, e.add_policy(row), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, e.add_policy(row), boost::asio::use_future);
  io.run();
  EXPECT_NE(first.get(), second.get());  // one adds it, the other finds it there
  // The add that found the row already there did not reach storage, so storage holds one row.
  EXPECT_EQ(store->lines.size(), 1u);
  EXPECT_EQ(e.get_policy().size(), 1u);
}

TEST(Enforcer, FailedAutoSaveLeavesMemoryUnchanged) {
  auto store = std::make_shared<MemoryAdapter>();
  Enforcer e(Model::from_text(kRbacModel), store);
  store->fail = true;
  // Each add fails in its store call, and neither leaves anything in memory.
  EXPECT_THROW(run(e.add_policy({"role::a", "o", "r"})), std::runtime_error);
  EXPECT_THROW(run(e.add_grouping_policy({"user::u", "role::a"})), std::runtime_error);
  EXPECT_TRUE(e.get_policy().empty());
  EXPECT_TRUE(e.get_implicit_roles_for_user("user::u").empty());
  store->fail = false;
  EXPECT_TRUE(run(e.add_grouping_policy({"user::u", "role::a"})));  // the failed add left no claim behind
  e.enable_auto_save(false);
  // With auto-save off, the add changes memory only, so storage keeps the one grouping row.
  EXPECT_TRUE(run(e.add_policy({"role::a", "o", "r"})));
  EXPECT_EQ(store->lines.size(), 1u);  // the grouping row only
}

TEST(Enforcer, LoadReplacesAndSaveWritesEverything) {
  auto store = std::make_shared<MemoryAdapter>();
  // The stored list holds the same p row twice.
  store->lines = {{"p", {"role::r", "o", "a"}}, {"g", {"user::u", "role::r"}}, {"p", {"role::r", "o", "a"}}};
  Enforcer e(Model::from_text(kRbacModel), store);
  e.enable_auto_save(false);
  run(e.add_policy({"role::old", "o", "a"}));  // in memory only
  run(e.load_policy());
  EXPECT_EQ(e.get_policy(), (Rows{{"role::r", "o", "a"}}));  // the memory row is gone, the stored twin kept once
  EXPECT_TRUE(e.enforce({"user::u", "o", "a"}));
  e.clear_policy();
  // clear_policy drops grouping rows too, so u loses the role.
  EXPECT_FALSE(e.enforce({"user::u", "o", "a"}));
  EXPECT_TRUE(e.get_grouping_policy().empty());
  // Saving after the clear writes an empty set over the stored rows.
  run(e.save_policy());
  EXPECT_TRUE(store->lines.empty());
}

TEST(Enforcer, BadStoredRowKeepsThePolicy) {
  auto store = std::make_shared<MemoryAdapter>();
  Enforcer e(Model::from_text(kRbacModel), store);
  run(e.add_policy({"role::r", "o", "a"}));
  // The second row has two values where the model needs three, and the error counts rows from one.
  store->lines = {{"p", {"role::r", "o", "b"}}, {"p", {"role::r", "o"}}};
  try {
    run(e.load_policy());
    FAIL() << "loaded";
  } catch (const ValueError& err) {
    EXPECT_NE(std::string(err.what()).find("stored policy row 2"), std::string::npos) << err.what();
  }
  // An unknown row type x is refused as well.
  store->lines = {{"x", {"a"}}};
  EXPECT_THROW(run(e.load_policy()), ValueError);
  // Both failed loads left the earlier row in memory, so the valid first stored row was not
  // applied when a later row was bad.
  EXPECT_EQ(e.get_policy(), (Rows{{"role::r", "o", "a"}}));
}

TEST(Enforcer, RoleLinksWaitForABuildWhenAutoBuildIsOff) {
  Enforcer e(Model::from_text(kRbacModel));
  e.enable_auto_build_role_links(false);
  run(e.add_policy({"role::r", "o", "a"}));
  run(e.add_grouping_policy({"user::u", "role::r"}));
  // The grouping row is held, but the role graph has not been rebuilt, so u has no role yet.
  EXPECT_FALSE(e.enforce({"user::u", "o", "a"}));
  e.build_role_links();
  EXPECT_TRUE(e.enforce({"user::u", "o", "a"}));
}

TEST(Enforcer, WithoutAdapterLoadAndSaveFail) {
  Enforcer e(Model::from_text(kRbacModel));
  // With no adapter, both calls throw ValueError instead of doing nothing.
  EXPECT_THROW(run(e.load_policy()), ValueError);
  EXPECT_THROW(run(e.save_policy()), ValueError);
}

const std::string kEffectHead =
    "[request_definition]\nr = sub, obj\n[policy_definition]\np = sub, obj, eft\n[matchers]\n"
    "m = r.sub == p.sub && keyMatch(r.obj, p.obj)\n[policy_effect]\n";

// name becomes the test name, effect is the policy_effect line, rows are added in order, and
// allowed is the expected decision for u on /a/b.
struct EffectCase {
  std::string name;
  std::string effect;
  Rows rows;
  bool allowed;
};

// The priority cases differ only in row order: the first matching row decides, so deny first gives
// false and allow first gives true. In DenyOverrideNoMatch, the deny row is for v, so nothing
// denies u. An eft of maybe is neither allow nor deny, so allow-override finds no allow.
const EffectCase kEffectCases[] = {
    {"AllowOverrideNoMatch", "e = some(where (p.eft == allow))", {}, false},
    {"AllowOverrideAllow", "e = some(where (p.eft == allow))", {{"u", "/a/*", "deny"}, {"u", "/a/b", "allow"}}, true},
    {"DenyOverrideNoMatch", "e = !some(where (p.eft == deny))", {{"v", "/a/b", "deny"}}, true},
    {"DenyOverrideDeny", "e = !some(where (p.eft == deny))", {{"u", "/a/b", "allow"}, {"u", "/a/*", "deny"}}, false},
    {"AllowAndDenyBoth",
     "e = some(where (p.eft == allow)) && !some(where (p.eft == deny))",
     {{"u", "/a/b", "allow"}, {"u", "/a/*", "deny"}},
     false},
    {"AllowAndDenyAllow",
     "e = some(where (p.eft == allow)) && !some(where (p.eft == deny))",
     {{"u", "/a/b", "allow"}},
     true},
    {"AllowAndDenyNothing", "e = some(where (p.eft == allow)) && !some(where (p.eft == deny))", {}, false},
    {"PriorityFirstWins", "e = priority(p.eft) || deny", {{"u", "/a/*", "deny"}, {"u", "/a/b", "allow"}}, false},
    {"PriorityFirstAllows", "e = priority(p.eft) || deny", {{"u", "/a/b", "allow"}, {"u", "/a/*", "deny"}}, true},
    {"UnknownEffectValueIgnored", "e = some(where (p.eft == allow))", {{"u", "/a/b", "maybe"}}, false},
};

class EffectCombination : public ::testing::TestWithParam<EffectCase> {};

TEST_P(EffectCombination, Decides) {
  const EffectCase& c = GetParam();
  Enforcer e(Model::from_text(kEffectHead + c.effect + "\n"));
  for (const auto& row : c.rows) run(e.add_policy(row));
  // The subject other never equals u, so this row changes no decision.
  run(e.add_policy({"other", "/z", "allow"}));  // the policy is never empty here
  EXPECT_EQ(e.enforce({"u", "/a/b"}), c.allowed);
}

// The fourth argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(All, EffectCombination, ::testing::ValuesIn(kEffectCases),
                         [](const auto& info) { return info.param.name; });

TEST(Enforcer, MatcherRunsOnRowsOnly) {
  // No row, no match: not even a matcher that could decide by the request alone
  // (empty policy values would otherwise match empty request values).
  Enforcer e(Model::from_text(
      "[request_definition]\nr = sub, obj, act\n[policy_definition]\np = sub, obj, act\n"
      "[policy_effect]\ne = some(where (p.eft == allow))\n[matchers]\nm = r.sub == \"root\" || r.sub == p.sub\n"));
  EXPECT_FALSE(e.enforce({"root", "o", "a"}));
  EXPECT_FALSE(e.enforce({"", "", ""}));
  run(e.add_policy({"alice", "o", "a"}));
  // One row of any content is enough for the root clause to match, because the matcher runs once
  // per row.
  EXPECT_TRUE(e.enforce({"root", "o", "a"}));
  // alice matches the row's subject although object and action differ, since this matcher ignores
  // them.
  EXPECT_TRUE(e.enforce({"alice", "x", "y"}));
  EXPECT_FALSE(e.enforce({"bob", "o", "a"}));
}

TEST(Enforcer, DomainRolesFollowTheDomain) {
  Enforcer e(
      Model::from_text("[request_definition]\nr = sub, dom, obj\n[policy_definition]\np = sub, dom, obj\n"
                       "[role_definition]\ng = _, _, _\n[policy_effect]\ne = some(where (p.eft == allow))\n"
                       "[matchers]\nm = g(r.sub, p.sub, r.dom) && r.dom == p.dom && r.obj == p.obj\n"));
  run(e.add_policy({"admin", "shop", "orders"}));
  run(e.add_grouping_policy({"alice", "admin", "shop"}));
  EXPECT_TRUE(e.enforce({"alice", "shop", "orders"}));
  // The grouping was made in shop, and the matcher also requires the row's domain to equal the
  // request's.
  EXPECT_FALSE(e.enforce({"alice", "blog", "orders"}));
  EXPECT_EQ(e.get_implicit_roles_for_user("alice", "shop"), std::vector<std::string>{"admin"});
  // Without a domain argument no role is found, since alice holds admin only in shop.
  EXPECT_TRUE(e.get_implicit_roles_for_user("alice").empty());
}

TEST(Enforcer, ReadersRunWhileRowsAreAdded) {
  Enforcer e(Model::from_text(kRbacModel));
  run(e.add_grouping_policy({"user::u", "role::r"}));
  std::atomic<bool> done{false};
  // Counts readers that, once the writer has finished, still fail to see the last row o499.
  std::atomic<int> refusals_after_done{0};
  std::vector<std::thread> readers;
  readers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // Each reader spins until the writer is done, and every enforce competes with the writer for
    // access.
    readers.emplace_back([&] {
      while (!done.load()) e.enforce({"user::u", "o0", "a"});
      // This check runs after done, which is set only after all 500 adds, so o499 must be visible.
      if (!e.enforce({"user::u", "o499", "a"})) ++refusals_after_done;
    });
  }
  // Holds the failure so the readers are stopped and joined first; a std::thread still joinable at
  // destruction would call std::terminate.
  std::exception_ptr failure;
  try {
    // Readers never pause: a writer must still get its turn (a reader-first lock starves it).
    run([](Enforcer& e) -> Task<void> {
      // The 20-second limit passed to run turns writer starvation into a failure instead of a
      // hang.
      for (int i = 0; i < 500; ++i) {
        auto pending = e.add_policy({"role::r", "o" + std::to_string(i), "a"});
        co_await std::move(pending);
      }
    }(e), std::chrono::seconds(20));
  } catch (...) {
    failure = std::current_exception();
  }
  done = true;
  for (auto& t : readers) t.join();
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(refusals_after_done.load(), 0);
  // Every add used a distinct object, so all 500 rows are kept.
  EXPECT_EQ(e.get_policy().size(), 500u);
}

}  // namespace
}  // namespace korvantis::policy
