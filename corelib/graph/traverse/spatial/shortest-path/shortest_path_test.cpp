#include "corelib/graph/traverse/spatial/shortest-path/shortest_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "corelib/graph/transform_edge.h"
#include "corelib/graph/traverse/common.h"
#include "corelib/graph/traverse/traverse.h"
#include "corelib/graph/traverse/spatial/shortest-path/cache/cache.h"
#include "corelib/graph/traverse/spatial/transform/transform.h"
#include "corelib/graph/traverse/traverse_test_util.h"
#include "corelib/transform/transform.h"

namespace tarvo::graph::traverse::spatial::shortest_path {
namespace {

// A - (3,0,0) -> B - (0,4,0) -> C by TRANSFORM edges; a "link" from A to C;
// D joined to C by a directed-looking "oneway" edge C->D and a TRANSFORM;
// X and Y joined only by a "link", with no TRANSFORM chain to anything.
std::shared_ptr<Map> Corner() {
  return TestMap({"A", "B", "C", "D:dock", "X", "Y"},
                 {{"A", "B", "TRANSFORM", 3, 0, 0},
                  {"B", "C", "TRANSFORM", 0, 4, 0},
                  {"C", "D", "TRANSFORM", 0, 0, 1},
                  {"A", "C", "link"},
                  {"C", "D", "oneway"},
                  {"X", "Y", "link"}});
}

// A transform edge whose matrix holds huge finite numbers measures as no
// finite length: such a step is left out, and the direct route of length 1
// wins over a route through it, plain, cached and nearest.
TEST(ShortestPathTest, AStepOfNoFiniteLengthIsLeftOut) {
  auto map = TestMap({"A", "B", "C"}, {{"B", "C", "TRANSFORM", 1, 0, 0}, {"A", "C", "TRANSFORM", 1, 0, 0}});
  Write(*map, [](const MapAccessor& m) {
    AddEdge(m, "B", "A", "TRANSFORM", {{"TransformMatrix", nlohmann::json(std::vector<double>(16, 1e308))}});
  });
  ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
    auto plain = ShortestPath(ctx, m, {"A", "C", std::nullopt, std::nullopt});
    ASSERT_TRUE(plain) << plain.error().what();
    EXPECT_EQ(NodesOf(*plain), "A,C");
    EXPECT_EQ((*plain)->TotalMetric(), 1);
    auto empty = cache::NewCache();
    auto cached = ShortestPathWithCache(ctx, m, {"A", "C", std::nullopt, std::nullopt}, *empty);
    ASSERT_TRUE(cached) << cached.error().what();
    EXPECT_EQ(NodesOf(*cached), "A,C");
    auto nearest = NearestNeighborRoute(ctx, m, {"A", {"B", "C"}, std::nullopt, std::nullopt});
    ASSERT_TRUE(nearest) << nearest.error().what();
    EXPECT_TRUE(std::isfinite((*nearest)->TotalMetric()));
    auto none = ShortestPath(ctx, m, {"A", "B", std::nullopt, EdgeTypes{{"TRANSFORM", std::nullopt}}});
    if (none) {
      EXPECT_TRUE(std::isfinite((*none)->TotalMetric())) << NodesOf(*none);
    }
  });
}

