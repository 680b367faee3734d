// Session reads against the sqlite3 C API doing the same work (prepared
// statement reused, each row copied into the same struct), in one run; and
// creates from 64 concurrent sessions against the C API inserting the same
// rows one transaction each, with the same journal and sync settings.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <korvantis/model/model.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/sql/session.hpp>

namespace km = korvantis::model;
namespace sql = korvantis::sql;

namespace bench {
// The same columns as the item table the fixture creates by hand, so the session and the C API
// read the same rows.
struct Item {
  KORVANTIS_TABLE(.name = "item", .registry = "Bench")
  KORVANTIS_MODEL(Item,
      (std::int64_t, item_id, .primary_key()),
      (std::string, name, .max_length(50)),
      (double, price, .default_value(0.0)),
      (bool, active, .default_value(true)),
      (std::optional<std::string>, note))
};
}  // namespace bench

namespace {

using bench::Item;

struct Fixture {
  Fixture() {
    // The process id in the name keeps separate processes from sharing one database file.
    path = std::filesystem::temp_directory_path() / ("korvantis_sql_bench_" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path);
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE item (item_id INTEGER PRIMARY KEY, name VARCHAR(50) NOT NULL, "
                 "price DOUBLE PRECISION NOT NULL, active BOOLEAN NOT NULL, note TEXT)",
                 nullptr, nullptr, nullptr);
    // One transaction for all 1,000 inserts; without it each insert would commit on its own.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    // active is always 1 and note always NULL; only id, name and price are bound.
    sqlite3_prepare_v2(db, "INSERT INTO item VALUES (?, ?, ?, 1, NULL)", -1, &ins, nullptr);
    for (int i = 1; i <= 1000; ++i) {
      std::string name = "item " + std::to_string(i);
      sqlite3_bind_int64(ins, 1, i);
      // SQLITE_TRANSIENT makes SQLite copy the name, which goes out of scope at the end of the
      // pass.
      sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 3, i * 1.5);
      sqlite3_step(ins);
      // reset lets the statement run again; the bindings are replaced on the next pass.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The engine is created only after the rows are committed, so its connections see the filled
    // table.
    engine = std::make_unique<sql::AsyncEngine>("sqlite+aiosqlite:///" + path.string());
  }
  ~Fixture() {
    // The engine goes first so its connections are closed before the file and its WAL and
    // shared-memory files are removed.
    engine.reset();
    sqlite3_close(db);
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
  }
  std::filesystem::path path;
  sqlite3* db = nullptr;
  std::unique_ptr<sql::AsyncEngine> engine;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_row(sqlite3_stmt* stmt, Item& item) {
  item.item_id = sqlite3_column_int64(stmt, 0);
  item.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
  item.price = sqlite3_column_double(stmt, 2);
  item.active = sqlite3_column_int(stmt, 3) != 0;
  // A NULL column must leave note empty, so its type is checked before any text is read.
  if (sqlite3_column_type(stmt, 4) == SQLITE_NULL) {
    item.note.reset();
  } else {
    item.note = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 4));
  }
}

void GetByPkBaseline(benchmark::State& state) {
  auto& f = fixture();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(f.db, "SELECT item_id, name, price, active, note FROM item WHERE item_id = ?", -1, &stmt, nullptr);
  std::int64_t id = 0;
  for (auto _ : state) {
    auto item = std::make_shared<Item>();
    // Keys cycle through 1 to 1,000.
    sqlite3_bind_int64(stmt, 1, id++ % 1000 + 1);
    if (sqlite3_step(stmt) == SQLITE_ROW) read_row(stmt, *item);
    // Resets the one prepared statement so the next pass can bind and step it again; it is
    // prepared once, outside the loop.
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(item);
  }
  sqlite3_finalize(stmt);
}

void GetByPkKorvantis(benchmark::State& state) {
  auto& f = fixture();
  boost::asio::io_context io;
  // The timing loop itself runs inside one coroutine, and io.run() returns only after that loop
  // ends.
  boost::asio::co_spawn(
      io,
      [](benchmark::State& state, sql::AsyncEngine& engine) -> korvantis::Task<void> {
        std::int64_t id = 0;
        for (auto _ : state) {
          // A new session per pass, closed at its end, so each get includes opening and closing a
          // session.
          sql::AsyncSession session(engine);
          auto item = co_await session.get<Item>(id++ % 1000 + 1);
          benchmark::DoNotOptimize(item);
          co_await session.close();
        }
      }(state, *f.engine),
      boost::asio::detached);
  io.run();
}

void Select100Baseline(benchmark::State& state) {
  auto& f = fixture();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(f.db,
                     "SELECT item_id, name, price, active, note FROM item WHERE price > ? ORDER BY item_id LIMIT ?",
                     -1, &stmt, nullptr);
  for (auto _ : state) {
    std::vector<std::shared_ptr<Item>> items;
    sqlite3_bind_double(stmt, 1, 0.0);
    sqlite3_bind_int64(stmt, 2, 100);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto item = std::make_shared<Item>();
      read_row(stmt, *item);
      items.push_back(std::move(item));
    }
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(items);
  }
  sqlite3_finalize(stmt);
}

