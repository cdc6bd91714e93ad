/*
 * Checks cron parsing and the search for activations. Specifications go in as text through
 * ParseStandard, and the large table feeds each result of Next back in as the next start, so one
 * row covers a chain of activations. Instants are written and compared as UTC text, whatever zone
 * the specification names. Separate tests look at sub-second starts, the local zone, the parsed
 * bit sets, the error texts and the zone names.
 */
#include "internal/components/int/scheduler/cron/schedule.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

namespace tarvo::kinds::scheduler::cron {
namespace {

using namespace std::chrono_literals;

// "2024-03-10 06:30:00" (UTC) as a time point.
TimePoint At(const std::string& text) {
  std::istringstream in(text);
  date::sys_seconds t;
  in >> date::parse("%Y-%m-%d %H:%M:%S", t);
  // EXPECT does not return, so malformed text fails the test while the function goes on with t
  // still at the epoch.
  EXPECT_FALSE(in.fail()) << text;
  return TimePoint(t.time_since_epoch());
}

std::string Text(TimePoint t) {
  // The zero time is the clock's minimum and would otherwise print as a date far in the past.
  if (IsZero(t)) return "zero";
  // Without the floor, %S would print the clock's fractional digits and no expected text would
  // match.
  return date::format("%Y-%m-%d %H:%M:%S", date::floor<std::chrono::seconds>(t));
}

// The first n activations after from, in UTC text.
std::vector<std::string> Activations(const std::string& spec, const std::string& from, int n) {
  auto schedule = ParseStandard(spec);
  EXPECT_TRUE(schedule) << spec << ": " << (schedule ? "" : schedule.error().what());
  std::vector<std::string> out;
  // A rejected specification has already been reported above; returning here avoids dereferencing
  // a failed Result.
  if (!schedule) return out;
  TimePoint t = At(from);
  for (int i = 0; i < n; ++i) {
    // Each activation becomes the next start, so a Next that was not strictly later would show up
    // as a repeated entry.
    t = (*schedule)->Next(t);
    out.push_back(Text(t));
    // The zero time ends the chain: fed back in, it would start a new search from the clock's
    // minimum.
    if (IsZero(t)) break;
  }
  return out;
}

struct NextCase {
  std::string spec;
  std::string from;  // UTC
  std::vector<std::string> want;
};

// Some rows depend on less obvious rules. "5/15" runs from 5 to the end of the field (5, 20, 35,
// 50), then starts again at 11:05. A lone "," parses to an empty set, so nothing matches and the
// result is zero. "@every 1500ms" is cut to 1 s, and zero or negative delays are raised to 1 s. In
// the last Santiago row the midnight of the 3rd does not exist, so the first activation is that of
// the 4th, at 03:00 UTC.
TEST(CronSchedule, ActivationsFollowTheFieldsAndDescriptors) {
  // 2024-01-01 is a Monday.
  const std::vector<NextCase> cases = {
      {"TZ=UTC */15 * * * *", "2024-01-01 10:07:30", {"2024-01-01 10:15:00", "2024-01-01 10:30:00",
                                                      "2024-01-01 10:45:00", "2024-01-01 11:00:00"}},
      {"TZ=UTC 5/15 * * * *", "2024-01-01 10:00:00", {"2024-01-01 10:05:00", "2024-01-01 10:20:00",
                                                      "2024-01-01 10:35:00", "2024-01-01 10:50:00",
                                                      "2024-01-01 11:05:00"}},
      {"TZ=UTC 10-20/5 * * * *", "2024-01-01 10:00:00", {"2024-01-01 10:10:00", "2024-01-01 10:15:00",
                                                         "2024-01-01 10:20:00", "2024-01-01 11:10:00"}},
      {"TZ=UTC *-3 * * * *", "2024-01-01 10:00:00", {"2024-01-01 10:01:00", "2024-01-01 10:02:00"}},
      {"TZ=UTC ? * * * *", "2024-01-01 10:00:59", {"2024-01-01 10:01:00"}},
      {"TZ=UTC 0 9 * * MON-FRI", "2024-01-05 10:00:00", {"2024-01-08 09:00:00", "2024-01-09 09:00:00"}},
      {"TZ=UTC 0 9 * * mon-fri", "2024-01-05 10:00:00", {"2024-01-08 09:00:00", "2024-01-09 09:00:00"}},
      {"TZ=UTC 0 0 1 jan,JUL *", "2024-01-05 00:00:00", {"2024-07-01 00:00:00", "2025-01-01 00:00:00"}},
      // Neither day field starred: the 1st or a Monday.
      {"TZ=UTC 0 0 1 * mon", "2024-03-20 00:00:00", {"2024-03-25 00:00:00", "2024-04-01 00:00:00",
                                                     "2024-04-08 00:00:00"}},
      // Day of month starred: Mondays only.
      {"TZ=UTC 0 0 * * mon", "2024-01-02 00:00:00", {"2024-01-08 00:00:00", "2024-01-15 00:00:00"}},
      // */2 clears the star bit (odd days or Mondays), */1 keeps it (Mondays).
      {"TZ=UTC 0 0 */2 * mon", "2024-01-02 00:00:00", {"2024-01-03 00:00:00", "2024-01-05 00:00:00",
                                                       "2024-01-07 00:00:00", "2024-01-08 00:00:00",
                                                       "2024-01-09 00:00:00"}},
      {"TZ=UTC 0 0 */1 * mon", "2024-01-02 00:00:00", {"2024-01-08 00:00:00", "2024-01-15 00:00:00"}},
      {"TZ=UTC @yearly", "2024-03-01 00:00:00", {"2025-01-01 00:00:00"}},
      {"TZ=UTC @annually", "2024-03-01 00:00:00", {"2025-01-01 00:00:00"}},
      {"TZ=UTC @monthly", "2024-03-01 00:00:00", {"2024-04-01 00:00:00"}},
      {"TZ=UTC @weekly", "2024-01-01 00:00:00", {"2024-01-07 00:00:00", "2024-01-14 00:00:00"}},
      {"TZ=UTC @daily", "2024-01-01 00:00:00", {"2024-01-02 00:00:00"}},
      {"TZ=UTC @midnight", "2024-01-01 12:00:00", {"2024-01-02 00:00:00"}},
      {"TZ=UTC @hourly", "2024-01-01 12:00:00", {"2024-01-01 13:00:00"}},
      // Constant delays count from the whole second.
      {"@every 90s", "2024-01-01 12:00:00", {"2024-01-01 12:01:30", "2024-01-01 12:03:00"}},
      {"@every 1500ms", "2024-01-01 12:00:00", {"2024-01-01 12:00:01", "2024-01-01 12:00:02"}},
      {"@every 0s", "2024-01-01 12:00:00", {"2024-01-01 12:00:01"}},
      {"@every -5s", "2024-01-01 12:00:00", {"2024-01-01 12:00:01"}},
      {"TZ=Asia/Tokyo @every 1h", "2024-01-01 12:00:00", {"2024-01-01 13:00:00"}},
      // No activation within five years.
      {"0 0 30 2 *", "2024-01-01 00:00:00", {"zero"}},
      {", * * * *", "2024-01-01 00:00:00", {"zero"}},
      {"0 0 , * ,", "2024-01-01 00:00:00", {"zero"}},
      // Zones: 08:00 in Berlin is 07:00 UTC in winter, 06:00 in summer.
      {"TZ=Europe/Berlin 0 8 * * *", "2024-03-30 00:00:00", {"2024-03-30 07:00:00", "2024-03-31 06:00:00"}},
      {"CRON_TZ=Europe/Berlin 0 8 * * *", "2024-03-30 00:00:00", {"2024-03-30 07:00:00"}},
      {"TZ=Europe/Berlin    0 8 * * *   ", "2024-03-30 00:00:00", {"2024-03-30 07:00:00"}},
      // New York leaves 02:00-03:00 out on 10 March 2024 (02:30 does not
      // happen that day) and has 01:00-02:00 twice on 3 November (01:30
      // happens twice).
      {"TZ=America/New_York 30 2 * * *", "2024-03-09 12:00:00", {"2024-03-11 06:30:00", "2024-03-12 06:30:00"}},
      {"TZ=America/New_York 30 1 * * *", "2024-11-03 00:00:00", {"2024-11-03 05:30:00", "2024-11-03 06:30:00",
                                                                 "2024-11-04 06:30:00"}},
      {"TZ=America/New_York 0 0 * * *", "2024-03-09 12:00:00", {"2024-03-10 05:00:00", "2024-03-11 04:00:00"}},
      // Santiago skips its midnight on 3 September 2023 (00:00 becomes
      // 01:00): the day search still lands on the 3rd.
      {"TZ=America/Santiago 0 12 3 9 *", "2023-09-01 00:00:00", {"2023-09-03 15:00:00"}},
      {"TZ=America/Santiago 0 0 * 9 *", "2023-09-02 12:00:00", {"2023-09-04 03:00:00"}},
  };
  for (const auto& c : cases) {
    // The expected list also sets how many activations are requested, so nothing after its last
    // entry is checked.
    EXPECT_EQ(Activations(c.spec, c.from, static_cast<int>(c.want.size())), c.want) << c.spec;
  }
}

TEST(CronSchedule, NextIsStrictlyLaterAndSkipsTheSubSecond) {
  auto schedule = ParseStandard("TZ=UTC * * * * *");
  ASSERT_TRUE(schedule);
  EXPECT_EQ(Text((*schedule)->Next(At("2024-01-01 10:00:00"))), "2024-01-01 10:01:00");
  EXPECT_EQ(Text((*schedule)->Next(At("2024-01-01 10:00:59") + 999ms)), "2024-01-01 10:01:00");
  // One nanosecond before a match, that match is still ahead, so the answer is 10:00:00 and not
  // the minute after.
  EXPECT_EQ(Text((*schedule)->Next(At("2024-01-01 10:00:00") - 1ns)), "2024-01-01 10:00:00");
}

// The host's zone varies between machines, so no fixed UTC text can be expected. The test checks
// properties instead: the result is later than the start, close to it, and reads 08:00 on the
// local clock.
TEST(CronSchedule, LocalZoneMarkerComputesInTheHostZone) {
  auto schedule = ParseStandard("0 8 * * *");
  ASSERT_TRUE(schedule);
  const auto* spec = dynamic_cast<const SpecSchedule*>(schedule->get());
  ASSERT_NE(spec, nullptr);
  // The marker stays null in the parsed schedule; Next works in the local zone when it finds it.
  EXPECT_EQ(spec->Location, nullptr);
  const TimePoint from = At("2024-06-01 12:34:56");
  const TimePoint next = spec->Next(from);
  ASSERT_FALSE(IsZero(next));
  EXPECT_GT(next, from);
  // An hour more than a day leaves room for a local day lengthened by a clock change.
  EXPECT_LE(next - from, 25h);
  const auto local = LocalZone()->to_local(date::floor<std::chrono::seconds>(next));
  // The floor to days is taken on local time, since a UTC midnight would give a different time of
  // day in most zones.
  const auto time_of_day = local - date::floor<date::days>(local);
  EXPECT_EQ(time_of_day, 8h);
}

// Bit n stands for value n: "1,2" gives 0b110, "1-3" gives 0b1110, and "mon" is day 1, hence 0b10.
TEST(CronSchedule, FieldsAndStarBits) {
  auto schedule = ParseStandard("TZ=UTC 1,2 */2 * 1-3 mon");
  ASSERT_TRUE(schedule);
  const auto* spec = dynamic_cast<const SpecSchedule*>(schedule->get());
  ASSERT_NE(spec, nullptr);
  // Five-field specifications have no second field, so only bit 0 (second 0) is set.
  EXPECT_EQ(spec->Second, 1U);
  EXPECT_EQ(spec->Minute, 0b110U);
  EXPECT_EQ(spec->Hour & ~kStarBit, 0x555555U);  // even hours
  // A step of 2 drops the star bit although the field was written with "*".
  EXPECT_EQ(spec->Hour & kStarBit, 0U);
  // Days start at 1, so bits 1 to 31 are set and bit 0 stays clear.
  EXPECT_EQ(spec->Dom, kStarBit | 0xfffffffeULL);
  EXPECT_EQ(spec->Month, 0b1110U);
  EXPECT_EQ(spec->Dow, 0b10U);
  // A written UTC prefix yields a real zone, which keeps it distinct from the null local marker.
  EXPECT_NE(spec->Location, nullptr);
}

struct ErrorCase {
  std::string spec;
  std::string want;  // the whole text, or its start when prefix
  bool prefix = false;
};

// A single value is checked as a range of one, which is why "60" reports the end of a range. Day
// of week stops at 6, so 7 is not accepted for Sunday. Descriptors are case-sensitive and must
// come first: a leading space turns "@daily" into an ordinary field. The zone name ends at a
// space, not at a tab, so "Europe/Berlin\t0" is taken whole as the name.
TEST(CronSchedule, ParseErrors) {
  const std::vector<ErrorCase> cases = {
      {"", "empty spec string"},
      {"* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {"0 * * * * *", "expected exactly 5 fields, found 6: [0 * * * * *]"},
      {" @daily", "expected exactly 5 fields, found 1: [@daily]"},
      {"TZ=UTC ", "expected exactly 5 fields, found 0: []"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"1/2/3 * * * *", "too many slashes: 1/2/3"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"0 9 * * 7", "end of range (7) above maximum (6): 7"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"5-3 * * * *", "beginning of range (5) beyond end of range (3): 5-3"},
      {"1,x * * * *", "failed to parse int from x: ", true},
      {"*/-2 * * * *", "negative number (-2) not allowed: -2"},
      {"*/mon * * * *", "failed to parse int from mon: ", true},
      {"0 0 * foo *", "failed to parse int from foo: ", true},
      {"99999999999 * * * *", "failed to parse int from 99999999999: ", true},
      // The first failing field ends the parse.
      {"x 99 * * *", "failed to parse int from x: ", true},
      {"@Daily", "unrecognized descriptor: @Daily"},
      {"@every", "unrecognized descriptor: @every"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@every xyz", "failed to parse duration @every xyz: ", true},
      {"TZ=Nowhere/Land 0 8 * * *", "provided bad location Nowhere/Land: unknown time zone Nowhere/Land"},
      {"CRON_TZ=Europe/Berlin", "missing fields after the time zone: CRON_TZ=Europe/Berlin"},
      // Zone names reach the database only in its shape.
      {"TZ=../../../etc/passwd 0 8 * * *", "provided bad location ../../../etc/passwd: invalid location name"},
      {"TZ=/etc/localtime 0 8 * * *", "provided bad location /etc/localtime: invalid location name"},
      {"TZ=Europe/../Europe/Berlin 0 8 * * *", "provided bad location Europe/../Europe/Berlin: invalid location name"},
      {"TZ=Europe//Berlin 0 8 * * *", "provided bad location Europe//Berlin: invalid location name"},
      {"TZ=Europe/Berlin\t0 8 * * *", "provided bad location Europe/Berlin\t0: invalid location name"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseStandard(c.spec);
    // An accepted specification ends the whole test, because the checks below read an error that
    // would not exist.
    ASSERT_FALSE(parsed) << c.spec;
    if (c.prefix) {
      EXPECT_TRUE(parsed.error().what().starts_with(c.want)) << c.spec << ": " << parsed.error().what();
    } else {
      EXPECT_EQ(parsed.error().what(), c.want) << c.spec;
    }
  }
}

TEST(CronSchedule, ZoneNames) {
  auto berlin = LoadLocation("Europe/Berlin");
  ASSERT_TRUE(berlin);
  EXPECT_EQ((*berlin)->name(), "Europe/Berlin");
  auto utc = LoadLocation("");
  ASSERT_TRUE(utc);
  EXPECT_EQ((*utc)->name(), "UTC");
  auto local = LoadLocation("Local");
  ASSERT_TRUE(local);
  // Compares pointers: "Local" must yield the very zone object that LocalZone returns.
  EXPECT_EQ(*local, LocalZone());
  EXPECT_TRUE(LoadLocation("Etc/GMT+5"));
  // These fail on shape: an empty last segment, a "." segment and a space.
  EXPECT_FALSE(LoadLocation("Europe/Berlin/"));
  EXPECT_FALSE(LoadLocation("."));
  EXPECT_FALSE(LoadLocation("Europe/Ber lin"));
}

}  // namespace
}  // namespace tarvo::kinds::scheduler::cron