// A step over a TRANSFORM edge costs exactly what the transform lookup
// between its two nodes measures, both ways: on a tree of turned and moved
// frames the only route between two neighbours is their edge.
TEST(ShortestPathTest, AStepCostsTheLengthTheTransformLookupMeasures) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> offset(-50, 50), turn(-180, 180);
  std::vector<std::string> nodes;
  std::vector<TestEdge> edges;
  for (int i = 0; i < 40; ++i) {
    nodes.push_back("n" + std::to_string(i));
    if (i > 0) {
      const int parent = std::uniform_int_distribution<int>(0, i - 1)(random);
      edges.push_back({"n" + std::to_string(parent), nodes.back(), "TRANSFORM", offset(random), offset(random),
                       offset(random), turn(random)});
    }
  }
  auto map = TestMap(nodes, edges);
  ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
    for (const auto& e : edges) {
      for (const auto& [from, to] : {std::pair{e.from, e.to}, std::pair{e.to, e.from}}) {
        auto route = ShortestPath(ctx, m, {from, to, std::nullopt, std::nullopt});
        ASSERT_TRUE(route) << route.error().what();
        ASSERT_EQ((*route)->Len(), 1u);
        auto tf = transform::LookupTransform(ctx, m, from, to);
        ASSERT_TRUE(tf) << tf.error().what();
        EXPECT_EQ((*route)->TotalMetric(), tf->Translation.value_or(::tarvo::transform::Vector3{}).Length())
            << from << " to " << to;
      }
    }
  });
}

// The walk the shortest path is defined as: StaticTraverse from the start,
// every step costing the length of the transform lookup between its nodes,
// cut off once longer than the best route, the last best route found.
Result<Route> WalkedShortestPath(const Context& ctx, const MapReadAccessor& m, const ShortestPathParams& params) {
  Route best;
  auto walked = StaticTraverse(
      ctx, m, params.StartNodeID,
      [&](const Context& c, const Route& soFar, const EdgeWithDirection& step) -> double {
        if (!IsEdgeAllowed(step, params.EdgeTypes) || !IsNodeAllowed(step.To(), params.NodeTypes)) {
          return -1;
        }
        auto tf = transform::LookupTransform(c, m, step.From().ID(), step.To().ID());
        if (!tf) {
          return -1;
        }
        const double length = tf->Translation.value_or(::tarvo::transform::Vector3{}).Length();
        if (best != nullptr && soFar->TotalMetric() + length > best->TotalMetric()) {
          return -1;
        }
        return length;
      },
      [&](const Context&, const Route& route) {
        if (route->Last()->To().ID() == params.EndNodeID) {
          best = route;
        }
        return false;
      });
  if (!walked) {
    return Fail(walked.error(), "traversal error");
  }
  if (best == nullptr) {
    return Fail("no path found from \"{}\" to \"{}\"", params.StartNodeID, params.EndNodeID);
  }
  return best;
}

// A random connected map of n0 ... n<nodes - 1> (every fifth of type
// "dock") on whole-numbered points, full of routes of equal length: a tree
// of TRANSFORM edges, and more edges of the types "TRANSFORM", "link" and
// "oneway" between random pairs.
std::shared_ptr<Map> RandomMap(std::mt19937& random, int nodeCount) {
  std::uniform_int_distribution<int> coordinate(0, 6), pick(0, nodeCount - 1), kind(0, 9);
  std::vector<std::string> nodes;
  std::vector<std::array<int, 2>> at;
  for (int i = 0; i < nodeCount; ++i) {
    nodes.push_back("n" + std::to_string(i) + (i % 5 == 0 ? ":dock" : ""));
    at.push_back({coordinate(random), coordinate(random)});
  }
  std::vector<TestEdge> edges;
  std::set<std::pair<int, int>> joined;
  for (int i = 1; i < nodeCount; ++i) {  // a tree keeps the map connected
    const int j = std::uniform_int_distribution<int>(0, i - 1)(random);
    joined.insert({std::min(i, j), std::max(i, j)});
    edges.push_back({"n" + std::to_string(j), "n" + std::to_string(i), "TRANSFORM", double(at[i][0] - at[j][0]),
                     double(at[i][1] - at[j][1])});
  }
  for (int e = 0; e < 2 * nodeCount; ++e) {
    const int a = pick(random), b = pick(random);
    if (a == b || !joined.insert({std::min(a, b), std::max(a, b)}).second) {
      continue;
    }
    const int k = kind(random);
    const std::string type = k < 6 ? "TRANSFORM" : k < 8 ? "link" : "oneway";
    edges.push_back({"n" + std::to_string(a), "n" + std::to_string(b), type, double(at[b][0] - at[a][0]),
                     double(at[b][1] - at[a][1])});
  }
  return TestMap(nodes, edges);
}

