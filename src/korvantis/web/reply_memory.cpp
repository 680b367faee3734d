// The reply memory budget: its accounts (builds, holders), the queue of whole
// results waiting for room, and the choice of connections to drop.

#include <korvantis/web/reply_memory.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include <sys/mman.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/memory_resource.hpp>
#include <fmt/core.h>

#include <korvantis/base/detail/hand_off.hpp>
#include <korvantis/web/detail/worker.hpp>

namespace korvantis::web {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

ReplyMemoryFull::ReplyMemoryFull(const std::string& message) : std::runtime_error(message) {}
ReplyMemoryFull::~ReplyMemoryFull() = default;

namespace detail {

/// Values are made in slabs of this size, mapped from the system and given
/// back to it once every value in them is freed: a whole result's memory
/// returns as its values go, and small values (keys, short texts) cost no
/// header of their own.
constexpr std::size_t kSlabBytes = 64 << 10;
/// Larger values are allocated on their own.
constexpr std::size_t kOwnAllocation = 4 << 10;
/// A waiting result looks again this often at connections it could have dropped.
constexpr std::chrono::milliseconds kRecheck{250};
/// A client that has taken nothing for this long has stopped reading.
constexpr std::chrono::seconds kStalledAfter{1};
/// Drops are logged at most this often.
constexpr std::chrono::seconds kDropLogInterval{10};

struct Slab {
  std::size_t live = 0;  // values in it not yet freed
};
constexpr std::size_t kSlabHeader = (sizeof(Slab) + 15) & ~std::size_t{15};

// A slab aligned to its size, so that a value finds its slab from its address.
// A new mapping mostly lands right below the last one, aligned already.
Slab* map_slab() {
  void* p = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto at = reinterpret_cast<std::uintptr_t>(p);
  if ((at & (kSlabBytes - 1)) != 0) {
    ::munmap(p, kSlabBytes);
    p = ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    at = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
    if (at != start) ::munmap(p, at - start);
    if (const std::size_t trail = start + 2 * kSlabBytes - (at + kSlabBytes); trail != 0) {
      ::munmap(reinterpret_cast<void*>(at + kSlabBytes), trail);
    }
  }
  return new (reinterpret_cast<void*>(at)) Slab{};
}

struct HolderState {
  std::function<void()> drop;
  std::size_t held = 0;
  std::size_t taken = 0;  // since `since`
  Clock::time_point since = Clock::time_point::max();  // written ahead: waits for its client from then
  Clock::time_point last_taken{};
  bool dropping = false;
  std::list<HolderState*>::iterator position{};
};

struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : turn(executor) {}
  // Given under the budget's lock; waited for a while at a time, so that the
  // waiter can look again at connections it could drop.
  korvantis::detail::HandOff turn;
  std::size_t need = 0;
  BuildAccount* grower = nullptr;  // a build's growth; else an admission
  std::string user{};              // an admission's
};

/// A whole result's account: its reservation, what it holds, and the memory
/// resource its JSON values are made on (counted in slabs). Values are made
/// and freed by one thread at a time; what the budget reads is atomic or
/// under its lock.
class BuildAccount final : public json::memory_resource {
 public:
  // `made` is given the account: the storage that owns it wraps it.
  BuildAccount(std::shared_ptr<ReplyMemory::Impl> impl, const void* kind, std::size_t granted,
               std::stop_token cancel, std::string user, BuildAccount** made);
  ~BuildAccount() override;

  void hold(std::size_t bytes) noexcept {
    const std::size_t now = holds.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    peak_holds = std::max(peak_holds, now);
  }
  void release(std::size_t bytes) noexcept { holds.fetch_sub(bytes, std::memory_order_relaxed); }

  std::shared_ptr<ReplyMemory::Impl> impl;
  const void* kind;
  std::stop_token cancel;
  std::string user;
  std::atomic<std::size_t> holds{0};
  std::size_t peak_holds = 0;
  // Under the budget's lock.
  std::size_t granted;
  bool building = true;
  std::list<BuildAccount*>::iterator position{};
  const json::memory_resource* storage = nullptr;  // what the values' storage points to

