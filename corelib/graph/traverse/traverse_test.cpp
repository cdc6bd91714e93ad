/*
 * Exercises the walk together with the parts it rests on: the edge and node filters, routes and
 * the priority queue. The walk tests record what the two visitors are called with and compare that
 * with lists worked out by hand, sorting them where the order among equal totals or among a node's
 * edges should not matter. The remaining tests build routes and queue items directly from a map's
 * edges and nodes.
 */
#include "corelib/graph/traverse/traverse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "corelib/graph/traverse/common.h"
#include "corelib/graph/traverse/priority_queue.h"
#include "corelib/graph/traverse/traverse_test_util.h"
#include "corelib/graph/traverse/types.h"

namespace tarvo::graph::traverse {
namespace {

// Charges the same for every step, so a route's total is its number of edges.
double One(const Context&, const Route&, const EdgeWithDirection&) { return 1; }

// Expanding A shows A,B and A,C. Expanding B then shows A,B,C, and C shows A,C,B, as the step back
// to the parent A is skipped. The two longer routes are queued as well, but their end nodes have
// been expanded by then, so nothing follows from them and the count stays at 4.
TEST(StaticTraverseTest, TheTriangleShowsEveryGrownRouteInBestFirstOrder) {
  auto map = TestMap({"A", "B", "C"}, {{"A", "B"}, {"B", "C"}, {"C", "A"}});
  ReadMap(*map, [](const Context& ctx, const MapReadAccessor& m) {
    std::vector<std::string> seen;
    ASSERT_TRUE(StaticTraverse(ctx, m, "A", One, [&](const Context&, const Route& route) {
      seen.push_back(NodesOf(route));
      EXPECT_EQ(route->TotalMetric(), static_cast<double>(route->Len()));
      return false;
    }));
    ASSERT_EQ(seen.size(), 4u);
    // The order within a pair is left open, but both one-edge routes must come before both
    // two-edge routes.
    EXPECT_EQ(Sorted({seen[0], seen[1]}), (std::vector<std::string>{"A,B", "A,C"}));
    EXPECT_EQ(Sorted({seen[2], seen[3]}), (std::vector<std::string>{"A,B,C", "A,C,B"}));
  });
}

TEST(StaticTraverseTest, WalkCases) {
  auto map = TestMap({"A", "B", "C", "lone"},
                     {{"A", "B", "road"}, {"A", "B", "rail"}, {"B", "C", "oneway"}, {"C", "C", "loop"}});
  // Covers the forms an entry can take: no parameters, default parameters and a directed type.
  const std::optional<EdgeTypes> directed =
      EdgeTypes{{"road", std::nullopt}, {"rail", EdgeParams{}}, {"oneway", EdgeParams{.Directed = true}},
                {"loop", std::nullopt}};
  struct Case {
    const char* name;
    std::string start;
    bool stopAtFirst;
    std::vector<std::string> offered;  // "edge id:from>to", in any order
    std::vector<std::string> reached;  // routes shown to the node visitor, in any order
  };
  // From A both parallel edges are offered, and B is queued twice. Expanding B offers neither
  // again, since both lead back to its parent, and the second B is dropped at its pop. The loop at
  // C is offered because its far end is C itself, not the parent B; the resulting A,B,C,C is
  // shown, then dropped as already visited. Starting from C, the directed edge may not be walked
  // towards B, which leaves the loop alone.
  for (const Case& c : std::vector<Case>{
           {"a node without edges", "lone", false, {}, {}},
           {"parallel edges, both offered once from A",
            "A",
            false,
            {"rail_A_to_B:A>B", "road_A_to_B:A>B", "oneway_B_to_C:B>C", "loop_C_to_C:C>C"},
            {"A,B", "A,B", "A,B,C", "A,B,C,C"}},
           {"a directed edge is not walked backwards", "C", false, {"loop_C_to_C:C>C"}, {"C,C"}},
           {"a stopping node visitor ends at its first call", "A", true, {"rail_A_to_B:A>B"}, {"A,B"}},
       }) {
    SCOPED_TRACE(c.name);
    ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
      std::vector<std::string> offered;
      std::vector<std::string> reached;
      auto status = StaticTraverse(
          ctx, m, c.start,
          [&](const Context&, const Route&, const EdgeWithDirection& step) {
            // Refused steps return before they are recorded, so the list holds just the steps that
            // were allowed.
            if (!IsEdgeAllowed(step, directed)) {
              return -1.0;
            }
            offered.push_back(step.Edge().ID() + ":" + step.From().ID() + ">" + step.To().ID());
            return 1.0;
          },
          [&](const Context&, const Route& route) {
            reached.push_back(NodesOf(route));
            // With stopAtFirst the walk ends inside A's edge loop, before the second parallel edge
            // is offered. Expecting rail there also pins the order of A's edges: rail comes first
            // although road was added before it.
            return c.stopAtFirst;
          });
      EXPECT_TRUE(status);
      EXPECT_EQ(Sorted(offered), Sorted(c.offered));
      EXPECT_EQ(Sorted(reached), Sorted(c.reached));
    });
  }
}

