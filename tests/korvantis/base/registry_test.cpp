#include <korvantis/base/registry.hpp>

#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvantis {
namespace {

// Counts loads; the first `failures` loads throw after building part of their state.
template <int Tag>
class Counted : public RegistrySingleton<Counted<Tag>> {
 public:
  static inline int loads = 0;
  static inline int failures = 0;
  static inline int destroyed = 0;
  std::vector<int> entries;

 private:
  friend RegistrySingleton<Counted<Tag>>;
  Counted() = default;
  ~Counted() { ++destroyed; }
  void _load() {
    ++loads;
    entries.push_back(1);
    if (failures > 0) {
      --failures;
      throw std::runtime_error("entry 2 is broken");
    }
    entries.push_back(2);
  }
};

TEST(RegistrySingleton, EveryConstructionReturnsTheOneInstanceLoadedOnce) {
  using R = Counted<0>;
  EXPECT_FALSE(R::is_loaded());
  R& first = R::instance();
  R& second = R::instance();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(R::loads, 1);
  EXPECT_EQ(first.entries, (std::vector<int>{1, 2}));
  EXPECT_TRUE(R::is_loaded());
}

TEST(RegistrySingleton, ClassesShareNeitherInstanceNorState) {
  Counted<1>& a = Counted<1>::instance();
  Counted<2>& b = Counted<2>::instance();
  EXPECT_NE(static_cast<void*>(&a), static_cast<void*>(&b));
  EXPECT_EQ(Counted<1>::loads, 1);
  EXPECT_EQ(Counted<2>::loads, 1);
}

TEST(RegistrySingleton, FailedLoadLeavesNoInstanceAndIsRetried) {
  using R = Counted<3>;
  R::failures = 1;
  EXPECT_THROW(
      {
        try {
          R::instance();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "entry 2 is broken");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(R::is_loaded());
  EXPECT_EQ(R::destroyed, 1);  // the half-built instance is gone
  R& loaded = R::instance();
  EXPECT_EQ(R::loads, 2);
  EXPECT_EQ(loaded.entries, (std::vector<int>{1, 2}));
  EXPECT_EQ(&R::instance(), &loaded);
  EXPECT_EQ(R::loads, 2);
}

TEST(RegistrySingleton, ConcurrentFirstConstructionsLoadOnce) {
  using R = Counted<4>;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<R*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = &R::instance();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(R::loads, 1);
  for (R* p : seen) EXPECT_EQ(p, seen[0]);
}

// A loader that reaches its own class gets the instance being loaded.
class Reentrant : public RegistrySingleton<Reentrant> {
 public:
  Reentrant* seen_while_loading = nullptr;

 private:
  friend RegistrySingleton<Reentrant>;
  Reentrant() = default;
  void _load() { seen_while_loading = &Reentrant::instance(); }
};

TEST(RegistrySingleton, LoaderReachingItsOwnClassGetsTheInstanceBeingLoaded) {
  Reentrant& r = Reentrant::instance();
  EXPECT_EQ(r.seen_while_loading, &r);
}

}  // namespace
}  // namespace korvantis
