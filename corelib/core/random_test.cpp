#include "corelib/core/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace tarvo::core {
namespace {

TEST(RandomTest, DrawsStayWithinTheirBoundsAndReachThem) {
  struct Case {
    std::int64_t lo, hi;
  };
  for (const Case c : {Case{0, 3}, Case{-5, 5}, Case{7, 7}, Case{9, 2}}) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      const auto v = RandomInt(c.lo, c.hi);
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, std::max(c.lo, c.hi));
      seen.insert(v);
    }
    // Every value of a small range comes up; an empty one gives its lower end.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.hi > c.lo ? c.hi - c.lo + 1 : 1));
  }
  for (int i = 0; i < 2000; ++i) {
    const double v = RandomReal(1.5, 2.5);
    ASSERT_GE(v, 1.5);
    ASSERT_LT(v, 2.5);
  }
  EXPECT_EQ(RandomReal(3.0, 3.0), 3.0);
  EXPECT_EQ(RandomReal(3.0, 1.0), 3.0);
}

// Threads draw from the one generator at once: no draw is handed out twice
// (64-bit draws that repeat would show a generator state torn between
// threads), and both halves of the bits vary.
TEST(RandomTest, ThreadsDrawingAtOnceGetDistinctDraws) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 5000;
  std::vector<std::vector<std::uint64_t>> draws(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&draws, t] {
      for (int i = 0; i < kDraws; ++i) {
        draws[t].push_back(Random64());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<std::uint64_t> all;
  std::uint64_t ored = 0;
  for (const auto& d : draws) {
    for (const auto v : d) {
      all.insert(v);
      ored |= v;
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
  EXPECT_EQ(ored, ~std::uint64_t{0});
}

}  // namespace
}  // namespace tarvo::core
