#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <korvantis/base/task.hpp>

namespace korvantis {

/// A fixed number of threads for one kind of blocking work. Work beyond the
/// threads waits in the pool's queue, first in, first out, so one kind of work
/// cannot take the threads of another. Thread-safe.
///
/// The destructor first destroys the work still queued, unrun (offload then
/// fails it in its caller: see there), then waits for the work running. Work
/// posted while it runs is destroyed unrun as well.
class WorkerPool {
 public:
  /// `threads` at least 1 (0 counts as 1).
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t threads() const noexcept;
  /// How many pieces of work a thread of this pool has begun.
  std::uint64_t started() const noexcept;
  /// Queues `work`; it must not throw. Work the pool never runs is destroyed
  /// instead, on the thread destroying the pool (or posting to it).
  void post(std::function<void()> work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The shared pool of short blocking calls (SQLite commits and writes, Redis
/// commands, PostgreSQL cancel requests).
WorkerPool& default_worker_pool();
/// The pool of long statements (SQLite reads past their budget on the loop):
/// short work and commits never wait behind them. Its queue is bounded by
/// what the engines admit (their share of connections for long statements).
WorkerPool& long_statement_pool();

namespace detail {
struct ResumptionState;
}

/// The way back to a caller suspended in suspend_until_resumed(): resumes it
/// once, on its own executor, from any thread. Copies share one resumption.
/// When the last copy goes without resume() having been called (the work
/// that held it was destroyed unrun), the caller resumes with
/// boost::system::system_error (operation_aborted). The caller's event loop
/// is not destroyed before its resumptions are resumed or gone.
class Resumption {
 public:
  Resumption() = default;
  /// Resumes the caller, which rethrows `failure` when there is one. The
  /// first call among the copies counts; this copy is empty afterwards.
  void resume(std::exception_ptr failure = nullptr) noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend Task<void> suspend_until_resumed(std::function<void(Resumption)> start);
  explicit Resumption(std::shared_ptr<detail::ResumptionState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ResumptionState> state_;
};

/// Suspends the caller and hands its Resumption to `start`, which keeps it
/// (or a copy) for whoever finishes the caller's work, on whatever thread.
/// `start` runs on the caller's thread and must not throw.
Task<void> suspend_until_resumed(std::function<void(Resumption)> start);

/// Runs `work` on `pool` and resumes on the caller's executor. Exceptions
/// thrown by `work` are rethrown in the caller. Work that has not begun when
/// `pool` is destroyed never runs: the caller resumes on its executor with
/// boost::system::system_error (operation_aborted). Thread-safe.
Task<void> offload_void(WorkerPool& pool, std::function<void()> work);
/// offload_void on the shared pool.
Task<void> offload_void(std::function<void()> work);

/// As offload_void, returning the work's result.
template <class F>
Task<std::invoke_result_t<F>> offload(WorkerPool& pool, F work) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await offload_void(pool, std::function<void()>(std::move(work)));
  } else {
    std::optional<R> result;
    co_await offload_void(pool, [&result, &work] { result.emplace(work()); });
    co_return std::move(*result);
  }
}

/// offload on the shared pool.
template <class F>
Task<std::invoke_result_t<F>> offload(F work) {
  return offload(default_worker_pool(), std::move(work));
}

}  // namespace korvantis
