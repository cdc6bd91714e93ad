/*
 * Checks the RFC 3339 formatting and the reading of the agent clock. The formatting tests use
 * fixed times and set the process time zone through a scoped guard, so the host's own zone does
 * not matter. The clock tests first bracket Now() with host clock readings, then use a manual
 * clock for exact differences.
 */
#include "corelib/time/clock.h"

#include "corelib/core/manual_clock.h"
#include "corelib/time/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tarvo::time {
namespace {

using namespace std::chrono;

using ZoneGuard = ScopedTimeZone;

TEST(Clock, FormatRFC3339) {
  // 2024-01-02T03:04:05.006789 UTC
  const TimePoint t = sys_days(year(2024) / 1 / 2) + hours(3) + minutes(4) + seconds(5) + microseconds(6789);
  struct Case {
    const char* tz;
    int digits;
    const char* want;
  };
  // POSIX zone texts count westward: "IST-5:30" lies 5:30 east of UTC, so 03:04 becomes 08:34, and
  // "EST5" lies five hours west, on the day before.
  for (const Case& c : {
           Case{"UTC0", 0, "2024-01-02T03:04:05Z"},
           Case{"UTC0", 3, "2024-01-02T03:04:05.006Z"},
           Case{"UTC0", 9, "2024-01-02T03:04:05.006789000Z"},
           Case{"IST-5:30", 3, "2024-01-02T08:34:05.006+05:30"},
           Case{"EST5", 0, "2024-01-01T22:04:05-05:00"},
       }) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatRFC3339(t, c.digits), c.want) << c.tz << " " << c.digits;
  }
  ZoneGuard zone("UTC0");
  // One millisecond before the epoch first splits into 0 s and -1 ms; borrowing a second makes it
  // -1 s and 999 ms.
  EXPECT_EQ(FormatRFC3339(TimePoint{} - milliseconds(1), 3), "1969-12-31T23:59:59.999Z")
      << "times before the epoch floor to the second";
  // The fraction is 6.789 ms + 0.999999 ms = 7.788999 ms, which rounding would turn into .008.
  EXPECT_EQ(FormatRFC3339(t + nanoseconds(999999), 3), "2024-01-02T03:04:05.007Z") << "truncated, not rounded";
}

TEST(Clock, FormatRFC3339NanoDropsTrailingZeros) {
  ZoneGuard zone("UTC0");
  const TimePoint whole = sys_days(year(2023) / 11 / 14) + hours(22) + minutes(13) + seconds(20);
  struct Case {
    nanoseconds extra;
    const char* want;
  };
  for (const Case& c : {
           Case{nanoseconds(0), "2023-11-14T22:13:20Z"},
           Case{nanoseconds(123456789), "2023-11-14T22:13:20.123456789Z"},
           Case{nanoseconds(120000000), "2023-11-14T22:13:20.12Z"},
           Case{nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
       }) {
    EXPECT_EQ(FormatRFC3339Nano(whole + c.extra), c.want);
  }
  // This inner guard is destroyed first and puts "UTC0" back before the outer one restores the
  // original zone.
  ZoneGuard india("IST-5:30");
  EXPECT_EQ(FormatRFC3339Nano(whole + milliseconds(500)), "2023-11-15T03:43:20.5+05:30");
}

TEST(Clock, NowFollowsTheHostClockWithoutSynchronisation) {
  // The bracket holds only while the offset is zero, as the last check of this test requires.
  const auto before = system_clock::now();
  const auto now = Now();
  const auto after = system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(Until(now + hours(1)), minutes(59));
  EXPECT_LT(Until(now - seconds(1)), nanoseconds(0));
  EXPECT_EQ(Offset(), nanoseconds(0)) << "no synchronisation has run";
}

TEST(Clock, NowAndUntilFollowAManualClockWithTheOffsetOnTop) {
  core::ScopedManualClock clock;
  const TimePoint start = Now();
  const auto restore = Offset();
  EXPECT_EQ(Now(), start) << "time stands still";
  EXPECT_EQ(Until(start + 10s), 10s);

  clock.Advance(10s);
  EXPECT_EQ(Now() - start, 10s);
  EXPECT_EQ(Until(start + 10s), 0s);

  // The agent clock is the host clock plus the offset time sync measured.
  internal::DefaultClockOffset().store(nanoseconds(-3s).count());
  EXPECT_EQ(Now() - start, 7s);
  EXPECT_EQ(Now(), core::WallClock::now() - 3s);
  // The offset is shared by the whole process, so it is put back for the tests that follow.
  internal::DefaultClockOffset().store(restore.count());
}

}  // namespace
}  // namespace tarvo::time
