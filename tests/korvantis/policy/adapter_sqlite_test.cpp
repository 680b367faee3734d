/*
 * Runs the shared round trip on a SQLite file in a temporary directory. It also checks that the
 * adapter rejects a table without value columns at construction, and that loading throws when the
 * table was never created.
 */
#include <korvantis/policy/adapter.hpp>

#include <gtest/gtest.h>

#include "adapter_cases.hpp"
#include "run.hpp"
#include "support.hpp"

namespace korvantis::policy {
namespace {

using testing_rows::NoValues;
using testing_rows::PolicyRule;

TEST(SqlAdapter, RoundTripsRowsOnSqlite) {
  testing::TempDir dir;
  auto engine = std::make_shared<sql::AsyncEngine>("sqlite+aiosqlite:///" + (dir.path() / "policy.db").string());
  testing::run(testing_rows::round_trip(engine));
}

TEST(SqlAdapter, TableWithoutValueColumnsIsRefused) {
  auto engine = std::make_shared<sql::AsyncEngine>("sqlite+aiosqlite://");
  EXPECT_THROW(SqlAdapter(engine, model::meta<NoValues>()), ValueError);
}

TEST(SqlAdapter, MissingTableFailsTheLoad) {
  testing::TempDir dir;
  auto engine = std::make_shared<sql::AsyncEngine>("sqlite+aiosqlite:///" + (dir.path() / "empty.db").string());
  // create_table is never called, so the table does not exist when load_policy runs.
  SqlAdapter adapter(engine, model::meta<PolicyRule>());
  EXPECT_ANY_THROW(testing::run(adapter.load_policy()));
}

}  // namespace
}  // namespace korvantis::policy