// Searches between random nodes of n0 ... n<nodes - 1> (the first query to
// a node that is not there) under every kind of filter (the first few
// only, where given) answer what the walk answers: the same route, step for
// step, and the same total.
void ExpectTheWalksAnswers(Map& map, std::mt19937& random, int nodeCount, int queries,
                           std::size_t filterCount = 5) {
  std::uniform_int_distribution<int> pick(0, nodeCount - 1);
  using ET = std::optional<EdgeTypes>;
  using NT = std::optional<NodeTypes>;
  std::vector<std::pair<NT, ET>> filters = {
      {std::nullopt, std::nullopt},
      {std::nullopt, ET{{{"oneway", EdgeParams{.Directed = true}}, {"TRANSFORM", std::nullopt}}}},
      {std::nullopt, ET{{{"TRANSFORM", std::nullopt}}}},
      {std::nullopt, ET{{{"TRANSFORM", EdgeParams{.Directed = true}}, {"link", std::nullopt}}}},
      {NT{{{"thing", {}}}}, std::nullopt},
  };
  filters.resize(std::min(filters.size(), filterCount));
  ReadMap(map, [&](const Context& ctx, const MapReadAccessor& m) {
    for (int query = 0; query < queries; ++query) {
      const std::string start = "n" + std::to_string(pick(random));
      const std::string end = query == 0 ? "ghost" : "n" + std::to_string(pick(random));
      for (const auto& [nodeTypes, edgeTypes] : filters) {
        const ShortestPathParams params{start, end, nodeTypes, edgeTypes};
        auto searched = ShortestPath(ctx, m, params);
        auto walked = WalkedShortestPath(ctx, m, params);
        ASSERT_EQ(searched.has_value(), walked.has_value()) << start << " to " << end;
        if (!walked) {
          EXPECT_EQ(searched.error().what(), walked.error().what());
          continue;
        }
        EXPECT_EQ(NodesOf(*searched), NodesOf(*walked)) << start << " to " << end;
        EXPECT_EQ((*searched)->TotalMetric(), (*walked)->TotalMetric());
        ASSERT_EQ((*searched)->Len(), (*walked)->Len());
        for (std::size_t i = 0; i < (*walked)->Len(); ++i) {
          EXPECT_EQ((*searched)->Get(i)->Edge().ID(), (*walked)->Get(i)->Edge().ID());
          EXPECT_EQ((*searched)->Get(i)->IsBackwards(), (*walked)->Get(i)->IsBackwards());
          EXPECT_EQ((*searched)->Get(i)->Metric(), (*walked)->Get(i)->Metric());
        }
      }
    }
  });
}

// On random maps full of routes of equal length, with edges of other types
// measured through the TRANSFORM edges and with every kind of filter, the
// search answers what the walk answers.
TEST(ShortestPathTest, AnswersWhatTheWalkAnswers) {
  std::mt19937 random(11);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    constexpr int kNodes = 40;
    auto map = RandomMap(random, kNodes);
    ExpectTheWalksAnswers(*map, random, kNodes, 8);
  }
}

