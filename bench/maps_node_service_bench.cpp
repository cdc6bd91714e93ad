// A dynamic map's node services called through the inward service router as
// the platform's calls arrive: 1,000 "/nodes/add" calls, then one
// "/nodes/get/byType" over the nodes they made. Beside it, as the baseline,
// the same nodes added with AddNewNode in 1,000 write transactions of the
// same map and read back in one read transaction. The map is emptied
// (untimed) before each side, both sides are warmed up untimed and they take
// turns at going first.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/maps_service_bench_util.h"
#include "corelib/core/context.h"
#include "corelib/graph/map.h"

namespace tarvo {
namespace {

constexpr int kNodes = 1000;
constexpr int kRounds = 5;

void BM_NodeServicesBesideTransactions(benchmark::State& state) {
  bench::RoutedMap lab;
  if (!lab.error().empty()) {
    state.SkipWithError(lab.error().c_str());
    return;
  }
  auto& map = lab.map();
  std::vector<std::string> adds;
  for (int i = 0; i < kNodes; ++i) {
    adds.push_back(nlohmann::json{{"id", fmt::format("n{}", i)}, {"type", "place"}}.dump());
  }
  const std::string query = nlohmann::json{{"types", {"place"}}}.dump();
  const auto viaServices = [&] {
    for (const auto& add : adds) {
      if (lab.Call("/nodes/add", add) != 1) {
        return false;
      }
    }
    return lab.Call("/nodes/get/byType", query) == kNodes;
  };
  const auto bare = [&] {
    for (int i = 0; i < kNodes; ++i) {
      auto added = map.Map()->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) {
        return m.AddNewNode(fmt::format("n{}", i), "place", {}, {}, {}).second;
      });
      if (!added) {
        return false;
      }
    }
    std::vector<std::string> ids;
    auto read = map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) -> Status {
      m.Nodes().IncludeTypes({"place"}).Run([&](const graph::NodeReadAccessor& node) {
        ids.push_back(node.ID());
        return true;
      });
      return Ok();
    });
    return read.has_value() && ids.size() == kNodes;
  };
  // The map is emptied (untimed) before each side.
  const auto clear = [&] {
    (void)map.Map()->ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) {
      m.Clear();
      return Ok();
    });
  };
  double serviceMs = 0, bareMs = 0;
  for (auto _ : state) {
    if (!bench::TakeTurns(kRounds, viaServices, bare, serviceMs, bareMs, clear)) {
      state.SkipWithError("a side failed");
    }
  }
  state.counters["node_service_ms"] = serviceMs;
  state.counters["node_transactions_ms"] = bareMs;
  state.counters["node_service_ratio"] = bareMs > 0 ? serviceMs / bareMs : 0;
}
BENCHMARK(BM_NodeServicesBesideTransactions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
