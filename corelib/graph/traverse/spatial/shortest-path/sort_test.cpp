/*
 * Checks the overload that takes a read accessor against one small star map whose route lengths
 * can be added up by hand. Each test runs a table of cases, opening a read of the map and calling
 * SortByShortestPath inside it. The tables cover the greedy order and when refinement is skipped,
 * what a refinement must preserve, and the exact error texts.
 */
#include "corelib/graph/traverse/spatial/shortest-path/sort.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/graph/traverse/traverse_test_util.h"

namespace tarvo::graph::traverse::spatial::shortest_path {
namespace {

using refinement::SimulatedAnnealingParams;

// A star of TRANSFORM edges from S to points on the x axis: a at 1, b at -2,
// c at 4, d at -6, e at 9; "island" has no edge at all.
std::shared_ptr<Map> Star() {
  // Routes between two points pass through S, so a to c is 1 + 4 = 5 although the points lie 3
  // apart. From any point the nearest other one is therefore the one closest to S, and as the
  // distances from S all differ, the greedy order has no ties.
  return TestMap({"S", "a", "b", "c", "d", "e", "island"}, {{"S", "a", "TRANSFORM", 1, 0, 0},
                                                            {"S", "b", "TRANSFORM", -2, 0, 0},
                                                            {"S", "c", "TRANSFORM", 4, 0, 0},
                                                            {"S", "d", "TRANSFORM", -6, 0, 0},
                                                            {"S", "e", "TRANSFORM", 9, 0, 0}});
}

// Without an argument Params stays absent, which asks for the default schedule.
std::optional<RefinementParams> Refine(std::optional<SimulatedAnnealingParams> params = std::nullopt) {
  return RefinementParams{.Enabled = true, .Params = params};
}

TEST(SortByShortestPathTest, GreedyOrderCases) {
  auto map = Star();
  struct Case {
    const char* name;
    SortByShortestPathParams params;
    std::vector<std::string> order;
    bool refined;
  };
  // No case here expects a refinement: it is not requested, is disabled, or the order has fewer
  // than four nodes. The disabled case has four, so there Enabled alone decides.
  for (const Case& c : std::vector<Case>{
           {"the nearest node not yet visited, each in turn",
            {"S", {"a", "b", "c", "d"}, std::nullopt, std::nullopt, std::nullopt},
            {"S", "a", "b", "c", "d"},
            false},
           {"the start node listed among the visit nodes comes once",
            {"S", {"S", "c", "b"}, std::nullopt, std::nullopt, std::nullopt},
            {"S", "b", "c"},
            false},
           {"no visit nodes", {"S", {}, std::nullopt, std::nullopt, Refine()}, {"S"}, false},
           {"only the start node", {"S", {"S"}, std::nullopt, std::nullopt, Refine()}, {"S"}, false},
           {"three nodes are never refined", {"S", {"a", "b"}, std::nullopt, std::nullopt, Refine()}, {"S", "a", "b"},
            false},
           {"refinement disabled",
            {"S", {"a", "b", "c"}, std::nullopt, std::nullopt, RefinementParams{.Enabled = false, .Params = std::nullopt}},
            {"S", "a", "b", "c"},
            false},
       }) {
    SCOPED_TRACE(c.name);
    ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
      auto sorted = SortByShortestPath(ctx, m, c.params);
      // A failed ASSERT returns only from this lambda, so the remaining cases still run.
      ASSERT_TRUE(sorted) << sorted.error().what();
      EXPECT_EQ(sorted->Path.IDs(), c.order);
      EXPECT_EQ(sorted->Refinement.has_value(), c.refined);
    });
  }
}