// The index the search keeps with a map follows each change of the map's
// structure: after every change below, made between searches, the search
// still answers what the walk answers. The changes are those a map's
// journal carries to the index (matrices moved, turned or set through the
// edge itself, nodes and edges added and deleted, a node deleted and one
// of the same id added in its place), those it cannot carry (the map
// information replaced, more changes at once than it keeps), and data
// changes that leave the structure as it is.
TEST(ShortestPathTest, TheKeptIndexFollowsEveryChangeOfTheMap) {
  constexpr int kNodes = 30;
  std::mt19937 random(5);
  auto map = RandomMap(random, kNodes);
  std::uniform_int_distribution<int> pick(0, kNodes - 1), coordinate(0, 6);
  const auto node = [&] { return "n" + std::to_string(pick(random)); };
  // A random edge of the type, or of any type for an empty one.
  const auto someEdge = [&](const MapAccessor& m, const std::string& type) {
    std::vector<std::string> ids;
    m.Edges().Run([&](const EdgeAccessor& e) {
      if (type.empty() || e.Type() == type) {
        ids.push_back(e.ID());
      }
      return true;
    });
    EXPECT_FALSE(ids.empty());
    return m.GetEdgeByID(ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(random)]).value();
  };
  // Two TRANSFORM edges between one pair of nodes would leave the lookup
  // free to measure either: the changes add none.
  const auto transformBetween = [](const MapAccessor& m, const std::string& a, const std::string& b) {
    return m.GetEdgeByID("TRANSFORM_" + a + "_to_" + b).has_value() ||
           m.GetEdgeByID("TRANSFORM_" + b + "_to_" + a).has_value();
  };
  const auto matrix = [&](double yaw) {
    return TestMatrix(coordinate(random) - 3, coordinate(random) - 3, 0, yaw);
  };
  struct Change {
    const char* what;
    std::function<void(const MapAccessor&)> make;
  };
  const std::vector<Change> changes = {
      {"a matrix moved",
       [&](const MapAccessor& m) { ASSERT_TRUE(someEdge(m, "TRANSFORM").SetData("TransformMatrix", matrix(0))); }},
      {"a matrix turned",
       [&](const MapAccessor& m) { ASSERT_TRUE(someEdge(m, "TRANSFORM").SetData("TransformMatrix", matrix(90))); }},
      {"a matrix set through the edge itself",
       [&](const MapAccessor& m) {
         auto edge = std::dynamic_pointer_cast<TransformEdge>(someEdge(m, "TRANSFORM").Raw());
         ASSERT_NE(edge, nullptr);
         edge->SetTransform(Context::Background(),
                            ::tarvo::transform::NewMatrix4FromSlice(matrix(45).get<std::vector<double>>()).value());
       }},
      {"a node deleted", [&](const MapAccessor& m) { ASSERT_TRUE(m.DeleteNode("n7")); }},
      {"a TRANSFORM edge added",
       [&](const MapAccessor& m) {
         const std::string a = node(), b = node();
         if (!transformBetween(m, a, b)) {
           (void)m.AddNewEdge(a, b, "TRANSFORM", {{"TransformMatrix", matrix(0)}}, {}, {});
         }
       }},
      {"a link added", [&](const MapAccessor& m) { (void)m.AddNewEdge(node(), node(), "link", {}, {}, {}); }},
      {"an edge deleted", [&](const MapAccessor& m) { ASSERT_TRUE(m.DeleteEdge(someEdge(m, "").ID())); }},
      {"a node added and joined",
       [&](const MapAccessor& m) {
         AddNode(m, "n7", "dock");
         AddEdge(m, "n7", node(), "TRANSFORM", {{"TransformMatrix", matrix(0)}});
         AddEdge(m, node(), "n7", "oneway");
       }},
      {"a node deleted and one of its id added in its place",
       [&](const MapAccessor& m) {
         ASSERT_TRUE(m.DeleteNode("n3"));
         AddNode(m, "n3");
         AddEdge(m, "n3", "n4", "TRANSFORM", {{"TransformMatrix", matrix(180)}});
         AddEdge(m, "n9", "n3", "TRANSFORM", {{"TransformMatrix", matrix(0)}});
       }},
      {"node data and a link's data",
       [&](const MapAccessor& m) {
         ASSERT_TRUE(m.GetNode(node())->SetData("k", 1));
         ASSERT_TRUE(someEdge(m, "link").SetData("k", 2));
       }},
      {"the map information replaced", [&](const MapAccessor& m) { m.SetMapInfo({{"k", "v"}}); }},
      {"more changes than the journal keeps",
       [&](const MapAccessor& m) {
         for (int i = 0; i < 600; ++i) {
           AddNode(m, "leaf");
           ASSERT_TRUE(m.DeleteNode("leaf"));
         }
         ASSERT_TRUE(someEdge(m, "TRANSFORM").SetData("TransformMatrix", matrix(0)));
       }},
      {"a self-loop added and a matrix moved",
       [&](const MapAccessor& m) {
         const std::string at = node();
         (void)m.AddNewEdge(at, at, "TRANSFORM", {{"TransformMatrix", matrix(0)}}, {}, {});
         ASSERT_TRUE(someEdge(m, "TRANSFORM").SetData("TransformMatrix", matrix(0)));
       }},
  };
  // Filtered searches share the index with the others: two filters do.
  ExpectTheWalksAnswers(*map, random, kNodes, 4, 2);
  for (int round = 0; round < 2; ++round) {
    for (const auto& change : changes) {
      SCOPED_TRACE(change.what);
      Write(*map, change.make);
      ExpectTheWalksAnswers(*map, random, kNodes, 3, 2);
    }
  }
}

