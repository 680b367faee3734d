#include <korvantis/sql/engine.hpp>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include <korvantis/base/ascii.hpp>
#include <korvantis/log/log.hpp>
#include <korvantis/sql/detail/engine_access.hpp>
#include <korvantis/base/detail/hand_off.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/url.hpp>

namespace asio = boost::asio;

namespace korvantis::sql {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;
// How long an idle connection beyond pool_size is kept for the next burst.
constexpr auto kSpareIdle = std::chrono::seconds(30);

// The steady clock to a few milliseconds, for a connection's idle time: read
// with every connection given back, it costs a fraction of a precise read.
Clock::time_point coarse_now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

bool secret_column(std::string_view name) {
  const std::string lower = korvantis::ascii::to_lower(name);
  for (const char* word : {"password", "passwd", "pwd", "secret", "token", "api_key", "apikey"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string pool_exhausted(const EngineOptions& o) {
  return fmt::format("QueuePool limit of size {} overflow {} reached, connection timed out, timeout {:.2f}",
                     o.pool_size, o.max_overflow, static_cast<double>(o.pool_timeout.count()) / 1000.0);
}

// A failure to open a connection, naming the engine's settings entry (if any).
[[noreturn]] void rethrow_connect_failure(const EngineOptions& o) {
  if (o.name.empty()) throw;
  try {
    throw;
  } catch (const OperationalError& e) {
    throw OperationalError("database '" + o.name + "': " + e.what(), e.sqlstate(), e.statement());
  }
}

}  // namespace

// A caller's coroutine waiting for its turn, woken (given()) under its
// owner's mutex.
struct Waiter {
  Waiter(const asio::any_io_executor& ex, std::string c, std::uint64_t n) : turn(ex), caller(std::move(c)), seq(n) {}
  korvantis::detail::HandOff turn;
  std::string caller;
  std::uint64_t seq;  // order of arrival
};

// Waiting for a connection: one handed to it, or its turn to open one.
struct AsyncWaiter : Waiter {
  using Waiter::Waiter;
  std::unique_ptr<AsyncConnection> handed;  // given straight to this waiter, so that no later caller takes it
};

// A statement waiting for a place in the lane of long statements.
using LaneWaiter = Waiter;

// One caller's part of the lane: places held, statements waiting (oldest first).
struct LaneUser {
  std::size_t held = 0;
  std::deque<std::shared_ptr<LaneWaiter>> waiting;
};

// Removes `waiter` from `queue`; false when it is not there.
template <class Queue, class Waiter>
bool remove_waiter(Queue& queue, const Waiter& waiter) {
  auto it = std::find(queue.begin(), queue.end(), waiter);
  if (it == queue.end()) return false;
  queue.erase(it);
  return true;
}

struct EngineState {
  EngineState(std::string_view text, EngineOptions opts)
      : url(Url::parse(text)),
        dialect(&Dialect::get(url.dialect())),
        options(std::move(opts)),
        logger(&log::get_logger("korvantis.sql")) {
    connector = make_connector(url, options.connect_args);
    if (options.echo && logger->level() == log::kNotSet) logger->set_level(log::kInfo);
  }

  std::size_t capacity() const { return options.pool_size + options.max_overflow; }

  // Never every connection of a pool of two or more: short work keeps one.
  std::size_t long_share() const {
    const std::size_t all = std::max<std::size_t>(capacity(), 1);
    const std::size_t wanted = options.long_statements != 0 ? options.long_statements : std::max<std::size_t>(all / 3, 1);
    return all == 1 ? 1 : std::min(wanted, all - 1);
  }
  std::size_t long_share_per_caller() const {
    const std::size_t wanted = options.long_statements_per_caller;
    return wanted == 0 ? long_share() : std::min(wanted, long_share());
  }

  std::string busy_text(std::string what) const {
    return options.name.empty() ? what : "database '" + options.name + "': " + what;
  }

  // ---- the lane of long statements ----

  // Caller holds lane_mutex.
  bool lane_open_to(const LaneUser& user) const { return lane_held < lane_limit && user.held < lane_limit_per_caller; }
  void lane_take(LaneUser& user) {
    ++lane_held;
    ++user.held;
  }
  void lane_forget_if_idle(const std::string& caller) {
    auto it = lane_users.find(caller);
    if (it != lane_users.end() && it->second.held == 0 && it->second.waiting.empty()) lane_users.erase(it);
  }

  // The place `caller` has just taken, given back when the returned object goes.
  static std::shared_ptr<void> lane_place(const std::shared_ptr<EngineState>& self, std::string caller) {
    // On failure the deleter runs: the place is given back.
    return std::shared_ptr<void>(self.get(), [self, caller = std::move(caller)](void*) { self->lane_leave(caller); });
  }

  // Free places go to waiting callers, the one holding the fewest first (of
  // those, the one whose oldest waiter came first), each caller's oldest
  // waiter first. Caller holds lane_mutex. Its work grows with the callers
  // holding or waiting, not with the statements waiting.
  void lane_dispatch() {
    while (lane_held < lane_limit && lane_waiting > 0) {
      LaneUser* best = nullptr;
      for (auto& [name, user] : lane_users) {
        if (user.waiting.empty() || user.held >= lane_limit_per_caller) continue;
        if (best == nullptr || user.held < best->held ||
            (user.held == best->held && user.waiting.front()->seq < best->waiting.front()->seq)) {
          best = &user;
        }
      }
      if (best == nullptr) return;
      auto waiter = std::move(best->waiting.front());
      best->waiting.pop_front();
      --lane_waiting;
      lane_take(*best);
      waiter->turn.give();
    }
  }

  void lane_leave(const std::string& caller) noexcept {
    std::lock_guard lock(lane_mutex);
    lane_leave_locked(caller);
  }
  void lane_leave_locked(const std::string& caller) noexcept {
    --lane_held;
    auto it = lane_users.find(caller);
    if (it != lane_users.end()) {
      --it->second.held;
      if (it->second.held == 0 && it->second.waiting.empty()) lane_users.erase(it);
    }
    lane_dispatch();
  }

  // A place at once when one is free to `caller`, else null.
  std::shared_ptr<void> lane_try_enter(const std::shared_ptr<EngineState>& self, const std::string& caller) {
    {
      std::lock_guard lock(lane_mutex);
      auto it = lane_users.find(caller);
      if (it == lane_users.end()) {
        if (lane_held >= lane_limit) return nullptr;
        it = lane_users.try_emplace(caller).first;
      } else if (!lane_open_to(it->second)) {
        return nullptr;
      }
      lane_take(it->second);
    }
    return lane_place(self, caller);
  }

  // A place for `caller`, waited for in turn without holding a connection.
  static Task<std::shared_ptr<void>> lane_enter(std::shared_ptr<EngineState> self, std::string caller,
                                                std::stop_token stop) {
    if (auto place = self->lane_try_enter(self, caller)) co_return place;
    EngineState& state = *self;
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<LaneWaiter> waiter;
    {
      std::lock_guard lock(state.lane_mutex);
      LaneUser& user = state.lane_users[caller];
      if (state.lane_open_to(user)) {  // freed meanwhile
        state.lane_take(user);
      } else if (user.waiting.size() >= state.options.long_statements_waiting_per_caller) {
        const std::size_t waiting = user.waiting.size();
        state.lane_forget_if_idle(caller);
        throw BusyError(state.busy_text(fmt::format(
                            "{} long statements of this user wait for a place already (long_statements_waiting_per_user)",
                            waiting)),
                        "53000");
      } else {
        waiter = std::make_shared<LaneWaiter>(ex, caller, state.lane_next_seq++);
        user.waiting.push_back(waiter);
        ++state.lane_waiting;
      }
    }
    if (!waiter) co_return lane_place(self, std::move(caller));
    // A wait that ends without taking its turn (its coroutine destroyed)
    // leaves the queue, or gives back the place given to it.
    struct Guard {
      EngineState* state;
      std::shared_ptr<LaneWaiter> waiter;
      ~Guard() {
        if (!waiter) return;
        std::lock_guard lock(state->lane_mutex);
        state->lane_abandon(waiter);
      }
    } guard{&state, waiter};
    {
      std::stop_callback on_stop(stop, [&state, waiter] {
        std::lock_guard lock(state.lane_mutex);
        waiter->turn.stop();
      });
      co_await waiter->turn.async_wait(state.lane_mutex, Clock::now() + state.options.long_statements_wait,
                                       asio::as_tuple(asio::use_awaitable));
    }
    guard.waiter.reset();
    bool given;
    {
      std::lock_guard lock(state.lane_mutex);
      given = waiter->turn.given();
      if (!given) state.lane_abandon(waiter);
    }
    if (given) co_return lane_place(self, std::move(caller));
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (stop.stop_requested()) {
      throw OperationalError(state.busy_text("statement cancelled: its caller stopped waiting for it"), "57014");
    }
    throw BusyError(state.busy_text(fmt::format("no place for a long statement within {:g} s (long_statements_wait_seconds)",
                                                static_cast<double>(state.options.long_statements_wait.count()) / 1000.0)),
                    "53000");
  }

  // A waiter leaving without its turn, or giving back the place it was
  // given. Caller holds lane_mutex.
  void lane_abandon(const std::shared_ptr<LaneWaiter>& waiter) noexcept {
    if (waiter->turn.given()) {
      lane_leave_locked(waiter->caller);
      return;
    }
    auto user = lane_users.find(waiter->caller);
    if (user == lane_users.end() || !remove_waiter(user->second.waiting, waiter)) return;
    --lane_waiting;
    if (user->second.held == 0 && user->second.waiting.empty()) lane_users.erase(user);
  }

  std::size_t long_now() {
    std::lock_guard lock(lane_mutex);
    return lane_held;
  }
  std::size_t long_waiting() {
    std::lock_guard lock(lane_mutex);
    return lane_waiting;
  }

  void echo_statement(const std::string& sql, const Params& params, const std::vector<std::string>* columns) {
    if (!options.echo) return;
    logger->log(log::kInfo, sql);
    if (!logger->enabled_for(log::kDebug)) return;
    std::string line = "[parameters] (";
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i) line += ", ";
      bool hide = columns && i < columns->size() && secret_column((*columns)[i]);
      line += hide ? std::string("'***'") : datum_repr(params[i]);
    }
    line += ")";
    logger->log(log::kDebug, line);
  }

  Url url;
  const Dialect* dialect;
  EngineOptions options;
  log::Logger* logger;
  std::unique_ptr<Connector> connector;

  // Blocking pool.
  std::mutex sync_mutex;
  std::condition_variable sync_free;
  std::deque<std::unique_ptr<Connection>> sync_idle;
  std::size_t sync_open = 0;
  bool sync_disposed = false;

  // Asynchronous pool. A connection holds nothing of an event loop between
  // statements, so any idle one serves any loop, also one created after the
  // loop it last ran on was destroyed.
  std::mutex async_mutex;
  struct Idle {
    std::unique_ptr<AsyncConnection> conn;
    Clock::time_point since;
  };
  std::deque<Idle> async_idle;  // the one given back last at the back
  // Waiting for a connection, by caller, each caller's oldest first.
  std::map<std::string, std::deque<std::shared_ptr<AsyncWaiter>>, std::less<>> async_waiters;
  std::uint64_t async_next_seq = 0;
  std::size_t async_open = 0;

  // Connections held by each caller now (leased, or being opened for it):
  // few entries, at most one per connection. Under async_mutex.
  std::vector<std::pair<std::string, std::size_t>> async_held;

  // The lane of long statements: places held, in all and by caller, and the
  // statements waiting for one, oldest first.
  std::mutex lane_mutex;
  std::size_t lane_limit = long_share();
  std::size_t lane_limit_per_caller = long_share_per_caller();
  std::size_t lane_held = 0;
  std::map<std::string, LaneUser, std::less<>> lane_users;  // those holding or waiting
  std::size_t lane_waiting = 0;
  std::uint64_t lane_next_seq = 0;

  std::unique_ptr<Connection> sync_acquire() {
    std::unique_lock lock(sync_mutex);
    auto deadline = Clock::now() + options.pool_timeout;
    for (;;) {
      if (!sync_idle.empty()) {
        auto conn = std::move(sync_idle.front());
        sync_idle.pop_front();
        return conn;
      }
      if (sync_open < capacity()) {
        ++sync_open;
        lock.unlock();
        try {
          return connector->connect();
        } catch (...) {
          lock.lock();
          --sync_open;
          sync_free.notify_one();
          lock.unlock();
          rethrow_connect_failure(options);
        }
      }
      if (sync_free.wait_until(lock, deadline) == std::cv_status::timeout && sync_idle.empty() &&
          sync_open >= capacity()) {
        throw OperationalError(pool_exhausted(options));
      }
    }
  }

  void sync_release(std::unique_ptr<Connection> conn) {
    if (conn && conn->in_transaction() && !conn->is_broken()) {
      try {
        echo_statement("ROLLBACK", {}, nullptr);
        conn->execute("ROLLBACK", {});
      } catch (const std::exception&) {
        conn.reset();  // cannot be trusted any more
      }
    }
    std::unique_lock lock(sync_mutex);
    bool keep = conn && !conn->is_broken() && !conn->in_transaction() && !sync_disposed &&
                sync_idle.size() < options.pool_size;
    if (keep) {
      sync_idle.push_back(std::move(conn));
    } else {
      --sync_open;
    }
    sync_free.notify_one();
    lock.unlock();
  }

  // Caller holds async_mutex. Out of memory only the order of service suffers.
  void hold(const std::string& caller) noexcept {
    for (auto& [name, count] : async_held) {
      if (name == caller) {
        ++count;
        return;
      }
    }
    try {
      async_held.emplace_back(caller, 1);
    } catch (...) {
    }
  }
  void unhold(const std::string& caller) noexcept {
    for (auto it = async_held.begin(); it != async_held.end(); ++it) {
      if (it->first != caller) continue;
      if (--it->second == 0) {
        if (it != async_held.end() - 1) *it = std::move(async_held.back());
        async_held.pop_back();
      }
      return;
    }
  }
  std::size_t held_by(const std::string& caller) const noexcept {
    for (const auto& [name, count] : async_held) {
      if (name == caller) return count;
    }
    return 0;
  }

  // The waiter served next, taken out of its queue: of the callers holding
  // the fewest connections, the oldest waiter. Caller holds async_mutex;
  // waiters not empty. Its work grows with the callers waiting.
  std::shared_ptr<AsyncWaiter> next_waiter() {
    auto best = async_waiters.end();
    std::size_t fewest = 0;
    for (auto it = async_waiters.begin(); it != async_waiters.end(); ++it) {
      const std::size_t held = held_by(it->first);
      if (best == async_waiters.end() || held < fewest ||
          (held == fewest && it->second.front()->seq < best->second.front()->seq)) {
        best = it;
        fewest = held;
      }
    }
    auto waiter = std::move(best->second.front());
    best->second.pop_front();
    if (best->second.empty()) async_waiters.erase(best);
    return waiter;
  }

  // Caller holds async_mutex.
  void forget_waiter(const std::shared_ptr<AsyncWaiter>& waiter) {
    auto it = async_waiters.find(waiter->caller);
    if (it != async_waiters.end() && remove_waiter(it->second, waiter) && it->second.empty()) async_waiters.erase(it);
  }

  // An idle connection for `caller`, or none. Caller holds async_mutex. The
  // one released last is taken first: a busy pool keeps reusing warm
  // connections (and their server processes) while the rest stay idle.
  std::unique_ptr<AsyncConnection> pop_idle(const std::string& caller) {
    if (async_idle.empty()) return nullptr;
    hold(caller);
    auto conn = std::move(async_idle.back().conn);
    async_idle.pop_back();
    return conn;
  }

  std::unique_ptr<AsyncConnection> take_idle(const std::string& caller) {
    std::lock_guard lock(async_mutex);
    return pop_idle(caller);
  }

  // A connection held for `caller` (counted in async_held).
  Task<std::unique_ptr<AsyncConnection>> async_acquire(std::string caller) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = Clock::now() + options.pool_timeout;
    for (;;) {
      std::shared_ptr<AsyncWaiter> waiter;
      bool open_new = false;
      {
        std::lock_guard lock(async_mutex);
        if (auto conn = pop_idle(caller)) co_return conn;
        if (async_open < capacity()) {
          hold(caller);
          ++async_open;
          open_new = true;
        } else {
          waiter = std::make_shared<AsyncWaiter>(ex, caller, async_next_seq++);
          async_waiters[caller].push_back(waiter);
        }
      }
      if (open_new) {
        std::exception_ptr failure;
        try {
          co_return co_await connector->async_connect();
        } catch (...) {
          failure = std::current_exception();
        }
        {
          std::lock_guard lock(async_mutex);
          --async_open;
          unhold(caller);
          wake_one();
        }
        try {
          std::rethrow_exception(failure);
        } catch (...) {
          rethrow_connect_failure(options);
        }
      }
      WaiterGuard guard{this, waiter};
      co_await waiter->turn.async_wait(async_mutex, deadline, asio::as_tuple(asio::use_awaitable));
      guard.waiter.reset();
      bool woken;
      std::unique_ptr<AsyncConnection> handed;
      {
        std::lock_guard lock(async_mutex);
        forget_waiter(waiter);
        woken = waiter->turn.given();
        handed = std::move(waiter->handed);
      }
      if (handed) co_return handed;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        if (woken) {
          std::lock_guard lock(async_mutex);
          wake_one();  // pass the turn on
        }
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (!woken && Clock::now() >= deadline) throw OperationalError(pool_exhausted(options));
    }
  }

