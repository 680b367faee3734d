#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include <korvantis/base/offload.hpp>
#include <korvantis/base/task.hpp>

namespace korvantis {

/// A WorkQueue refused work because it held its limit already.
class QueueFullError : public std::runtime_error {
 public:
  explicit QueueFullError(const std::string& message);
  ~QueueFullError() override;
};

/// Work left a WorkQueue without running: its caller stopped waiting for it.
class WorkDroppedError : public std::runtime_error {
 public:
  explicit WorkDroppedError(const std::string& message);
  ~WorkDroppedError() override;
};

/// One kind of blocking work on a WorkerPool, bounded: at most `limit` pieces
/// are admitted at once, running or waiting for a thread, and more is refused
/// at once rather than queued behind them. A piece whose caller has stopped
/// waiting (its stop token) by the time a thread takes it is dropped unrun.
/// The pool must outlive the queue. Thread-safe.
class WorkQueue {
 public:
  /// `limit` at least 1 (0 counts as 1).
  WorkQueue(WorkerPool& pool, std::size_t limit);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  WorkerPool& pool() const noexcept { return pool_; }
  std::size_t limit() const noexcept { return limit_; }
  /// Pieces admitted now, running or waiting.
  std::size_t admitted() const noexcept { return admitted_.load(std::memory_order_acquire); }
  /// Pieces that a thread ran, that were dropped unrun, that were refused.
  std::uint64_t ran() const noexcept { return ran_.load(std::memory_order_acquire); }
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_acquire); }
  std::uint64_t refused() const noexcept { return refused_.load(std::memory_order_acquire); }

  /// Runs `work` on the pool and resumes on the caller's executor, as
  /// offload() does. Throws QueueFullError, without waiting, when `limit`
  /// pieces are admitted already; WorkDroppedError when `cancel` is stopped
  /// before a thread takes the work (which then never runs); else what
  /// `work` throws.
  template <class F>
  Task<std::invoke_result_t<F>> run(F work, std::stop_token cancel = {}) {
    if (cancel.stop_requested()) begin(cancel);  // gone already: dropped without taking a place
    Admission admission(*this);
    co_return co_await offload(pool_, [this, &work, &cancel]() -> std::invoke_result_t<F> {
      begin(cancel);
      return work();
    });
  }

 private:
  // Holds one place in the queue from admission until the caller resumes.
  class Admission {
   public:
    explicit Admission(WorkQueue& queue) : queue_(queue) { queue_.admit(); }
    ~Admission() { queue_.admitted_.fetch_sub(1, std::memory_order_acq_rel); }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

   private:
    WorkQueue& queue_;
  };

  void admit();
  void begin(const std::stop_token& cancel);

  WorkerPool& pool_;
  std::size_t limit_;
  std::atomic<std::size_t> admitted_{0};
  std::atomic<std::uint64_t> ran_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace korvantis