// What the search keeps of a map between calls follows the map's changes.
TEST(ShortestPathTest, AChangedMapIsSearchedAsItIsNow) {
  auto map = TestMap({"A", "B", "C"}, {{"A", "B", "TRANSFORM", 1, 0, 0}, {"B", "C", "TRANSFORM", 1, 0, 0},
                                       {"A", "C", "TRANSFORM", 1, 0, 0}});
  const auto route = [&] {
    std::string nodes;
    ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
      auto found = ShortestPath(ctx, m, {"A", "C", std::nullopt, std::nullopt});
      nodes = found ? NodesOf(*found) : found.error().what();
    });
    return nodes;
  };
  EXPECT_EQ(route(), "A,C");
  Write(*map, [](const MapAccessor& m) {
    auto edge = m.GetEdgeByID("TRANSFORM_A_to_C");
    ASSERT_TRUE(edge);
    ASSERT_TRUE(edge->SetData("TransformMatrix", TestMatrix(5, 0, 0, 0)));
  });
  EXPECT_EQ(route(), "A,B,C");
  Write(*map, [](const MapAccessor& m) { ASSERT_TRUE(m.DeleteNode("B")); });
  EXPECT_EQ(route(), "A,C");
  Write(*map, [](const MapAccessor& m) { ASSERT_TRUE(m.DeleteNode("C")); });
  EXPECT_EQ(route(), R"(no path found from "A" to "C")");
}

