#include <korvantis/base/work_queue.hpp>

#include <algorithm>

namespace korvantis {

QueueFullError::QueueFullError(const std::string& message) : std::runtime_error(message) {}
QueueFullError::~QueueFullError() = default;

WorkDroppedError::WorkDroppedError(const std::string& message) : std::runtime_error(message) {}
WorkDroppedError::~WorkDroppedError() = default;

ShareFullError::ShareFullError(const std::string& message) : QueueFullError(message) {}
ShareFullError::~ShareFullError() = default;

WorkQueue::WorkQueue(WorkerPool& pool, std::size_t limit, std::size_t share_limit)
    : pool_(pool), limit_(std::max<std::size_t>(limit, 1)), share_limit_(share_limit == 0 ? limit_ : share_limit) {}

std::size_t WorkQueue::admitted(std::string_view share) const {
  std::lock_guard lock(mutex_);
  const auto it = shares_.find(std::string(share));
  return it == shares_.end() ? 0 : it->second;
}

void WorkQueue::admit(const std::string& share) {
  // Both bounds are checked and taken under one lock: two callers at a limit
  // must not refuse each other, nor both pass.
  std::lock_guard lock(mutex_);
  const std::size_t now = admitted_.load(std::memory_order_relaxed);
  if (now >= limit_) {
    refused_.fetch_add(1, std::memory_order_acq_rel);
    throw QueueFullError("work queue is full: " + std::to_string(limit_) + " pieces admitted");
  }
  if (!share.empty()) {
    auto [it, added] = shares_.try_emplace(share, 0);
    if (it->second >= share_limit_) {
      refused_.fetch_add(1, std::memory_order_acq_rel);
      throw ShareFullError("work queue share is full: " + std::to_string(share_limit_) +
                           " pieces of one caller admitted");
    }
    ++it->second;
  }
  admitted_.store(now + 1, std::memory_order_release);
}

void WorkQueue::release(const std::string& share) noexcept {
  std::lock_guard lock(mutex_);
  if (!share.empty()) {
    const auto it = shares_.find(share);
    if (it != shares_.end() && --it->second == 0) shares_.erase(it);
  }
  admitted_.fetch_sub(1, std::memory_order_acq_rel);
}

void WorkQueue::begin(const std::stop_token& cancel) {
  if (cancel.stop_requested()) {
    dropped_.fetch_add(1, std::memory_order_acq_rel);
    throw WorkDroppedError("work dropped: its caller stopped waiting");
  }
  ran_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace korvantis
