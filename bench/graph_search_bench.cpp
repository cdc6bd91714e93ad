// The spatial searches of the map graph at scale.
//
// ShortestPath from one corner of a 100 x 100 grid of waypoints joined by
// TRANSFORM edges to the opposite corner, beside Boost.Graph's
// dijkstra_shortest_paths over the same grid with the same edge lengths
// (the distances of the jittered waypoints). The map's search runs over its
// index of the map, kept with the map while it does not change: the rounds
// after the first find it made (graph_search_boost_bench.cpp also measures
// the first search after a change).
//
// SortByShortestPath of 200 visit nodes on the same grid (greedy order, no
// refinement), whose searches run over a copy of the map's search index with
// every step's length measured once ("sort_cached_ms"), beside the same
// greedy order built with the nearest-neighbour search of the walk, which
// looks up every step's transform.
#include <benchmark/benchmark.h>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/waypoint_map.h"
#include "corelib/graph/map.h"
#include "corelib/graph/traverse/spatial/shortest-path/shortest_path.h"
#include "corelib/graph/traverse/spatial/shortest-path/sort.h"

namespace tarvo {
namespace {

namespace sp = graph::traverse::spatial::shortest_path;

constexpr int kSide = 100;
constexpr int kVisits = 200;

using bench::Since;
using bench::WaypointID;

// The waypoints: grid positions with a little jitter, so that routes of
// equal length are rare.
struct Grid {
  std::vector<double> x, y;
  struct Edge {
    int from, to;
  };
  std::vector<Edge> edges;

  Grid() {
    std::mt19937 random(100);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    for (int r = 0; r < kSide; ++r) {
      for (int c = 0; c < kSide; ++c) {
        x.push_back(c + jitter(random));
        y.push_back(r + jitter(random));
      }
    }
    for (int r = 0; r < kSide; ++r) {
      for (int c = 0; c < kSide; ++c) {
        const int i = r * kSide + c;
        if (c + 1 < kSide) {
          edges.push_back({i, i + 1});
        }
        if (r + 1 < kSide) {
          edges.push_back({i, i + kSide});
        }
      }
    }
  }
  double Length(const Edge& e) const { return std::hypot(x[e.to] - x[e.from], y[e.to] - y[e.from]); }
};

const Grid& TheGrid() {
  static const Grid grid;
  return grid;
}

std::shared_ptr<graph::Map> GridMap() {
  const Grid& grid = TheGrid();
  return bench::TranslationMap(grid.x, grid.y, grid.edges, "grid map");
}

struct Timed {
  double ms = 0;
  double length = 0;
};

Timed MapRound(graph::Map& map) {
  Timed t;
  (void)map.Read(Context::Background(), [&](const Context& ctx, graph::MapReadAccessor m) -> Status {
    const auto start = std::chrono::steady_clock::now();
    auto route = sp::ShortestPath(ctx, m, {WaypointID(0), WaypointID(kSide * kSide - 1), std::nullopt, std::nullopt});
    t.ms = Since(start);
    if (!route) {
      std::fprintf(stderr, "shortest path failed: %s\n", route.error().what().c_str());
      return Ok();
    }
    t.length = (*route)->TotalMetric();
    return Ok();
  });
  return t;
}

using BoostGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS, boost::no_property,
                                         boost::property<boost::edge_weight_t, double>>;

Timed BoostRound() {
  const Grid& grid = TheGrid();
  Timed t;
  const auto start = std::chrono::steady_clock::now();
  BoostGraph g(kSide * kSide);
  for (const auto& e : grid.edges) {
    boost::add_edge(e.from, e.to, grid.Length(e), g);
  }
  std::vector<double> distance(kSide * kSide);
  std::vector<BoostGraph::vertex_descriptor> predecessor(kSide * kSide);
  boost::dijkstra_shortest_paths(g, 0, boost::predecessor_map(predecessor.data()).distance_map(distance.data()));
  t.ms = Since(start);
  t.length = distance[kSide * kSide - 1];
  return t;
}

// Both sides warmed up untimed, then rounds in which they take turns at
// going first.
void BM_ShortestPathBesideBoostDijkstra(benchmark::State& state) {
  constexpr int kRounds = 4;
  auto map = GridMap();
  double mapMs = 0;
  double boostMs = 0;
  Timed mapLast, boostLast;
  for (auto _ : state) {
    (void)MapRound(*map);
    (void)BoostRound();
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        mapLast = MapRound(*map);
        boostLast = BoostRound();
      } else {
        boostLast = BoostRound();
        mapLast = MapRound(*map);
      }
      mapMs += mapLast.ms / kRounds;
      boostMs += boostLast.ms / kRounds;
    }
  }
  if (std::abs(mapLast.length - boostLast.length) > 1e-6) {
    std::fprintf(stderr, "the two searches disagree: %.9f against %.9f\n", mapLast.length, boostLast.length);
  }
  state.counters["shortest_path_ms"] = mapMs;
  state.counters["boost_dijkstra_ms"] = boostMs;
  state.counters["shortest_path_ratio"] = boostMs > 0 ? mapMs / boostMs : 0;
  state.counters["route_length"] = mapLast.length;
}
BENCHMARK(BM_ShortestPathBesideBoostDijkstra)->Iterations(1)->Unit(benchmark::kMillisecond);