 private:
  void* do_allocate(std::size_t n, std::size_t align) override;
  void do_deallocate(void* p, std::size_t n, std::size_t align) override;
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  static Slab* slab_of(void* p) noexcept {
    return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSlabBytes - 1));
  }
  void free_slab(Slab* slab) noexcept {
    ::munmap(slab, kSlabBytes);
    release(kSlabBytes);
  }

  Slab* slab_ = nullptr;  // the one values are made in
  std::size_t offset_ = 0;
};

}  // namespace detail

struct ReplyMemory::Impl {
  using BuildAccount = detail::BuildAccount;
  using HolderState = detail::HolderState;
  using Waiter = detail::Waiter;

  explicit Impl(ReplyMemoryOptions o) : options(o) {}

  mutable std::mutex mutex;
  ReplyMemoryOptions options;
  std::atomic<std::size_t> used{0};
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> unreturned{0};  // freed, kept by the allocator until trimmed
  std::atomic<std::size_t> peak{0};
  std::atomic<std::size_t> dropped{0};
  std::atomic<std::size_t> waiting{0};
  std::list<BuildAccount*> builds;  // still building, oldest first
  std::list<HolderState*> holders;
  std::deque<std::shared_ptr<Waiter>> growers;     // served before admissions, in order
  std::deque<std::shared_ptr<Waiter>> admissions;  // users in turn (next_admission)
  std::unordered_map<std::string, std::size_t> results_of;  // whole results admitted and alive, by user
  std::unordered_map<const void*, std::size_t> expected;
  std::unordered_map<const json::memory_resource*, BuildAccount*> by_storage;  // every account alive
  Clock::time_point drop_logged = Clock::time_point::min();
  std::size_t drops_unlogged = 0;

  // Under the lock from here on.
  void grant(std::size_t n) noexcept {
    const std::size_t now = used.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t high = peak.load(std::memory_order_relaxed);
    while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
  }
  void give_back(std::size_t n) noexcept {
    used.fetch_sub(n, std::memory_order_relaxed);
    serve();
  }
  // `n` bytes counted so far were freed; they count on until a trim gives
  // them back to the system.
  void to_unreturned(std::size_t n) noexcept { unreturned.fetch_add(n, std::memory_order_relaxed); }
  std::size_t room() const noexcept {
    const std::size_t u = used.load(std::memory_order_relaxed);
    return u >= options.limit ? 0 : options.limit - u;
  }
  std::size_t expectation(const void* kind) const {
    auto it = kind != nullptr ? expected.find(kind) : expected.end();
    return it != expected.end() ? it->second : options.limit / 2;
  }

