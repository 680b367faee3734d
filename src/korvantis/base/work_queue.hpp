#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <korvantis/base/offload.hpp>
#include <korvantis/base/task.hpp>

namespace korvantis {

/// A WorkQueue refused work because it held its limit already.
class QueueFullError : public std::runtime_error {
 public:
  explicit QueueFullError(const std::string& message);
  ~QueueFullError() override;
};

/// A WorkQueue refused work because its key held its share of the queue
/// already; the queue itself may have room for other keys.
class ShareFullError : public QueueFullError {
 public:
  explicit ShareFullError(const std::string& message);
  ~ShareFullError() override;
};

/// Work left a WorkQueue without running: its caller stopped waiting for it.
class WorkDroppedError : public std::runtime_error {
 public:
  explicit WorkDroppedError(const std::string& message);
  ~WorkDroppedError() override;
};

/// One kind of blocking work on a WorkerPool, bounded: at most `limit` pieces
/// are admitted at once, running or waiting for a thread, and more is refused
/// at once rather than queued behind them. Work may name who it is for (a
/// `share` key, such as a client's address), and the places are shared
/// fairly among keys: at most `share_limit` pieces of one key are admitted at
/// once, and when the queue is full a piece of a key holding fewer places
/// takes the place of the newest waiting piece of the key holding the most
/// (at least two more), which is then refused (ShareFullError) once a thread
/// reaches it, without running. So many callers cannot keep one out either.
/// A piece whose caller has stopped waiting (its stop token) by the time a
/// thread takes it is dropped unrun. The pool must outlive the queue.
/// Thread-safe.
class WorkQueue {
 public:
  /// `limit` at least 1 (0 counts as 1); `share_limit` 0: no bound per key
  /// beyond `limit`.
  WorkQueue(WorkerPool& pool, std::size_t limit, std::size_t share_limit = 0);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  WorkerPool& pool() const noexcept { return pool_; }
  std::size_t limit() const noexcept { return limit_; }
  std::size_t share_limit() const noexcept { return share_limit_; }
  /// Pieces admitted now, running or waiting.
  std::size_t admitted() const noexcept { return admitted_.load(std::memory_order_acquire); }
  /// Pieces of the key `share` admitted now.
  std::size_t admitted(std::string_view share) const;
  /// Pieces that a thread ran, that were dropped unrun, that were refused.
  std::uint64_t ran() const noexcept { return ran_.load(std::memory_order_acquire); }
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_acquire); }
  std::uint64_t refused() const noexcept { return refused_.load(std::memory_order_acquire); }

  /// Runs `work` on the pool and resumes on the caller's executor, as
  /// offload() does. Throws QueueFullError, without waiting, when `limit`
  /// pieces are admitted already and none can give its place, or
  /// `share_limit` pieces of the non-empty key `share` (ShareFullError);
  /// ShareFullError, without running the work, when its place went to
  /// another key's piece; WorkDroppedError when `cancel` is stopped before a
  /// thread takes the work (which then never runs); else what `work` throws.
  /// An empty `share` is bound by `limit` alone and never gives its place.
  template <class F>
  Task<std::invoke_result_t<F>> run(F work, std::stop_token cancel = {}, std::string share = {}) {
    if (cancel.stop_requested()) begin(nullptr, cancel);  // gone already: dropped without taking a place
    Admission admission(*this, std::move(share));
    co_return co_await offload(pool_, [this, &work, &cancel, &admission]() -> std::invoke_result_t<F> {
      begin(&admission, cancel);
      return work();
    });
  }

 private:
  // Holds one place in the queue, and one of its key, from admission until
  // the caller resumes, unless another key's piece takes it. Its flags are
  // guarded by the queue's mutex.
  class Admission {
   public:
    Admission(WorkQueue& queue, std::string share) : queue_(queue), share_(std::move(share)) { queue_.admit(*this); }
    ~Admission() { queue_.release(*this); }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

   private:
    friend class WorkQueue;
    WorkQueue& queue_;
    std::string share_;
    bool waiting_ = false;  // admitted, not yet taken by a thread
    bool evicted_ = false;  // its place went to another key's piece
    bool ghost_ = false;    // evicted and still in the pool's queue
  };

  // The pieces of one key: admitted (running or waiting), and those waiting, oldest first.
  struct Share {
    std::size_t held = 0;
    std::vector<Admission*> waiting{};
  };

  void admit(Admission& admission);
  void release(Admission& admission) noexcept;
  void begin(Admission* admission, const std::stop_token& cancel);
  // Takes a waiting piece's place for a piece of `share` (with the lock held).
  bool evict_for(const std::string& share);

  WorkerPool& pool_;
  std::size_t limit_;
  std::size_t share_limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Share> shares_;  // keys with a piece admitted: at most `limit_` entries
  std::size_t ghosts_ = 0;  // evicted pieces still in the pool's queue: at most `limit_`
  std::atomic<std::size_t> admitted_{0};
  std::atomic<std::uint64_t> ran_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace korvantis
