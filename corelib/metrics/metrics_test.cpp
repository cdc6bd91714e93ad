/*
 * Tests histogram bucketing, the label-keyed series of counter and gauge families, and name
 * registration. Each test builds its own histogram, family or registry, so no counts carry over
 * from one test to the next. Within a test the steps do build on each other: the limit checks
 * depend on the series made by the calls before them.
 */
#include "corelib/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarvo::metrics {
namespace {

TEST(MetricsHistogram, AValueFallsInTheFirstBucketItDoesNotExceed) {
  Histogram h(ExponentialBuckets(500, 2, 4));  // 500, 1000, 2000, 4000
  EXPECT_EQ(h.Bounds(), (std::vector<double>{500, 1000, 2000, 4000}));
  for (double v : {0.0, 500.0, 500.5, 1000.0, 3999.0, 4000.0, 4000.5, 1e9}) {
    h.Observe(v);
  }
  // Counts are per bucket, not cumulative, and bounds are inclusive: 0 and 500 land in the first,
  // 500.5 and 1000 in the second, nothing in the third, 3999 and 4000 in the fourth. The fifth
  // count has no bound of its own and takes what exceeds 4000.
  EXPECT_EQ(h.BucketCounts(), (std::vector<std::uint64_t>{2, 2, 0, 2, 2}));
  EXPECT_EQ(h.Count(), 8u);
  EXPECT_DOUBLE_EQ(h.Sum(), 0 + 500 + 500.5 + 1000 + 3999 + 4000 + 4000.5 + 1e9);
}

TEST(MetricsFamily, SeriesAreKeptPerLabelSetAndBoundedOnRequest) {
  CounterFamily family(Description{"c", "help", {"projectId", "source"}});
  family.With({"p1", "/a"}).Inc();
  family.With({"p1", "/a"}).Inc(2);
  family.With({"p2", "/a"}).Inc();
  ASSERT_NE(family.Find({"p1", "/a"}), nullptr);
  EXPECT_EQ(family.Find({"p1", "/a"})->Value(), 3);
  EXPECT_EQ(family.Find({"p2", "/a"})->Value(), 1);
  // Find only looks up: had it created p3, the final size check would see four series.
  EXPECT_EQ(family.Find({"p3", "/a"}), nullptr);

  // Two series held, limit two: a known set still counts as itself, a new one
  // under the fallback, which is made past the limit.
  auto [known, knownFell] = family.WithLimit({"p1", "/a"}, 2, {"other", "other"});
  EXPECT_FALSE(knownFell);
  known.Inc();
  auto [fresh, freshFell] = family.WithLimit({"p9", "/z"}, 2, {"other", "other"});
  EXPECT_TRUE(freshFell);
  fresh.Inc();
  family.WithLimit({"p8", "/y"}, 2, {"other", "other"}).first.Inc();
  // 1 + 2 from the first two calls, plus 1 through the limited lookup, which reached the same
  // series.
  EXPECT_EQ(family.Find({"p1", "/a"})->Value(), 4);
  EXPECT_EQ(family.Find({"p9", "/z"}), nullptr);
  ASSERT_NE(family.Find({"other", "other"}), nullptr);
  EXPECT_EQ(family.Find({"other", "other"})->Value(), 2);
  EXPECT_EQ(family.Snapshot().size(), 3u);
}

TEST(MetricsFamily, ConcurrentFirstUsesShareOneSeries) {
  GaugeFamily family(Description{"g", "help", {"k"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        family.With({std::to_string(i % 10)}).Add(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const auto series = family.Snapshot();
  ASSERT_EQ(series.size(), 10u);
  for (const auto& [labels, gauge] : series) {
    // Four threads each add 1 to every label 100 times (1000 / 10), so 400 shows that no update
    // was lost and no thread counted on a separate copy.
    EXPECT_EQ(gauge->Value(), 400) << labels[0];
  }
}

TEST(MetricsRegistry, ANameIsRegisteredOnce) {
  Registry registry;
  auto first = registry.NewCounter("telemetry_things", "Things.", {"a"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Describe().help, "Things.");
  // The clash is on the name alone: a different metric kind, help text and label list do not make
  // it acceptable.
  auto again = registry.NewGauge("telemetry_things", "Other.", {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().what(), "metric already registered: telemetry_things");
  auto hist = registry.NewHistogram("telemetry_sizes", "Sizes.", {}, {1, 2});
  ASSERT_TRUE(hist.has_value());
  EXPECT_EQ((*hist)->With({}).Bounds(), (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace tarvo::metrics