  // Hands the room there is to the waiters, in their order.
  void serve() {
    if (waiting.load(std::memory_order_relaxed) == 0) return;
    while (!growers.empty() && growers.front()->need <= room()) {
      Waiter& w = *growers.front();
      grant(w.need);
      w.grower->granted += w.need;
      w.turn.give();
      growers.pop_front();
      waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!growers.empty()) return;
    while (!admissions.empty()) {
      auto next = next_admission();
      Waiter& w = **next;
      if (w.need > room()) return;  // none passes it: a large result is not starved by small ones
      admit_result(w.user, w.need);
      w.turn.give();
      admissions.erase(next);
      waiting.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // A build is no longer being built (finished, refused, failed).
  void end_building(BuildAccount& account) noexcept {
    if (!account.building) return;
    account.building = false;
    builds.erase(account.position);
  }
  // A build's reservation down to what it holds now; the rest back to the budget.
  void shrink_to_holds(BuildAccount& account) noexcept {
    const std::size_t holds = account.holds.load(std::memory_order_relaxed);
    if (account.granted <= holds) return;
    const std::size_t spare = account.granted - holds;
    account.granted = holds;
    give_back(spare);
  }

  void admit_result(const std::string& user, std::size_t need) {
    grant(need);
    ++results_of[user];
  }
  void result_gone(const std::string& user) {
    auto it = results_of.find(user);
    if (it != results_of.end() && --it->second == 0) results_of.erase(it);
  }
  std::size_t results_held(const std::string& user) const {
    auto it = results_of.find(user);
    return it == results_of.end() ? 0 : it->second;
  }

  // The admission served next: of the user holding the fewest whole results,
  // the first come.
  std::deque<std::shared_ptr<Waiter>>::iterator next_admission() {
    auto next = admissions.begin();
    std::size_t fewest = results_held((*next)->user);
    for (auto it = std::next(next); it != admissions.end() && fewest != 0; ++it) {
      if (const std::size_t held = results_held((*it)->user); held < fewest) {
        fewest = held;
        next = it;
      }
    }
    return next;
  }

  // The room the waiters served up to `w` need: every growth, and the
  // admissions of users holding fewer results, or as many and come earlier.
  std::size_t need_up_to(const Waiter& w) const {
    std::size_t need = 0;
    for (const auto& g : growers) {
      need += g->need;
      if (g.get() == &w) return need;
    }
    const std::size_t mine = results_held(w.user);
    bool earlier = true;
    for (const auto& a : admissions) {
      if (a.get() == &w) {
        earlier = false;
        need += a->need;
        continue;
      }
      const std::size_t theirs = results_held(a->user);
      if (theirs < mine || (theirs == mine && earlier)) need += a->need;
    }
    return need;
  }

  void forget(const std::shared_ptr<Waiter>& w) {
    auto& queue = w->grower != nullptr ? growers : admissions;
    auto it = std::find(queue.begin(), queue.end(), w);
    if (it == queue.end()) return;
    queue.erase(it);
    waiting.fetch_sub(1, std::memory_order_relaxed);
    serve();  // those behind it may fit now
  }

  // How long `h` would need to be taken at the pace its client has read
  // since it was written ahead (never, once it stopped reading); zero while
  // it is still being written or its client has not had the drop grace yet.
  Clock::duration drain_time(const HolderState& h, Clock::time_point now) const {
    if (h.since == Clock::time_point::max() || now - h.since < options.drop_grace) return Clock::duration::zero();
    if (h.taken == 0 || now - h.last_taken >= detail::kStalledAfter) return Clock::duration::max();
    const double elapsed = std::chrono::duration<double>(now - h.since).count();
    const double seconds = static_cast<double>(h.held) * elapsed / static_cast<double>(h.taken);
    if (seconds > 1e9) return Clock::duration::max();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

  // Drops connections until `need` fits, taking only those whose clients
  // would not take what they hold within `within`, the longest first. What
  // was freed already comes back with the next trim, which a waiting result
  // brings about (trim_freed_memory).
  void drop_for(std::size_t need, Clock::duration within, Clock::time_point now) {
    std::size_t free = room() + unreturned.load(std::memory_order_relaxed);
    for (const HolderState* h : holders) {
      if (h->dropping) free += h->held;
    }
    while (free < need) {
      HolderState* victim = nullptr;
      Clock::duration longest = within;
      for (HolderState* h : holders) {
        if (h->dropping || h->held == 0) continue;
        const Clock::duration d = drain_time(*h, now);
        if (d > longest || (victim != nullptr && d == longest && h->held > victim->held)) {
          longest = d;
          victim = h;
        }
      }
      if (victim == nullptr) return;
      victim->dropping = true;
      free += victim->held;
      dropped.fetch_add(1, std::memory_order_relaxed);
      log_drop(victim->held, now);
      victim->drop();
    }
  }

  void log_drop(std::size_t bytes, Clock::time_point now) {
    ++drops_unlogged;
    if (drop_logged != Clock::time_point::min() && now - drop_logged < detail::kDropLogInterval) return;
    drop_logged = now;
    detail::server_logger().log(
        log::kWarning,
        fmt::format("reply memory budget of {} bytes reached: dropped {} connection(s) whose clients did not take "
                    "their replies (the last held {} bytes)",
                    options.limit, std::exchange(drops_unlogged, 0), bytes));
  }

  // Waits until `w` is given its room; false when its wait ended first.
  Task<bool> wait_for(std::shared_ptr<Waiter> w, Clock::time_point deadline, std::stop_token cancel) {
    // A wait whose coroutine is destroyed (its loop gone) leaves the queue,
    // and gives back room given to an admission that will not take it.
    struct Leave {
      Impl* impl;
      std::shared_ptr<Waiter> w;
      bool done = false;
      ~Leave() {
        if (done) return;
        std::lock_guard lock(impl->mutex);
        if (!w->turn.given()) {
          impl->forget(w);
        } else if (w->grower == nullptr) {
          impl->result_gone(w->user);
          impl->give_back(w->need);
        }
      }
    } leave{this, w};
    std::stop_callback on_cancel(cancel, [this, w] {
      std::lock_guard lock(mutex);
      w->turn.stop();
    });
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (w->turn.given()) {
          leave.done = true;
          co_return true;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline || cancel.stop_requested()) {
          forget(w);
          leave.done = true;
          co_return false;
        }
        drop_for(need_up_to(*w), deadline - now, now);
      }
      co_await w->turn.async_wait(mutex, std::min(deadline, Clock::now() + detail::kRecheck),
                                  asio::as_tuple(asio::use_awaitable));
    }
  }
};

namespace detail {

BuildAccount::BuildAccount(std::shared_ptr<ReplyMemory::Impl> owner, const void* k, std::size_t g,
                           std::stop_token c, std::string u, BuildAccount** made)
    : impl(std::move(owner)), kind(k), cancel(std::move(c)), user(std::move(u)), granted(g) {
  std::lock_guard lock(impl->mutex);
  position = impl->builds.insert(impl->builds.end(), this);
  *made = this;
}

BuildAccount::~BuildAccount() {
  if (slab_ != nullptr) free_slab(slab_);  // every value is gone: it is empty
  std::lock_guard lock(impl->mutex);
  impl->end_building(*this);
  if (storage != nullptr) impl->by_storage.erase(storage);
  impl->result_gone(user);
  impl->give_back(granted);
}

void* BuildAccount::do_allocate(std::size_t n, std::size_t align) {
  if (n > kOwnAllocation || align > 16) {
    void* p = ::operator new(n, std::align_val_t(align));
    hold(n);
    return p;
  }
  std::size_t at = (offset_ + align - 1) & ~(align - 1);
  if (slab_ == nullptr || at + n > kSlabBytes) {
    Slab* last = slab_;
    slab_ = map_slab();
    hold(kSlabBytes);
    if (last != nullptr && last->live == 0) free_slab(last);
    at = (kSlabHeader + align - 1) & ~(align - 1);
  }
  offset_ = (at + n + 7) & ~std::size_t{7};
  ++slab_->live;
  return reinterpret_cast<char*>(slab_) + at;
}

void BuildAccount::do_deallocate(void* p, std::size_t n, std::size_t align) {
  if (n > kOwnAllocation || align > 16) {
    ::operator delete(p, n, std::align_val_t(align));
    release(n);
    return;
  }
  Slab* slab = slab_of(p);
  if (--slab->live != 0) return;
  if (slab == slab_) {
    offset_ = kSlabHeader;  // empty: made again from its start
  } else {
    free_slab(slab);
  }
}

}  // namespace detail

// ---- ReplyMemory ----------------------------------------------------------------

ReplyMemory::ReplyMemory(ReplyMemoryOptions options) : impl_(std::make_shared<Impl>(options)) {}
ReplyMemory::~ReplyMemory() = default;

ReplyMemory& ReplyMemory::instance() {
  static ReplyMemory* memory = new ReplyMemory();  // never destroyed: replies may still end at exit
  return *memory;
}

void ReplyMemory::set_options(ReplyMemoryOptions options) {
  std::lock_guard lock(impl_->mutex);
  impl_->options = options;
  impl_->peak.store(impl_->used.load(std::memory_order_relaxed), std::memory_order_relaxed);
  impl_->serve();
}

std::size_t ReplyMemory::clients_waiting() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->holders.begin(), impl_->holders.end(), [](const auto* h) {
    return h->since != Clock::time_point::max();
  }));
}

