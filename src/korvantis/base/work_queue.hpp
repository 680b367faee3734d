#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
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

/// A WorkQueue refused admitted work, without running it, because its place
/// went to a piece of a key holding fewer places.
class ShareFullError : public QueueFullError {
 public:
  explicit ShareFullError(const std::string& message);
  ~ShareFullError() override;
};

/// A WorkQueue refused admitted work, without running it, because no thread
/// took it before its deadline.
class QueueWaitExpiredError : public QueueFullError {
 public:
  explicit QueueWaitExpiredError(const std::string& message);
  ~QueueWaitExpiredError() override;
};

/// Work left a WorkQueue without running: its caller stopped waiting for it.
class WorkDroppedError : public std::runtime_error {
 public:
  explicit WorkDroppedError(const std::string& message);
  ~WorkDroppedError() override;
};

struct WorkQueueOptions {
  /// Pieces admitted at once, running or waiting (0 counts as 1).
  std::size_t limit = 1;
  /// Places a key keeps when the queue is full: no other key's piece takes
  /// them (see WorkQueue).
  std::size_t share = 1;
  /// The longest a piece waits for a thread after its admission.
  std::chrono::steady_clock::duration wait = std::chrono::steady_clock::duration::max();
};

/// One kind of blocking work on a WorkerPool, bounded and shared fairly.
///
/// At most `limit` pieces are admitted at once, running or waiting for a
/// thread; beyond it work is refused at once rather than queued. Work may name
/// who it is for (a `key`, such as a client's address). A key alone may
/// take every place and every thread. When several keys wait, each free thread
/// takes the oldest waiting piece of the key with the fewest pieces running,
/// and of those the key holding the fewest places, so a key with one piece
/// waiting is served next however many pieces other keys have queued. When the queue is full, a piece of a key takes the place of
/// the newest waiting piece of the key holding the most places, if that key
/// holds at least two more than the newcomer's and more than `share`; the
/// piece that gave its place is refused at once (ShareFullError), unrun. So
/// neither one key nor a few can keep the others out. Pieces without a key
/// count as one key that never gives or takes a place that way.
///
/// A waiting piece is refused unrun once it has waited past `wait`
/// (QueueWaitExpiredError), and dropped unrun once its caller has stopped
/// waiting (its stop token); either is seen when a thread frees or when the
/// queue is full and new work comes. Thread-safe, also on an io_context run
/// by several threads. The pool must outlive the queue; work admitted still
/// runs in its turn when the queue goes first.
class WorkQueue {
 public:
  WorkQueue(WorkerPool& pool, WorkQueueOptions options);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  WorkerPool& pool() const noexcept { return pool_; }
  std::size_t limit() const noexcept { return options_.limit; }
  std::size_t share() const noexcept { return options_.share; }
  std::chrono::steady_clock::duration wait() const noexcept { return options_.wait; }
  /// Pieces admitted now, running or waiting.
  std::size_t admitted() const noexcept;
  /// Pieces of `key` admitted now, running or waiting.
  std::size_t admitted(std::string_view key) const;
  /// Pieces that a thread ran; that left unrun after their admission (caller
  /// gone, place given, wait expired); that were refused at once.
  std::uint64_t ran() const noexcept;
  std::uint64_t dropped() const noexcept;
  std::uint64_t refused() const noexcept;

  /// Runs `work` on the pool and resumes on the caller's executor, as
  /// offload() does, in its turn among the keys. Throws QueueFullError,
  /// without waiting, when `limit` pieces are admitted already and none can
  /// give its place; ShareFullError when its place went to another key's
  /// piece; QueueWaitExpiredError when no thread took it in time;
  /// WorkDroppedError when `cancel` is stopped before a thread takes the work
  /// (which then never runs); else what `work` throws.
  template <class F>
  Task<std::invoke_result_t<F>> run(F work, std::stop_token cancel = {}, std::string key = {}) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      co_await run_void([&work] { work(); }, std::move(cancel), std::move(key));
    } else {
      std::optional<R> result;
      co_await run_void([&result, &work] { result.emplace(work()); }, std::move(cancel), std::move(key));
      co_return std::move(*result);
    }
  }

 private:
  struct State;

  Task<void> run_void(std::function<void()> work, std::stop_token cancel, std::string key);

  WorkerPool& pool_;
  WorkQueueOptions options_;
  // Shared with the runners in the pool's queue, which may outlive the queue.
  std::shared_ptr<State> state_;
};

}  // namespace korvantis
