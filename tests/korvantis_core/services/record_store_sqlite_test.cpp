/*
 * Runs the shared record store cases on a SQLite file in the test's temporary directory, and
 * checks that a query there clears a schema set on the model.
 */
#include "record_store_cases.hpp"

namespace korvantis_core {

std::optional<std::string> backend_url(korvantis::testing::TempDir& dir) {
  return "sqlite+aiosqlite:///" + (dir.path() / "notes.db").string();
}

namespace {

TEST_F(Store, SqliteSessionsClearTheModelsSchema) {
  const auto& meta = Note::korvantis_meta();
  meta.set_schema("notes");
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    co_await DataService::db_get<Note>(s, 1);
    co_await s.close();
  }(*engine_));
  EXPECT_EQ(meta.schema(), std::nullopt);
}

}  // namespace
}  // namespace korvantis_core
