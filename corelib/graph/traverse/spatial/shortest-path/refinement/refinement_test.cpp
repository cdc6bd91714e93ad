/*
 * Runs the annealing path refiner over small sets of points in the plane, where the length of an
 * order can be worked out separately and compared with what the refiner reports. One fixture
 * supplies the test map, the starting order and the length function, and its call counter shows
 * how much work a refinement did. The tests rely on fixed seeds for repeatable runs. They cover
 * parameter defaults, the properties a refined order must keep, refused schedules, errors and
 * cancellation from inside the length function, and the JSON form of the statistics.
 */
#include "corelib/graph/traverse/spatial/shortest-path/refinement/refinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/graph/traverse/traverse_test_util.h"

namespace tarvo::graph::traverse::spatial::shortest_path::refinement {
namespace {

// Points in the plane under node ids p0, p1, ...; the length function is
// their distance and counts its calls.
struct Points {
  // Sorted as text, so p10 comes before p2; IDs() therefore counts the numbers up instead of
  // walking this map.
  std::map<std::string, std::pair<double, double>> at;
  // Shared by every function Length() returns, so a test that counts calls from a known point
  // resets it first.
  int calls = 0;

  explicit Points(const std::vector<std::pair<double, double>>& points) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      at["p" + std::to_string(i)] = points[i];
    }
  }
  // The returned function holds a pointer to this object, so the Points must outlive every refiner
  // built with it and must not be moved meanwhile. An id outside the table makes at() throw.
  PathLengthFunc Length() {
    return [this](const Context&, const std::string& a, const std::string& b) -> Result<double> {
      ++calls;
      const auto [ax, ay] = at.at(a);
      const auto [bx, by] = at.at(b);
      return std::hypot(bx - ax, by - ay);
    };
  }
  // Sums the open order without touching calls, as a check independent of the refiner. An order of
  // no nodes or one node has length 0.
  double LengthOf(const std::vector<std::string>& order) const {
    double total = 0;
    for (std::size_t k = 1; k < order.size(); ++k) {
      const auto [ax, ay] = at.at(order[k - 1]);
      const auto [bx, by] = at.at(order[k]);
      total += std::hypot(bx - ax, by - ay);
    }
    return total;
  }
  std::vector<std::string> IDs() const {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < at.size(); ++i) {
      ids.push_back("p" + std::to_string(i));
    }
    return ids;
  }
  std::shared_ptr<Map> MapOf() const { return TestMap(IDs(), {}); }
  // The nodes p0, p1, ... in this order.
  NodeReadIter Order(const MapReadAccessor& m, std::size_t n = 0) const {
    std::vector<NodeReadAccessor> nodes;
    for (const auto& id : IDs()) {
      // An n of 0 takes every node, and an n above the table's size does the same.
      if (n == 0 || nodes.size() < n) {
        nodes.push_back(*m.GetNode(id));
      }
    }
    return NodeReadAccessorsToIter(std::move(nodes));
  }
};

// The zero-initialised fields are all out of range, so each one takes its default.
SimulatedAnnealingParams Defaults() {
  SimulatedAnnealingParams p;
  FillDefaults(p);
  return p;
}

TEST(RefinementTest, FillDefaults) {
  struct Case {
    const char* name;
    SimulatedAnnealingParams given;
    SimulatedAnnealingParams want;
  };
  // Ordered comparisons with NaN are false, so a check of the form x <= 0 would let it through;
  // the last row guards against that.
  const double nan = std::nan("");
  for (const Case& c : std::vector<Case>{
           {"all zero", {0, 0, 0}, {2, 0.00001, 0.9995}},
           {"in range", {5, 0.5, 0.9}, {5, 0.5, 0.9}},
           {"negative", {-1, -1, -1}, {2, 0.00001, 0.9995}},
           {"exit above the defaulted start", {0, 3, 0.5}, {2, 0.00001, 0.5}},
           {"exit equal to start", {4, 4, 0.5}, {4, 0.00001, 0.5}},
           {"a cooling rate of 1", {1, 0.1, 1}, {1, 0.1, 0.9995}},
           {"not a number", {nan, nan, nan}, {2, 0.00001, 0.9995}},
       }) {
    SCOPED_TRACE(c.name);
    SimulatedAnnealingParams p = c.given;
    FillDefaults(p);
    EXPECT_EQ(p.StartTemperature, c.want.StartTemperature);
    EXPECT_EQ(p.ExitTemperature, c.want.ExitTemperature);
    EXPECT_EQ(p.CoolingRate, c.want.CoolingRate);
  }
}

