#include <korvantis/base/work_queue.hpp>

#include <algorithm>

namespace korvantis {

QueueFullError::QueueFullError(const std::string& message) : std::runtime_error(message) {}
QueueFullError::~QueueFullError() = default;

WorkDroppedError::WorkDroppedError(const std::string& message) : std::runtime_error(message) {}
WorkDroppedError::~WorkDroppedError() = default;

WorkQueue::WorkQueue(WorkerPool& pool, std::size_t limit) : pool_(pool), limit_(std::max<std::size_t>(limit, 1)) {}

void WorkQueue::admit() {
  // Compare-and-swap rather than add-then-undo: two callers at the limit
  // must not refuse each other.
  std::size_t now = admitted_.load(std::memory_order_acquire);
  do {
    if (now >= limit_) {
      refused_.fetch_add(1, std::memory_order_acq_rel);
      throw QueueFullError("work queue is full: " + std::to_string(limit_) + " pieces admitted");
    }
  } while (!admitted_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel, std::memory_order_acquire));
}

void WorkQueue::begin(const std::stop_token& cancel) {
  if (cancel.stop_requested()) {
    dropped_.fetch_add(1, std::memory_order_acq_rel);
    throw WorkDroppedError("work dropped: its caller stopped waiting");
  }
  ran_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace korvantis
