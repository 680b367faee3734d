#include <korvantis/base/work_queue.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace korvantis {

QueueFullError::QueueFullError(const std::string& message) : std::runtime_error(message) {}
QueueFullError::~QueueFullError() = default;

ShareFullError::ShareFullError(const std::string& message) : QueueFullError(message) {}
ShareFullError::~ShareFullError() = default;

QueueWaitExpiredError::QueueWaitExpiredError(const std::string& message) : QueueFullError(message) {}
QueueWaitExpiredError::~QueueWaitExpiredError() = default;

WorkDroppedError::WorkDroppedError(const std::string& message) : std::runtime_error(message) {}
WorkDroppedError::~WorkDroppedError() = default;

namespace {

using Clock = std::chrono::steady_clock;

WorkDroppedError dropped_error() { return WorkDroppedError("work dropped: its caller stopped waiting"); }

}  // namespace

// The queue's own waiting list. Each admitted piece makes sure that one
// runner is in the pool's queue for it; a runner, when a thread takes it,
// runs whichever piece is next by the fairness rule, not the one that posted
// it. Runners left over by pieces that went unrun serve later pieces, so the
// pool's queue holds at most `limit` runners of this queue.
struct WorkQueue::State : std::enable_shared_from_this<State> {
  struct Piece {
    std::function<void()>* work;  // in the frame of its caller, which waits for it
    std::stop_token cancel;
    Resumption back;
    std::string key;
    Clock::time_point deadline;
    std::uint64_t order;
  };
  using Owned = std::unique_ptr<Piece>;

  // The pieces of one key: running, and waiting oldest first.
  struct Key {
    std::size_t running = 0;
    std::deque<Owned> waiting{};
    std::size_t held() const noexcept { return running + waiting.size(); }
  };

  enum class Why { kGone, kExpired, kDisplaced };
  struct Leaving {
    Owned piece;
    Why why;
  };

  State(WorkerPool& p, WorkQueueOptions o) : pool(p), options(o) {}

  void admit(Owned piece);
  static void serve(const std::shared_ptr<State>& self) noexcept;

  // With the lock held: takes out the waiting pieces whose callers have gone
  // or whose wait has expired.
  void sweep(std::vector<Leaving>& out);
  // With the lock held: takes out the newest waiting piece of the key that
  // gives a place to a piece of `key`, if one does.
  Owned displace_for(const std::string& key);
  // With the lock held: the next piece to run, marked running; null if none waits.
  Owned next();
  // With the lock held: one piece of `key` is no longer admitted.
  void forget(const std::string& key, bool was_running);
  static void leave(std::vector<Leaving>& leaving) noexcept;

