#pragma once

// The session's node allocator: single nodes of the identity map's
// containers, carved from growing chunks and reused when freed, so that a
// loaded row costs no heap allocation for them. Not API.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace korvantis::sql::detail {

// One pool per node size (the first sizes asked for); other requests go to
// the heap. Bucket arrays come from a small inline space while it lasts.
class NodePools {
 public:
  static constexpr std::size_t kPools = 4;
  // A session that loads a row or two needs no heap for its nodes: the first
  // chunks come from space inside the pools.
  static constexpr std::size_t kInline = 1536;

  NodePools() = default;
  NodePools(const NodePools&) = delete;
  NodePools& operator=(const NodePools&) = delete;
  ~NodePools();

  // Arrays (bucket arrays): from the inline space while it lasts.
  void* get_array(std::size_t size) {
    if (void* p = carve(size)) return p;
    return ::operator new(size);
  }
  void put_array(void* p, std::size_t size) noexcept {
    if (inline_space(p)) return;  // not reused: the space is small and freed with the session
    ::operator delete(p, size);
  }

  // Bytes taken from the heap for nodes.
  std::size_t heap_bytes() const noexcept { return heap_bytes_; }

  void* get(std::size_t size) {
    Pool* pool = find(size);
    if (!pool) return ::operator new(size);
    if (!pool->free) grow(*pool);
    Free* node = pool->free;
    pool->free = node->next;
    return node;
  }
  void put(void* p, std::size_t size) noexcept {
    for (auto& pool : pools_) {
      if (pool.size == size) {
        auto* node = static_cast<Free*>(p);
        node->next = pool.free;
        pool.free = node;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  struct Free {
    Free* next;
  };
  struct alignas(std::max_align_t) Chunk {
    Chunk* next;
  };
  struct Pool {
    std::size_t size = 0;  // as asked for; slots are rounded up to the alignment
    Free* free = nullptr;
    Chunk* chunks = nullptr;
    std::size_t next_count = 4;
  };

  static std::size_t rounded(std::size_t size) {
    constexpr std::size_t a = alignof(std::max_align_t);
    return (std::max(size, sizeof(Free)) + a - 1) / a * a;
  }
  Pool* find(std::size_t size) {
    for (auto& pool : pools_) {
      if (pool.size == size) return &pool;
      if (pool.size == 0) {
        pool.size = size;
        return &pool;
      }
    }
    return nullptr;
  }
  void* carve(std::size_t size) noexcept {
    constexpr std::size_t a = alignof(std::max_align_t);
    size = (size + a - 1) / a * a;
    if (size > kInline - inline_used_) return nullptr;
    void* p = inline_ + inline_used_;
    inline_used_ += size;
    return p;
  }
  bool inline_space(const void* p) const noexcept {
    auto b = reinterpret_cast<std::uintptr_t>(p), start = reinterpret_cast<std::uintptr_t>(inline_);
    return b >= start && b < start + kInline;
  }
  // Refills an empty free list (rare once a reused session state is warm).
  void grow(Pool& pool);

  std::array<Pool, kPools> pools_{};
  std::size_t inline_used_ = 0;
  std::size_t heap_bytes_ = 0;
  alignas(std::max_align_t) std::byte inline_[kInline];  // left uninitialised: carved as needed
};

// A standard allocator over NodePools: single objects from the pools, arrays
// through get_array().
template <class T>
struct NodeAlloc {
  using value_type = T;
  NodePools* pools;
  explicit NodeAlloc(NodePools* p) noexcept : pools(p) {}
  template <class U>
  NodeAlloc(const NodeAlloc<U>& other) noexcept : pools(other.pools) {}
  T* allocate(std::size_t n) {
    if constexpr (alignof(T) <= alignof(std::max_align_t)) {
      if (n == 1) return static_cast<T*>(pools->get(sizeof(T)));
      if (n <= std::numeric_limits<std::size_t>::max() / sizeof(T)) {
        return static_cast<T*>(pools->get_array(n * sizeof(T)));
      }
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if constexpr (alignof(T) <= alignof(std::max_align_t)) {
      if (n == 1) {
        pools->put(p, sizeof(T));
      } else {
        pools->put_array(p, n * sizeof(T));
      }
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const NodeAlloc<U>& other) const noexcept {
    return pools == other.pools;
  }
};

}  // namespace korvantis::sql::detail