  // A wait that ends without taking its turn (its coroutine was destroyed)
  // gives a connection handed to it back, or passes its wake-up on.
  struct WaiterGuard {
    EngineState* state;
    std::shared_ptr<AsyncWaiter> waiter;
    ~WaiterGuard() {
      if (!waiter) return;
      std::unique_ptr<AsyncConnection> orphan;
      {
        std::lock_guard lock(state->async_mutex);
        state->forget_waiter(waiter);
        orphan = std::move(waiter->handed);
        if (!orphan && waiter->turn.given()) state->wake_one();
      }
      if (orphan) state->async_release(std::move(orphan), waiter->caller);
    }
  };

  // Caller holds async_mutex.
  void wake_one() {
    if (async_waiters.empty()) return;
    next_waiter()->turn.give();
  }

  // Gives back the connection held for `caller`: to the waiter served next,
  // else to the idle connections (or closed).
  void async_release(std::unique_ptr<AsyncConnection> conn, const std::string& caller) {
    std::unique_ptr<AsyncConnection> drop, stale;  // closed once the lock is released
    std::lock_guard lock(async_mutex);
    unhold(caller);
    bool usable = conn && !conn->is_broken() && !conn->in_transaction();
    if (usable && !async_waiters.empty()) {
      auto waiter = next_waiter();
      hold(waiter->caller);
      waiter->handed = std::move(conn);
      waiter->turn.give();
      return;
    }
    if (usable) {
      // Beyond pool_size a connection stays idle for a while rather than
      // closing at once: bursts reuse it instead of opening one anew (on
      // PostgreSQL, a server process each). The oldest idle one beyond
      // pool_size closes once nobody took it for kSpareIdle.
      const auto now = coarse_now();
      async_idle.push_back(Idle{std::move(conn), now});
      if (async_idle.size() > options.pool_size && now - async_idle.front().since >= kSpareIdle) {
        stale = std::move(async_idle.front().conn);
        async_idle.pop_front();
        --async_open;
      }
    } else {
      --async_open;
      drop = std::move(conn);
    }
    wake_one();
  }