TEST(ShortestPathTest, Cases) {
  auto map = Corner();
  using ET = std::optional<EdgeTypes>;
  using NT = std::optional<NodeTypes>;
  struct Case {
    const char* name;
    std::string start, end;
    NT nodeTypes;
    ET edgeTypes;
    std::string nodes;  // the route, or empty when an error is expected
    double total;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"no filters: the link costs the distance of its frames", "A", "C", std::nullopt, std::nullopt, "A,C", 5, ""},
           {"TRANSFORM edges only", "A", "C", std::nullopt, ET{{{"TRANSFORM", std::nullopt}}}, "A,B,C", 7, ""},
           {"an undirected type backwards", "C", "A", std::nullopt, ET{{{"link", std::nullopt}}}, "C,A", 5, ""},
           {"a directed type forwards", "C", "D", std::nullopt, ET{{{"oneway", EdgeParams{.Directed = true}}}}, "C,D", 1,
            ""},
           {"a directed type not backwards", "D", "C", std::nullopt, ET{{{"oneway", EdgeParams{.Directed = true}}}}, "",
            0, "no path found from \"D\" to \"C\""},
           {"an empty edge table allows nothing", "A", "C", std::nullopt, ET{EdgeTypes{}}, "", 0,
            "no path found from \"A\" to \"C\""},
           {"an empty node table allows nothing", "A", "C", NT{NodeTypes{}}, std::nullopt, "", 0,
            "no path found from \"A\" to \"C\""},
           {"node types limit where a step may go", "A", "D", NT{{{"thing", {}}}}, std::nullopt, "", 0,
            "no path found from \"A\" to \"D\""},
           {"the start node's type is not tested", "D", "A", NT{{{"thing", {}}}}, std::nullopt, "D,C,A", 6, ""},
           {"no TRANSFORM chain: the step is left out", "X", "Y", std::nullopt, std::nullopt, "", 0,
            "no path found from \"X\" to \"Y\""},
           {"a missing end", "A", "ghost", std::nullopt, std::nullopt, "", 0, "no path found from \"A\" to \"ghost\""},
           {"a missing start", "ghost", "A", std::nullopt, std::nullopt, "", 0,
            "traversal error: current node not found: ghost"},
       }) {
    SCOPED_TRACE(c.name);
    ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
      const ShortestPathParams params{c.start, c.end, c.nodeTypes, c.edgeTypes};
      auto plain = ShortestPath(ctx, m, params);
      auto empty = cache::NewCache();
      auto cached = ShortestPathWithCache(ctx, m, params, *empty);
      if (!c.error.empty()) {
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().what(), c.error);
        ASSERT_FALSE(cached);
        return;
      }
      ASSERT_TRUE(plain) << plain.error().what();
      EXPECT_EQ(NodesOf(*plain), c.nodes);
      EXPECT_NEAR((*plain)->TotalMetric(), c.total, 1e-9);
      ASSERT_TRUE(cached) << cached.error().what();
      EXPECT_EQ(NodesOf(*cached), c.nodes);
    });
  }
  ReadMap(*map, [](const Context& ctx, const MapReadAccessor& m) {
    auto empty = cache::NewCache();
    auto missing = ShortestPathWithCache(ctx, m, {"A", "ghost", std::nullopt, std::nullopt}, *empty);
    EXPECT_EQ(missing.error().what(), "no path found with cache from \"A\" to \"ghost\"");
    auto [cancelled, cancel] = WithCancel(ctx);
    cancel();
    auto ended = ShortestPath(cancelled, m, {"A", "C", std::nullopt, std::nullopt});
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is(core::ErrCanceled));
    EXPECT_EQ(ended.error().what(), "traversal error: context canceled");
  });
}

TEST(ShortestPathTest, TheCachedSearchLeavesItsPrefixesAndEndsAtAKnownRoute) {
  auto map = TestMap({"A", "B", "C", "D", "E"}, {{"A", "B", "TRANSFORM", 1, 0, 0},
                                                 {"B", "C", "TRANSFORM", 1, 0, 0},
                                                 {"C", "D", "TRANSFORM", 1, 0, 0},
                                                 {"D", "E", "TRANSFORM", 1, 0, 0}});
  ReadMap(*map, [](const Context& ctx, const MapReadAccessor& m) {
    auto routes = cache::NewCache();
    auto found = ShortestPathWithCache(ctx, m, {"A", "C", std::nullopt, std::nullopt}, *routes);
    ASSERT_TRUE(found);
    EXPECT_EQ(NodesOf(*found), "A,B,C");
    ASSERT_TRUE(routes->Get("A", "B"));
    ASSERT_TRUE(routes->Get("C", "A"));
    EXPECT_EQ(NodesOf(routes->Get("C", "A")), "C,B,A");
    EXPECT_EQ(routes->Get("B", "C"), nullptr) << "only routes from the start";

    // A known route from a reached node to the end finishes the search: the
    // cache claims E is 0.5 from D, which no search would find.
    routes->Set(NewRouteInfo({NewEdgeInfoWithMetric(*m.GetEdgeByID("TRANSFORM_D_to_E"), false, 0.5)}));
    auto early = ShortestPathWithCache(ctx, m, {"C", "E", std::nullopt, std::nullopt}, *routes);
    ASSERT_TRUE(early);
    EXPECT_EQ(NodesOf(*early), "C,D,E");
    EXPECT_NEAR((*early)->TotalMetric(), 1.5, 1e-9);
    EXPECT_NEAR(routes->Get("E", "C")->TotalMetric(), 1.5, 1e-9);
  });
}

