// The robot's GraphNav graph into a map graph: FromGraphNav of a chain of
// 2,000 waypoints (annotations serialised twice over, poses turned into
// matrices, five transactions). Beside it, as the baseline, the same nodes
// and edges with the same data added directly with AddNewNode and
// AddNewEdge in five transactions. Both are warmed up untimed and take turns
// at going first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "internal/maps/adapters/spot/converter.h"
#include "internal/maps/adapters/spot/spot_graph_test_util.h"

namespace tarvo {
namespace {

// One reference graph is converted untimed, and Elements splits it into five lists in write order.
// ConvertRound and BareRound then alternate over the same content. The reference's element count
// is the yardstick, and both rounds compare their own map with it after their clock has stopped.
// The order of the lists matters because BareRound writes them one after another, so the nodes an
// edge joins have to come in the same list or an earlier one.
constexpr int kWaypoints = 2000;

// One node or edge held outside any transaction. A node keeps its id in from and leaves to empty,
// which is how BareRound tells the two apart.
struct Element {
  std::string from, to, type;
  graph::DataMap data;
  graph::ExternalDataMap external;
};

// The converter's output as plain elements, by transaction.
std::vector<std::vector<Element>> Elements(graph::Map& map) {
  std::vector<std::vector<Element>> out(5);
  (void)map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    const auto take = [](const auto& from, Element& e) {
      from.Data().Run([&](const std::string& k, const nlohmann::json& v) {
        e.data.emplace(k, v);
        return true;
      });
      from.ExternalData().Run([&](const std::string& k, const std::shared_ptr<const graph::ExternalData>& v) {
        e.external.emplace(k, v);
        return true;
      });
    };
    m.Nodes().Run([&](const graph::NodeReadAccessor& n) {
      Element e{n.ID(), "", n.Type(), {}, {}};
      take(n, e);
      // Waypoints go to list 0, objects to 3 and the remaining nodes to 2. Nodes are walked before
      // edges, so in lists 2 and 3 they stand ahead of the edges.
      out[n.Type() == maps::spot::kWaypointNodeType ? 0 : n.Type() == maps::spot::kObjectNodeType ? 3 : 2].push_back(e);
      return true;
    });
    m.Edges().Run([&](const graph::EdgeReadAccessor& edge) {
      Element e{edge.From().ID(), edge.To().ID(), edge.Type(), {}, {}};
      take(edge, e);
      const std::string from = edge.From().ID();
      // An edge from "seed" to a waypoint lands in list 2, after the waypoint itself in list 0,
      // while one to an object joins that object in list 3.
      const int tx = from == "odom" ? 4 : from == "seed" ? (edge.To().Type() == maps::spot::kObjectNodeType ? 3 : 2) : 1;
      out[tx].push_back(e);
      return true;
    });
    return Ok();
  });
  return out;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::size_t Count(graph::Map& map) {
  std::size_t n = 0;
  (void)map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    n = m.NumNodes() + m.NumEdges();
    return Ok();
  });
  return n;
}

double ConvertRound(const bosdyn::api::graph_nav::Graph& g, std::size_t want) {
  const auto start = std::chrono::steady_clock::now();
  auto map = maps::spot::FromGraphNav(Context::Background(), g, "seed");
  // The time is taken before the check, and the map is destroyed only on return, so neither
  // counting nor teardown is in the result.
  const double ms = Since(start);
  if (!map || Count(**map) != want) {
    std::fprintf(stderr, "the conversion failed or wrote another graph\n");
  }
  return ms;
}

double BareRound(const std::vector<std::vector<Element>>& elements, std::size_t want) {
  auto map = graph::NewMap();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& tx : elements) {
    (void)map->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
      for (const auto& e : tx) {
        if (e.to.empty()) {
          (void)m.AddNewNode(e.from, e.type, e.data, e.external, {});
        } else {
          (void)m.AddNewEdge(e.from, e.to, e.type, e.data, e.external, {});
        }
      }
      return Ok();
    });
  }
  const double ms = Since(start);
  // The adds drop their statuses, so this count is what reveals an element that did not go in.
  if (Count(*map) != want) {
    std::fprintf(stderr, "the baseline wrote %zu elements\n", Count(*map));
  }
  return ms;
}

void BM_FromGraphNavBesideAddNewNodeAndEdge(benchmark::State& state) {
  constexpr int kRounds = 6;
  const auto g = maps::spot::testutil::ChainGraph(kWaypoints);
  auto reference = maps::spot::FromGraphNav(Context::Background(), g, "seed");
  if (!reference) {
    state.SkipWithError("the conversion failed");
    return;
  }
  const std::size_t want = Count(**reference);
  const auto elements = Elements(**reference);
  double convertMs = 0;
  double bareMs = 0;
  for (auto _ : state) {
    (void)ConvertRound(g, want);
    (void)BareRound(elements, want);
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        // Each round adds a sixth of its time, so six rounds of 12 ms give 6 × 12 / 6 = 12, a
        // mean. Six is even, so each side goes first three times.
        convertMs += ConvertRound(g, want) / kRounds;
        bareMs += BareRound(elements, want) / kRounds;
      } else {
        bareMs += BareRound(elements, want) / kRounds;
        convertMs += ConvertRound(g, want) / kRounds;
      }
    }
  }
  state.counters["from_graphnav_ms"] = convertMs;
  state.counters["add_new_node_edge_ms"] = bareMs;
  state.counters["graphnav_convert_ratio"] = bareMs > 0 ? convertMs / bareMs : 0;
}
// The sums are not reset between iterations, so a second iteration would double the reported
// means.
BENCHMARK(BM_FromGraphNavBesideAddNewNodeAndEdge)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
