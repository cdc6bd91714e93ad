// The map graph's shortest path beside Boost.Graph's dijkstra_shortest_paths
// on the same random spatial graphs, in one run.
//
// The graph: N waypoints scattered over a square of side sqrt(N), each
// joining by TRANSFORM edges (a translation, no rotation) three more
// waypoints drawn from the cells around it, so that about 3N edges join near
// neighbours (60,000 for 20,000 waypoints). Every edge's length is the length of its translation, which is
// what both searches are given: Boost.Graph as its edge weights (its graph
// built anew each round, as a caller of it must), the map as its edges'
// matrices. The route asked for runs from the first waypoint to the last.
//
// The map's side is measured four times: warm, as repeated calls over a map
// that does not change find it (the search's index of the map is kept with
// the map between calls); the first search after a change of the map's
// structure (a waypoint joined and taken away again), whose index follows
// the change from the map's journal; the first after a TRANSFORM edge's
// matrix was written again, as an adapter writes a pose every frame; and the
// first after a change the journal cannot tell (the map information
// replaced), which makes the index anew from the map's stored objects. All
// must find the same route as Boost.Graph (the same nodes; real positions
// leave no ties) and the same length, which the run checks.
#include <benchmark/benchmark.h>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/waypoint_map.h"
#include "corelib/graph/map.h"
#include "corelib/graph/traverse/spatial/shortest-path/shortest_path.h"
#include "corelib/transform/transform.h"

namespace tarvo {
namespace {

namespace sp = graph::traverse::spatial::shortest_path;

using bench::Since;
using bench::WaypointID;

struct Scatter {
  std::vector<double> x, y;
  struct Edge {
    int from, to;
    double length;
  };
  std::vector<Edge> edges;

  Scatter(int nodes, int edgesPerNode) {
    std::mt19937 random(static_cast<unsigned>(nodes));
    const int side = static_cast<int>(std::ceil(std::sqrt(double(nodes))));
    std::uniform_real_distribution<double> place(0, side);
    std::vector<std::vector<int>> cells(static_cast<std::size_t>(side) * side);
    for (int i = 0; i < nodes; ++i) {
      x.push_back(place(random));
      y.push_back(place(random));
      cells[cellOf(i, side)].push_back(i);
    }
    std::set<std::pair<int, int>> joined;
    for (int i = 0; i < nodes; ++i) {
      std::vector<int> near;
      const int cx = std::min(side - 1, static_cast<int>(x[i]));
      const int cy = std::min(side - 1, static_cast<int>(y[i]));
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int ax = cx + dx, ay = cy + dy;
          if (ax < 0 || ay < 0 || ax >= side || ay >= side) {
            continue;
          }
          for (int j : cells[static_cast<std::size_t>(ay) * side + ax]) {
            if (j != i) {
              near.push_back(j);
            }
          }
        }
      }
      // Up to edgesPerNode new edges from a few more draws than that.
      for (int k = 0, made = 0; k < 4 * edgesPerNode && made < edgesPerNode && !near.empty(); ++k) {
        const int j = near[std::uniform_int_distribution<std::size_t>(0, near.size() - 1)(random)];
        if (!joined.insert({std::min(i, j), std::max(i, j)}).second) {
          continue;
        }
        ++made;
        // The length the map measures: the translation's own.
        const double length = transform::Vector3{x[j] - x[i], y[j] - y[i], 0}.Length();
        edges.push_back({i, j, length});
      }
    }
  }

  std::size_t cellOf(int i, int side) const {
    const int cx = std::min(side - 1, static_cast<int>(x[i]));
    const int cy = std::min(side - 1, static_cast<int>(y[i]));
    return static_cast<std::size_t>(cy) * side + cx;
  }
};

std::shared_ptr<graph::Map> MapOf(const Scatter& s) { return bench::TranslationMap(s.x, s.y, s.edges, "map"); }

struct Found {
  double ms = 0;
  double length = -1;
  std::vector<std::string> nodes;
};

Found MapSearch(graph::Map& map, int last) {
  Found f;
  (void)map.Read(Context::Background(), [&](const Context& ctx, graph::MapReadAccessor m) -> Status {
    const auto start = std::chrono::steady_clock::now();
    auto route = sp::ShortestPath(ctx, m, {WaypointID(0), WaypointID(last), std::nullopt, std::nullopt});
    f.ms = Since(start);
    if (!route) {
      std::fprintf(stderr, "shortest path failed: %s\n", route.error().what().c_str());
      return Ok();
    }
    f.length = (*route)->TotalMetric();
    f.nodes = (*route)->ToNodes()->IDs();
    return Ok();
  });
  return f;
}

// A change of the map's structure that the route does not see (a leaf
// waypoint joined to the first and taken away again).
void Touch(graph::Map& map, int round) {
  (void)map.ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
    const std::string leaf = "leaf-" + std::to_string(round);
    (void)m.AddNewNode(leaf, "waypoint", {}, {}, {});
    (void)m.AddNewEdge(WaypointID(0), leaf, "link", {}, {}, {});
    return m.DeleteNode(leaf);
  });
}

