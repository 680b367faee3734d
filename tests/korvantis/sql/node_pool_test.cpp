/*
 * Tests the node pools through get/put, get_array/put_array and heap_bytes. Nodes taken from a
 * NodePools are distinct, aligned to max_align_t and do not overlap. A few nodes come from inline
 * space with no heap, and sizes beyond the pools' count still work. Nodes put back are handed out
 * again, so refilling adds no heap. NodeAlloc is checked as the allocator of a std::list and a
 * std::unordered_map sharing one NodePools, and every node taken directly is put back with the
 * size it was got with.
 */
#include <korvantis/sql/detail/node_pool.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvantis::sql::detail {
namespace {

// max_align_t gives the strictest fundamental alignment, so an aligned node can hold any ordinary
// type; with alignment 16, an address ending in 0x8 fails.
bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t) == 0; }

class NodePoolSizes : public ::testing::TestWithParam<std::size_t> {};

// A session state kept for the next session must not take more heap when its
// containers fill again: freed nodes are handed out again.
TEST_P(NodePoolSizes, RefillsFromFreedNodes) {
  const std::size_t size = GetParam();
  NodePools pools;
  std::vector<void*> first;
  // 600 nodes of one size are enough to pass the inline space, as the next expectation asserts.
  for (int i = 0; i < 600; ++i) first.push_back(pools.get(size));
  const auto heap = pools.heap_bytes();
  EXPECT_GT(heap, 0u);  // 600 nodes outgrow the inline space
  std::set<void*> distinct(first.begin(), first.end());
  EXPECT_EQ(distinct.size(), first.size());
  for (void* p : first) EXPECT_TRUE(aligned(p)) << p;
  // Nodes do not overlap: each holds its own bytes.
  for (std::size_t i = 0; i < first.size(); ++i) std::memset(first[i], static_cast<int>(i & 0xff), size);
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Checked only after every node is written, so a later node overlapping an earlier one's last
    // byte shows as a wrong pattern; node 300, for example, must still hold 300 & 0xff = 44.
    ASSERT_EQ(static_cast<unsigned char*>(first[i])[size - 1], static_cast<unsigned char>(i & 0xff)) << i;
  }

  for (void* p : first) pools.put(p, size);
  std::set<void*> again;
  // A set, because only the same addresses must come back, in any order.
  for (int i = 0; i < 600; ++i) again.insert(pools.get(size));
  EXPECT_EQ(again, distinct);
  EXPECT_EQ(pools.heap_bytes(), heap);
  for (void* p : again) pools.put(p, size);
}

// Sizes run from one byte, below the alignment, up to 200, including one word and odd multiples of
// 8.
INSTANTIATE_TEST_SUITE_P(All, NodePoolSizes, ::testing::Values(1, 8, 24, 40, 200));

TEST(NodePools, FewNodesTakeNoHeap) {
  NodePools pools;
  void* a = pools.get(48);
  void* b = pools.get(24);
  void* arr = pools.get_array(128);
  EXPECT_EQ(pools.heap_bytes(), 0u);
  pools.put(a, 48);
  pools.put(b, 24);
  pools.put_array(arr, 128);
}

// Sizes past the pools' number go to the heap and come back there.
TEST(NodePools, MoreSizesThanPoolsStillWork) {
  NodePools pools;
  std::vector<std::pair<void*, std::size_t>> taken;
  // The loop makes kPools + 3 distinct sizes (16, 32, up to 16 × (kPools + 3)), three more sizes
  // than there are pools.
  for (std::size_t size = 16; size <= 16 * (NodePools::kPools + 3); size += 16) {
    for (int i = 0; i < 3; ++i) taken.emplace_back(pools.get(size), size);
  }
  std::set<void*> distinct;
  for (auto& [p, size] : taken) distinct.insert(p);
  EXPECT_EQ(distinct.size(), taken.size());
  for (auto& [p, size] : taken) pools.put(p, size);
}

TEST(NodeAlloc, RefilledContainersTakeNoMoreHeap) {
  NodePools pools;
  std::list<std::string, NodeAlloc<std::string>> list{NodeAlloc<std::string>(&pools)};
  // The bucket count 0 leaves the choice to the map; only the allocator argument matters here.
  std::unordered_map<int, int, std::hash<int>, std::equal_to<int>, NodeAlloc<std::pair<const int, int>>> map{
      0, std::hash<int>{}, std::equal_to<int>{}, NodeAlloc<std::pair<const int, int>>(&pools)};
  auto fill = [&] {
    for (int i = 0; i < 1000; ++i) {
      list.emplace_back(std::to_string(i));
      map.emplace(i, i);
    }
  };
  fill();
  const auto heap = pools.heap_bytes();
  list.clear();
  map.clear();
  fill();
  // Clearing put the list and map nodes back into the pools, so the second fill of 1000 entries
  // each is served from them.
  EXPECT_EQ(pools.heap_bytes(), heap);
  EXPECT_EQ(map.at(999), 999);
  EXPECT_EQ(list.back(), "999");
}

}  // namespace
}  // namespace korvantis::sql::detail