ReplyMemoryOptions ReplyMemory::options() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->options;
}

std::size_t ReplyMemory::used() const noexcept { return impl_->used.load(std::memory_order_relaxed); }
std::size_t ReplyMemory::held() const noexcept { return impl_->held.load(std::memory_order_relaxed); }
std::size_t ReplyMemory::unreturned() const noexcept { return impl_->unreturned.load(std::memory_order_relaxed); }

void ReplyMemory::returned(std::size_t bytes) noexcept {
  std::lock_guard lock(impl_->mutex);
  const std::size_t n = std::min(bytes, impl_->unreturned.load(std::memory_order_relaxed));
  impl_->unreturned.fetch_sub(n, std::memory_order_relaxed);
  impl_->give_back(n);
}

std::size_t ReplyMemory::peak() const noexcept { return impl_->peak.load(std::memory_order_relaxed); }
std::size_t ReplyMemory::dropped() const noexcept { return impl_->dropped.load(std::memory_order_relaxed); }
std::size_t ReplyMemory::waiting() const noexcept { return impl_->waiting.load(std::memory_order_relaxed); }

std::size_t ReplyMemory::expected(const void* kind) const {
  std::lock_guard lock(impl_->mutex);
  return std::min(impl_->expectation(kind), impl_->options.limit);
}

