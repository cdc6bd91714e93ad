/*
 * Checks SaturatingAdd on the Context clock's time points: a table of sums at and around both ends
 * of the range, then durations given in seconds.
 */
#include "corelib/core/saturating.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corelib/core/context.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;
using TimePoint = Context::Clock::time_point;
using Duration = Context::Clock::duration;

TEST(SaturatingAddTest, AddsWithinRangeAndHoldsAtTheEnds) {
  struct Case {
    std::string name;
    TimePoint t;
    Duration d;
    TimePoint want;
  };
  // From 3ns below the maximum, adding 3ns reaches it by a plain sum, while 4ns must be held
  // there. In the last row the signs differ, so minimum plus maximum stays in range and gives
  // -1ns.
  const std::vector<Case> cases = {
      {"forward", TimePoint(5ns), 7ns, TimePoint(12ns)},
      {"backward across the epoch", TimePoint(5ns), -7ns, TimePoint(-2ns)},
      {"zero", TimePoint(Duration::max()), Duration::zero(), TimePoint::max()},
      {"exactly to the latest moment", TimePoint(Duration::max() - 3ns), 3ns, TimePoint::max()},
      {"one past the latest moment", TimePoint(Duration::max() - 3ns), 4ns, TimePoint::max()},
      {"the largest duration from a second on", TimePoint(1s), Duration::max(), TimePoint::max()},
      {"exactly to the earliest moment", TimePoint(Duration::min() + 3ns), -3ns, TimePoint::min()},
      {"the smallest duration from before the epoch", TimePoint(-5ns), Duration::min(), TimePoint::min()},
      {"the largest duration from the earliest moment", TimePoint::min(), Duration::max(), TimePoint(-1ns)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SaturatingAdd(c.t, c.d), c.want);
  }
}

TEST(SaturatingAddTest, ACoarserDurationConvertsToTheClocks) {
  EXPECT_EQ(SaturatingAdd(TimePoint(1ns), 2s), TimePoint(2000000001ns));
  // The 2s, once converted, would pass the maximum by 1s, so the sum is held.
  EXPECT_EQ(SaturatingAdd(TimePoint(Duration::max() - 1s), 2s), TimePoint::max());
}

}  // namespace
}  // namespace tarvo::core
