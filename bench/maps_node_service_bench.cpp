// A dynamic map's node services called through the inward service router as
// the platform's calls arrive: 1,000 "/nodes/add" calls, then one
// "/nodes/get/byType" over the nodes they made. Beside it, as the baseline,
// the same nodes added with AddNewNode in 1,000 write transactions of the
// same map and read back in one read transaction. The map is emptied
// (untimed) before each side, both sides are warmed up untimed and they take
// turns at going first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/beside_bare.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "testing/support/temp_dir.h"

namespace tarvo {
namespace {

constexpr int kNodes = 1000;
constexpr int kRounds = 5;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_NodeServicesBesideTransactions(benchmark::State& state) {
  bench::RoutedServices routed;
  auto deps = std::make_shared<maps::ComponentDependencies>();
  deps->Root = [] { return std::string("spot"); };
  deps->GetTopicPrefix = [] { return std::string("dynamicMaps/lab"); };
  deps->AddSourceDefinition = [](const std::string&, const std::string&,
                                 const std::vector<maps::SourceDefinitionOption>&) {};
  deps->CheckForTopicSubscribers = [](const std::string&) { return false; };
  deps->SendTelemetryMessage = [](const std::string&, types::TelemetryMessagePtr,
                                  const std::vector<maps::SendTelemetryOption>&) {};
  deps->AddCallableDefinition = routed.Add();
  testing::TempDir dir;
  auto made = maps::dynamicmap::NewDefaultDynamicMap("lab", deps, nlohmann::json::object(), dir.path() + "/lab",
                                                     logging::Nop());
  if (!made) {
    state.SkipWithError(made.error().what().c_str());
    return;
  }
  auto map = *made;
  auto [runCtx, endRun] = WithCancel(routed.context());
  map->Run(runCtx);
  routed.Offer();

  std::vector<std::string> adds;
  for (int i = 0; i < kNodes; ++i) {
    adds.push_back(nlohmann::json{{"id", fmt::format("n{}", i)}, {"type", "place"}}.dump());
  }
  const std::string query = nlohmann::json{{"types", {"place"}}}.dump();
  int calls = 0;
  // The answers of one call; how many succeeded, -1 when one failed.
  const auto call = [&](const std::string& service, const std::string& payload) {
    types::TarvoURI endpoint;
    endpoint.Path = {.Project = "p-bench", .Callsign = "rover", .Component = "spot", .Topic = "dynamicMaps/lab" + service};
    auto request = std::make_shared<types::DefaultCallableRequest>(
        std::make_shared<types::TarvoURI>(std::move(endpoint)), payload, fmt::format("tx-{}", ++calls),
        std::map<std::string, std::string>{}, time::Now());
    auto answers = routed.Route(request);
    if (!answers) {
      return -1;
    }
    int succeeded = 0;
    bool failed = false;
    while (auto answer = (*answers)->receive(routed.context())) {
      succeeded += answer->Status == types::CallableStatusSuccess ? 1 : 0;
      failed = failed || answer->Status == types::CallableStatusFailed;
    }
    return failed ? -1 : succeeded;
  };
  const auto viaServices = [&] {
    for (const auto& add : adds) {
      if (call("/nodes/add", add) != 1) {
        return false;
      }
    }
    return call("/nodes/get/byType", query) == kNodes;
  };
  const auto bare = [&] {
    for (int i = 0; i < kNodes; ++i) {
      auto added = map->Map()->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) {
        return m.AddNewNode(fmt::format("n{}", i), "place", {}, {}, {}).second;
      });
      if (!added) {
        return false;
      }
    }
    std::vector<std::string> ids;
    auto read = map->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) -> Status {
      m.Nodes().IncludeTypes({"place"}).Run([&](const graph::NodeReadAccessor& node) {
        ids.push_back(node.ID());
        return true;
      });
      return Ok();
    });
    return read.has_value() && ids.size() == kNodes;
  };
  const auto timed = [&](const auto& side, double& ms) {
    (void)map->Map()->ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) {
      m.Clear();
      return Ok();
    });
    const auto start = std::chrono::steady_clock::now();
    const bool ok = side();
    ms += Since(start) / kRounds;
    return ok;
  };
  double serviceMs = 0, bareMs = 0;
  for (auto _ : state) {
    double warm = 0;
    if (!timed(viaServices, warm) || !timed(bare, warm)) {
      state.SkipWithError("a side failed");
      break;
    }
    for (int round = 0; round < kRounds; ++round) {
      const bool ok = round % 2 == 0 ? timed(viaServices, serviceMs) && timed(bare, bareMs)
                                     : timed(bare, bareMs) && timed(viaServices, serviceMs);
      if (!ok) {
        state.SkipWithError("a side failed");
        break;
      }
    }
  }
  endRun();
  map->Wait();
  state.counters["node_service_ms"] = serviceMs;
  state.counters["node_transactions_ms"] = bareMs;
  state.counters["node_service_ratio"] = bareMs > 0 ? serviceMs / bareMs : 0;
}
BENCHMARK(BM_NodeServicesBesideTransactions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