Task<ReplyMemory::Build> ReplyMemory::admit(BuildOptions options) {
  std::shared_ptr<Impl> impl = impl_;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  std::size_t need = 0;
  Clock::time_point deadline;
  {
    std::lock_guard lock(impl->mutex);
    need = std::min(options.expected != 0 ? options.expected : impl->expectation(options.kind), impl->options.limit);
    deadline = Clock::now() + impl->options.wait;
    if (impl->growers.empty() && impl->admissions.empty() && need <= impl->room()) {
      impl->admit_result(options.user, need);
    } else {
      waiter = std::make_shared<detail::Waiter>(executor);
      waiter->need = need;
      waiter->user = options.user;
      impl->admissions.push_back(waiter);
      impl->waiting.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (waiter && !co_await impl->wait_for(waiter, deadline, options.cancel)) {
    throw ReplyMemoryFull(options.cancel.stop_requested()
                              ? "stopped waiting for room in the reply memory budget: its client has gone"
                              : fmt::format("no room for a whole result of {} bytes in the reply memory budget of {} "
                                            "bytes within {} s (webapp.max_reply_memory_bytes)",
                                            need, impl->options.limit, impl->options.wait.count()));
  }
  Build build;
  build.storage_ = json::make_shared_resource<detail::BuildAccount>(impl, options.kind, need, options.cancel,
                                                                    std::move(options.user), &build.account_);
  {
    std::lock_guard lock(impl->mutex);
    build.account_->storage = build.storage_.get();
    impl->by_storage.emplace(build.account_->storage, build.account_);
  }
  co_return build;
}

// ---- Build ----------------------------------------------------------------------

ReplyMemory::Build::Build(Build&& other) noexcept
    : storage_(std::move(other.storage_)), account_(std::exchange(other.account_, nullptr)) {}

ReplyMemory::Build& ReplyMemory::Build::operator=(Build&& other) noexcept {
  if (this != &other) {
    detach();
    storage_ = std::move(other.storage_);
    account_ = std::exchange(other.account_, nullptr);
  }
  return *this;
}

ReplyMemory::Build::~Build() { detach(); }

void ReplyMemory::Build::detach() noexcept {
  if (account_ == nullptr) return;
  // Not finished (refused, failed): no expectation is learnt from it, and
  // what its values still hold counts until they go.
  Impl& impl = *account_->impl;
  std::lock_guard lock(impl.mutex);
  impl.end_building(*account_);
  impl.shrink_to_holds(*account_);
  account_ = nullptr;
}

void ReplyMemory::Build::hold(std::size_t bytes) noexcept { account_->hold(bytes); }

void ReplyMemory::Build::release(std::size_t bytes) noexcept {
  account_->release(bytes);
  Impl& impl = *account_->impl;
  std::lock_guard lock(impl.mutex);
  const std::size_t moved = std::min(bytes, account_->granted);
  account_->granted -= moved;
  impl.grant(bytes - moved);  // the rest was held past the grant: counted from now on
  impl.to_unreturned(bytes);
}
std::size_t ReplyMemory::Build::holds() const noexcept { return account_->holds.load(std::memory_order_relaxed); }

std::size_t ReplyMemory::Build::granted() const noexcept {
  std::lock_guard lock(account_->impl->mutex);
  return account_->granted;
}

Task<void> ReplyMemory::Build::fit(std::size_t bytes) {
  detail::BuildAccount& account = *account_;
  std::shared_ptr<Impl> impl = account.impl;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  Clock::time_point deadline;
  {
    std::lock_guard lock(impl->mutex);
    if (bytes <= account.granted) co_return;
    const std::size_t extra = bytes - account.granted;
    if (bytes > impl->options.limit) {
      throw ReplyMemoryFull(fmt::format("a whole result of {} bytes is larger than the reply memory budget of {} "
                                        "bytes (webapp.max_reply_memory_bytes)",
                                        bytes, impl->options.limit));
    }
    if (impl->growers.empty() && extra <= impl->room()) {
      impl->grant(extra);
      account.granted += extra;
      co_return;
    }
    if (!account.building || impl->builds.front() != &account) {
      throw ReplyMemoryFull(fmt::format("no room for a whole result of {} bytes in the reply memory budget of {} "
                                        "bytes: an older one is being built (webapp.max_reply_memory_bytes)",
                                        bytes, impl->options.limit));
    }
    deadline = Clock::now() + impl->options.wait;
    waiter = std::make_shared<detail::Waiter>(executor);
    waiter->need = extra;
    waiter->grower = &account;
    impl->growers.push_back(waiter);
    impl->waiting.fetch_add(1, std::memory_order_relaxed);
  }
  if (!co_await impl->wait_for(waiter, deadline, account.cancel)) {
    throw ReplyMemoryFull(fmt::format("no room for a whole result of {} bytes in the reply memory budget of {} bytes "
                                      "within {} s (webapp.max_reply_memory_bytes)",
                                      bytes, impl->options.limit, impl->options.wait.count()));
  }
}

void ReplyMemory::Build::finish() noexcept {
  detail::BuildAccount& account = *account_;
  Impl& impl = *account.impl;
  std::lock_guard lock(impl.mutex);
  if (!account.building) return;
  impl.end_building(account);
  if (account.kind != nullptr) {
    std::size_t& expected = impl.expected[account.kind];
    expected = std::max(account.peak_holds, expected / 2);
  }
  impl.shrink_to_holds(account);
}

// ---- Holder ---------------------------------------------------------------------

ReplyMemory::Holder::Holder(ReplyMemory& memory, std::function<void()> drop)
    : impl_(memory.impl_), state_(new detail::HolderState{.drop = std::move(drop)}) {
  std::lock_guard lock(impl_->mutex);
  state_->position = impl_->holders.insert(impl_->holders.end(), state_);
}

ReplyMemory::Holder::~Holder() {
  const std::size_t freed = state_->held;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->holders.erase(state_->position);
    impl_->held.fetch_sub(freed, std::memory_order_relaxed);
    impl_->to_unreturned(freed);
  }
  delete state_;
}

void ReplyMemory::Holder::add(std::size_t bytes, const json::memory_resource* source) {
  std::lock_guard lock(impl_->mutex);
  std::size_t fresh = bytes;
  // Text written from a build's values takes the room those values gave up.
  if (auto it = impl_->by_storage.find(source); source != nullptr && it != impl_->by_storage.end()) {
    detail::BuildAccount* account = it->second;
    const std::size_t holds = account->holds.load(std::memory_order_relaxed);
    const std::size_t spare = account->granted > holds ? account->granted - holds : 0;
    const std::size_t taken = std::min(spare, bytes);
    account->granted -= taken;
    fresh -= taken;
  }
  impl_->grant(fresh);
  impl_->held.fetch_add(bytes, std::memory_order_relaxed);
  state_->held += bytes;
}

void ReplyMemory::Holder::written() {
  std::lock_guard lock(impl_->mutex);
  state_->since = state_->last_taken = Clock::now();
}

void ReplyMemory::Holder::sent(std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  const std::size_t n = std::min(bytes, state_->held);
  state_->held -= n;
  if (state_->since != Clock::time_point::max()) {
    state_->taken += bytes;
    state_->last_taken = Clock::now();
  }
  impl_->held.fetch_sub(n, std::memory_order_relaxed);
  impl_->to_unreturned(n);
}

std::size_t ReplyMemory::Holder::holds() const noexcept {
  std::lock_guard lock(impl_->mutex);
  return state_->held;
}

}  // namespace korvantis::web