  // Moves one held connection from `from` to `to`.
  void rename_holder(const std::string& from, const std::string& to) {
    std::lock_guard lock(async_mutex);
    hold(to);
    unhold(from);
  }

  std::size_t connections_in_use() {
    std::lock_guard lock(async_mutex);
    return async_open - async_idle.size();
  }
};

struct SyncLease {
  std::shared_ptr<EngineState> state;
  std::unique_ptr<Connection> conn;
  ~SyncLease() {
    if (conn) state->sync_release(std::move(conn));
  }
};

struct AsyncLease {
  AsyncLease(std::shared_ptr<EngineState> s, std::unique_ptr<AsyncConnection> c, std::string who)
      : state(std::move(s)), conn(std::move(c)), caller(std::move(who)) {}
  AsyncLease(const AsyncLease&) = delete;
  AsyncLease& operator=(const AsyncLease&) = delete;
  ~AsyncLease() {
    if (!conn) return;
    conn->watch({});  // the next user's statements answer to its own caller
    conn->set_heavy(false);
    state->async_release(std::move(conn), caller);  // in a transaction: closed, not pooled
  }

  std::shared_ptr<EngineState> state;
  std::unique_ptr<AsyncConnection> conn;
  std::string caller;  // whose connection it is, as counted by the pool
};

