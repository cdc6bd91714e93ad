// The flow engine: flows started and run to their end through the inward
// service router, beside a bare service call through the same router.
//
//   BM_FlowStartsThroughTheRouter   "startFlow" of a flow whose native main
//                                   returns at once (its answer read, then
//                                   every run waited for until it left the
//                                   running-flow table), against the
//                                   engine's "getDefinitions" routed the
//                                   same way
//
// The agent runs on the test harness (its own wiring, the platform double);
// the "ratio" counter says how many times longer a started and completed
// flow takes than the bare routed call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/logging/logging.h"
#include "internal/components/int/flow-engine/component.h"
#include "internal/flow/instance/test_packages.h"
#include "testing/agent_harness.h"

namespace {

using nlohmann::json;
using tarvo::testing::AgentHarness;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One routed call to its end: whether its final response was a success.
bool Route(tarvo::types::InwardServiceRouter& router, const std::string& service, const std::string& payload) {
  auto endpoint = std::make_shared<tarvo::types::TarvoURI>();
  endpoint->Path = {.Project = AgentHarness::kProject, .Callsign = AgentHarness::kCallsign,
                    .Component = tarvo::kinds::flow_engine::kKind, .Topic = service};
  auto request = std::make_shared<tarvo::types::DefaultCallableRequest>(
      endpoint, payload, "bench", std::map<std::string, std::string>{}, tarvo::time::Now());
  auto [ctx, end] = tarvo::WithTimeout(tarvo::Context::Background(), std::chrono::seconds(10));
  auto queue = router.RouteInward(ctx, request);
  if (!queue) {
    end();
    return false;
  }
  bool ok = false;
  while (auto r = (*queue)->receive(ctx)) {
    ok = r->Status == tarvo::types::CallableStatusSuccess;
  }
  end();
  return ok;
}

void BM_FlowStartsThroughTheRouter(benchmark::State& state) {
  constexpr int kFlows = 200;
  tarvo::flow::testpackages::AddTestPackages();
  tarvo::logging::SetGlobalLevel(tarvo::logging::Severity::kError);
  auto started = AgentHarness::Start({.kinds = {}, .timing = {}});
  if (!started) {
    state.SkipWithError("no agent");
    return;
  }
  auto agent = std::move(*started);
  std::filesystem::create_directories(agent->directory().file("cache"));
  if (!agent->PushSettings({{{"id", tarvo::kinds::flow_engine::kKind}, {"enabled", true}}}) ||
      !agent->WaitForState("flow-engine:flow-engine", "running")) {
    state.SkipWithError("no flow engine");
    return;
  }
  const std::string manifest =
      json{{"main", {"test", "value"}}, {"options", {{"allowMultipleInstances", true}}}}.dump();
  if (!agent->PushGroup("cadencia",
                        {{"flows", {{"quick", {{"resources", {{"m", {{"type", "Manifest"}, {"data", manifest}}}}}}}}}},
                        "1")) {
    state.SkipWithError("definitions refused");
    return;
  }
  auto router = tarvo::dependency::Get<tarvo::types::InwardServiceRouter>(agent->context());
  std::shared_ptr<tarvo::kinds::flow_engine::C> engine;
  tarvo::dependency::group::GetAll<tarvo::types::Sourcer>(agent->context())(
      [&](const std::shared_ptr<tarvo::types::Sourcer>& s) {
        engine = std::dynamic_pointer_cast<tarvo::kinds::flow_engine::C>(s);
        return engine == nullptr;
      });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Route(*router, "getDefinitions", "") || engine == nullptr || !engine->GetRunningFlowData().empty() ||
         !Route(*router, "startFlow", R"({"id":"quick"})")) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("the engine did not take the definition");
      return;
    }
  }
  const std::string start = R"({"id":"quick"})";
  double flow_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlows; ++i) {
      if (!Route(*router, "startFlow", start)) {
        state.SkipWithError("a start failed");
        return;
      }
    }
    // Bounded: every run ends at once, so the table empties.
    while (engine->IsFlowRunning("quick")) {
      if (Seconds(begun) > 60) {
        state.SkipWithError("flows did not end");
        return;
      }
      std::this_thread::yield();
    }
    flow_seconds += Seconds(begun);
    begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlows; ++i) {
      if (!Route(*router, "getDefinitions", "")) {
        state.SkipWithError("a bare call failed");
        return;
      }
    }
    bare_seconds += Seconds(begun);
  }
  const double calls = static_cast<double>(state.iterations()) * kFlows;
  state.counters["flows_per_s"] = calls / flow_seconds;
  state.counters["bare_calls_per_s"] = calls / bare_seconds;
  state.counters["flow_to_bare_time_ratio"] = flow_seconds / bare_seconds;
}
BENCHMARK(BM_FlowStartsThroughTheRouter)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
