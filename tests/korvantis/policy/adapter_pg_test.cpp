/*
 * Runs the shared adapter round trip on PostgreSQL when the environment supplies a connection URL.
 * The test creates a fresh schema, points PolicyRule's table at it and runs the round trip. It
 * then drops the schema with CASCADE and rethrows any round-trip failure only after that cleanup.
 */
#include <korvantis/policy/adapter.hpp>

#include <gtest/gtest.h>

#include <korvantis/sql/engine.hpp>

#include "adapter_cases.hpp"
#include "run.hpp"
#include "support.hpp"

namespace korvantis::policy {
namespace {

using testing_rows::PolicyRule;

// Runs in a schema of its own, so that parallel runs never share the table.
TEST(SqlAdapterPg, RoundTripsRowsInASchema) {
  KORVANTIS_REQUIRE_ENV_URL(url, "KORVANTIS_TEST_PG_URL");
  auto engine = std::make_shared<sql::AsyncEngine>(url);
  const std::string schema = testing::unique_name("policy");
  testing::run([](sql::AsyncEngine& e, std::string s) -> Task<void> {
    auto c = co_await e.connect();
    co_await c.execute("CREATE SCHEMA \"" + s + "\"");
    co_await c.close();
  }(*engine, schema));
  model::meta<PolicyRule>().set_schema(schema);
  // Holds the failure so the schema is dropped before the error propagates.
  std::exception_ptr failure;
  try {
    testing::run(testing_rows::round_trip(engine));
  } catch (...) {
    failure = std::current_exception();
  }
  testing::run([](sql::AsyncEngine& e, std::string s) -> Task<void> {
    auto c = co_await e.connect();
    co_await c.execute("DROP SCHEMA \"" + s + "\" CASCADE");
    co_await c.close();
  }(*engine, schema));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace
}  // namespace korvantis::policy
