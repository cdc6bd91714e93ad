// A dynamic map's "/traversal/spatial/sortByShortestPath" over 200 nodes
// with refinement, called through the inward service router as the
// platform's calls arrive; beside it, as the baseline, SortByShortestPath
// called directly on the same map in one read transaction with the same
// parameters. Both sides are warmed up untimed and take turns at going
// first.
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/maps_service_bench_util.h"
#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "corelib/graph/traverse/spatial/shortest-path/sort.h"

namespace tarvo {
namespace {

namespace sp = graph::traverse::spatial::shortest_path;

constexpr int kWidth = 20;
constexpr int kHeight = 10;  // 200 nodes
constexpr int kRounds = 3;

std::string GridID(int x, int y) { return fmt::format("g-{}-{}", x, y); }

void BM_SortByShortestPathBesideTheLibrary(benchmark::State& state) {
  bench::RoutedMap lab;
  if (!lab.error().empty()) {
    state.SkipWithError(lab.error().c_str());
    return;
  }
  auto& map = lab.map();
  // A grid of frames joined to their right and upper neighbours by TRANSFORM
  // edges one metre long.
  std::vector<std::string> ids;
  auto built = map.Map()->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
    for (int x = 0; x < kWidth; ++x) {
      for (int y = 0; y < kHeight; ++y) {
        ids.push_back(GridID(x, y));
        if (auto added = m.AddNewNode(ids.back(), "FRAME", {}, {}, {}).second; !added) {
          return added;
        }
      }
    }
    for (int x = 0; x < kWidth; ++x) {
      for (int y = 0; y < kHeight; ++y) {
        for (auto [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}}) {
          if (x + dx >= kWidth || y + dy >= kHeight) {
            continue;
          }
          const std::vector<double> matrix = {1, 0, 0, double(dx), 0, 1, 0, double(dy), 0, 0, 1, 0, 0, 0, 0, 1};
          if (auto added = m.AddNewEdge(GridID(x, y), GridID(x + dx, y + dy), "TRANSFORM",
                                        {{"TransformMatrix", matrix}}, {}, {})
                               .second;
              !added) {
            return added;
          }
        }
      }
    }
    return Ok();
  });
  if (!built) {
    state.SkipWithError(built.error().what().c_str());
    return;
  }
  const std::string payload =
      nlohmann::json{{"startNodeId", GridID(0, 0)}, {"visitNodeIds", ids}, {"refinement", {{"enabled", true}}}}
          .dump();
  const auto viaService = [&] { return lab.Call("/traversal/spatial/sortByShortestPath", payload) == 1; };
  sp::SortByShortestPathParams params;
  params.StartNodeID = GridID(0, 0);
  params.VisitNodeIDs = std::set<std::string>(ids.begin(), ids.end());
  params.Refinement = sp::RefinementParams{.Enabled = true, .Params = std::nullopt};
  const auto bare = [&] {
    std::size_t n = 0;
    auto read = map.Read(Context::Background(), [&](const Context& c, graph::MapReadAccessor m) -> Status {
      auto sorted = sp::SortByShortestPath(c, m, params);
      if (!sorted) {
        return std::unexpected(sorted.error());
      }
      n = sorted->Path.Slice().size();
      return Ok();
    });
    return read.has_value() && n == ids.size();
  };
  double serviceMs = 0, bareMs = 0;
  for (auto _ : state) {
    if (!bench::TakeTurns(kRounds, viaService, bare, serviceMs, bareMs)) {
      state.SkipWithError("a side failed");
    }
  }
  state.counters["traversal_service_ms"] = serviceMs;
  state.counters["traversal_library_ms"] = bareMs;
  state.counters["traversal_service_ratio"] = bareMs > 0 ? serviceMs / bareMs : 0;
}
BENCHMARK(BM_SortByShortestPathBesideTheLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
