#include <korvantis/sql/engine.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include <korvantis/base/ascii.hpp>
#include <korvantis/log/log.hpp>
#include <korvantis/sql/detail/engine_access.hpp>
#include <korvantis/sql/detail/hand_off.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/url.hpp>

namespace asio = boost::asio;

namespace korvantis::sql {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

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

// Woken (given()) when a connection is handed to it or its turn to open one
// comes; both under async_mutex.
struct AsyncWaiter {
  explicit AsyncWaiter(const asio::any_io_executor& ex) : turn(ex) {}
  HandOff turn;
  std::unique_ptr<AsyncConnection> handed;  // given straight to this waiter, so that no later caller takes it
};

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
    const std::size_t wanted = options.long_statements_per_caller != 0 ? options.long_statements_per_caller
                                                                       : std::max<std::size_t>(long_share() / 2, 1);
    return std::min(wanted, long_share());
  }

  std::string busy_text(std::string what) const {
    return options.name.empty() ? what : "database '" + options.name + "': " + what;
  }

  // A place for one long statement of `caller`, or BusyError.
  std::shared_ptr<void> admit_long(const std::shared_ptr<EngineState>& self, const std::string& caller) {
    std::lock_guard lock(long_mutex);
    if (long_held >= long_limit) {
      throw BusyError(busy_text(fmt::format("long statements hold {} of its connections already", long_held)),
                      "53000");
    }
    auto it = long_by_caller.try_emplace(caller, 0).first;
    if (it->second >= long_limit_per_caller) {
      throw BusyError(
          busy_text(fmt::format("this caller's long statements hold {} of its connections already", it->second)),
          "53000");
    }
    std::shared_ptr<void> place;
    try {
      place = std::shared_ptr<void>(self.get(), [self, caller](void*) { self->leave_long(caller); });
    } catch (...) {
      if (it->second == 0) long_by_caller.erase(it);
      throw;
    }
    ++it->second;
    ++long_held;
    return place;
  }

  void leave_long(const std::string& caller) noexcept {
    std::lock_guard lock(long_mutex);
    --long_held;
    auto it = long_by_caller.find(caller);
    if (it != long_by_caller.end() && --it->second == 0) long_by_caller.erase(it);
  }

  std::size_t long_now() {
    std::lock_guard lock(long_mutex);
    return long_held;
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
  std::deque<std::unique_ptr<AsyncConnection>> async_idle;
  std::list<std::shared_ptr<AsyncWaiter>> async_waiters;
  std::size_t async_open = 0;

  // Long statements holding a connection now, in all and by caller.
  std::mutex long_mutex;
  std::size_t long_limit = long_share();
  std::size_t long_limit_per_caller = long_share_per_caller();
  std::size_t long_held = 0;
  std::map<std::string, std::size_t, std::less<>> long_by_caller;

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

  // An idle connection, or none. Caller holds async_mutex. The one released
  // last is taken first: a busy pool keeps reusing warm connections (and
  // their server processes) while the rest stay idle.
  std::unique_ptr<AsyncConnection> pop_idle() {
    if (async_idle.empty()) return nullptr;
    auto conn = std::move(async_idle.back());
    async_idle.pop_back();
    return conn;
  }

  std::unique_ptr<AsyncConnection> take_idle() {
    std::lock_guard lock(async_mutex);
    return pop_idle();
  }

  Task<std::unique_ptr<AsyncConnection>> async_acquire() {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = Clock::now() + options.pool_timeout;
    for (;;) {
      std::shared_ptr<AsyncWaiter> waiter;
      bool open_new = false;
      {
        std::lock_guard lock(async_mutex);
        if (auto conn = pop_idle()) co_return conn;
        if (async_open < capacity()) {
          ++async_open;
          open_new = true;
        } else {
          waiter = std::make_shared<AsyncWaiter>(ex);
          async_waiters.push_back(waiter);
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
        async_waiters.remove(waiter);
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
        state->async_waiters.remove(waiter);
        orphan = std::move(waiter->handed);
        if (!orphan && waiter->turn.given()) state->wake_one();
      }
      if (orphan) state->async_release(std::move(orphan));
    }
  };

  // Caller holds async_mutex.
  void wake_one() {
    if (async_waiters.empty()) return;
    auto waiter = async_waiters.front();
    async_waiters.pop_front();
    waiter->turn.give();
  }

  void async_release(std::unique_ptr<AsyncConnection> conn) {
    std::unique_ptr<AsyncConnection> drop;
    std::lock_guard lock(async_mutex);
    bool usable = conn && !conn->is_broken() && !conn->in_transaction();
    if (usable && !async_waiters.empty()) {
      auto waiter = async_waiters.front();
      async_waiters.pop_front();
      waiter->handed = std::move(conn);
      waiter->turn.give();
      return;
    }
    bool keep = usable && async_idle.size() < options.pool_size;
    if (keep) {
      async_idle.push_back(std::move(conn));
    } else {
      --async_open;
      drop = std::move(conn);
    }
    wake_one();
  }
};

struct SyncLease {
  std::shared_ptr<EngineState> state;
  std::unique_ptr<Connection> conn;
  ~SyncLease() {
    if (conn) state->sync_release(std::move(conn));
  }
};

struct AsyncLease final : LongStatements {
  AsyncLease(std::shared_ptr<EngineState> s, std::unique_ptr<AsyncConnection> c)
      : state(std::move(s)), conn(std::move(c)) {
    if (conn) conn->admit_long_with(this);
  }
  AsyncLease(const AsyncLease&) = delete;
  AsyncLease& operator=(const AsyncLease&) = delete;
  ~AsyncLease() {
    if (!conn) return;
    conn->watch({});  // the next user's statements answer to its own caller
    conn->admit_long_with(nullptr);
    state->async_release(std::move(conn));  // in a transaction: closed, not pooled
  }

  std::shared_ptr<void> admit() override {
    static const std::string unnamed;
    return state->admit_long(state, caller ? *caller : unnamed);
  }

  std::shared_ptr<EngineState> state;
  std::unique_ptr<AsyncConnection> conn;
  std::shared_ptr<const std::string> caller;
};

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
  co_return co_await conn.execute(std::move(sql), std::move(params));
}

