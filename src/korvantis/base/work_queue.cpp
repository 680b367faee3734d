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
  return it == shares_.end() ? 0 : it->second.held;
}

bool WorkQueue::evict_for(const std::string& share) {
  const auto own = shares_.find(share);
  const std::size_t held = own == shares_.end() ? 0 : own->second.held;
  Share* victim = nullptr;
  for (auto& [key, other] : shares_) {
    // Only a key two places ahead gives one: a place never moves to and fro.
    if (!other.waiting.empty() && other.held > held + 1 && (victim == nullptr || other.held > victim->held)) {
      victim = &other;
    }
  }
  if (victim == nullptr) return false;
  Admission* evicted = victim->waiting.back();  // the newest: the oldest keep their turn
  victim->waiting.pop_back();
  --victim->held;
  evicted->waiting_ = false;
  evicted->evicted_ = true;
  evicted->ghost_ = true;
  ++ghosts_;
  admitted_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

void WorkQueue::admit(Admission& admission) {
  // Every bound is checked and taken under one lock: two callers at a limit
  // must not refuse each other, nor both pass.
  std::lock_guard lock(mutex_);
  const std::string& share = admission.share_;
  Share* own = nullptr;
  if (!share.empty()) {
    auto [it, added] = shares_.try_emplace(share);
    own = &it->second;
    // What may throw is done before anything is counted or evicted.
    try {
      own->waiting.reserve(own->waiting.size() + 1);
    } catch (...) {
      if (added) shares_.erase(it);
      throw;
    }
    if (own->held >= share_limit_) {
      refused_.fetch_add(1, std::memory_order_acq_rel);
      throw ShareFullError("work queue share is full: " + std::to_string(share_limit_) +
                           " pieces of one caller admitted");
    }
  }
  const bool full = admitted_.load(std::memory_order_relaxed) >= limit_;
  if (full && (own == nullptr || ghosts_ >= limit_ || !evict_for(share))) {
    if (own != nullptr && own->held == 0) shares_.erase(share);
    refused_.fetch_add(1, std::memory_order_acq_rel);
    throw QueueFullError("work queue is full: " + std::to_string(limit_) + " pieces admitted");
  }
  if (own != nullptr) {
    ++own->held;
    own->waiting.push_back(&admission);
    admission.waiting_ = true;
  }
  admitted_.fetch_add(1, std::memory_order_acq_rel);
}

void WorkQueue::release(Admission& admission) noexcept {
  std::lock_guard lock(mutex_);
  if (admission.evicted_) {  // its place was given up already
    if (admission.ghost_) --ghosts_;
    return;
  }
  if (!admission.share_.empty()) {
    const auto it = shares_.find(admission.share_);
    if (it != shares_.end()) {
      if (admission.waiting_) std::erase(it->second.waiting, &admission);
      if (--it->second.held == 0) shares_.erase(it);
    }
  }
  admitted_.fetch_sub(1, std::memory_order_acq_rel);
}

void WorkQueue::begin(Admission* admission, const std::stop_token& cancel) {
  if (admission != nullptr) {
    std::lock_guard lock(mutex_);
    if (admission->evicted_) {
      admission->ghost_ = false;
      --ghosts_;
      dropped_.fetch_add(1, std::memory_order_acq_rel);
      throw ShareFullError("work queue share: the place of this piece went to another caller");
    }
    if (admission->waiting_) {
      const auto it = shares_.find(admission->share_);
      if (it != shares_.end()) std::erase(it->second.waiting, admission);
      admission->waiting_ = false;
    }
  }
  if (cancel.stop_requested()) {
    dropped_.fetch_add(1, std::memory_order_acq_rel);
    throw WorkDroppedError("work dropped: its caller stopped waiting");
  }
  ran_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace korvantis