// The lease of `conn`, counted for `caller` by the pool already: given back
// for it however this ends.
static std::unique_ptr<AsyncLease> lease_of(const std::shared_ptr<EngineState>& state,
                                            std::unique_ptr<AsyncConnection> conn, std::string caller) {
  std::unique_ptr<AsyncLease> lease;
  try {
    lease = std::make_unique<AsyncLease>(state, nullptr, caller);
  } catch (...) {
    state->async_release(std::move(conn), caller);
    throw;
  }
  lease->conn = std::move(conn);
  return lease;
}

}  // namespace detail

using detail::EngineState;

namespace {

template <class Lease>
auto& live(const std::unique_ptr<Lease>& lease) {
  if (!lease || !lease->conn) throw InvalidRequestError("This connection is closed");
  return *lease->conn;
}

}  // namespace

// ---- EngineConnection -------------------------------------------------------

EngineConnection::EngineConnection(std::unique_ptr<detail::SyncLease> lease) : lease_(std::move(lease)) {}
EngineConnection::EngineConnection(EngineConnection&&) noexcept = default;
EngineConnection& EngineConnection::operator=(EngineConnection&&) noexcept = default;
EngineConnection::~EngineConnection() = default;

Result EngineConnection::execute(const std::string& sql, const Params& params) {
  auto& conn = live(lease_);
  lease_->state->echo_statement(sql, params, nullptr);
  return conn.execute(sql, params);
}