// The first edge's matrix written again, as it is.
void Rewrite(graph::Map& map, const Scatter& s) {
  (void)map.ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
    const auto& e = s.edges.front();
    auto edge = m.GetEdge(WaypointID(e.from), WaypointID(e.to), "TRANSFORM");
    if (!edge) {
      return Fail(edge.error());
    }
    return edge->SetData("TransformMatrix", nlohmann::json::array({1.0, 0.0, 0.0, s.x[e.to] - s.x[e.from], 0.0, 1.0,
                                                                   0.0, s.y[e.to] - s.y[e.from], 0.0, 0.0, 1.0, 0.0,
                                                                   0.0, 0.0, 0.0, 1.0}));
  });
}

// A change the map's journal does not follow: the map information node
// replaced.
void Replace(graph::Map& map, int round) {
  (void)map.ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
    m.SetMapInfo({{"round", round}});
    return Ok();
  });
}

using BoostGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS, boost::no_property,
                                         boost::property<boost::edge_weight_t, double>>;

Found BoostSearch(const Scatter& s, int last) {
  Found f;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t n = s.x.size();
  BoostGraph g(n);
  for (const auto& e : s.edges) {
    boost::add_edge(e.from, e.to, e.length, g);
  }
  std::vector<double> distance(n);
  std::vector<BoostGraph::vertex_descriptor> predecessor(n);
  boost::dijkstra_shortest_paths(g, 0, boost::predecessor_map(predecessor.data()).distance_map(distance.data()));
  f.ms = Since(start);
  if (predecessor[last] == static_cast<BoostGraph::vertex_descriptor>(last)) {
    return f;  // unreached
  }
  f.length = distance[last];
  for (auto v = static_cast<BoostGraph::vertex_descriptor>(last);; v = predecessor[v]) {
    f.nodes.insert(f.nodes.begin(), WaypointID(static_cast<int>(v)));
    if (v == 0) {
      break;
    }
  }
  return f;
}

// Warm-up rounds untimed, then rounds in which the two sides take turns at
// going first; the map's cold figure from rounds of their own.
void BM_ShortestPathBesideBoostOnRandomSpatialGraphs(benchmark::State& state) {
  constexpr int kRounds = 4;
  const int nodes = static_cast<int>(state.range(0));
  const Scatter scatter(nodes, 3);
  const int last = nodes - 1;
  auto map = MapOf(scatter);
  double warmMs = 0, changedMs = 0, rewrittenMs = 0, rebuiltMs = 0, boostMs = 0;
  Found mapLast, boostLast;
  bool same = true;
  for (auto _ : state) {
    (void)MapSearch(*map, last);
    (void)BoostSearch(scatter, last);
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        mapLast = MapSearch(*map, last);
        boostLast = BoostSearch(scatter, last);
      } else {
        boostLast = BoostSearch(scatter, last);
        mapLast = MapSearch(*map, last);
      }
      warmMs += mapLast.ms / kRounds;
      boostMs += boostLast.ms / kRounds;
      same = same && mapLast.nodes == boostLast.nodes && std::abs(mapLast.length - boostLast.length) <= 1e-9;
      const auto after = [&](double& ms, auto change) {
        change();
        const Found found = MapSearch(*map, last);
        ms += found.ms / kRounds;
        same = same && found.nodes == boostLast.nodes && std::abs(found.length - boostLast.length) <= 1e-9;
      };
      after(changedMs, [&] { Touch(*map, round); });
      after(rewrittenMs, [&] { Rewrite(*map, scatter); });
      after(rebuiltMs, [&] { Replace(*map, round); });
    }
  }
  if (!same || mapLast.length < 0) {
    std::fprintf(stderr, "the two searches disagree: %.9f (%zu nodes) against %.9f (%zu nodes)\n", mapLast.length,
                 mapLast.nodes.size(), boostLast.length, boostLast.nodes.size());
  }
  state.counters["edges"] = static_cast<double>(scatter.edges.size());
  const auto ratio = [&](double ms) { return boostMs > 0 ? ms / boostMs : 0; };
  state.counters["boost_dijkstra_ms"] = boostMs;
  state.counters["shortest_path_ms"] = warmMs;
  state.counters["shortest_path_ratio"] = ratio(warmMs);
  state.counters["changed_ms"] = changedMs;
  state.counters["changed_ratio"] = ratio(changedMs);
  state.counters["rewritten_ms"] = rewrittenMs;
  state.counters["rewritten_ratio"] = ratio(rewrittenMs);
  state.counters["rebuilt_ms"] = rebuiltMs;
  state.counters["rebuilt_ratio"] = ratio(rebuiltMs);
  state.counters["route_nodes"] = static_cast<double>(mapLast.nodes.size());
  state.counters["same_route"] = same ? 1 : 0;
}
BENCHMARK(BM_ShortestPathBesideBoostOnRandomSpatialGraphs)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
