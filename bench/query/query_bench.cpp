// The JSON query language against the work it replaces, in one run:
// - query/compile: a 10-condition nested request (JSON text) compiled into SQL,
//   against the same expression built by hand with the statement API;
// - query/page50_sqlite, query/page50_pg: page 3 of 50 rows of 100,000 with the
//   total, through DataService::query and rendered to JSON text, against the
//   raw driver (sqlite3 / blocking libpq) running the same two statements and
//   rendering the same JSON. The PostgreSQL case needs KORVANTIS_TEST_PG_URL.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis_core/services/record_store.hpp>

namespace km = korvantis::model;
namespace sql = korvantis::sql;
namespace json = boost::json;
namespace asio = boost::asio;

namespace qbench {
struct BenchNote {
  // Five columns with note_id as primary key; body is the only optional column, and it is what the
  // is_null condition and the NULL bodies of the fill statements use.
  KORVANTIS_TABLE(.name = "bench_query_note", .registry = "QueryBench")
  KORVANTIS_MODEL(BenchNote,
    (std::int64_t, note_id, .primary_key()),
    (std::string, title),
    (std::optional<std::string>, body),
    (std::int32_t, rank),
    (km::DateTime, created))
};
}  // namespace qbench

namespace {

using korvantis::Task;
using korvantis_core::DataService;
using korvantis_core::QueryBuilder;
using korvantis_core::QueryRequest;
using qbench::BenchNote;

constexpr int kRows = 100000;

// Ten leaf conditions: an AND at the top holding an OR that itself holds an AND; compile_baseline
// builds the same tree by hand.
const char* kNested = R"({"type":"AND","conditions":[
  {"field":"rank","op":">=","val":1},{"field":"title","op":"like","val":"note"},
  {"type":"OR","conditions":[{"field":"note_id","op":"in","val":[1,2,3]},{"field":"body","op":"is_null","val":null},
    {"type":"AND","conditions":[{"field":"created","op":">","val":"2024-01-01"},
                                {"field":"created","op":"<","val":"2025-01-01"}]}]},
  {"field":"body","op":"ilike","val":"x"},{"field":"rank","op":"!=","val":3},
  {"field":"title","op":"not_in","val":["a","b"]},{"field":"note_id","op":"<=","val":99}]})";

