// JWT: encode + decode of a login token against the two HMAC-SHA256 passes
// over the same bytes that they cannot avoid. bcrypt: one cost-4 hash against
// crypt_r with the same setting. A login's password check: a cost-4 check
// through the bounded password queue, counted against a client's share,
// against the same check handed straight to the pool.
#include <korvantis/crypto/bcrypt.hpp>
#include <korvantis/crypto/jwt.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>

#include <korvantis/base/offload.hpp>
#include <korvantis/base/work_queue.hpp>

namespace {

using namespace korvantis;

// Signs in the library calls and keys the raw HMAC in the baseline, so both sides work with a key
// of the same length.
constexpr std::string_view kKey = "bench-signing-key-of-a-usual-length";

// Built anew on each call, so the round-trip benchmark makes its copy once, before timing starts.
json::object claims() { return json::object{{"sub", "alice"}, {"id", "1234567890123"}, {"exp", 4102444800}}; }

void BM_JwtBaseline(benchmark::State& state) {
  const std::string token = crypto::jwt_encode(claims(), kKey);
  // The signed part of a token is everything before its last dot: for "h.p.s" the HMAC input is
  // "h.p". The token is encoded once, outside the timed loop.
  const std::string input = token.substr(0, token.rfind('.'));
  unsigned char mac[32];
  unsigned int size = 0;
  for (auto _ : state) {
    // The two passes stand for the signature made on encode and the one checked on decode, which a
    // round trip cannot do without.
    for (int pass = 0; pass < 2; ++pass) {
      HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
      benchmark::DoNotOptimize(mac);
    }
  }
}
BENCHMARK(BM_JwtBaseline)->Name("crypto/jwt_roundtrip/baseline");

void BM_JwtKorvantis(benchmark::State& state) {
  const json::object c = claims();
  for (auto _ : state) {
    std::string token = crypto::jwt_encode(c, kKey);
    json::object back = crypto::jwt_decode(token, kKey);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_JwtKorvantis)->Name("crypto/jwt_roundtrip/korvantis");

void BM_BcryptBaseline(benchmark::State& state) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting);
  // crypt_data is large, so it lives on the heap, and one buffer serves every iteration.
  auto data = std::make_unique<crypt_data>();
  for (auto _ : state) benchmark::DoNotOptimize(crypt_r("correct horse battery", setting, data.get()));
}
BENCHMARK(BM_BcryptBaseline)->Name("crypto/bcrypt_cost4/baseline");

void BM_BcryptKorvantis(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::bcrypt_hash("correct horse battery", 4));
}
BENCHMARK(BM_BcryptKorvantis)->Name("crypto/bcrypt_cost4/korvantis");

// A function-local static makes the cost-4 hash on first use only, so the password-check loops
// time verification and not hashing.
const std::string& cost4_hash() {
  static const std::string hash = crypto::bcrypt_hash("correct horse battery", 4);
  return hash;
}

// Runs `task` to its end on `io`.
void run_on(boost::asio::io_context& io, Task<void> task) {
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  // The previous run returned once its work ran out, which leaves the context stopped. Without
  // restart, the next run returns at once and the task never runs.
  io.restart();
  io.run();
}

void BM_PasswordCheckBaseline(benchmark::State& state) {
  WorkerPool pool(1);
  boost::asio::io_context io;
  for (auto _ : state) {
    run_on(io, [&pool]() -> Task<void> {
      benchmark::DoNotOptimize(
          co_await offload(pool, [] { return crypto::bcrypt_verify("correct horse battery", cost4_hash()); }));
    }());
  }
}
BENCHMARK(BM_PasswordCheckBaseline)->Name("crypto/password_check_cost4/baseline");

void BM_PasswordCheckKorvantis(benchmark::State& state) {
  WorkerPool pool(1);
  // Each iteration finishes its check before the next one starts, so at most one check is in the
  // queue and the limit of 8 is never reached.
  WorkQueue queue(pool, {.limit = 8});
  boost::asio::io_context io;
  for (auto _ : state) {
    run_on(io, [&queue]() -> Task<void> {
      // The address string is the client that the check is counted against.
      benchmark::DoNotOptimize(co_await queue.run(
          [] { return crypto::bcrypt_verify("correct horse battery", cost4_hash()); }, {}, "127.0.0.2"));
    }());
  }
}
BENCHMARK(BM_PasswordCheckKorvantis)->Name("crypto/password_check_cost4/korvantis");

}  // namespace