Result EngineConnection::execute(const Compiled& statement) {
  auto& conn = live(lease_);
  lease_->state->echo_statement(statement.sql, statement.params, &statement.param_columns);
  return conn.execute(statement.sql, statement.params);
}

Result EngineConnection::execute(const Select& statement) { return execute(compile(statement, dialect())); }
void EngineConnection::begin() { execute("BEGIN"); }
void EngineConnection::commit() { execute("COMMIT"); }
void EngineConnection::rollback() { execute("ROLLBACK"); }
bool EngineConnection::in_transaction() const { return live(lease_).in_transaction(); }
const Dialect& EngineConnection::dialect() const {
  live(lease_);
  return *lease_->state->dialect;
}
void EngineConnection::close() { lease_.reset(); }

// ---- AsyncEngineConnection --------------------------------------------------

AsyncEngineConnection::AsyncEngineConnection(std::unique_ptr<detail::AsyncLease> lease) : lease_(std::move(lease)) {}
AsyncEngineConnection::AsyncEngineConnection(AsyncEngineConnection&&) noexcept = default;
AsyncEngineConnection& AsyncEngineConnection::operator=(AsyncEngineConnection&&) noexcept = default;
AsyncEngineConnection::~AsyncEngineConnection() = default;

Task<Result> AsyncEngineConnection::execute(std::string sql, Params params) {
  auto& conn = live(lease_);
  lease_->state->echo_statement(sql, params, nullptr);
  conn.set_heavy(false);
  co_return co_await conn.execute(std::move(sql), std::move(params));
}

