// Id draws per second against the generator's own ceiling of 4,096 ids per
// millisecond per instance: the counter `of_ceiling` is the figure.
#include <korvantis_core/utils/serial_minter.hpp>

#include <atomic>
#include <chrono>

#include <benchmark/benchmark.h>

namespace {

constexpr double kCeilingPerSecond = 4096.0 * 1000.0;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

korvantis_core::SnowflakeGenerator& generator() {
  static korvantis_core::SnowflakeGenerator g({.instance = 1, .epoch = now_ms() - 1000});
  return g;
}

// Every thread measures its own wall time; the threads run side by side, so
// the draws of all of them per second is this thread's share times the count.
void report(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per_second = static_cast<double>(state.iterations()) * state.threads() / seconds;
  state.counters["ids_per_s"] = benchmark::Counter(per_second, benchmark::Counter::kAvgThreads);
  state.counters["of_ceiling"] = benchmark::Counter(per_second / kCeilingPerSecond, benchmark::Counter::kAvgThreads);
}

// Baseline: a bare shared counter, the cheapest unique id there is.
void ids_baseline(benchmark::State& state) {
  static std::atomic<std::int64_t> counter{0};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(counter.fetch_add(1, std::memory_order_relaxed));
  report(state, start);
}

void ids_korvantis(benchmark::State& state) {
  auto& g = generator();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(g.next_id());
  report(state, start);
}

}  // namespace

BENCHMARK(ids_baseline)->Name("util/primary_id/baseline")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(ids_korvantis)->Name("util/primary_id/korvantis")->Threads(1)->Threads(8)->UseRealTime();
