#pragma once

// Per-thread spare state: what a closed session leaves for the next one on
// the same thread (its row buffer, key parameters, its whole state with warm
// node pools), so that sessions that come and go read without allocating.
// Inline and hidden: one instance per thread for the whole library, reached
// without a call through its symbol table. Not API.

#include <cstddef>
#include <utility>
#include <vector>

#include <korvantis/sql/driver.hpp>

namespace korvantis::sql::detail {

// The value buffer of a closed session's largest row block.
inline constexpr std::size_t kSpareValues = 4096;  // larger buffers go back to the heap
[[gnu::visibility("hidden")]] inline std::vector<Datum>& spare_values() {
  thread_local std::vector<Datum> spare;
  return spare;
}

// Likewise the key parameters of a primary-key select.
inline constexpr std::size_t kSpareParams = 64;
[[gnu::visibility("hidden")]] inline Params& spare_params() {
  thread_local Params spare;
  return spare;
}

// An empty row block, with the spare buffer when there is one.
[[gnu::visibility("hidden")]] inline RowBlock fresh_block() {
  RowBlock block;
  block.values = std::move(spare_values());
  block.values.clear();
  return block;
}

// Keeps the block's buffer as the spare when larger than the one kept.
[[gnu::visibility("hidden")]] inline void recycle(RowBlock& block) noexcept {
  auto& spare = spare_values();
  if (block.values.capacity() > spare.capacity() && block.values.capacity() <= kSpareValues) {
    block.values.clear();
    spare = std::move(block.values);
  }
}

[[gnu::visibility("hidden")]] inline void recycle(std::vector<RowBlock>& blocks) noexcept {
  for (auto& b : blocks) recycle(b);
  blocks.clear();
}

// Gives back key parameters that a later select can reuse.
[[gnu::visibility("hidden")]] inline void recycle(Params&& params) noexcept {
  if (params.capacity() != 0 && params.capacity() <= kSpareParams) {
    params.clear();
    spare_params() = std::move(params);
  }
}

// A closed session's state, its node pools and bucket arrays warm, kept for
// the next session: opening one then allocates nothing.
struct SpareState {
  void* impl = nullptr;
  void (*destroy)(void*) noexcept = nullptr;
  SpareState() = default;
  SpareState(const SpareState&) = delete;
  SpareState& operator=(const SpareState&) = delete;
  ~SpareState() {
    if (impl) destroy(impl);
  }
};
[[gnu::visibility("hidden")]] inline SpareState& spare_state() {
  thread_local SpareState spare;
  return spare;
}
inline constexpr std::size_t kSpareNodeBytes = 64 * 1024;  // a state that grew past this is freed
inline constexpr std::size_t kSpareBuckets = 4096;

}  // namespace korvantis::sql::detail
