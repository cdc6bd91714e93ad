#include "corelib/core/backoff.h"

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corelib/core/manual_clock.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BackoffTest, WaitsGrowWithinBoundsAndResetStartsOver) {
  Backoff b(100ms, 1s);
  EXPECT_EQ(b.Next(), 100ms);  // min × 2^0
  EXPECT_EQ(b.Attempt(), 1U);
  bool above_min = false;
  for (std::uint32_t attempt = 1; attempt < 40; ++attempt) {
    const auto high = std::min<Backoff::Duration>(1s, 100ms * (1LL << std::min<std::uint32_t>(attempt, 20)));
    const auto wait = b.Next();
    EXPECT_GE(wait, 100ms) << attempt;
    EXPECT_LE(wait, high) << attempt;
    above_min = above_min || wait > 100ms;
  }
  EXPECT_TRUE(above_min);  // jittered, not stuck at the minimum
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0U);
  EXPECT_EQ(b.Next(), 100ms);
}

TEST(BackoffTest, WithoutJitterEachWaitIsTheMinimumDoubledUpToTheMaximum) {
  struct Case {
    Backoff::Duration min;
    Backoff::Duration max;
    std::vector<Backoff::Duration> waits;
  };
  const std::vector<Case> cases = {
      {5s, 300s, {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}},
      {1500ms, 300s, {1500ms, 3s, 6s}},
      {std::chrono::nanoseconds(1000000001), 300s, {std::chrono::nanoseconds(1000000001), std::chrono::nanoseconds(2000000002)}},
      {300s, 300s, {300s, 300s, 300s}},
      {10min, 300s, {300s, 300s}},  // a minimum above the maximum waits the maximum
  };
  for (const Case& c : cases) {
    Backoff b(c.min, c.max, Jitter::kNone);
    for (std::size_t n = 0; n < c.waits.size(); ++n) {
      EXPECT_EQ(b.Next(), c.waits[n]) << c.min.count() << " attempt " << n;
    }
  }
  Backoff b(5s, 300s, Jitter::kNone);
  for (int i = 0; i < 5000; ++i) {
    (void)b.Next();
  }
  EXPECT_EQ(b.Next(), 300s);  // attempts far past the cap stay there
  b.Reset();
  EXPECT_EQ(b.Next(), 5s);
}

TEST(BackoffTest, LargeBoundsDoNotOverflow) {
  Backoff b(1h, 24h * 365 * 100);
  for (int i = 0; i < 200; ++i) {
    const auto wait = b.Next();
    ASSERT_GE(wait, 1h);
    ASSERT_LE(wait, 24h * 365 * 100);
  }
  Backoff inverted(10s, 1s);  // the maximum caps even the minimum
  EXPECT_EQ(inverted.Next(), 1s);
  EXPECT_EQ(inverted.Next(), 1s);
}

TEST(BackoffTest, WaitCompletesOrEndsWithTheContext) {
  Backoff short_wait(30ms, 30ms);
  const auto start = Clock::now();
  EXPECT_TRUE(WaitUntilBackoffComplete(Context::Background(), short_wait));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(short_wait.Attempt(), 1U);

  Backoff long_wait(1h, 1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const Status s = WaitUntilBackoffComplete(ctx, long_wait);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(core::ErrCanceled));
  EXPECT_EQ(long_wait.Attempt(), 1U);
}

TEST(ResetTimerTest, AnUntakenExpiryIsNotReportedAfterTheRestart) {
  ScopedManualClock clock;
  TimerExpiry expiry(1);
  core::Timer timer;
  ResetTimer(timer, expiry, 1ms);
  clock.Advance(1ms);
  ASSERT_EQ(expiry.size(), 1u) << "fired; nobody took the expiry";
  const auto restarted = SteadyClock::now();
  ResetTimer(timer, expiry, 50ms);
  EXPECT_FALSE(expiry.try_receive());

  clock.Advance(49ms);
  EXPECT_FALSE(expiry.try_receive()) << "fired before its time";
  clock.Advance(1ms);
  const auto fired = expiry.try_receive();
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired - restarted, 50ms);
}

TEST(ResetTimerTest, RestartBeforeExpiryPostponesIt) {
  TimerExpiry expiry(1);
  core::Timer timer;
  ResetTimer(timer, expiry, 30ms);
  const auto restarted = Clock::now();
  ResetTimer(timer, expiry, 150ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  const auto fired = expiry.receive(ctx);
  ASSERT_TRUE(fired);
  EXPECT_GE(*fired - restarted, 150ms);
  EXPECT_FALSE(expiry.try_receive());  // the first arming never fired
}

}  // namespace
}  // namespace tarvo::core