Task<Result> AsyncEngineConnection::execute(Compiled statement) {
  auto& conn = live(lease_);
  lease_->state->echo_statement(statement.sql, statement.params, &statement.param_columns);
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
  lease_->caller = std::move(caller);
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

Task<AsyncEngineConnection> AsyncEngine::connect() {
  auto conn = state_->take_idle();
  if (!conn) conn = co_await state_->async_acquire();
  co_return AsyncEngineConnection(std::make_unique<detail::AsyncLease>(state_, std::move(conn)));
}

// ---- synchronous steps for sessions ------------------------------------------

namespace detail {

std::optional<AsyncEngineConnection> EngineAccess::connect_now(AsyncEngine& engine) {
  auto conn = engine.state_->take_idle();
  if (!conn) return std::nullopt;
  return AsyncEngineConnection(std::make_unique<AsyncLease>(engine.state_, std::move(conn)));
}

std::size_t EngineAccess::long_statements(const AsyncEngine& engine) { return engine.state_->long_now(); }

AsyncConnection::Inline EngineAccess::execute_inline(AsyncEngineConnection& conn, const std::string& sql,
                                                     const Params& params, const std::vector<std::string>& param_columns,
                                                     RowBlock& out) {
  auto& c = live(conn.lease_);
  auto& state = *conn.lease_->state;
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
  std::deque<std::unique_ptr<AsyncConnection>> closing;
  {
    std::lock_guard lock(state_->async_mutex);
    closing.swap(state_->async_idle);
    state_->async_open -= closing.size();
  }
  co_return;
}

}  // namespace korvantis::sql