  WorkerPool& pool;
  const WorkQueueOptions options;
  std::mutex mutex;
  std::unordered_map<std::string, Key> keys;  // keys with a piece admitted: at most `limit` entries
  std::size_t waiting = 0;
  std::size_t runners = 0;  // runners of this queue in the pool's queue: at least `waiting`
  std::uint64_t next_order = 0;
  std::atomic<std::size_t> admitted{0};
  std::atomic<std::uint64_t> ran{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> refused{0};
};

void WorkQueue::State::forget(const std::string& key, bool was_running) {
  const auto it = keys.find(key);
  if (was_running) --it->second.running;
  if (it->second.held() == 0) keys.erase(it);
  admitted.fetch_sub(1, std::memory_order_acq_rel);
}

void WorkQueue::State::sweep(std::vector<Leaving>& out) {
  const Clock::time_point now = Clock::now();
  for (auto it = keys.begin(); it != keys.end();) {
    auto& queued = it->second.waiting;
    for (auto p = queued.begin(); p != queued.end();) {
      const bool gone = (*p)->cancel.stop_requested();
      if (gone || (*p)->deadline <= now) {
        out.push_back(Leaving{std::move(*p), gone ? Why::kGone : Why::kExpired});
        p = queued.erase(p);
        --waiting;
        admitted.fetch_sub(1, std::memory_order_acq_rel);
      } else {
        ++p;
      }
    }
    it = it->second.held() == 0 ? keys.erase(it) : std::next(it);
  }
}

WorkQueue::State::Owned WorkQueue::State::displace_for(const std::string& key) {
  if (key.empty()) return nullptr;
  const auto own = keys.find(key);
  const std::size_t held = own == keys.end() ? 0 : own->second.held();
  Key* victim = nullptr;
  for (auto& [name, other] : keys) {
    // Only a key two places ahead gives one, so that a place never moves to
    // and fro, and never one of the places it keeps.
    if (name.empty() || other.waiting.empty() || other.held() < held + 2 || other.held() <= options.share) continue;
    if (victim == nullptr || other.held() > victim->held() ||
        (other.held() == victim->held() && other.waiting.back()->order > victim->waiting.back()->order)) {
      victim = &other;
    }
  }
  if (victim == nullptr) return nullptr;
  Owned piece = std::move(victim->waiting.back());  // the newest: the oldest keep their turn
  victim->waiting.pop_back();
  --waiting;
  forget(piece->key, false);
  return piece;
}

WorkQueue::State::Owned WorkQueue::State::next() {
  // The key running fewest; of those, the one holding fewest places (a
  // client with one login goes before another's backlog); then the oldest.
  auto rank = [](const Key& key) { return std::tuple(key.running, key.held(), key.waiting.front()->order); };
  Key* best = nullptr;
  for (auto& [name, key] : keys) {
    if (!key.waiting.empty() && (best == nullptr || rank(key) < rank(*best))) best = &key;
  }
  if (best == nullptr) return nullptr;
  Owned piece = std::move(best->waiting.front());
  best->waiting.pop_front();
  ++best->running;
  --waiting;
  return piece;
}

void WorkQueue::State::leave(std::vector<Leaving>& leaving) noexcept {
  for (Leaving& l : leaving) {
    switch (l.why) {
      case Why::kGone:
        l.piece->back.resume(std::make_exception_ptr(dropped_error()));
        break;
      case Why::kExpired:
        l.piece->back.resume(std::make_exception_ptr(
            QueueWaitExpiredError("work queue wait: no thread took this piece in time")));
        break;
      case Why::kDisplaced:
        l.piece->back.resume(std::make_exception_ptr(
            ShareFullError("work queue share: the place of this piece went to another caller")));
        break;
    }
  }
}

void WorkQueue::State::admit(Owned piece) {
  std::vector<Leaving> leaving;
  bool full = false;
  {
    // Every bound is checked and taken under one lock: two callers at a
    // limit must not refuse each other, nor both pass.
    std::lock_guard lock(mutex);
    if (admitted.load(std::memory_order_relaxed) >= options.limit) sweep(leaving);
    if (admitted.load(std::memory_order_relaxed) >= options.limit) {
      if (Owned given = displace_for(piece->key)) {
        leaving.push_back(Leaving{std::move(given), Why::kDisplaced});
      } else {
        full = true;
      }
    }
    if (!full) {
      const Clock::time_point now = Clock::now();
      piece->deadline = options.wait >= Clock::time_point::max() - now ? Clock::time_point::max() : now + options.wait;
      piece->order = next_order++;
      keys[piece->key].waiting.push_back(std::move(piece));
      ++waiting;
      admitted.fetch_add(1, std::memory_order_acq_rel);
      if (runners < waiting) {
        ++runners;
        pool.post([self = shared_from_this()] { serve(self); });
      }
    }
  }
  dropped.fetch_add(leaving.size(), std::memory_order_acq_rel);
  leave(leaving);
  if (full) {
    refused.fetch_add(1, std::memory_order_acq_rel);
    piece->back.resume(std::make_exception_ptr(
        QueueFullError("work queue is full: " + std::to_string(options.limit) + " pieces admitted")));
  }
}

void WorkQueue::State::serve(const std::shared_ptr<State>& self) noexcept {
  State& s = *self;
  std::vector<Leaving> leaving;
  Owned piece;
  {
    std::lock_guard lock(s.mutex);
    --s.runners;
    s.sweep(leaving);
    piece = s.next();
  }
  s.dropped.fetch_add(leaving.size(), std::memory_order_acq_rel);
  leave(leaving);
  if (!piece) return;
  s.ran.fetch_add(1, std::memory_order_acq_rel);
  std::exception_ptr failure;
  try {
    (*piece->work)();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(s.mutex);
    s.forget(piece->key, true);
  }
  piece->back.resume(std::move(failure));
}

WorkQueue::WorkQueue(WorkerPool& pool, WorkQueueOptions options)
    : pool_(pool), options_(options), state_(nullptr) {
  options_.limit = std::max<std::size_t>(options_.limit, 1);
  state_ = std::make_shared<State>(pool, options_);
}

WorkQueue::~WorkQueue() = default;

std::size_t WorkQueue::admitted() const noexcept { return state_->admitted.load(std::memory_order_acquire); }

std::size_t WorkQueue::admitted(std::string_view key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->keys.find(std::string(key));
  return it == state_->keys.end() ? 0 : it->second.held();
}

std::uint64_t WorkQueue::ran() const noexcept { return state_->ran.load(std::memory_order_acquire); }
std::uint64_t WorkQueue::dropped() const noexcept { return state_->dropped.load(std::memory_order_acquire); }
std::uint64_t WorkQueue::refused() const noexcept { return state_->refused.load(std::memory_order_acquire); }

Task<void> WorkQueue::run_void(std::function<void()> work, std::stop_token cancel, std::string key) {
  if (cancel.stop_requested()) {  // gone already: dropped without taking a place
    state_->dropped.fetch_add(1, std::memory_order_acq_rel);
    throw dropped_error();
  }
  co_await suspend_until_resumed([this, &work, &cancel, &key](Resumption back) {
    state_->admit(std::make_unique<State::Piece>(
        State::Piece{&work, std::move(cancel), std::move(back), std::move(key), Clock::time_point{}, 0}));
  });
}

}  // namespace korvantis