TEST(RefinementTest, RefinesRandomOrdersWithinItsInvariants) {
  // The fixed seed repeats the same rounds on every run. The distribution's algorithm is left to
  // the standard library, so another library may give other points.
  std::mt19937 random(4242);
  std::uniform_real_distribution<double> coordinate(0, 100);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Gives 4 to 15 points, never fewer than the refiner accepts.
    std::vector<std::pair<double, double>> points(4 + random() % 12);
    for (auto& p : points) {
      p = {coordinate(random), coordinate(random)};
    }
    Points table(points);
    auto map = table.MapOf();
    ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
      const NodeReadIter order = table.Order(m);
      const std::vector<std::string> before = order.IDs();
      const std::uint64_t seed = random();
      auto refined = NewSimulatedAnnealingPathRefiner(Defaults(), table.Length(), seed)->RefinePath(ctx, order);
      ASSERT_TRUE(refined) << refined.error().what();
      const std::vector<std::string> after = refined->Path.IDs();
      const RefinementResults& r = refined->Results;

      // Equal sorted lists mean that no node was lost, repeated or added.
      EXPECT_EQ(Sorted(after), Sorted(before)) << "the same nodes";
      EXPECT_EQ(after[0], before[0]);
      EXPECT_EQ(after[1], before[1]);
      // 2 * 0.9995^n first falls below 0.00001 at n = 24,407, since ln(200000) / -ln(0.9995) is
      // about 24,406.04. The temperature is then about 9.9952e-06.
      EXPECT_EQ(r.Iterations, 24407);
      EXPECT_NEAR(r.TemperatureOnExit, 9.9952e-06, 1e-9);
      EXPECT_EQ(r.NumNodes, static_cast<std::int64_t>(before.size()));
      EXPECT_LE(r.NumWorseAccepted, r.Iterations);
      EXPECT_NEAR(r.OriginalPathLength, table.LengthOf(before), 1e-9);
      // Looser than the check of the original length, leaving room for rounding gathered when a
      // length is carried forward by swap deltas.
      EXPECT_NEAR(r.RefinedPathLength, table.LengthOf(after), 1e-6) << "the reported length is the order's";
      // Worse orders may be accepted on the way, but the starting order is itself a candidate for
      // the best, so the result cannot be longer.
      EXPECT_LE(r.RefinedPathLength, r.OriginalPathLength + 1e-9);
      EXPECT_FALSE(r.TimeTaken.empty());

      // One seed, one result.
      auto again = NewSimulatedAnnealingPathRefiner(Defaults(), table.Length(), seed)->RefinePath(ctx, order);
      ASSERT_TRUE(again);
      // TimeTaken is left out of the comparison because it varies between runs with the same seed.
      EXPECT_EQ(again->Path.IDs(), after);
      EXPECT_EQ(again->Results.NumWorseAccepted, r.NumWorseAccepted);
      EXPECT_EQ(again->Results.NumImprovements, r.NumImprovements);
    });
  }
}

TEST(RefinementTest, FourNodesHaveOneMoveAndFewerAreNotRefined) {
  // p0 p1 then p3 lies nearer to p1 than p2 does: only reversing the last
  // two shortens the order.
  Points table({{0, 0}, {1, 0}, {10, 0}, {2, 0}});
  auto map = table.MapOf();
  ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
    auto refiner = NewSimulatedAnnealingPathRefiner(Defaults(), table.Length(), 1);
    auto refined = refiner->RefinePath(ctx, table.Order(m));
    ASSERT_TRUE(refined) << refined.error().what();
    // With four nodes the only segment is i = 2, j = 3. Reversing it turns 1 + 9 + 8 = 18 into 1 +
    // 1 + 8 = 10.
    EXPECT_EQ(refined->Path.IDs(), (std::vector<std::string>{"p0", "p1", "p3", "p2"}));
    EXPECT_DOUBLE_EQ(refined->Results.OriginalPathLength, 18);
    EXPECT_DOUBLE_EQ(refined->Results.RefinedPathLength, 10);

    auto small = refiner->RefinePath(ctx, table.Order(m, 3));
    ASSERT_FALSE(small);
    EXPECT_TRUE(small.error().is(ErrPathTooSmall));
    EXPECT_EQ(small.error().what(), "simulated annealing requires at least 4 nodes in path to refine");
  });
}

