// A dynamic map's "transact" with 1,000 "addNode" operations, called
// through the inward service router as the platform's calls arrive; beside
// it, as the baseline, the same 1,000 AddNewNode calls in one ReadWrite of
// the same map. The map is emptied (untimed) before each side, both sides
// are warmed up untimed and they take turns at going first.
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

// The map is built on stub dependencies, started, and its callables offered to the router before
// the first request is sent. Two lambdas then do the same work, viaService by a routed request and
// bare by a direct transaction, and timed wraps either one with an untimed clear and the clock.
// Both write the ids n0 to n999 into the one shared map, so the clear is what gives each side an
// empty start. Shutdown runs after the loop on success and failure alike.
constexpr int kNodes = 1000;
constexpr int kRounds = 10;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_MapTransactBesideOneReadWrite(benchmark::State& state) {
  bench::RoutedServices routed;
  auto deps = std::make_shared<maps::ComponentDependencies>();
  deps->Root = [] { return std::string("spot"); };
  deps->GetTopicPrefix = [] { return std::string("dynamicMaps/lab"); };
  deps->AddSourceDefinition = [](const std::string&, const std::string&,
                                 const std::vector<maps::SourceDefinitionOption>&) {};
  // No topic is reported as having subscribers, and the telemetry and source callbacks do nothing.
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
  // The run context is derived from the router's context, so it can be ended on its own through
  // endRun.
  auto [runCtx, endRun] = WithCancel(routed.context());
  map->Run(runCtx);
  routed.Offer();

  nlohmann::json operations = nlohmann::json::array();
  for (int i = 0; i < kNodes; ++i) {
    operations.push_back({{"type", "addNode"}, {"details", {{"id", fmt::format("n{}", i)}, {"type", "place"}}}});
  }
  // The payload is serialised once here, outside the timed part, and reused by every request.
  const std::string payload = nlohmann::json{{"operations", operations}}.dump();
  int calls = 0;
  const auto viaService = [&] {
    types::TarvoURI endpoint;
    // The component repeats what Root returns and the topic begins with what GetTopicPrefix
    // returns, so these have to be changed together.
    endpoint.Path = {.Project = "p-bench", .Callsign = "rover", .Component = "spot", .Topic = "dynamicMaps/lab/transact"};
    auto request = std::make_shared<types::DefaultCallableRequest>(
        std::make_shared<types::TarvoURI>(std::move(endpoint)), payload, fmt::format("tx-{}", ++calls),
        std::map<std::string, std::string>{}, time::Now());
    auto answers = routed.Route(request);
    bool ok = false;
    if (answers) {
      // The answers are read until the stream ends, so the time covers the whole exchange. The
      // last answer decides the outcome, and no answer at all counts as a failure.
      while (auto answer = (*answers)->receive(routed.context())) {
        ok = answer->Status == types::CallableStatusSuccess;
      }
    }
    return ok;
  };
  const auto bare = [&] {
    return map->Map()
        ->ReadWrite(Context::Background(),
                    [&](const Context&, graph::MapAccessor m) -> Status {
                      for (int i = 0; i < kNodes; ++i) {
                        if (auto added = m.AddNewNode(fmt::format("n{}", i), "place", {}, {}, {}).second; !added) {
                          return added;
                        }
                      }
                      return Ok();
                    })
        .has_value();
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
  double transactMs = 0, bareMs = 0;
  for (auto _ : state) {
    double warm = 0;
    if (!timed(viaService, warm) || !timed(bare, warm)) {
      state.SkipWithError("a side failed");
      break;
    }
    for (int round = 0; round < kRounds; ++round) {
      // The operands of && run from left to right, which sets who goes first, and a failing first
      // side skips the second.
      const bool ok = round % 2 == 0 ? timed(viaService, transactMs) && timed(bare, bareMs)
                                     : timed(bare, bareMs) && timed(viaService, transactMs);
      if (!ok) {
        state.SkipWithError("a side failed");
        break;
      }
    }
  }
  // The run is cancelled before the wait, while the router and the temporary folder still exist.
  endRun();
  map->Wait();
  state.counters["transact_ms"] = transactMs;
  state.counters["read_write_ms"] = bareMs;
  state.counters["transact_ratio"] = bareMs > 0 ? transactMs / bareMs : 0;
}
BENCHMARK(BM_MapTransactBesideOneReadWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
