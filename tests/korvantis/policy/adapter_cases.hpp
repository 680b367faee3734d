/*
 * Holds the adapter test body shared by the database tests, runnable on any async SQL engine.
 * PolicyRule is the table the adapter maps, with a type column and six optional value columns;
 * NoValues lacks value columns and serves the refusal test. round_trip drives one adapter through
 * creating its table, saving, loading, appending, a refused oversized save and clearing. It then
 * runs two enforcers sharing that adapter, checking after each step what load_policy returns.
 */
#pragma once

// Adapter cases shared by the SQLite and PostgreSQL tests.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/policy/adapter.hpp>
#include <korvantis/policy/enforcer.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/orm.hpp>

#include "rbac_model.hpp"
#include "run.hpp"

namespace korvantis::policy::testing_rows {

// The six value columns v0 to v5 bound how many values one stored row can carry.
struct PolicyRule {
  KORVANTIS_TABLE(.name = "policy_rule", .registry = "PolicyTest")
  KORVANTIS_MODEL(PolicyRule,
      (std::int64_t, id, .primary_key()),
      (std::string, ptype, .column(model::col::String(255))),
      (std::optional<std::string>, v0, .column(model::col::String(255))),
      (std::optional<std::string>, v1, .column(model::col::String(255))),
      (std::optional<std::string>, v2, .column(model::col::String(255))),
      (std::optional<std::string>, v3, .column(model::col::String(255))),
      (std::optional<std::string>, v4, .column(model::col::String(255))),
      (std::optional<std::string>, v5, .column(model::col::String(255))))
};

// Has only an id and a type column, which SqlAdapter refuses at construction.
struct NoValues {
  KORVANTIS_TABLE(.name = "no_values", .registry = "PolicyTest")
  KORVANTIS_MODEL(NoValues, (std::int64_t, id, .primary_key()), (std::string, ptype))
};

inline Task<void> round_trip(std::shared_ptr<sql::AsyncEngine> engine) {
  auto adapter = std::make_shared<SqlAdapter>(engine, model::meta<PolicyRule>());
  co_await adapter->create_table();
  co_await adapter->create_table();  // exists: nothing happens
  EXPECT_TRUE((co_await adapter->load_policy()).empty());

  // Values are data: quotes, SQL text and non-ASCII travel unchanged.
  std::vector<PolicyLine> lines{{"p", {"role::a'; DROP TABLE policy_rule; --", "订单", "read"}},
                                {"g", {"user::x", "role::a"}},
                                {"p", {"role::b", "\"o\"", ""}}};
  co_await adapter->save_policy(lines);
  // The rows must come back unchanged and in the same order, including the empty string in the
  // last row.
  EXPECT_EQ(co_await adapter->load_policy(), lines);

  {
    auto pending = adapter->add_policy({"g", {"user::y", "role::b"}});
    co_await std::move(pending);
  }
  // add_policy appends, so the expected list grows at its end.
  lines.push_back({"g", {"user::y", "role::b"}});
  EXPECT_EQ(co_await adapter->load_policy(), lines);

  // A row the table cannot hold fails before anything is deleted.
  bool refused = false;
  try {
    {
      // Seven values exceed the six value columns v0 to v5.
      auto pending = adapter->save_policy({{"p", {"1", "2", "3", "4", "5", "6", "7"}}});
      co_await std::move(pending);
    }
  } catch (const ValueError&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  // Every row from before the refused save is still there.
  EXPECT_EQ(co_await adapter->load_policy(), lines);

  {
    auto pending = adapter->save_policy({});
    co_await std::move(pending);
  }
  EXPECT_TRUE((co_await adapter->load_policy()).empty());

  // An enforcer over the table: auto-saved rows come back in a fresh enforcer.
  Enforcer first(Model::from_text(testing::kRbacModel), adapter);
  {
    auto pending = first.add_policy({"role::editor", "orders", "write"});
    co_await std::move(pending);
  }
  {
    auto pending = first.add_grouping_policy({"user::alice", "role::editor"});
    co_await std::move(pending);
  }
  Enforcer second(Model::from_text(testing::kRbacModel), adapter);
  co_await second.load_policy();
  EXPECT_TRUE(second.enforce({"user::alice", "orders", "write"}));
  EXPECT_EQ(second.get_grouping_policy(), first.get_grouping_policy());
  // Saving the cleared enforcer writes an empty set, so the table ends empty.
  second.clear_policy();
  co_await second.save_policy();
  EXPECT_TRUE((co_await adapter->load_policy()).empty());
}

}  // namespace korvantis::policy::testing_rows