TEST(SortByShortestPathTest, RefinementKeepsTheFirstTwoNodesAndNeverLengthens) {
  auto map = Star();
  struct Case {
    const char* name;
    std::optional<SimulatedAnnealingParams> params;
  };
  // Each explicit schedule spoils one value and leaves the other two usable, so a case shows how
  // that value alone is replaced.
  for (const Case& c : std::vector<Case>{
           {"params absent", std::nullopt},
           {"a start temperature of 0", SimulatedAnnealingParams{0, 0.00001, 0.9995}},
           {"an exit temperature above the start", SimulatedAnnealingParams{2, 5, 0.9995}},
           {"a cooling rate of 1", SimulatedAnnealingParams{2, 0.00001, 1}},
       }) {
    SCOPED_TRACE(c.name);
    ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
      const SortByShortestPathParams params{"S", {"a", "b", "c", "d", "e"}, std::nullopt, std::nullopt,
                                            Refine(c.params)};
      auto sorted = SortByShortestPath(ctx, m, params);
      ASSERT_TRUE(sorted) << sorted.error().what();
      ASSERT_TRUE(sorted->Refinement);
      const auto& r = *sorted->Refinement;
      const auto order = sorted->Path.IDs();
      ASSERT_EQ(order.size(), 6u);
      EXPECT_EQ(order[0], "S");
      EXPECT_EQ(order[1], "a");
      // Only the set of nodes is compared, because several orders tie: S a c b d e is 1 + 5 + 6 +
      // 8 + 15 = 35, the same as the greedy one.
      EXPECT_EQ(Sorted(order), Sorted({"S", "a", "b", "c", "d", "e"}));
      // Cooling from 2 to 0.00001 by a factor of 0.9995 takes ln(200000) / -ln(0.9995), about
      // 24406.04 steps, hence 24407 iterations. The same count in every case means that each
      // spoiled value gave way to that schedule.
      EXPECT_EQ(r.Iterations, 24407);
      EXPECT_EQ(r.NumNodes, 6);
      EXPECT_LE(r.NumWorseAccepted, r.Iterations);
      // Greedy: S a b c d e = 1 + 3 + 6 + 10 + 15.
      EXPECT_NEAR(r.OriginalPathLength, 35, 1e-9);
      // With S and a fixed in front, each later point counts twice except the last, so the total
      // is 2 + 2 * 21 minus the last point's distance. Ending at e gives 44 - 9 = 35, the least
      // possible, and the margin allows for rounding.
      EXPECT_LE(r.RefinedPathLength, r.OriginalPathLength + 1e-9);
    });
  }
}

TEST(SortByShortestPathTest, Failures) {
  auto map = Star();
  ReadMap(*map, [](const Context& ctx, const MapReadAccessor& m) {
    // Cancelling the derived context leaves ctx itself running, so only the case that is given
    // cancelled sees an ended context.
    auto [cancelled, cancel] = WithCancel(ctx);
    cancel();
    struct Case {
      const char* name;
      Context ctx;
      SortByShortestPathParams params;
      std::string error;  // a prefix
    };
    // The unreachable case also visits a, so the walk has moved on from S and the message names a
    // as the node it got stuck at. The refused schedule needs three visit nodes, since a shorter
    // order would skip refinement and succeed.
    for (const Case& c : std::vector<Case>{
             {"no start", ctx, {"", {"a"}, std::nullopt, std::nullopt, std::nullopt},
              "invalid sort by shortest path request: startNodeId is required"},
             {"a missing start", ctx, {"ghost", {"a"}, std::nullopt, std::nullopt, std::nullopt}, "node not found: ghost"},
             {"an unreachable visit node", ctx, {"S", {"a", "island"}, std::nullopt, std::nullopt, std::nullopt},
              "error finding nearest neighbor: no nearest neighbor route found with cache from node \"a\" to any of "
              "the provided nodes: [island]"},
             {"a refused schedule", ctx,
              {"S", {"a", "b", "c"}, std::nullopt, std::nullopt,
               Refine(SimulatedAnnealingParams{1e300, 1e-300, 0.9999999})},
              "error refining path: invalid simulated annealing parameters: the schedule runs more than 1000000 "
              "iterations"},
             {"an ended context", cancelled, {"S", {"a", "b"}, std::nullopt, std::nullopt, std::nullopt},
              "error finding nearest neighbor: traversal error: context canceled"},
         }) {
      SCOPED_TRACE(c.name);
      auto sorted = SortByShortestPath(c.ctx, m, c.params);
      ASSERT_FALSE(sorted);
      // The ended context gives the same prefix whether making the copy or the first nearest-node
      // search notices it, because both failures are wrapped alike.
      EXPECT_EQ(sorted.error().what(), c.error);
    }
  });
}

}  // namespace
}  // namespace tarvo::graph::traverse::spatial::shortest_path