TEST(StaticTraverseTest, RefusedStepsMissingStartsAndEndedContexts) {
  auto map = TestMap({"A", "B", "C"}, {{"A", "B"}, {"B", "C"}});
  ReadMap(*map, [](const Context& ctx, const MapReadAccessor& m) {
    int nodeCalls = 0;
    int edgeCalls = 0;
    auto countNodes = [&](const Context&, const Route&) {
      ++nodeCalls;
      return false;
    };
    EXPECT_TRUE(StaticTraverse(
        ctx, m, "A",
        [&](const Context&, const Route&, const EdgeWithDirection&) {
          ++edgeCalls;
          return -1.0;
        },
        countNodes));
    // A refused step queues nothing, so B is never expanded and its edge to C is never offered.
    EXPECT_EQ(edgeCalls, 1) << "only the start node is expanded";
    EXPECT_EQ(nodeCalls, 0);

    // A metric that is no finite number is no step either.
    for (const double metric : {std::nan(""), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()}) {
      // NaN and minus infinity fail the comparison with 0, but plus infinity passes it and is
      // caught by the finiteness check alone.
      SCOPED_TRACE(metric);
      int reached = 0;
      // The comma expression counts the call and then returns false, so the walk would go on if a
      // route were ever shown.
      EXPECT_TRUE(StaticTraverse(
          ctx, m, "A", [&](const Context&, const Route&, const EdgeWithDirection&) { return metric; },
          [&](const Context&, const Route&) { return ++reached, false; }));
      EXPECT_EQ(reached, 0);
    }

    auto missing = StaticTraverse(ctx, m, "nowhere", One, countNodes);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().what(), "current node not found: nowhere");

    auto [cancelled, cancel] = WithCancel(ctx);
    cancel();
    // The context is checked before the first pop, so neither visitor runs and nodeCalls is still
    // 0 from the walks above.
    auto before = StaticTraverse(cancelled, m, "A", One, countNodes);
    ASSERT_FALSE(before);
    EXPECT_TRUE(before.error().is(core::ErrCanceled));
    EXPECT_EQ(nodeCalls, 0);

    // Cancelled by a visitor: the walk ends at the next edge.
    auto [during, stop] = WithCancel(ctx);
    // The one edge of A is shown, the visitor cancels, and B is still queued. The check before the
    // next pop then returns the error, so B is not expanded and the count ends at 1. This relies
    // on nodeCalls having stayed at 0 until here.
    auto ended = StaticTraverse(during, m, "A", One, [&](const Context&, const Route&) {
      ++nodeCalls;
      stop();
      return false;
    });
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is(core::ErrCanceled));
    EXPECT_EQ(nodeCalls, 1);
  });
}

TEST(StaticTraverseTest, IsEdgeAllowedRules) {
  auto map = TestMap({"A", "B"}, {{"A", "B", "TRANSFORM"}, {"A", "B", "link"}});
  ReadMap(*map, [](const Context&, const MapReadAccessor& m) {
    // Edge ids in these maps have the form type_from_to_to, which tells the two parallel edges
    // apart.
    const auto transform = *m.GetEdgeByID("TRANSFORM_A_to_B");
    const auto link = *m.GetEdgeByID("link_A_to_B");
    struct Case {
      const char* name;
      std::optional<EdgeTypes> types;
      bool transformForwards, transformBackwards, linkForwards;
    };
    // The link edge passes when there is no table at all; any table that does not list its type
    // refuses it, even in the forward direction.
    for (const Case& c : std::vector<Case>{
             {"no table", std::nullopt, true, true, true},
             {"an empty table", EdgeTypes{}, false, false, false},
             {"TRANSFORM without parameters", EdgeTypes{{"TRANSFORM", std::nullopt}}, true, true, false},
             {"TRANSFORM directed", EdgeTypes{{"TRANSFORM", EdgeParams{.Directed = true}}}, true, false, false},
         }) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(IsEdgeAllowed(EdgeWithDirection(transform, false), c.types), c.transformForwards);
      EXPECT_EQ(IsEdgeAllowed(EdgeWithDirection(transform, true), c.types), c.transformBackwards);
      EXPECT_EQ(IsEdgeAllowed(EdgeWithDirection(link, false), c.types), c.linkForwards);
    }
    const auto node = *m.GetNode("A");
    EXPECT_TRUE(IsNodeAllowed(node, std::nullopt));
    EXPECT_FALSE(IsNodeAllowed(node, NodeTypes{}));
    // TestMap gives a node the type "thing" when its id carries no other, so this table is the one
    // that lets A through.
    EXPECT_TRUE(IsNodeAllowed(node, NodeTypes{{"thing", {}}}));
  });
}

