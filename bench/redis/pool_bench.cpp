// GET of a small value: one pooled client against one raw hiredis connection.
// Needs KORVANTIS_TEST_REDIS_URL (scripts/test-servers.sh start).
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include <korvantis/redis/pool.hpp>

namespace {

using korvantis::redis::PoolOptions;

const char* url() { return std::getenv("KORVANTIS_TEST_REDIS_URL"); }

void baseline(benchmark::State& state) {
  // SkipWithError returns void, so returning its call reports the skip and leaves the function in
  // one statement.
  if (!url()) return state.SkipWithError("KORVANTIS_TEST_REDIS_URL is not set");
  // The pool's own URL parser supplies host, port and password, so both cases reach the same
  // server.
  const auto o = PoolOptions::from_url(url());
  redisContext* c = redisConnect(o.host.c_str(), o.port);
  if (!c || c->err) return state.SkipWithError("cannot connect");
  if (o.password) freeReplyObject(redisCommand(c, "AUTH %s", o.password->c_str()));
  freeReplyObject(redisCommand(c, "SET %s %s", "bench:key", "value"));
  const char* argv[] = {"GET", "bench:key"};
  // The byte lengths of "GET" and "bench:key", passed explicitly to redisCommandArgv.
  const size_t lens[] = {3, 9};
  for (auto _ : state) {
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, 2, argv, lens));
    benchmark::DoNotOptimize(r->len);
    freeReplyObject(r);
  }
  redisFree(c);
}

void korvantis_pool(benchmark::State& state) {
  if (!url()) return state.SkipWithError("KORVANTIS_TEST_REDIS_URL is not set");
  korvantis::redis::Pool pool(PoolOptions::from_url(url()));
  // One client is taken from the pool before the loop and reused, so the timed GETs do not include
  // taking a client from the pool.
  auto client = pool.client();
  // Writes the value before the loop so every timed GET finds it.
  client.command({"SET", "bench:key", "value"});
  for (auto _ : state) {
    auto r = client.command({"GET", "bench:key"});
    benchmark::DoNotOptimize(r.str.size());
  }
}

BENCHMARK(baseline)->Name("redis/get/baseline");
BENCHMARK(korvantis_pool)->Name("redis/get/korvantis");

}  // namespace