TEST(NearestNeighborTest, Cases) {
  // S with a at 2 and b at 1 on the x axis, c and d at 3 on either side.
  auto map = TestMap({"S", "a", "b", "c", "d", "far"},
                     {{"S", "a", "TRANSFORM", 2, 0, 0},
                      {"S", "b", "TRANSFORM", 1, 0, 0},
                      {"S", "c", "TRANSFORM", 0, 3, 0},
                      {"S", "d", "TRANSFORM", 0, -3, 0}});
  ReadMap(*map, [](const Context& ctx, const MapReadAccessor& m) {
    auto empty = cache::NewCache();
    struct Case {
      const char* name;
      NearestNeighborParams params;
      std::string nearest;
      std::string error;  // of NearestNeighbor
      std::string routeError;  // of NearestNeighborRoute
    };
    for (const Case& c : std::vector<Case>{
             {"the nearest", {"S", {"a", "b", "c"}, std::nullopt, std::nullopt}, "b", "", ""},
             {"of equal lengths the one reached last", {"S", {"c", "d"}, std::nullopt, std::nullopt}, "d", "", ""},
             {"no start", {"", {"a"}, std::nullopt, std::nullopt}, "", "invalid request: startNodeId is required",
              "invalid nearest neighbor request: startNodeId is required"},
             {"no candidates", {"S", {}, std::nullopt, std::nullopt}, "", "invalid request: neighbors is required",
              "invalid nearest neighbor request: neighbors is required"},
             {"unreachable candidates", {"S", {"far", "ghost"}, std::nullopt, std::nullopt}, "",
              "no nearest neighbour route found from node \"S\" to any of the provided nodes: [far ghost]",
              "no nearest neighbour route found from node \"S\" to any of the provided nodes: [far ghost]"},
         }) {
      SCOPED_TRACE(c.name);
      auto node = NearestNeighbor(ctx, m, c.params);
      auto route = NearestNeighborRoute(ctx, m, c.params);
      auto cached = NearestNeighborWithCache(ctx, m, c.params, *empty);
      if (c.nearest.empty()) {
        ASSERT_FALSE(node);
        EXPECT_EQ(node.error().what(), c.error);
        ASSERT_FALSE(route);
        EXPECT_EQ(route.error().what(), c.routeError);
        EXPECT_FALSE(cached);
        continue;
      }
      ASSERT_TRUE(node) << node.error().what();
      EXPECT_EQ(node->ID(), c.nearest);
      ASSERT_TRUE(route);
      EXPECT_EQ(NodesOf(*route), "S," + c.nearest);
      ASSERT_TRUE(cached);
      EXPECT_EQ(cached->ID(), c.nearest);
    }
    auto missed = NearestNeighborRouteWithCache(ctx, m, {"S", {"far"}, std::nullopt, std::nullopt}, *empty);
    EXPECT_EQ(missed.error().what(),
              "no nearest neighbor route found with cache from node \"S\" to any of the provided nodes: [far]");
  });
}