TEST(RefinementTest, SchedulesThatCannotEndAreRefused) {
  Points table({{0, 0}, {1, 0}, {2, 0}, {3, 0}});
  auto map = table.MapOf();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    SimulatedAnnealingParams schedule;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"too many iterations", {1e300, 1e-300, 0.9999999},
            "invalid simulated annealing parameters: the schedule runs more than 1000000 iterations"},
           {"an infinite start", {inf, 1, 0.5}, "invalid simulated annealing parameters: every parameter must be finite"},
       }) {
    SCOPED_TRACE(c.name);
    ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
      SimulatedAnnealingParams schedule = c.schedule;
      // Both rows are within the ranges FillDefaults checks, infinity being above 0, so they reach
      // the refiner unchanged. The first would need about 1.4e10 iterations; in the second,
      // halving infinity never lowers it.
      FillDefaults(schedule);
      auto refined = NewSimulatedAnnealingPathRefiner(schedule, table.Length(), 1)->RefinePath(ctx, table.Order(m));
      ASSERT_FALSE(refined);
      EXPECT_EQ(refined.error().what(), c.error);
      // The counter is never reset between the rows, so 0 here covers the earlier row too.
      EXPECT_EQ(table.calls, 0) << "refused before any work";
    });
  }
}

TEST(RefinementTest, LengthFailuresAndCancellation) {
  Points table({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}});
  auto map = table.MapOf();
  ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
    // A length function that fails from its nth call on.
    auto failingFrom = [&](int n) -> PathLengthFunc {
      return [&table, n, length = table.Length()](const Context& c, const std::string& a,
                                                  const std::string& b) -> Result<double> {
        // Counts the call about to be made, so n = 1 would fail at once. The failing branch raises
        // the counter itself because length() is not reached.
        if (table.calls + 1 >= n) {
          ++table.calls;
          return Fail("boom");
        }
        return length(c, a, b);
      };
    };
    table.calls = 0;
    // Call 1 measures p0 to p1 and call 2 p1 to p2, so the failure falls inside the sum of the
    // original length.
    auto original = NewSimulatedAnnealingPathRefiner(Defaults(), failingFrom(2), 1)->RefinePath(ctx, table.Order(m));
    ASSERT_FALSE(original);
    EXPECT_EQ(original.error().what(), "error calculating original path length: error finding node to node length from p1 to p2: boom");

    table.calls = 0;
    // Five nodes have four edges, so calls 1 to 4 finish the original length and call 5 is the
    // first one of the first swap check.
    auto swap = NewSimulatedAnnealingPathRefiner(Defaults(), failingFrom(5), 1)->RefinePath(ctx, table.Order(m));
    ASSERT_FALSE(swap);
    const std::string text = swap.error().what();
    // rfind from position 0 tests for a prefix. It stops at "p" because the nodes named depend on
    // the random segment.
    EXPECT_EQ(text.rfind("error checking two-opt swap between nodes: p", 0), 0u) << text;
    EXPECT_NE(text.find(": error calculating two-opt swap delta: error calculating initial first edge length: boom"),
              std::string::npos)
        << text;

    // Cancelled while it runs: it returns at its next iteration.
    SimulatedAnnealingParams slow{2, 0.00001, 0.99999};  // about 1.2 million iterations: refused
    FillDefaults(slow);
    // Few enough iterations to pass the kMaxIterations limit, yet far more than the thousand calls
    // after which the test cancels.
    slow.CoolingRate = 0.99998;  // about 610,000 iterations
    auto [cancelled, cancel] = WithCancel(ctx);
    table.calls = 0;
    int callsAtCancel = 0;
    auto length = table.Length();
    auto refined = NewSimulatedAnnealingPathRefiner(
                       slow,
                       [&](const Context& c, const std::string& a, const std::string& b) -> Result<double> {
                         // True once only, as length() below raises the counter. The recorded
                         // value is 1000, taken before the cancelling call itself is counted.
                         if (table.calls == 1000) {
                           cancel();
                           callsAtCancel = table.calls;
                         }
                         return length(c, a, b);
                       },
                       1)
                       ->RefinePath(cancelled, table.Order(m));
    ASSERT_FALSE(refined);
    EXPECT_TRUE(refined.error().is(core::ErrCanceled));
    // A reversal replaces at most two edges, so one check needs up to four lengths: two old and
    // two new. The cancelling call is among these four.
    EXPECT_LE(table.calls - callsAtCancel, 4) << "no more than the rest of one iteration";
  });
}

TEST(RefinementTest, ResultsJSONKeys) {
  // Filled by position, so the order of the struct's fields matters here. The values all differ,
  // so two keys swapped in the output would show.
  RefinementResults r{"1.5s", 10, 8, 24407, 5, 3, 2, 9.9952e-06};
  const auto json = nlohmann::json::parse(RefinementResultsToJSON(r));
  // Comparing parsed values ignores key order and spacing, and 10 equals 10.0.
  EXPECT_EQ(json, nlohmann::json::parse(R"({"timeTaken":"1.5s","originalPathLength":10,"refinedPathLength":8,
      "iterations":24407,"numNodes":5,"numImprovements":3,"numWorseAccepted":2,"temperatureOnExit":9.9952e-06})"));
}

}  // namespace
}  // namespace tarvo::graph::traverse::spatial::shortest_path::refinement
