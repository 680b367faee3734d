// Generating one SQLite schema of 500 tables (20 columns, 2 foreign keys
// each) against the time the inspector alone needs to read what the
// generator reads of it (names, columns, primary and foreign keys), in the
// same run. Prints the best of several rounds of each and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis_core/engine/sql_connector.hpp>
#include <korvantis_core/services/scaffold_driver.hpp>

#include "support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each table gets id, two foreign-key columns and 17 typed columns, 20 in all.
constexpr int kTables = 500;
// Only the fastest of these rounds counts for each measure, which damps noise from other load on
// the machine.
constexpr int kRounds = 5;

std::string table(int i) { return "t_item" + std::to_string(i); }

void create_schema(korvantis::sql::Engine& engine) {
  static const char* types[] = {"VARCHAR(64)", "INTEGER", "BIGINT", "NUMERIC(12, 2)", "DATETIME", "DATE", "TEXT",
                                "BOOLEAN",     "DOUBLE",  "TIME",   "SMALLINT"};
  auto c = engine.connect();
  // All 500 CREATE TABLE statements go into one transaction.
  c.begin();
  for (int i = 0; i < kTables; ++i) {
    std::string sql = "CREATE TABLE " + table(i) + " (id BIGINT NOT NULL PRIMARY KEY";
    // std::max clamps the early tables. t_item0 references itself twice, t_item1 references
    // t_item0 twice, and t_item5 references t_item4 and t_item3.
    sql += ", first_id BIGINT REFERENCES " + table(std::max(0, i - 1)) + "(id)";
    sql += ", second_id BIGINT REFERENCES " + table(std::max(0, i - 2)) + "(id)";
    for (int k = 3; k < 20; ++k) {
      // Types cycle through the 11 names by column index, and every third column is NOT NULL. k=3
      // gives "c3 NUMERIC(12, 2) NOT NULL" and k=4 gives "c4 DATETIME".
      sql += ", c" + std::to_string(k) + " " + types[k % std::size(types)] + (k % 3 ? "" : " NOT NULL");
    }
    c.execute(sql + ")");
  }
  c.commit();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  korvantis::testing::TempDir dir;
  // Names the SQLite file under the temporary folder as database "Bench". This must come before
  // get_engine looks that name up.
  korvantis::testing::use_settings(
      "SmartKorvan:\n  environment: {model: dev, journal_level: WARNING}\n  storage:\n    database:\n"
      "      - {name: Bench, url: 'sqlite:///" + (dir.path() / "bench.db").string() + "'}\n");
  auto engine = korvantis_core::DatabaseEngine::instance().get_engine("Bench");
  create_schema(*engine);

  fs::create_directories(dir.path() / "work/templates");
  // The templates are copied into work/templates, and work becomes the current directory for the
  // rounds below.
  for (const auto& e : fs::directory_iterator(fs::path(KORVANTIS_SOURCE_DIR) / "templates")) {
    fs::copy_file(e.path(), dir.path() / "work/templates" / e.path().filename());
  }
  auto previous = fs::current_path();
  fs::current_path(dir.path() / "work");

  // Each best time starts at the largest duration, so the first round's time replaces it.
  Clock::duration best_inspector = Clock::duration::max(), best_generator = Clock::duration::max();
  Clock::duration best_models = Clock::duration::max(), best_contexts = Clock::duration::max();
  // Counts everything read, so the reads have an observable use. main returns 1 if the count stays
  // 0.
  std::size_t reads = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    // The inspector is built inside the timed span, so its setup counts toward the inspector
    // figure.
    korvantis::sql::Inspector insp(*engine);
    auto names = insp.get_table_names("main");
    for (const auto& name : names) {
      reads += insp.get_columns(name, "main").size();
      reads += insp.get_pk_constraint(name, "main").constrained_columns.size();
      reads += insp.get_foreign_keys(name, "main").size();
    }
    reads += insp.get_view_names("main").size();
    best_inspector = std::min(best_inspector, Clock::now() - start);

    // Each round writes to its own directory, e.g. out0, then out1.
    auto out = dir.path() / ("out" + std::to_string(round));
    start = Clock::now();
    korvantis_core::GeneratorService service(korvantis_core::GeneratorConfig{
        .sql_connector_name = "Bench", .output_path = out.string(), .default_schema_name = "main"});
    service.generator_all();
    best_generator = std::min(best_generator, Clock::now() - start);

    // Where the time goes: models alone, then models with their contexts.
    korvantis_core::TemplateBuilder builder(korvantis_core::GeneratorConfig{
        .sql_connector_name = "Bench", .output_path = out.string(), .default_schema_name = "main"});
    start = Clock::now();
    for (const auto& name : builder.get_table_names("main")) reads += builder.get_table_meta(name, "main")->_columns.size();
    best_models = std::min(best_models, Clock::now() - start);
    start = Clock::now();
    for (const auto& name : builder.get_table_names("main")) {
      auto model = builder.get_table_meta(name, "main");
      // Two build_context calls per table match the "two contexts each" figure printed below.
      reads += builder.build_context(*model).size() + builder.build_context(*model).size();
    }
    best_contexts = std::min(best_contexts, Clock::now() - start);
  }
  fs::current_path(previous);

  double load[1] = {0};
  // getloadavg returns the number of samples it got. Anything but 1 prints -1 instead.
  if (getloadavg(load, 1) != 1) load[0] = -1;
  std::printf("schema: %d tables x 20 columns x 2 foreign keys (SQLite), best of %d rounds\n", kTables, kRounds);
  std::printf("inspector alone: %.3f s\n", seconds(best_inspector));
  std::printf("generator:       %.3f s (1000 modules and package files written)\n", seconds(best_generator));
  std::printf("of which models: %.3f s, models and two contexts each: %.3f s\n", seconds(best_models),
              seconds(best_contexts));
  // Ratio of the two best times: 1.2 s against 0.8 s prints 1.50.
  std::printf("ratio generator/inspector: %.2f (goal <= 2.00); load average %.2f\n",
              seconds(best_generator) / seconds(best_inspector), load[0]);
  return reads > 0 ? 0 : 1;
}