TEST(RouteInfoTest, NodesReverseCopyAndAppend) {
  auto map = TestMap({"A", "B", "C"}, {{"A", "B"}, {"C", "B"}});
  ReadMap(*map, [](const Context&, const MapReadAccessor& m) {
    // The second edge runs from C to B and is marked as walked backwards, so the route goes on
    // from B to C. Its total is 1.5 + 2 = 3.5.
    Route route = NewRouteInfo({NewEdgeInfoWithMetric(*m.GetEdgeByID("link_A_to_B"), false, 1.5),
                                NewEdgeInfoWithMetric(*m.GetEdgeByID("link_C_to_B"), true, 2)});
    EXPECT_EQ(NodesOf(route), "A,B,C");
    EXPECT_EQ(route->TotalMetric(), 3.5);

    Route reversed = route->Reverse();
    EXPECT_EQ(NodesOf(reversed), "C,B,A");
    EXPECT_EQ(reversed->TotalMetric(), 3.5);
    // Reversing flips both the order of the steps and the direction of each: the edge from C to B
    // now comes first and is walked forwards, the one from A to B last and backwards.
    EXPECT_EQ(reversed->First()->Edge().ID(), "link_C_to_B");
    EXPECT_FALSE(reversed->First()->IsBackwards());
    EXPECT_TRUE(reversed->Last()->IsBackwards());
    EXPECT_EQ(NodesOf(route), "A,B,C") << "the original is unchanged";

    Route copy = route->Copy();
    copy->Append(reversed.get());
    // C appears once, although it ends the first part and begins the second: node lists take the
    // start of every step and then the end of the last. The totals add up to 3.5 + 3.5 = 7.
    EXPECT_EQ(NodesOf(copy), "A,B,C,B,A");
    EXPECT_EQ(copy->TotalMetric(), 7);
    EXPECT_EQ(route->Len(), 2u) << "a copy is a route of its own";
    // Compares pointers, not contents: a copied route refers to the same step objects.
    EXPECT_EQ(copy->Get(0), route->Get(0)) << "steps are shared";
    // Appending a route to itself must fix the length and the steps beforehand, or it would chase
    // its own growing end. Four steps become eight.
    copy->Append(copy.get());
    EXPECT_EQ(copy->Len(), 8u);

    Route empty = NewRouteInfo();
    EXPECT_FALSE(empty->ToNodes()) << "no iterator at all";
    EXPECT_EQ(empty->First(), nullptr);
    EXPECT_EQ(empty->Get(0), nullptr);
    EXPECT_EQ(empty->Reverse()->Len(), 0u);
    // The last step of an empty route is null, and the metric of a null step counts as 0.
    EXPECT_EQ(Metric(empty->Last()), 0);
  });
}

// Runs the queue against a plain vector of totals, whose smallest entry says what each pop must
// return.
TEST(PriorityQueueTest, PopsInOrderOfTotals) {
  auto map = TestMap({"A", "B"}, {{"A", "B"}});
  ReadMap(*map, [](const Context&, const MapReadAccessor& m) {
    const auto node = *m.GetNode("A");
    const auto edge = *m.GetEdgeByID("link_A_to_B");
    // A fixed seed repeats the same sequence on every run, and the narrow range of 0 to 20 makes
    // equal totals certain.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> total(0, 20);
    auto queue = NewPriorityQueue();
    std::vector<double> pushed;
    for (int round = 0; round < 200; ++round) {
      // Every third round pops, so pushes and pops are mixed: 134 pushes and 66 pops in 200
      // rounds, which leaves 68 items.
      if (round % 3 == 2 && queue->Len() > 0) {
        const double smallest = *std::min_element(pushed.begin(), pushed.end());
        // Compares totals, not items, so the order among equal totals stays free.
        EXPECT_EQ(queue->PopItem().Route()->TotalMetric(), smallest);
        // Erases a single entry, as other items with the same total may still be queued.
        pushed.erase(std::find(pushed.begin(), pushed.end(), smallest));
        continue;
      }
      const double t = total(random);
      // One step with metric t makes the route's total t, and that total is what the queue sorts
      // by.
      queue->PushItem(Item(node, "", NewRouteInfo({NewEdgeInfoWithMetric(edge, false, t)})));
      pushed.push_back(t);
    }
    EXPECT_EQ(queue->Len(), pushed.size());
    // An item made without step and parent, as for the start of a walk, has an empty route and an
    // empty parent id. One made from it takes its node id as parent and extends its route, so the
    // total goes from 0 to 2.
    const Item start = NewItem(node, nullptr, nullptr);
    EXPECT_EQ(start.Route()->Len(), 0u);
    EXPECT_EQ(start.ParentNodeID(), "");
    const Item next = NewItem(*m.GetNode("B"), NewEdgeInfoWithMetric(edge, false, 2), &start);
    EXPECT_EQ(next.ParentNodeID(), "A");
    EXPECT_EQ(next.Route()->TotalMetric(), 2);
  });
}

}  // namespace
}  // namespace tarvo::graph::traverse