void Select100Korvantis(benchmark::State& state) {
  auto& f = fixture();
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [](benchmark::State& state, sql::AsyncEngine& engine) -> korvantis::Task<void> {
        const auto& meta = km::meta<Item>();
        // The table is built once; only the Select is rebuilt on each pass.
        auto table = sql::table_of(meta);
        for (auto _ : state) {
          sql::AsyncSession session(engine);
          sql::Select select(table);
          select.where(sql::column_of(meta, "price").gt(0.0)).order_by(sql::column_of(meta, "item_id")).limit(100);
          auto items = co_await session.scalars<Item>(std::move(select));
          benchmark::DoNotOptimize(items);
          co_await session.close();
        }
      }(state, *f.engine),
      boost::asio::detached);
  io.run();
}

// A fresh database file per case, removed after it.
struct CreateFile {
  CreateFile() {
    // A counter shared by every CreateFile, so cases in the same process get different files.
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("korvantis_sql_create_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".db");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE item (item_id INTEGER PRIMARY KEY, name VARCHAR(50) NOT NULL, "
                 "price DOUBLE PRECISION NOT NULL, active BOOLEAN NOT NULL, note TEXT)",
                 nullptr, nullptr, nullptr);
    // Closed at once: each case opens its own connections to the file.
    sqlite3_close(db);
  }
  ~CreateFile() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  }
  std::filesystem::path path;
};

constexpr int kClients = 64;
// 64 × 4 = 256 inserts per iteration in both create cases.
constexpr int kCreatesPerClient = 4;

void CreateBaseline(benchmark::State& state) {
  CreateFile file;
  sqlite3* db = nullptr;
  sqlite3_open(file.path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO item (item_id, name, price, active, note) VALUES (?, ?, ?, ?, ?)", -1, &stmt,
                     nullptr);
  // Keys keep rising across iterations, so no insert repeats a primary key.
  std::int64_t id = 0;
  for (auto _ : state) {
    // Each insert runs without BEGIN, so SQLite commits it on its own: one transaction per row, as
    // each session commit in the other case gives.
    for (int i = 0; i < kClients * kCreatesPerClient; ++i) {
      std::string name = "item " + std::to_string(++id);
      sqlite3_bind_int64(stmt, 1, id);
      sqlite3_bind_text(stmt, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(stmt, 3, 1.5);
      sqlite3_bind_int(stmt, 4, 1);
      sqlite3_bind_null(stmt, 5);
      // A failed insert marks the case as errored; the loop goes on.
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(stmt);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kClients * kCreatesPerClient);
}

void CreateKorvantis(benchmark::State& state) {
  CreateFile file;
  sql::AsyncEngine engine("sqlite+aiosqlite:///" + file.path.string());
  std::int64_t id = 0;
  for (auto _ : state) {
    // A fresh context each pass; run() returns once all 64 coroutines have finished their four
    // creates.
    boost::asio::io_context io;
    for (int c = 0; c < kClients; ++c) {
      boost::asio::co_spawn(
          io,
          [](sql::AsyncEngine& engine, std::int64_t& id) -> korvantis::Task<void> {
            for (int i = 0; i < kCreatesPerClient; ++i) {
              sql::AsyncSession session(engine);
              auto item = std::make_shared<Item>();
              item->item_id = ++id;
              item->name = "item " + std::to_string(item->item_id);
              item->price = 1.5;
              session.add(item);
              co_await session.commit();
              co_await session.close();
            }
          }(engine, id),
          [&state](std::exception_ptr e) {
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              state.SkipWithError(x.what());
            }
          });
    }
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * kClients * kCreatesPerClient);
}

void Compile10Conditions(benchmark::State& state) {
  // Table and column references are built once, outside the loop.
  auto table = sql::table_of(km::meta<Item>());
  auto id = sql::ColumnRef::of(table, "item_id");
  auto name = sql::ColumnRef::of(table, "name");
  auto price = sql::ColumnRef::of(table, "price");
  for (auto _ : state) {
    // The tree a JSON query of ten leaves gives: (5 ANDed) OR (5 ANDed), then compiled.
    auto left = sql::Expr::and_({id.gt(std::int64_t{1}), id.lt(std::int64_t{900}), name.like(std::string("%a%")),
                                 price.ge(2.5), name.ne(std::string("x"))});
    auto right = sql::Expr::and_({id.in({std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}), name.is_not_null(),
                                  price.le(99.0), name.ilike(std::string("%B%")), id.ne(std::int64_t{5})});
    sql::Select select(table);
    // left || right joins the two ANDs in an OR; ordering and a limit are added and the whole
    // select is compiled for SQLite.
    select.where(left || right).order_by(id).limit(10);
    auto compiled = sql::compile(select, sql::Dialect::sqlite());
    benchmark::DoNotOptimize(compiled);
  }
}

}  // namespace

BENCHMARK(GetByPkBaseline)->Name("sql/get_by_pk/baseline");
BENCHMARK(GetByPkKorvantis)->Name("sql/get_by_pk/korvantis");
BENCHMARK(Select100Baseline)->Name("sql/select_100/baseline");
BENCHMARK(Select100Korvantis)->Name("sql/select_100/korvantis");
// Wall-clock time, since the 64 coroutines spend their time waiting on the database and on each
// other.
BENCHMARK(CreateBaseline)->Name("sql/create_64_clients/baseline")->UseRealTime();
BENCHMARK(CreateKorvantis)->Name("sql/create_64_clients/korvantis")->UseRealTime();
BENCHMARK(Compile10Conditions)->Name("sql/compile_10_conditions/korvantis");
