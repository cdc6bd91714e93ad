#include "corelib/randomid/time_ordered.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::randomid {
namespace {

TEST(TimeOrderedIDs, AreTwentyCharactersThatSortInTheOrderMade) {
  // The encoding: five bits per character from the most significant bit, the
  // last character holding the last bit and four zero bits.
  std::array<std::uint8_t, 12> zero{};
  EXPECT_EQ(TimeOrderedIDs::Encode(zero), "00000000000000000000");
  std::array<std::uint8_t, 12> ones;
  ones.fill(0xFF);
  EXPECT_EQ(TimeOrderedIDs::Encode(ones), "vvvvvvvvvvvvvvvvvvvg");
  std::array<std::uint8_t, 12> first{};
  first[0] = 0x80;
  EXPECT_EQ(TimeOrderedIDs::Encode(first), "g0000000000000000000");

  TimeOrderedIDs ids({1, 2, 3, 4, 5}, 41);
  // Two ids of one second differ only in their last characters.
  const std::string a = ids.Make(1700000000, 41);
  const std::string b = ids.Make(1700000000, 42);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_LT(a, b);
  EXPECT_EQ(a.substr(0, 16), b.substr(0, 16));
  // A later second sorts after every counter of an earlier one.
  EXPECT_LT(ids.Make(1700000000, 0xFFFFFF), ids.Make(1700000001, 0));

  // Made ids ascend, even across a counter that wraps within a second.
  TimeOrderedIDs wrapping({9, 9, 9, 9, 9}, 0xFFFFFE);
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    made.push_back(wrapping.Next());
  }
  for (std::size_t i = 1; i < made.size(); ++i) {
    EXPECT_LT(made[i - 1], made[i]) << i;
  }
  TimeOrderedIDs real;
  std::set<std::string> unique;
  std::string last;
  for (int i = 0; i < 10000; ++i) {
    std::string id = real.Next();
    ASSERT_GT(id, last);
    unique.insert(id);
    last = std::move(id);
  }
  EXPECT_EQ(unique.size(), 10000u);
}

// The process's generator, from several threads at once: every id is new,
// of digits and lower-case letters, and each thread's ids ascend.
TEST(TimeOrderedIDs, TheProcessGeneratorGivesDistinctAscendingIdsAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) {
        made[t].push_back(NewTimeOrderedID());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<std::string> unique;
  for (const auto& ids : made) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(ids[i].size(), 20u);
      ASSERT_EQ(ids[i].find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << ids[i];
      if (i > 0) {
        ASSERT_LT(ids[i - 1], ids[i]);
      }
      unique.insert(ids[i]);
    }
  }
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tarvo::randomid
