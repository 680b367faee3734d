// enforce() on a role-based policy of 1,000 permission rows over 100 roles
// (a role tree, 4 levels deep) and 200 users, against a hand-written lookup:
// a hash set of (subject, object, action) with every role already expanded.
// About half of the requests are allowed.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <korvantis/policy/enforcer.hpp>

#include "rbac_model.hpp"

namespace kp = korvantis::policy;

namespace {

constexpr int kRoles = 100;
constexpr int kRowsPerRole = 10;
constexpr int kUsers = 200;

std::string role(int i) { return "role::r" + std::to_string(i); }
std::string user(int i) { return "user::u" + std::to_string(i); }
std::string object(int i) { return "/api/resource/" + std::to_string(i); }
// Odd indices give "write" and even give "read", so a role's ten rows alternate read, write, read,
// and so on over k = 0 to 9.
const char* action(int i) { return i % 2 ? "write" : "read"; }

struct Request {
  std::string sub, obj, act;
};

// Built once: 100 roles × 10 rows = 1,000 permission rows, grouping rows for the role tree and for
// users, and 1,024 requests, all from fixed values so every run sees the same data.
struct Fixture {
  std::vector<std::vector<std::string>> permissions, groupings;
  std::vector<Request> requests;

  Fixture() {
    for (int r = 0; r < kRoles; ++r) {
      // Role r owns objects r*10 to r*10+9; role 3, for example, owns /api/resource/30 to
      // /api/resource/39.
      for (int k = 0; k < kRowsPerRole; ++k) permissions.push_back({role(r), object(r * kRowsPerRole + k), action(k)});
      // A tree: role r holds roles 3r+1 .. 3r+3.
      for (int c = 3 * r + 1; c <= 3 * r + 3 && c < kRoles; ++c) groupings.push_back({role(r), role(c)});
    }
    // Every user gets role (u*7) % 100, and every third user also gets role (u*13+5) % 100; user
    // 3, for example, holds role::r21 and role::r44.
    for (int u = 0; u < kUsers; ++u) {
      groupings.push_back({user(u), role((u * 7) % kRoles)});
      if (u % 3 == 0) groupings.push_back({user(u), role((u * 13 + 5) % kRoles)});
    }
    // Requests for random users on random rows; about half allowed.
    std::uint64_t x = 88172645463325252ull;
    // A xorshift generator with a fixed seed, so the request list is identical in every run and in
    // both cases.
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (int i = 0; i < 1024; ++i) {
      int u = static_cast<int>(next() % kUsers);
      if (i % 2 == 0) {  // a row of the user's own role: allowed
        int k = static_cast<int>(next() % kRowsPerRole);
        // The object index ((u*7) % 100) * 10 + k with action(k) reproduces row k of the user's
        // first role exactly; user 5 with k = 2 asks for /api/resource/352 with "read".
        requests.push_back({user(u), object(((u * 7) % kRoles) * kRowsPerRole + k), action(k)});
      } else {
        // Any of the 1,000 rows with a random action: whether it is allowed depends on the user's
        // role links and on the action matching the row's parity, which half of the random actions
        // do.
        int row = static_cast<int>(next() % (kRoles * kRowsPerRole));
        requests.push_back({user(u), object(row), action(static_cast<int>(next() % 2))});
      }
    }
  }
};

// A function-local static is built on first use and then shared, so both benchmarks read the same
// permissions and requests.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Joins the three parts with the 0x1f byte, so ("a", "b", "c") becomes "a\x1fb\x1fc"; two triples
// give the same key only if a part itself holds that byte.
std::string key(const std::string& s, const std::string& o, const std::string& a) {
  std::string k;
  k.reserve(s.size() + o.size() + a.size() + 2);
  k.append(s).push_back('\x1f');
  k.append(o).push_back('\x1f');
  k.append(a);
  return k;
}

// Runs one task to completion on a fresh io_context; the task's bool result is not kept.
void run_sync(korvantis::Task<bool> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
}

std::unique_ptr<kp::Enforcer> make_enforcer() {
  auto e = std::make_unique<kp::Enforcer>(kp::Model::from_text(korvantis::testing::kRbacModel));
  for (const auto& row : fixture().permissions) run_sync(e->add_policy(row));
  for (const auto& row : fixture().groupings) run_sync(e->add_grouping_policy(row));
  return e;
}

void BM_Baseline(benchmark::State& state) {
  const Fixture& f = fixture();
  // Role expansion done once, up front, with the enforcer's own role links.
  auto e = make_enforcer();
  std::unordered_set<std::string> allowed;
  for (int u = 0; u < kUsers; ++u) {
    // Expands the user's roles through the enforcer's grouping rows, then keeps every permission
    // row whose subject is one of them; this is 200 users × 1,000 rows × each user's role count
    // comparisons, all outside the timed loop.
    std::vector<std::string> roles = e->get_implicit_roles_for_user(user(u));
    for (const auto& p : f.permissions) {
      for (const auto& r : roles) {
        if (p[0] == r) allowed.insert(key(user(u), p[1], p[2]));
      }
    }
  }
  std::size_t i = 0, yes = 0;
  for (auto _ : state) {
    // Masking with 1023 cycles through the 1,024 requests, which works because 1,024 is a power of
    // two.
    const Request& q = f.requests[i++ & 1023];
    bool ok = allowed.count(key(q.sub, q.obj, q.act)) > 0;
    yes += ok;
    benchmark::DoNotOptimize(ok);
  }
  // The share of timed requests answered true, computed the same way in both cases.
  state.counters["allowed"] = static_cast<double>(yes) / static_cast<double>(state.iterations());
}

void BM_Korvantis(benchmark::State& state) {
  const Fixture& f = fixture();
  auto e = make_enforcer();
  std::size_t i = 0, yes = 0;
  for (auto _ : state) {
    const Request& q = f.requests[i++ & 1023];
    bool ok = e->enforce({q.sub, q.obj, q.act});
    yes += ok;
    benchmark::DoNotOptimize(ok);
  }
  state.counters["allowed"] = static_cast<double>(yes) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_Baseline)->Name("policy/enforce/baseline");
BENCHMARK(BM_Korvantis)->Name("policy/enforce/korvantis");
