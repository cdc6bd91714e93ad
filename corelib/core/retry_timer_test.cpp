#include "corelib/core/retry_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "corelib/core/manual_clock.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

// The timer's attempts under the manual clock: each one fires exactly when
// its wait is over, the waits of Again are the back-off's, and Reset starts
// them over; Start's delay leaves the back-off alone.
TEST(RetryTimer, AttemptsFollowTheDelayAndTheBackoffsWaits) {
  ScopedManualClock clock;
  std::atomic<int> fired{0};
  RetryTimer retry(100ms, 1s);
  retry.Start(250ms, [&] { ++fired; });
  clock.Advance(249ms);
  EXPECT_EQ(fired.load(), 0);
  clock.Advance(1ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(retry.Attempt(), 0U);

  EXPECT_EQ(retry.Again([&] { ++fired; }), 100ms);  // the back-off's first wait
  clock.Advance(99ms);
  EXPECT_EQ(fired.load(), 1);
  clock.Advance(1ms);
  EXPECT_EQ(fired.load(), 2);

  const RetryTimer::Duration second = retry.Again([&] { ++fired; });
  EXPECT_GE(second, 100ms);
  EXPECT_LE(second, 200ms);
  EXPECT_EQ(retry.Attempt(), 2U);
  clock.Advance(second - 1ns);
  EXPECT_EQ(fired.load(), 2);
  clock.Advance(1ns);
  EXPECT_EQ(fired.load(), 3);

  retry.Reset();
  EXPECT_EQ(retry.Attempt(), 0U);
  EXPECT_EQ(retry.Again([&] { ++fired; }), 100ms);
  clock.Advance(100ms);
  EXPECT_EQ(fired.load(), 4);
}

// A new arming replaces the one that has not fired, and Stop cancels it:
// an attempt is never started twice for one end, nor after Stop.
TEST(RetryTimer, ArmingReplacesTheEarlierOneAndStopCancels) {
  ScopedManualClock clock;
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  RetryTimer retry(100ms, 1s);
  retry.Start(50ms, [&] { ++first; });
  (void)retry.Again([&] { ++second; });
  clock.Advance(1s);
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);

  (void)retry.Again([&] { ++second; });
  EXPECT_TRUE(retry.Stop());
  EXPECT_FALSE(retry.Stop());
  clock.Advance(10s);
  EXPECT_EQ(second.load(), 1);
}

}  // namespace
}  // namespace tarvo::core