Task<Result> AsyncEngineConnection::execute(Compiled statement) {
  auto& conn = live(lease_);
  lease_->state->echo_statement(statement.sql, statement.params, &statement.param_columns);
  conn.set_heavy(statement.heavy);
  co_return co_await conn.execute(std::move(statement.sql), std::move(statement.params));
}

Task<Result> AsyncEngineConnection::execute(Select statement) {
  co_return co_await execute(compile(statement, dialect()));
}

Task<void> AsyncEngineConnection::begin() { co_await execute(std::string("BEGIN")); }
Task<void> AsyncEngineConnection::commit() { co_await execute(std::string("COMMIT")); }
Task<void> AsyncEngineConnection::rollback() { co_await execute(std::string("ROLLBACK")); }
bool AsyncEngineConnection::in_transaction() const { return live(lease_).in_transaction(); }
void AsyncEngineConnection::set_stop_token(std::stop_token token) { live(lease_).watch(std::move(token)); }
void AsyncEngineConnection::set_caller(std::shared_ptr<const std::string> caller) {
  live(lease_);
  std::string name = caller ? *caller : std::string();
  if (name == lease_->caller) return;
  lease_->state->rename_holder(lease_->caller, name);
  lease_->caller = std::move(name);
}
const Dialect& AsyncEngineConnection::dialect() const {
  live(lease_);
  return *lease_->state->dialect;
}

Task<void> AsyncEngineConnection::close() {
  if (!lease_ || !lease_->conn) co_return;
  if (lease_->conn->in_transaction() && !lease_->conn->is_broken()) {
    try {
      co_await rollback();
    } catch (const std::exception&) {
      // Still in its transaction: the lease closes it instead of pooling it.
    }
  }
  lease_.reset();
}