void compile_baseline(benchmark::State& state) {
  const auto& meta = BenchNote::korvantis_meta();
  auto c = [&](const char* name) { return sql::column_of(meta, name); };
  for (auto _ : state) {
    // Mirrors kNested leaf for leaf, with the like and ilike values written here with % on both
    // sides.
    sql::Expr e = sql::Expr::and_(
        {c("rank").ge(std::int64_t{1}), c("title").like(std::string("%note%")),
         sql::Expr::or_({c("note_id").in({std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}), c("body").is_null(),
                         sql::Expr::and_({c("created").gt(std::string("2024-01-01")),
                                          c("created").lt(std::string("2025-01-01"))})}),
         c("body").ilike(std::string("%x%")), c("rank").ne(std::int64_t{3}),
         c("title").not_in({std::string("a"), std::string("b")}), c("note_id").le(std::int64_t{99})});
    // Both compile cases target the PostgreSQL dialect, so they emit SQL for the same database.
    auto compiled = sql::compile(sql::Select(sql::table_of(meta)).where(e), sql::Dialect::postgresql());
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(compile_baseline)->Name("query/compile/baseline");

void compile_korvantis(benchmark::State& state) {
  const auto& meta = BenchNote::korvantis_meta();
  for (auto _ : state) {
    // The JSON text is parsed again on every pass, so this case times parsing, building the
    // expression and compiling, where the baseline times only building and compiling.
    QueryRequest q = QueryRequest::from_json(json::parse(kNested), QueryRequest::kMaxTextBytes);
    // Only the Select is compiled; the returned field list is not used.
    auto [fields, select] = DataService::_get_select(q, meta);
    auto compiled = sql::compile(select, sql::Dialect::postgresql());
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(compile_korvantis)->Name("query/compile/korvantis");

// ---- page of 50 out of 100,000 --------------------------------------------------

const char* kPageRequest =
    R"({"type":"AND","conditions":[{"field":"rank","op":">=","val":1}],)"
    R"("orderby":[{"field":"note_id","order":"desc"}],"page":3,"size":50,"paging":true})";

// Runs a task on the given context until it finishes and returns its value; f.get() rethrows any
// exception the task ended with.
template <class T>
T block_on(asio::io_context& io, Task<T> task) {
  // run() leaves the context stopped once it runs out of work, so without restart every call after
  // the first would return before running the task.
  io.restart();
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// One io_context shared by every block_on call of a case, and the engine the data service queries.
struct Fixture {
  asio::io_context io;
  std::unique_ptr<sql::AsyncEngine> engine;
};

// Creates the table through the SQL layer and fills it in one statement.
void prepare(Fixture& f, const std::string& url, const std::string& fill) {
  // Clears any schema on the model's table before the table is created through the SQL layer.
  BenchNote::korvantis_meta().set_schema(std::nullopt);
  f.engine = std::make_unique<sql::AsyncEngine>(url);
  // The coroutine takes fill by value so the statement text lives in its own frame while it runs,
  // and the engine by reference, which the fixture owns.
  block_on(f.io, [](sql::AsyncEngine& e, std::string fill) -> Task<void> {
    auto c = co_await e.connect();
    // Dropping first means a table left by an earlier run neither blocks create_all nor keeps old
    // rows.
    co_await c.execute(std::string("DROP TABLE IF EXISTS bench_query_note"));
    sql::MetaData m;
    m.add(sql::table_of(BenchNote::korvantis_meta()));
    co_await sql::create_all(c, m);
    co_await c.execute(std::move(fill));
    co_await c.commit();
    co_await c.close();
  }(*f.engine, fill));
}

std::string korvantis_page(Fixture& f) {
  // Each call opens a session, runs the query, closes the session and renders the result, so all
  // of that is inside the timed loop.
  return block_on(f.io, [](sql::AsyncEngine& e) -> Task<std::string> {
    sql::AsyncSession s(e);
    QueryRequest q = QueryRequest::from_json(json::parse(kPageRequest), QueryRequest::kMaxTextBytes);
    auto result = co_await DataService::query<BenchNote>(s, q);
    co_await s.close();
    co_return json::serialize(korvantis_core::to_json(std::move(result)));
  }(*f.engine));
}

// The record of one row as the data service renders it.
json::object raw_record(std::int64_t id, std::string_view title, const char* body, std::int64_t rank,
                        std::string_view created) {
  json::object r;
  r.reserve(5);
  // note_id is written as a JSON string; the ids here are 10^18 + i, larger than 2^53, past which
  // a double can no longer hold every integer exactly.
  r["note_id"] = std::to_string(id);
  r["title"] = title;
  // A NULL body becomes JSON null: sqlite3_column_text yields a null pointer for SQL NULL, and the
  // PostgreSQL path passes nullptr when PQgetisnull says so.
  r["body"] = body ? json::value(body) : json::value(nullptr);
  r["rank"] = rank;
  // Keeps the first 19 characters: SQLite's "2024-01-02 03:04:05.000000" becomes "2024-01-02
  // 03:04:05", and PostgreSQL's text for the same timestamp is already that long.
  r["created"] = created.substr(0, 19);
  return r;
}

// page and size are fixed to the values in kPageRequest, since the raw path never reads the
// request.
std::string page_json(json::array rows, std::int64_t total) {
  json::object page;
  page["page"] = 3;
  page["size"] = 50;
  page["total"] = total;
  page["rows"] = std::move(rows);
  return json::serialize(page);
}

// The recursive CTE yields i = 1 to 100,000; note_id is 10^18 + i, every seventh body is NULL, and
// rank = i % 5, so four rows in five have rank ≥ 1 and the page request's total is 80,000.
const std::string kSqliteFill =
    "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(kRows) +
    ") INSERT INTO bench_query_note SELECT 1000000000000000000 + i, 'note ' || i, "
    "CASE WHEN i % 7 = 0 THEN NULL ELSE 'body ' || i END, i % 5, '2024-01-02 03:04:05.000000' FROM s";

struct SqliteCase {
  // A fixed name in the temporary directory, removed before the data is written and again when the
  // case is destroyed.
  std::filesystem::path path = std::filesystem::temp_directory_path() / "korvantis_query_bench.db";
  Fixture f;
  SqliteCase() {
    std::filesystem::remove(path);
    prepare(f, "sqlite+aiosqlite:///" + path.string(), kSqliteFill);
  }
  ~SqliteCase() { std::filesystem::remove(path); }
};

// Built on first use and shared by both SQLite cases, so the table is filled once; the destructor
// removes the file at exit.
SqliteCase& sqlite_case() {
  static SqliteCase c;
  return c;
}

std::string sqlite_raw_page(sqlite3* db) {
  const char* select =
      R"(SELECT "note_id", "title", "body", "rank", "created" FROM "bench_query_note" WHERE "rank" >= ? )"
      R"(ORDER BY "note_id" DESC LIMIT ? OFFSET ?)";
  const char* count = R"(SELECT count(*) AS "count" FROM "bench_query_note" WHERE "rank" >= ?)";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, select, -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, 1);
  sqlite3_bind_int64(st, 2, 50);
  // OFFSET 100 is (3 − 1) × 50: page 3 of size 50, counting pages from 1.
  sqlite3_bind_int64(st, 3, 100);
  json::array rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    rows.emplace_back(raw_record(sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                                 reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                                 sqlite3_column_int64(st, 3),
                                 reinterpret_cast<const char*>(sqlite3_column_text(st, 4))));
  }
  sqlite3_finalize(st);
  // The same handle variable is reused for the count once the select has been finalized.
  sqlite3_prepare_v2(db, count, -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, 1);
  sqlite3_step(st);
  const std::int64_t total = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return page_json(std::move(rows), total);
}

void page50_sqlite_baseline(benchmark::State& state) {
  auto& c = sqlite_case();
  sqlite3* db = nullptr;
  sqlite3_open(c.path.c_str(), &db);
  for (auto _ : state) {
    auto text = sqlite_raw_page(db);
    benchmark::DoNotOptimize(text);
  }
  sqlite3_close(db);
}
BENCHMARK(page50_sqlite_baseline)->Name("query/page50_sqlite/baseline")->Unit(benchmark::kMicrosecond);

void page50_sqlite_korvantis(benchmark::State& state) {
  auto& c = sqlite_case();
  sqlite3* db = nullptr;
  sqlite3_open(c.path.c_str(), &db);
  // Before timing, the two renderings are compared as text, so key order, number formats and NULL
  // handling must all match; on a mismatch the case is skipped rather than timing different
  // output.
  const bool same = sqlite_raw_page(db) == korvantis_page(c.f);
  sqlite3_close(db);
  if (!same) {
    state.SkipWithError("the data service renders other JSON than the baseline");
    return;
  }
  for (auto _ : state) {
    auto text = korvantis_page(c.f);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(page50_sqlite_korvantis)->Name("query/page50_sqlite/korvantis")->Unit(benchmark::kMicrosecond);

const char* pg_url() { return std::getenv("KORVANTIS_TEST_PG_URL"); }

struct PgCase {
  Fixture f;
  PgCase() {
    // Fills the same rows as kSqliteFill, using generate_series and a timestamp with no fractional
    // part.
    prepare(f, pg_url(),
            "INSERT INTO bench_query_note SELECT 1000000000000000000 + i, 'note ' || i, "
            "CASE WHEN i % 7 = 0 THEN NULL ELSE 'body ' || i END, i % 5, TIMESTAMP '2024-01-02 03:04:05' "
            "FROM generate_series(1, " + std::to_string(kRows) + ") AS i");
    PGconn* c = PQconnectdb(pg_url());
    // ANALYZE gathers planner statistics for the freshly filled table before either PostgreSQL
    // case runs.
    PQclear(PQexec(c, "ANALYZE bench_query_note"));
    PQfinish(c);
  }
};

PgCase* pg_case() {
  // Returns before the static is touched, so without the URL the PgCase constructor, which
  // connects and fills the table, never runs.
  if (!pg_url()) return nullptr;
  static PgCase c;
  return &c;
}

std::string pg_raw_page(PGconn* conn) {
  const char* select =
      R"(SELECT "note_id", "title", "body", "rank", "created" FROM "bench_query_note" WHERE "rank" >= $1 )"
      R"(ORDER BY "note_id" DESC LIMIT $2 OFFSET $3)";
  const char* count = R"(SELECT count(*) AS "count" FROM "bench_query_note" WHERE "rank" >= $1)";
  // One array serves both statements; the count passes a parameter count of 1, so it reads only
  // "1".
  const char* params[] = {"1", "50", "100"};
  // All parameters and results travel as text, which is why each numeric column is parsed with
  // strtoll.
  PGresult* r = PQexecParams(conn, select, 3, nullptr, params, nullptr, nullptr, 0);
  json::array rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    // PQgetvalue gives an empty string for NULL, so PQgetisnull decides whether body becomes
    // nullptr.
    rows.emplace_back(raw_record(std::strtoll(PQgetvalue(r, i, 0), nullptr, 10), PQgetvalue(r, i, 1),
                                 PQgetisnull(r, i, 2) ? nullptr : PQgetvalue(r, i, 2),
                                 std::strtoll(PQgetvalue(r, i, 3), nullptr, 10), PQgetvalue(r, i, 4)));
  }
  PQclear(r);
  r = PQexecParams(conn, count, 1, nullptr, params, nullptr, nullptr, 0);
  const std::int64_t total = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
  PQclear(r);
  return page_json(std::move(rows), total);
}

void page50_pg_baseline(benchmark::State& state) {
  if (!pg_case()) {
    state.SkipWithError("KORVANTIS_TEST_PG_URL is not set");
    return;
  }
  PGconn* conn = PQconnectdb(pg_url());
  for (auto _ : state) {
    auto text = pg_raw_page(conn);
    benchmark::DoNotOptimize(text);
  }
  PQfinish(conn);
}
BENCHMARK(page50_pg_baseline)->Name("query/page50_pg/baseline")->Unit(benchmark::kMicrosecond);

void page50_pg_korvantis(benchmark::State& state) {
  auto* c = pg_case();
  if (!c) {
    state.SkipWithError("KORVANTIS_TEST_PG_URL is not set");
    return;
  }
  PGconn* conn = PQconnectdb(pg_url());
  // The same check as the SQLite case: both paths must render identical JSON before anything is
  // timed.
  const bool same = pg_raw_page(conn) == korvantis_page(c->f);
  PQfinish(conn);
  if (!same) {
    state.SkipWithError("the data service renders other JSON than the baseline");
    return;
  }
  for (auto _ : state) {
    auto text = korvantis_page(c->f);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(page50_pg_korvantis)->Name("query/page50_pg/korvantis")->Unit(benchmark::kMicrosecond);

}  // namespace