std::set<std::string> VisitNodes() {
  std::mt19937 random(200);
  std::uniform_int_distribution<int> pick(1, kSide * kSide - 1);
  std::set<std::string> visits;
  while (visits.size() < kVisits) {
    visits.insert(WaypointID(pick(random)));
  }
  return visits;
}

struct Ordered {
  double ms = 0;
  std::vector<std::string> order;
};

Ordered SortRound(graph::Map& map, const std::set<std::string>& visits) {
  Ordered o;
  (void)map.Read(Context::Background(), [&](const Context& ctx, graph::MapReadAccessor m) -> Status {
    const auto start = std::chrono::steady_clock::now();
    auto sorted = sp::SortByShortestPath(ctx, m, {WaypointID(0), visits, std::nullopt, std::nullopt, std::nullopt});
    o.ms = Since(start);
    if (sorted) {
      o.order = sorted->Path.IDs();
    }
    return Ok();
  });
  return o;
}

// The same greedy order with the uncached nearest-neighbour search.
Ordered UncachedRound(graph::Map& map, const std::set<std::string>& visits) {
  Ordered o;
  (void)map.Read(Context::Background(), [&](const Context& ctx, graph::MapReadAccessor m) -> Status {
    const auto start = std::chrono::steady_clock::now();
    std::set<std::string> remaining = visits;
    o.order = {WaypointID(0)};
    while (!remaining.empty()) {
      auto next = sp::NearestNeighbor(ctx, m, {o.order.back(), remaining, std::nullopt, std::nullopt});
      if (!next) {
        break;
      }
      o.order.push_back(next->ID());
      remaining.erase(o.order.back());
    }
    o.ms = Since(start);
    return Ok();
  });
  return o;
}

void BM_SortByShortestPathWithAndWithoutCache(benchmark::State& state) {
  constexpr int kRounds = 2;
  auto map = GridMap();
  const auto visits = VisitNodes();
  double cachedMs = 0;
  double uncachedMs = 0;
  Ordered cached, uncached;
  for (auto _ : state) {
    (void)SortRound(*map, visits);
    (void)UncachedRound(*map, visits);
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        cached = SortRound(*map, visits);
        uncached = UncachedRound(*map, visits);
      } else {
        uncached = UncachedRound(*map, visits);
        cached = SortRound(*map, visits);
      }
      cachedMs += cached.ms / kRounds;
      uncachedMs += uncached.ms / kRounds;
    }
  }
  if (cached.order != uncached.order || cached.order.size() != kVisits + 1) {
    std::fprintf(stderr, "the two orders differ (%zu and %zu nodes)\n", cached.order.size(), uncached.order.size());
  }
  state.counters["sort_cached_ms"] = cachedMs;
  state.counters["sort_uncached_ms"] = uncachedMs;
  state.counters["cache_ratio"] = cachedMs > 0 ? uncachedMs / cachedMs : 0;
}
BENCHMARK(BM_SortByShortestPathWithAndWithoutCache)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
