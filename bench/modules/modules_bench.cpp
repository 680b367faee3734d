// The module system on the paths the bootstrap takes: importing a module that
// is already loaded, walking a loaded package, and casting a found object to
// the base it was searched for.
#include <korvantis/modules/module.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

namespace bench {

struct Named {
  virtual ~Named() = default;
};
struct Shape {
  virtual ~Shape() = default;
  int corners = 4;
};
// Tile has two unrelated polymorphic bases, so going from a Named pointer to Shape is a cross cast
// that must be resolved at run time from the object's dynamic type, not a fixed upcast.
struct Tile : Named, Shape {};

// Each class is registered under "bench"; Tile's entry lists Named and Shape after the package
// name, the same bases as its C++ base list.
KORVANTIS_DEFINE_CLASS(Named, "bench")
KORVANTIS_DEFINE_CLASS(Shape, "bench")
KORVANTIS_DEFINE_CLASS(Tile, "bench", Named, Shape)

}  // namespace bench

// Each expansion registers a module named bench.pkg.m<n> whose function binds a new Tile under
// "tile"; the ten uses below give bench.pkg.m0 through bench.pkg.m9, the modules the import and
// walk cases read.
#define BENCH_MODULE(n) \
  KORVANTIS_MODULE("bench.pkg.m" #n, [](korvantis::modules::Module& m) { m.bind("tile", std::make_shared<bench::Tile>()); })
BENCH_MODULE(0);
BENCH_MODULE(1);
BENCH_MODULE(2);
BENCH_MODULE(3);
BENCH_MODULE(4);
BENCH_MODULE(5);
BENCH_MODULE(6);
BENCH_MODULE(7);
BENCH_MODULE(8);
BENCH_MODULE(9);

namespace {

namespace modules = korvantis::modules;

void import_loaded_baseline(benchmark::State& state) {
  // A mutex-guarded name table: the least a process-wide registry costs.
  std::mutex mutex;
  // The transparent comparator lets find accept other string types, yet the loop still builds a
  // std::string for each lookup, so one iteration costs a lock, a string construction and a search
  // in a one-entry map.
  std::map<std::string, int, std::less<>> table{{"bench.pkg.m5", 5}};
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(table.find(std::string("bench.pkg.m5")));
  }
}

void import_loaded_korvantis(benchmark::State& state) {
  // This untimed call loads the module, so every call in the loop takes the already-loaded path.
  modules::import_module("bench.pkg.m5");
  // Taking the address of the returned reference gives DoNotOptimize a pointer instead of a copy
  // of the module.
  for (auto _ : state) benchmark::DoNotOptimize(&modules::import_module("bench.pkg.m5"));
}

void walk_baseline(benchmark::State& state) {
  std::map<std::string, int> table;
  for (int i = 0; i < 10; ++i) table.emplace("bench.pkg.m" + std::to_string(i), i);
  for (auto _ : state) {
    int n = 0;
    // lower_bound lands on the first key not below the prefix; since keys are sorted, all names
    // with the prefix sit together and the loop stops at the first that lacks it, so n ends at 10.
    for (auto it = table.lower_bound("bench.pkg."); it != table.end() && it->first.starts_with("bench.pkg."); ++it) {
      benchmark::DoNotOptimize(std::string(it->first));
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
}

void walk_korvantis(benchmark::State& state) {
  const modules::Module& package = modules::import_module("bench.pkg");
  for (auto _ : state) {
    int n = 0;
    modules::walk_packages(
        package, [&](const modules::WalkEntry& entry) { benchmark::DoNotOptimize(entry.name); ++n; }, {});
    benchmark::DoNotOptimize(n);
  }
}

void cast_baseline(benchmark::State& state) {
  auto tile = std::make_shared<bench::Tile>();
  // The upcast to Named happens once here; the loop times only the cross cast from Named to Shape.
  bench::Named* named = tile.get();
  for (auto _ : state) {
    // Passing the pointer through DoNotOptimize each pass stops the compiler from knowing its
    // dynamic type and folding the cast away.
    benchmark::DoNotOptimize(named);
    benchmark::DoNotOptimize(dynamic_cast<bench::Shape*>(named));
  }
}

void cast_korvantis(benchmark::State& state) {
  modules::Value value = modules::Value::object(std::make_shared<bench::Tile>());
  for (auto _ : state) {
    // The same holds for value, so as<bench::Shape>() is done in full on every pass.
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(value.as<bench::Shape>());
  }
}

}  // namespace

BENCHMARK(import_loaded_baseline)->Name("modules/import_loaded/baseline");
BENCHMARK(import_loaded_korvantis)->Name("modules/import_loaded/korvantis");
BENCHMARK(walk_baseline)->Name("modules/walk/baseline");
BENCHMARK(walk_korvantis)->Name("modules/walk/korvantis");
BENCHMARK(cast_baseline)->Name("modules/cast/baseline");
BENCHMARK(cast_korvantis)->Name("modules/cast/korvantis");
