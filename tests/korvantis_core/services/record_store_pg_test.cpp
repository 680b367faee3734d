/*
 * Runs the shared record store cases on the URL taken from KORVANTIS_TEST_PG_URL, and checks that
 * a query there leaves the model's schema as the fixture holds it.
 */
#include "record_store_cases.hpp"

namespace korvantis_core {

std::optional<std::string> backend_url(korvantis::testing::TempDir&) {
  auto url = korvantis::testing::env_url("KORVANTIS_TEST_PG_URL");
  // Outside CI an unset URL just yields an empty result; under CI it is a test failure.
  if (!url && korvantis::testing::in_ci()) ADD_FAILURE() << "KORVANTIS_TEST_PG_URL is not set, and CI=true";
  return url;
}

namespace {

TEST_F(Store, OtherDialectsKeepTheModelsSchema) {
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    co_await DataService::db_get<Note>(s, 1);
    co_await s.close();
  }(*engine_));
  EXPECT_EQ(Note::korvantis_meta().schema(), schema_);
}

}  // namespace
}  // namespace korvantis_core
