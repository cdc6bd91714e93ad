#include <gtest/gtest.h>

#include <limits>

#include "corelib-shared/time/scoped_time_zone.h"
#include "corelib-shared/time/sync_core.h"
#include "corelib-shared/time/sync_json.h"

namespace tarvo::time::internal {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMs = 1'000'000;

TEST(ClockFilter, FirstOrderInputsPassThenTheLowPassSmooths) {
  filter f(kDefaultNumerators, kDefaultDivider);
  EXPECT_EQ(f.coes().denominator, 988);
  EXPECT_EQ(f.order(), 4);
  for (std::int64_t x : {100 * kMs, 200 * kMs, 300 * kMs, 400 * kMs}) {
    EXPECT_EQ(f.Apply(x), x) << "the first four outputs are the raw offsets";
  }
  // 3/1000 of each of the last four, each term truncated, plus 988/1000 of
  // the previous output.
  const std::int64_t want = (500 * kMs * 3) / 1000 + (400 * kMs * 3) / 1000 + (300 * kMs * 3) / 1000 +
                            (200 * kMs * 3) / 1000 + (400 * kMs * 988) / 1000;
  EXPECT_EQ(f.Apply(500 * kMs), want);
  EXPECT_EQ(f.counter(), 5);
  EXPECT_EQ(f.xns(), (std::vector<std::int64_t>{200 * kMs, 300 * kMs, 400 * kMs, 500 * kMs}));

  // A constant input is kept: unity gain.
  filter g(kDefaultNumerators, kDefaultDivider);
  std::int64_t y = 0;
  for (int i = 0; i < 50; ++i) {
    y = g.Apply(7 * kMs);
  }
  EXPECT_EQ(y, 7 * kMs);
}

TEST(ClockFilter, ShiftKeepsTheHistoryInTheNewFrame) {
  filter f(kDefaultNumerators, kDefaultDivider);
  for (int i = 0; i < 10; ++i) {
    f.Apply(5000 * kMs);
  }
  f.Shift(-2000 * kMs);  // the host clock went 2 s forward
  EXPECT_EQ(f.yn1(), 3000 * kMs);
  EXPECT_EQ(f.Apply(3000 * kMs), 3000 * kMs) << "the next measurement continues where the history now is";
}

TEST(ClockFilter, HugeOffsetsDoNotOverflow) {
  filter f(kDefaultNumerators, kDefaultDivider);
  const std::int64_t big = std::numeric_limits<std::int64_t>::max() / 2;
  for (int i = 0; i < 6; ++i) {
    EXPECT_LT(big - f.Apply(big), 100) << "only the truncation of each term is lost";
  }
  f.Shift(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(f.yn1(), std::numeric_limits<std::int64_t>::max()) << "clamped, not wrapped";
}

TEST(ClockFilter, FirstGenerationReplacesOutliersOfTheWindow) {
  // Each case fills the window with four inputs (which pass unchanged), then
  // one more input makes the window given; the output must be the weighted
  // sum over the cleaned copy plus the feedback of the previous output.
  struct Case {
    std::vector<std::int64_t> inputs_ms;   // five inputs
    std::vector<std::int64_t> cleaned_ms;  // the copy the sum is taken over, oldest first
  };
  for (const Case& c : {Case{{0, 10, 20, 30, 1000}, {25, 20, 30, 25}}, Case{{0, 5, 5, 9, 9}, {5, 5, 5, 5}},
                        Case{{1, 4, 4, 4, 4}, {4, 4, 4, 4}}}) {
    filter f(kDefaultNumerators, kDefaultDivider, true);
    for (std::size_t i = 0; i < 4; ++i) {
      f.Apply(c.inputs_ms[i] * kMs);
    }
    const std::int64_t previous = f.yn1();
    const std::int64_t got = f.Apply(c.inputs_ms[4] * kMs);
    std::int64_t want = previous * 988 / 1000;
    for (std::int64_t v : c.cleaned_ms) {
      want += v * kMs * 3 / 1000;
    }
    EXPECT_EQ(got, want) << c.inputs_ms[4];
    EXPECT_EQ(f.xns().back(), c.inputs_ms[4] * kMs) << "the window itself keeps the raw offsets";
  }
}

TEST(ClockTimeZone, FormattedZone) {
  // 2024-07-01 12:00 UTC: summer time where the zone has one.
  const TimePoint summer = std::chrono::sys_days(std::chrono::year(2024) / 7 / 1) + 12h;
  struct Case {
    const char* tz;
    const char* want;
  };
  for (const Case& c : {Case{"UTC0", "UTC:UTC+0:00\n"}, Case{"CET-1CEST,M3.5.0,M10.5.0/3", "CEST:UTC+2:00\n"},
                        Case{"NST3:30", "NST:UTC-3:30\n"}, Case{"IST-5:30", "IST:UTC+5:30\n"}}) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatTimeZone(summer), c.want) << c.tz;
  }
}

TEST(ClockCallbacks, Keys) {
  struct NoEquality {
    int v;
  };
  int target = 0;
  EXPECT_TRUE(CallbackKey(1) == CallbackKey(1));
  EXPECT_FALSE(CallbackKey(1) == CallbackKey(2));
  EXPECT_FALSE(CallbackKey(1) == CallbackKey(1L)) << "different types never match";
  EXPECT_TRUE(CallbackKey(std::string("a")) == CallbackKey(std::string("a")));
  EXPECT_TRUE(CallbackKey(&target) == CallbackKey(&target));
  EXPECT_FALSE(CallbackKey().present());
  EXPECT_FALSE(CallbackKey(nullptr).present());
  EXPECT_FALSE(CallbackKey(static_cast<int*>(nullptr)).present());
  EXPECT_FALSE(CallbackKey(NoEquality{1}).comparable());

  CallbackRegistry reg;
  EXPECT_EQ(reg.Add(CallbackKey(), [] {}, "key is not comparable").error().what(), "nil key");
  EXPECT_EQ(reg.Add(NoEquality{1}, [] {}, "key must be comparable").error().what(), "key must be comparable");
}

TEST(ClockFilterJSON, Keys) {
  FilterStats s{{{5, 3}, {{3, 3, 3, 3}, 1000}}, -42};
  const nlohmann::json j = s;
  EXPECT_EQ(j.dump(),
            R"({"params":{"stage1":{"maxSyncRetries":3,"sampleSize":5},"stage2":{"divider":1000,"numerators":[3,3,3,3]}},"rawOffset":-42})");
  EXPECT_EQ(j.get<FilterStats>(), s);
  EXPECT_EQ(nlohmann::json::parse(R"({"stage1":{"sampleSize":7}})").get<FilterParams>().Stage1.SampleSize, 7);
}

}  // namespace
}  // namespace tarvo::time::internal
