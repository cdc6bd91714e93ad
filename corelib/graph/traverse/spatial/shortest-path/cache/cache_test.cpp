/*
 * Checks, on a map of three nodes, that the cache answers a pair in both orders and holds on to
 * the first route it was given. One cache serves the whole test, so the later expectations depend
 * on the routes set before them.
 */
#include "corelib/graph/traverse/spatial/shortest-path/cache/cache.h"

#include <gtest/gtest.h>

#include <string>

#include "corelib/graph/traverse/traverse_test_util.h"

namespace tarvo::graph::traverse::spatial::shortest_path::cache {
namespace {

TEST(RouteCacheTest, AnswersBothOrdersAndKeepsTheFirstRouteOfAPair) {
  auto map = TestMap({"A", "B", "C"}, {{"A", "B"}, {"B", "C"}, {"A", "C"}});
  ReadMap(*map, [](const Context&, const MapReadAccessor& m) {
    auto cache = NewCache();
    const auto ab = NewEdgeInfoWithMetric(*m.GetEdgeByID("link_A_to_B"), false, 1);
    const auto bc = NewEdgeInfoWithMetric(*m.GetEdgeByID("link_B_to_C"), false, 2);
    cache->Set(NewRouteInfo());
    EXPECT_EQ(cache->Get("A", "A"), nullptr) << "an empty route is not stored";

    cache->Set(NewRouteInfo({ab, bc}));
    auto forwards = cache->Get("A", "C");
    ASSERT_TRUE(forwards);
    EXPECT_EQ(NodesOf(forwards), "A,B,C");
    auto backwards = cache->Get("C", "A");
    ASSERT_TRUE(backwards);
    EXPECT_EQ(NodesOf(backwards), "C,B,A");
    // The step metrics 1 and 2 add up to 3, and reversing the route keeps that sum.
    EXPECT_EQ(backwards->TotalMetric(), 3);
    EXPECT_EQ(cache->Get("A", "B"), nullptr) << "prefixes are stored only when given";

    // A second route for the pair, in either order, is ignored.
    cache->Set(NewRouteInfo({NewEdgeInfoWithMetric(*m.GetEdgeByID("link_A_to_C"), false, 10)}));
    cache->Set(NewRouteInfo({NewEdgeInfoWithMetric(*m.GetEdgeByID("link_A_to_C"), true, 10)}));
    // Still 3 and not 10: the direct link, though offered in both directions, did not replace the
    // route through B.
    EXPECT_EQ(cache->Get("A", "C")->TotalMetric(), 3);
    EXPECT_EQ(cache->Get("C", "A")->TotalMetric(), 3);

    // The key follows the walking directions: B to A walked backwards.
    cache->Set(NewRouteInfo({NewEdgeInfoWithMetric(*m.GetEdgeByID("link_A_to_B"), true, 4)}));
    EXPECT_EQ(NodesOf(cache->Get("B", "A")), "B,A");
  });
}

}  // namespace
}  // namespace tarvo::graph::traverse::spatial::shortest_path::cache
