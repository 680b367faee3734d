// Session reads on PostgreSQL against raw libpq doing the same work (the same
// statement sent non-blocking and awaited on the same event loop, each row
// parsed into the same struct), in one run, with 1 and 64 coroutines at once.
// Needs KORVANTIS_TEST_PG_URL (scripts/test-servers.sh start); skipped without it.
#include <poll.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <korvantis/model/model.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/sql/session.hpp>

namespace km = korvantis::model;
namespace sql = korvantis::sql;
namespace asio = boost::asio;

namespace pgbench {
struct PgItem {
  KORVANTIS_TABLE(.name = "bench_pg_item", .registry = "PgBench")
  KORVANTIS_MODEL(PgItem,
      (std::int64_t, item_id, .primary_key()),
      (std::string, name, .max_length(50)),
      (double, price, .default_value(0.0)),
      (bool, active, .default_value(true)),
      (std::optional<std::string>, note))
};
}  // namespace pgbench

namespace {

using pgbench::PgItem;

// kGet binds the key as $1; kSelect binds a price bound and a row limit.
constexpr const char* kGet =
    "SELECT item_id, name, price, active, note FROM bench_pg_item WHERE item_id = $1";
constexpr const char* kSelect =
    "SELECT item_id, name, price, active, note FROM bench_pg_item WHERE price > $1 ORDER BY item_id LIMIT $2";

const char* url() { return std::getenv("KORVANTIS_TEST_PG_URL"); }

// One raw libpq connection, non-blocking, its socket watched by the loop.
struct RawConn {
  // Connects blocking, then switches the connection to non-blocking and wraps its socket so the
  // loop can wait on readiness.
  RawConn(asio::io_context& io, const char* conninfo) : conn(PQconnectdb(conninfo)), socket(io) {
    PQsetnonblocking(conn, 1);
    socket.assign(PQsocket(conn));
  }
  ~RawConn() {
    // release() hands back the descriptor without closing it, leaving PQfinish to close the socket
    // libpq owns.
    socket.release();
    PQfinish(conn);
  }
  PGconn* conn;
  asio::posix::stream_descriptor socket;
};

struct Fixture {
  Fixture() {
    PGconn* c = PQconnectdb(url());
    PQclear(PQexec(c, "DROP TABLE IF EXISTS bench_pg_item"));
    // The table is created and filled through libpq rather than the SQL layer: 1,000 rows where
    // price is i × 1.5, active is true and note is NULL.
    PQclear(PQexec(c,
                   "CREATE TABLE bench_pg_item (item_id bigint PRIMARY KEY, name varchar(50) NOT NULL, "
                   "price double precision NOT NULL, active boolean NOT NULL, note text)"));
    PQclear(PQexec(c,
                   "INSERT INTO bench_pg_item SELECT i, 'item ' || i, i * 1.5, true, NULL "
                   "FROM generate_series(1, 1000) AS i"));
    PQclear(PQexec(c, "ANALYZE bench_pg_item"));
    PQfinish(c);
    // A pool of 64 with no overflow: one connection per possible worker, the same count as the raw
    // connections.
    engine = std::make_unique<sql::AsyncEngine>(url(), sql::EngineOptions{.pool_size = 64, .max_overflow = 0});
    for (int i = 0; i < 64; ++i) raw.push_back(std::make_unique<RawConn>(io, url()));
    // the pool's connections are opened here too, as the raw ones are: no case pays for connecting
    for (int i = 0; i < 64; ++i) {
      // All 64 are spawned before io.run, so their sessions overlap on the loop instead of running
      // one after another.
      asio::co_spawn(io, warm(*engine), asio::detached);
    }
    io.run();
    // run() leaves the context stopped, and the benchmarks run it again, so it has to be restarted
    // here.
    io.restart();
  }
  static korvantis::Task<void> warm(sql::AsyncEngine& engine) {
    sql::AsyncSession session(engine);
    co_await session.get<PgItem>(std::int64_t{1});
    co_await session.close();
  }
  asio::io_context io;
  std::unique_ptr<sql::AsyncEngine> engine;
  std::vector<std::unique_ptr<RawConn>> raw;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_row(const PGresult* r, int row, PgItem& item) {
  item.item_id = std::strtoll(PQgetvalue(r, row, 0), nullptr, 10);
  item.name.assign(PQgetvalue(r, row, 1), static_cast<std::size_t>(PQgetlength(r, row, 1)));
  item.price = std::strtod(PQgetvalue(r, row, 2), nullptr);
  // Text-format booleans arrive as "t" or "f".
  item.active = PQgetvalue(r, row, 3)[0] == 't';
  // PQgetvalue yields an empty string for NULL, so the null check decides between an empty
  // optional and a value.
  if (PQgetisnull(r, row, 4)) {
    item.note.reset();
  } else {
    item.note = PQgetvalue(r, row, 4);
  }
}

korvantis::Task<std::vector<std::shared_ptr<PgItem>>> raw_query(RawConn& c, const char* text,
                                                                std::vector<std::string> params) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  // Sends without waiting; the results are collected by the loop below.
  PQsendQueryParams(c.conn, text, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  while (PQflush(c.conn) == 1) co_await c.socket.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
  std::vector<std::shared_ptr<PgItem>> items;
  for (;;) {
    while (PQisBusy(c.conn)) {
      // A zero-timeout poll checks whether data is already readable; only when it is not does the
      // coroutine suspend on the socket, and PQconsumeInput then reads what arrived.
      pollfd p{PQsocket(c.conn), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) {
        co_await c.socket.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
      }
      PQconsumeInput(c.conn);
    }
    // PQgetResult hands out results until it returns null, and the connection accepts a new query
    // only after that, so the loop drains to the end.
    PGresult* r = PQgetResult(c.conn);
    if (!r) break;
    for (int i = 0; i < PQntuples(r); ++i) {
      auto item = std::make_shared<PgItem>();
      read_row(r, i, *item);
      items.push_back(std::move(item));
    }
    PQclear(r);
  }
  co_return items;
}

// Runs `make(worker)` on `workers` coroutines at once per iteration.
template <class Make>
void concurrently(benchmark::State& state, Make make) {
  if (!url()) return state.SkipWithError("KORVANTIS_TEST_PG_URL is not set");
  auto& f = fixture();
  // The worker count comes from Arg(1) or Arg(64); worker w uses raw connection w, so the count
  // must not exceed 64.
  const auto workers = static_cast<int>(state.range(0));
  std::int64_t n = 0;
  for (auto _ : state) {
    // n counts spawned coroutines across all iterations, so keys keep changing between workers and
    // passes.
    for (int w = 0; w < workers; ++w) asio::co_spawn(f.io, make(f, w, n++), asio::detached);
    // run() returns once every worker has finished, so an iteration is one full round; the restart
    // prepares the next round.
    f.io.run();
    f.io.restart();
  }
  // Each item is one query, so the reported rate is queries per second over all workers.
  state.SetItemsProcessed(state.iterations() * workers);
}

void GetByPkBaseline(benchmark::State& state) {
  concurrently(state, [](Fixture& f, int w, std::int64_t n) -> korvantis::Task<void> {
    // Keys cycle through 1 to 1,000; n = 1,000 maps back to 1.
    std::vector<std::string> params{std::to_string(n % 1000 + 1)};
    auto items = co_await raw_query(*f.raw[static_cast<std::size_t>(w)], kGet, std::move(params));
    benchmark::DoNotOptimize(items);
  });
}

void GetByPkKorvantis(benchmark::State& state) {
  concurrently(state, [](Fixture& f, int, std::int64_t n) -> korvantis::Task<void> {
    sql::AsyncSession session(*f.engine);
    auto item = co_await session.get<PgItem>(n % 1000 + 1);
    benchmark::DoNotOptimize(item);
    co_await session.close();
  });
}

void Select100Baseline(benchmark::State& state) {
  concurrently(state, [](Fixture& f, int w, std::int64_t) -> korvantis::Task<void> {
    // Every price is at least 1.5, so price > 0 keeps all rows and the limit returns items 1 to
    // 100.
    std::vector<std::string> params{"0", "100"};
    auto items = co_await raw_query(*f.raw[static_cast<std::size_t>(w)], kSelect, std::move(params));
    benchmark::DoNotOptimize(items);
  });
}

void Select100Korvantis(benchmark::State& state) {
  concurrently(state, [](Fixture& f, int, std::int64_t) -> korvantis::Task<void> {
    const auto& meta = km::meta<PgItem>();
    sql::AsyncSession session(*f.engine);
    sql::Select select(sql::table_of(meta));
    select.where(sql::column_of(meta, "price").gt(0.0)).order_by(sql::column_of(meta, "item_id")).limit(100);
    auto items = co_await session.scalars<PgItem>(std::move(select));
    benchmark::DoNotOptimize(items);
    co_await session.close();
  });
}

}  // namespace

// Wall-clock time, since most of an iteration is spent waiting for the server, which the main
// thread's CPU time would not count.
BENCHMARK(GetByPkBaseline)->Name("sql/pg_get_by_pk/baseline")->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(GetByPkKorvantis)->Name("sql/pg_get_by_pk/korvantis")->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(Select100Baseline)->Name("sql/pg_select_100/baseline")->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(Select100Korvantis)->Name("sql/pg_select_100/korvantis")->Arg(1)->Arg(64)->UseRealTime();