// Random maps of points in the plane: a spanning tree of TRANSFORM edges
// (pure translations, so the lookup between any two nodes is the distance
// of their points) and random extra edges of other types, some directed;
// ShortestPath against Floyd-Warshall over the same allowed steps.
TEST(ShortestPathTest, MatchesABruteForceSearchOnRandomMaps) {
  std::mt19937 random(20261228);
  std::uniform_real_distribution<double> coordinate(-10, 10);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int n = 3 + static_cast<int>(random() % 8);
    std::vector<double> x(n), y(n);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      x[i] = coordinate(random);
      y[i] = coordinate(random);
      ids.push_back("n" + std::to_string(i));
    }
    std::vector<TestEdge> edges;
    // Steps the search may take: allowed[i][j].
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::vector<double>> dist(n, std::vector<double>(n, inf));
    auto length = [&](int i, int j) { return std::hypot(x[j] - x[i], y[j] - y[i]); };
    const bool transformsWalked = random() % 2 == 0;
    for (int i = 1; i < n; ++i) {
      const int parent = static_cast<int>(random() % i);
      edges.push_back({ids[parent], ids[i], "TRANSFORM", x[i] - x[parent], y[i] - y[parent], 0});
      if (transformsWalked) {
        dist[parent][i] = dist[i][parent] = length(parent, i);
      }
    }
    for (int k = 0; k < n; ++k) {
      const int i = static_cast<int>(random() % n);
      const int j = static_cast<int>(random() % n);
      if (i == j) {
        continue;
      }
      const bool directed = random() % 2 == 0;
      const std::string type = directed ? "oneway" : "link";
      if (std::find_if(edges.begin(), edges.end(), [&](const TestEdge& e) {
            return e.type == type && e.from == ids[i] && e.to == ids[j];
          }) != edges.end()) {
        continue;
      }
      edges.push_back({ids[i], ids[j], type});
      dist[i][j] = std::min(dist[i][j], length(i, j));
      if (!directed) {
        dist[j][i] = std::min(dist[j][i], length(i, j));
      }
    }
    for (int k = 0; k < n; ++k) {
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          dist[i][j] = std::min(dist[i][j], dist[i][k] + dist[k][j]);
        }
      }
    }
    EdgeTypes types{{"link", std::nullopt}, {"oneway", EdgeParams{.Directed = true}}};
    if (transformsWalked) {
      types["TRANSFORM"] = std::nullopt;
    }
    auto map = TestMap(ids, edges);
    ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
      for (int s = 0; s < n; ++s) {
        for (int t = 0; t < n; ++t) {
          if (s == t) {
            continue;
          }
          auto found = ShortestPath(ctx, m, {ids[s], ids[t], std::nullopt, types});
          if (dist[s][t] == inf) {
            EXPECT_FALSE(found) << ids[s] << " to " << ids[t];
            continue;
          }
          ASSERT_TRUE(found) << ids[s] << " to " << ids[t] << ": " << found.error().what();
          EXPECT_NEAR((*found)->TotalMetric(), dist[s][t], 1e-6) << ids[s] << " to " << ids[t];
          // The route is a chain of allowed steps from s to t.
          EXPECT_EQ((*found)->First()->From().ID(), ids[s]);
          EXPECT_EQ((*found)->Last()->To().ID(), ids[t]);
          double sum = 0;
          for (std::size_t k = 0; k < (*found)->Len(); ++k) {
            const auto step = (*found)->Get(k);
            if (k > 0) {
              EXPECT_EQ(step->From().ID(), (*found)->Get(k - 1)->To().ID());
            }
            EXPECT_TRUE(IsEdgeAllowed(step->Step(), types));
            sum += step->Metric();
          }
          EXPECT_NEAR(sum, (*found)->TotalMetric(), 1e-9);
          auto fresh = cache::NewCache();
          auto cached = ShortestPathWithCache(ctx, m, {ids[s], ids[t], std::nullopt, types}, *fresh);
          ASSERT_TRUE(cached);
          EXPECT_NEAR((*cached)->TotalMetric(), dist[s][t], 1e-6);
        }
      }
    });
  }
}

}  // namespace
}  // namespace tarvo::graph::traverse::spatial::shortest_path
