// The node pools' cold steps: taking chunks for an empty free list and
// freeing them with the pools.

#include <korvantis/sql/detail/node_pool.hpp>

namespace korvantis::sql::detail {

// Frees only the heap chunks linked on each pool's list. Space that carve handed out is not linked
// there and is not freed here.
NodePools::~NodePools() {
  for (auto& pool : pools_) {
    while (pool.chunks) {
      Chunk* next = pool.chunks->next;
      ::operator delete(pool.chunks, std::align_val_t{alignof(std::max_align_t)});
      pool.chunks = next;
    }
  }
}

void NodePools::grow(Pool& pool) {
  std::size_t step = rounded(pool.size), count = pool.next_count;
  // The batch doubles on each grow, capped at 256 nodes: 4, then 8, 16, and so on.
  pool.next_count = std::min<std::size_t>(count * 2, 256);
  std::byte* base = static_cast<std::byte*>(carve(step * count));
  // When carve gives nothing, a heap chunk with a Chunk header in front of the nodes is allocated
  // and linked, so the destructor can free it.
  if (!base) {
    void* raw = ::operator new(sizeof(Chunk) + step * count, std::align_val_t{alignof(std::max_align_t)});
    heap_bytes_ += sizeof(Chunk) + step * count;
    auto* chunk = static_cast<Chunk*>(raw);
    chunk->next = pool.chunks;
    pool.chunks = chunk;
    base = reinterpret_cast<std::byte*>(chunk + 1);
  }
  // Nodes are pushed from last to first, so the free list hands them out in ascending address
  // order.
  for (std::size_t i = count; i-- > 0;) {
    auto* node = reinterpret_cast<Free*>(base + i * step);
    node->next = pool.free;
    pool.free = node;
  }
}

}  // namespace korvantis::sql::detail
