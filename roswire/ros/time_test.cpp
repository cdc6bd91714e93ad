/*
 * Pins the saturating arithmetic with fixed values, then drives Now, Sleep and Rate from a manual
 * clock. In the sleep tests two kinds of time meet: the manual clock decides when the code under
 * test may wake, while real waits on futures observe whether it has. The order is to start the
 * sleeper, wait until its deadline is armed, and then advance the clock.
 */
#include "roswire/ros/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "corelib/core/clock.h"
#include "corelib/core/manual_clock.h"

namespace tarvo::ros {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMax = 4294967295U;

TEST(Temporal, ConversionsNormaliseAndSaturate) {
  struct Case {
    const char* name;
    temporal got, want;
  };
  auto from_nsec = [](std::uint64_t n) {
    temporal t;
    t.FromNSec(n);
    return t;
  };
  auto from_sec = [](double s) {
    temporal t;
    t.FromSec(s);
    return t;
  };
  auto normalized = [](std::uint32_t sec, std::uint32_t nsec) {
    temporal t{sec, nsec};
    t.Normalize();
    return t;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 5000000000123456789 ns is below 2^63, so it counts as positive; its 5000000000 s exceed the
  // top second and are held there with the nanoseconds kept. Infinity first becomes 2^63 - 1 ns,
  // that is 9223372036 s and 854775807 ns, and is then held the same way.
  const std::vector<Case> cases = {
      {"1e9 ns", from_nsec(1'000'000'000), {1, 0}},
      {"999999999 ns", from_nsec(999'999'999), {0, 999'999'999}},
      {"all 64 bits set", from_nsec(~std::uint64_t{0}), {0, 0}},
      {"2^63 ns", from_nsec(std::uint64_t{1} << 63), {0, 0}},
      {"beyond the seconds", from_nsec(5'000'000'000'123'456'789U), {kMax, 123'456'789}},
      {"1.5 s", from_sec(1.5), {1, 500'000'000}},
      {"-0.5 s", from_sec(-0.5), {0, 0}},
      {"NaN", from_sec(std::nan("")), {0, 0}},
      {"+inf", from_sec(inf), {kMax, 854'775'807}},
      {"1e30 s", from_sec(1e30), {kMax, 854'775'807}},
      {"-inf", from_sec(-inf), {0, 0}},
      {"carry on Normalize", normalized(1, 2'500'000'000U), {3, 500'000'000}},
      {"carry at the top", normalized(kMax, 1'500'000'000U), {kMax, 500'000'000}},
  };
  for (const Case& c : cases) {
    // Equality compares the two fields, not the totals, so a result out of normal form fails here.
    EXPECT_EQ(c.got, c.want) << c.name << ": " << c.got.Sec << " s " << c.got.NSec << " ns";
  }
  EXPECT_EQ((temporal{kMax, 999'999'999}).ToNSec(), 4'294'967'295'999'999'999U);
  EXPECT_DOUBLE_EQ((temporal{2, 250'000'000}).ToSec(), 2.25);
  EXPECT_TRUE(temporal{}.IsZero());
  EXPECT_FALSE((temporal{0, 1}).IsZero());
}

TEST(Temporal, ArithmeticAndComparison) {
  EXPECT_EQ(Duration(0, 500'000'000).Add(Duration(0, 500'000'000)), Duration(1, 0));
  EXPECT_EQ(Time(5, 0).Diff(Time(5, 1)), Duration(0, 0));
  EXPECT_EQ(Time(6, 0).Diff(Time(5, 1)), Duration(0, 999'999'999));
  EXPECT_EQ(Time(kMax, 0).Add(Duration(1, 0)), Time(kMax, 0));
  // The nanoseconds add to 1.1 s; the carried second is lost at the top and the remaining 100 ms
  // stay.
  EXPECT_EQ(Time(kMax, 900'000'000).Add(Duration(0, 200'000'000)), Time(kMax, 100'000'000));
  EXPECT_EQ(Time(1, 0).Sub(Duration(2, 0)), Time(0, 0));
  EXPECT_EQ(Time(3, 100).Sub(Duration(1, 200)), Time(1, 999'999'900));
  EXPECT_EQ(Duration(1, 0).Sub(Duration(0, 1)), Duration(0, 999'999'999));
  EXPECT_EQ(Time(1, 0).Cmp(Time(0, 999'999'999)), 1);
  EXPECT_EQ(Time(0, 999'999'999).Cmp(Time(1, 0)), -1);
  EXPECT_EQ(Time(7, 7).Cmp(Time(7, 7)), 0);
  // Totals are compared, so a value out of normal form compares by its total.
  EXPECT_EQ(Duration(0, 1'500'000'000U).Cmp(Duration(1, 400'000'000)), 1);
}

TEST(Temporal, NowReadsTheWallClock) {
  // Made before the first reading, so that Now sees a clock that stands still between Advance
  // calls and exact equality can be expected.
  ScopedManualClock clock;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  const Time now = Now();
  EXPECT_EQ(now.ToNSec(), static_cast<std::uint64_t>(ns));
  clock.Advance(1500ms);
  EXPECT_EQ(Now().Diff(now), Duration(1, 500'000'000));
}

// Runs fn on a thread of its own; true when it returns within a real second
// without the manual clock moving.
template <class F>
bool ReturnsAtOnce(F fn) {
  // A future from std::async waits in its destructor for the task to end, so this function does
  // not return before fn has finished. References captured by fn therefore stay valid. The wait
  // that decides the result is up to five real seconds.
  auto done = std::async(std::launch::async, fn);
  return done.wait_for(5s) == std::future_status::ready;
}

TEST(Temporal, SleepsWaitOnTheClock) {
  ScopedManualClock clock;
  EXPECT_TRUE(ReturnsAtOnce([] { Duration().Sleep(); }));

  const auto start = clock.steady_now();
  std::promise<void> woke;
  std::thread sleeper([&] {
    Duration(0, 20'000'000).Sleep();
    woke.set_value();
  });
  // Advancing before the sleeper has armed its deadline would make it count its 20 ms from a later
  // start.
  ASSERT_TRUE(clock.WaitForArmed(start + 20ms));
  clock.Advance(19ms);
  auto woken = woke.get_future();
  // At 19 of 20 ms it must still be asleep; the 50 ms here are real time, given for a wrong early
  // wake to show.
  EXPECT_EQ(woken.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_EQ(woken.wait_for(5s), std::future_status::ready);
  // The thread refers to woke by reference, so it has to end before that goes out of scope.
  sleeper.join();
}

TEST(Rate, AnOverrunIsCaughtUpWithoutSleeping) {
  ScopedManualClock clock;
  const auto start = clock.steady_now();
  // Built after the manual clock is in place, because the constructor reads Now for cycleStart.
  Rate rate(Duration(0, 10'000'000));
  const Time first = rate.cycleStart;

  // The first cycle's body takes 35 ms: the next three Sleeps come 35, 25
  // and 15 ms into their scheduled cycles and return at once.
  clock.Advance(35ms);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(ReturnsAtOnce([&] { rate.Sleep(); })) << "Sleep " << i;
    EXPECT_EQ(rate.cycleStart, first.Add(Duration(0, static_cast<std::uint32_t>(i) * 10'000'000)));
  }
  // The third cycle was scheduled at 20 ms and the clock stands at 35.
  EXPECT_EQ(rate.lastCycle, Duration(0, 15'000'000));

  // The fourth comes 5 ms into its cycle and sleeps the other 5.
  auto sleeping = std::async(std::launch::async, [&] { rate.Sleep(); });
  // The fourth cycle is scheduled at 30 ms, so 5 ms of its 10 are gone and the sleep must end at
  // 40.
  ASSERT_TRUE(clock.WaitForArmed(start + 40ms));
  EXPECT_EQ(sleeping.wait_for(50ms), std::future_status::timeout);
  clock.Advance(5ms);
  EXPECT_EQ(sleeping.wait_for(5s), std::future_status::ready);
  // From the scheduled 30 ms to the wake at 40: back to one full period.
  EXPECT_EQ(rate.lastCycle, Duration(0, 10'000'000));
  EXPECT_EQ(rate.cycleStart, first.Add(Duration(0, 40'000'000)));

  // Then a whole period each.
  sleeping = std::async(std::launch::async, [&] { rate.Sleep(); });
  // The schedule has met the clock at 40 ms, so this sleep lasts the whole 10.
  ASSERT_TRUE(clock.WaitForArmed(start + 50ms));
  clock.Advance(10ms);
  EXPECT_EQ(sleeping.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(rate.cycleStart, first.Add(Duration(0, 50'000'000)));
}

}  // namespace
}  // namespace tarvo::ros