// ---- Engine ----------------------------------------------------------------

Engine::Engine(std::string_view url, EngineOptions options)
    : state_(std::make_shared<EngineState>(url, std::move(options))) {}
Engine::~Engine() { dispose(); }
const Url& Engine::url() const noexcept { return state_->url; }
const Dialect& Engine::dialect() const noexcept { return *state_->dialect; }
bool Engine::echo() const noexcept { return state_->options.echo; }

EngineConnection Engine::connect() {
  auto lease = std::make_unique<detail::SyncLease>();
  lease->state = state_;
  lease->conn = state_->sync_acquire();
  return EngineConnection(std::move(lease));
}

void Engine::dispose() {
  std::deque<std::unique_ptr<Connection>> closing;
  std::lock_guard lock(state_->sync_mutex);
  closing.swap(state_->sync_idle);
  state_->sync_open -= closing.size();
}

// ---- AsyncEngine -----------------------------------------------------------

AsyncEngine::AsyncEngine(std::string_view url, EngineOptions options)
    : state_(std::make_shared<EngineState>(url, std::move(options))) {}
AsyncEngine::~AsyncEngine() = default;
const Url& AsyncEngine::url() const noexcept { return state_->url; }
const Dialect& AsyncEngine::dialect() const noexcept { return *state_->dialect; }
bool AsyncEngine::echo() const noexcept { return state_->options.echo; }

Task<AsyncEngineConnection> AsyncEngine::connect(std::string caller) {
  auto conn = state_->take_idle(caller);
  if (!conn) conn = co_await state_->async_acquire(caller);
  co_return AsyncEngineConnection(detail::lease_of(state_, std::move(conn), std::move(caller)));
}

// ---- synchronous steps for sessions ------------------------------------------

namespace detail {

std::optional<AsyncEngineConnection> EngineAccess::connect_now(AsyncEngine& engine, const std::string& caller) {
  auto conn = engine.state_->take_idle(caller);
  if (!conn) return std::nullopt;
  return AsyncEngineConnection(lease_of(engine.state_, std::move(conn), caller));
}

std::shared_ptr<void> EngineAccess::try_enter_lane(AsyncEngine& engine, const std::string& caller) {
  return engine.state_->lane_try_enter(engine.state_, caller);
}

Task<std::shared_ptr<void>> EngineAccess::enter_lane(AsyncEngine& engine, std::string caller, std::stop_token stop) {
  return EngineState::lane_enter(engine.state_, std::move(caller), std::move(stop));
}

std::size_t EngineAccess::long_statements(const AsyncEngine& engine) { return engine.state_->long_now(); }
std::size_t EngineAccess::long_statements_waiting(const AsyncEngine& engine) { return engine.state_->long_waiting(); }
std::size_t EngineAccess::connections_in_use(const AsyncEngine& engine) { return engine.state_->connections_in_use(); }

AsyncConnection::Inline EngineAccess::execute_inline(AsyncEngineConnection& conn, const std::string& sql,
                                                     const Params& params, const std::vector<std::string>& param_columns,
                                                     bool heavy, RowBlock& out) {
  auto& c = live(conn.lease_);
  auto& state = *conn.lease_->state;
  c.set_heavy(heavy);
  // Echoed once it ran (or failed): a driver that runs nothing here is echoed by execute().
  AsyncConnection::Inline how;
  try {
    how = c.execute_inline(sql, params, out);
  } catch (...) {
    state.echo_statement(sql, params, &param_columns);
    throw;
  }
  if (how != AsyncConnection::Inline::kNotRun) {
    state.echo_statement(sql, params, &param_columns);
  }
  return how;
}

bool EngineAccess::reads_need_transaction(const AsyncEngineConnection& conn) {
  return live(conn.lease_).reads_need_transaction();
}

Task<void> EngineAccess::finish(AsyncEngineConnection& conn, RowBlock& out) { co_await live(conn.lease_).finish(out); }

}  // namespace detail

Task<void> AsyncEngine::dispose() {
  std::deque<detail::EngineState::Idle> closing;
  {
    std::lock_guard lock(state_->async_mutex);
    closing.swap(state_->async_idle);
    state_->async_open -= closing.size();
  }
  co_return;
}

}  // namespace korvantis::sql
