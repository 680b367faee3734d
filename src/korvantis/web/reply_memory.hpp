#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <boost/json/storage_ptr.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/base/task.hpp>

namespace korvantis::web {

namespace detail {
class BuildAccount;
struct HolderState;
}  // namespace detail

/// A whole result found no room in the reply memory budget within its wait.
class ReplyMemoryFull : public std::runtime_error {
 public:
  explicit ReplyMemoryFull(const std::string& message);
  ~ReplyMemoryFull() override;
};

/// How much memory replies may hold across the process, and how long a whole
/// result waits for room in it.
struct ReplyMemoryOptions {
  std::size_t limit = std::size_t{512} << 20;
  std::chrono::seconds wait{10};
  /// A connection is dropped only once its client has had this long to take
  /// what was written ahead for it.
  std::chrono::milliseconds drop_grace{1000};
  bool operator==(const ReplyMemoryOptions&) const = default;
};

/// What a whole result reserves before it is built.
struct BuildOptions {
  /// Results of one kind (a table) are expected to need what the last one
  /// needed at most; a kind seen for the first time, half the budget.
  const void* kind = nullptr;
  /// Bytes to reserve; 0: the expectation of `kind`.
  std::size_t expected = 0;
  /// Stops the wait (its client has gone): the admission then throws
  /// ReplyMemoryFull.
  std::stop_token cancel{};
  /// Whose result it is (a request's caller; empty: one part shared by all
  /// without a name). Of the results waiting, one of the user holding the
  /// fewest whole results goes first.
  std::string user{};
};

/// The memory held for replies across the process, bounded by one budget.
/// Counted: the text written ahead of clients and not yet taken by them (a
/// Holder per connection), whole results while they are built (a Build: the
/// rows read for them, the JSON values made on its storage, then the text
/// written from those values), and what either freed that the allocator
/// keeps until it is trimmed (returned()). Ordinary replies are not counted
/// and never wait.
///
/// A whole result reserves room before it is built (admit): it waits while the
/// budget has no room, users in turn (the one holding the fewest whole
/// results first, then first come, first served), and is refused with
/// ReplyMemoryFull when its wait ends. While something waits, connections that
/// hold text their clients would not take before that wait ends are dropped,
/// the one needing the longest first (the least read for what it holds; of
/// those that read nothing, the one holding the most), so that their memory
/// comes back. Thread-safe.
class ReplyMemory {
 public:
  class Build;
  class Holder;

  explicit ReplyMemory(ReplyMemoryOptions options = {});
  /// Every Build, its values and every Holder must be gone by then.
  ~ReplyMemory();
  ReplyMemory(const ReplyMemory&) = delete;
  ReplyMemory& operator=(const ReplyMemory&) = delete;

  /// The process's budget; the server sets its options when it starts.
  static ReplyMemory& instance();

  void set_options(ReplyMemoryOptions options);
  ReplyMemoryOptions options() const;

  /// What the budget counts now: the builds' reservations and the text held.
  std::size_t used() const noexcept;
  /// Text written ahead and not yet sent.
  std::size_t held() const noexcept;
  /// Freed by replies, kept by the allocator until the next trim.
  std::size_t unreturned() const noexcept;
  /// A trim has given `bytes` of what was unreturned back to the system.
  void returned(std::size_t bytes) noexcept;
  /// The most used() has been since the options were last set.
  std::size_t peak() const noexcept;
  /// Connections whose replies are written ahead and wait for their clients.
  std::size_t clients_waiting() const;
  /// Connections dropped so far to give their memory back.
  std::size_t dropped() const noexcept;
  /// Whole results waiting for room now.
  std::size_t waiting() const noexcept;
  /// What a whole result of `kind` reserves now (BuildOptions::kind).
  std::size_t expected(const void* kind) const;

  /// Reserves room for a whole result, waiting for it (see above). Throws
  /// ReplyMemoryFull at the end of the wait or when `options.cancel` stops it.
  Task<Build> admit(BuildOptions options = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// A whole result being built: its reservation in the budget and the storage
/// its JSON values are made on. Used by one thread at a time; the values may
/// outlive it (they keep counting until freed).
class ReplyMemory::Build {
 public:
  Build() = default;
  Build(Build&& other) noexcept;
  Build& operator=(Build&& other) noexcept;
  /// finish(), when not done yet.
  ~Build();

  /// The storage for the result's JSON values: what they hold counts against
  /// the build until freed, or until written out as text (Holder::add).
  const json::storage_ptr& storage() const noexcept { return storage_; }
  /// Bytes the build holds besides its values (rows read for it), and
  /// freeing them: they count until the allocator is trimmed.
  void hold(std::size_t bytes) noexcept;
  void release(std::size_t bytes) noexcept;
  /// What it holds now, values and rows.
  std::size_t holds() const noexcept;
  /// What the budget has granted it.
  std::size_t granted() const noexcept;
  /// Makes its reservation `bytes` when that is more than granted. The oldest
  /// build waits for the room (within the budget's wait); any other is
  /// refused at once with ReplyMemoryFull, giving its memory back to the
  /// older ones, so that the oldest always goes on.
  Task<void> fit(std::size_t bytes);
  /// The result is complete: the reservation shrinks to what the values
  /// hold, and the next result of its kind is expected to need what this
  /// one needed at most.
  void finish() noexcept;

 private:
  friend class ReplyMemory;
  void detach() noexcept;
  json::storage_ptr storage_{};
  detail::BuildAccount* account_ = nullptr;
};

/// The text one connection has written ahead of its client, counted until
/// sent. Used by that connection's loop.
class ReplyMemory::Holder {
 public:
  /// `drop` ends the connection when the budget needs its memory back; it is
  /// called on any thread, under the budget's lock, so it only posts.
  Holder(ReplyMemory& memory, std::function<void()> drop);
  /// Frees what is still held (counted until the allocator is trimmed).
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  /// `bytes` more written ahead, from JSON values on `source`: when that is a
  /// build's storage, the room comes out of that build's reservation (its
  /// values were freed as they were written).
  void add(std::size_t bytes, const json::memory_resource* source = nullptr);
  /// All is written ahead: from now on the connection waits for its client,
  /// and may be dropped when that client reads too slowly for the budget.
  void written();
  /// `bytes` taken by the client: freed, they count until the allocator is trimmed.
  void sent(std::size_t bytes);
  std::size_t holds() const noexcept;

 private:
  std::shared_ptr<Impl> impl_;
  detail::HolderState* state_;
};

}  // namespace korvantis::web
