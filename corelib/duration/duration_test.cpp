/*
 * Checks Parse and Format through tables of cases, each walked by one loop that prints the failing
 * input. Valid and malformed texts are tried separately, the latter against the exact error
 * message. A last test sends Format's output through Parse, so the two must agree on units, signs
 * and both ends of the range.
 */
#include "corelib/duration/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace tarvo::duration {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct ParseCase {
  std::string text;
  nanoseconds want;
};

TEST(DurationParse, ValidText) {
  // The long entries sit on the limits: 2562047h47m16s is 9223372036 seconds, and the fraction
  // .854775807 fills the count up to the int64_t maximum. The negative limit has a magnitude one
  // larger.
  const ParseCase cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"10ns", 10ns},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},  // micro sign
      {"1\xCE\xBCs", 1us},  // Greek mu
      {"300ms", 300ms},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"-2m", -2min},
      {"+2m", 2min},
      {"1h30m", 90min},
      {"2h45m10.5s", 2h + 45min + 10500ms},
      {"1.0000000001s", 1s},  // below a nanosecond: truncated
      {"0.000000001s", 1ns},
      {"1.000000000000000000001s", 1s},  // fraction digits beyond 63 bits are ignored
      {"1m1m", 2min},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    // ASSERT leaves the test on failure, so the dereference below is not reached without a value;
    // the cases after it are then not run.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DurationParse, MalformedText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The out-of-range entries stop at different checks: the twenty nines while digits are read,
  // 2562048h when the unit is applied, and 2562047h48m when the minutes join the total. The text
  // 9223372036854775808ns gets through all of these and fails at the end for having no minus sign.
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1", "missing unit in duration \"1\""},
      {"1h2", "missing unit in duration \"1h2\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"--1s", "invalid duration \"--1s\""},
      {"1s-1s", "unknown unit \"s-\" in duration \"1s-1s\""},
      {"abc", "invalid duration \"abc\""},
      {"9223372036854775808ns", "duration \"9223372036854775808ns\" out of range"},
      {"99999999999999999999ns", "duration \"99999999999999999999ns\" out of range"},
      {"2562048h", "duration \"2562048h\" out of range"},
      {"2562047h48m", "duration \"2562047h48m\" out of range"},
      {"-9223372036854775809ns", "duration \"-9223372036854775809ns\" out of range"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " parsed as " << got->count();
    // The whole message is compared, so a change of wording in Parse must be made here as well.
    EXPECT_EQ(got.error().what(), c.error) << c.text;
  }
}

TEST(DurationFormat, Forms) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Entries just below or at a unit boundary fix where the form changes: 999999999ns stays in
  // milliseconds, while 1s switches to the form with seconds.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {90s, "1m30s"},
      {1min, "1m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {6h, "6h0m0s"},
      {-2min, "-2m0s"},
      {-250ms, "-250ms"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.d), c.want) << c.d.count();
  }
}

TEST(DurationFormat, ReadsBack) {
  // The values cover each of Format's branches: 25h + 1ns, for instance, becomes
  // "25h0m0.000000001s", which needs the zero minutes and the padded fraction to read back
  // unchanged.
  const nanoseconds values[] = {0ns,
                                7ns,
                                1500ns,
                                3ms,
                                1500ms,
                                59s,
                                61s,
                                25h + 1ns,
                                -90min,
                                nanoseconds(std::numeric_limits<std::int64_t>::min()),
                                nanoseconds(std::numeric_limits<std::int64_t>::max())};
  for (auto d : values) {
    auto back = Parse(Format(d));
    ASSERT_TRUE(back.has_value()) << Format(d);
    EXPECT_EQ(*back, d) << Format(d);
  }
}

}  // namespace
}  // namespace tarvo::duration
