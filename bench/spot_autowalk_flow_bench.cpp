// An Autowalk turned into the flow document the mission service sends,
// beside the bare work every conversion must do anyway:
//
//   BM_AutowalkToFlowDocument  ConvertAutowalkToGraphJSON and the document's
//                              text for a walk of 500 elements, against the
//                              wire form and base64 of the same 500 elements
//                              alone.
//
// "flow_ms" and "bare_ms" are the mean times per walk of each side, and
// "build_ms" the part of "flow_ms" spent before the JSON writing;
// "flow_to_bare_time_ratio" says how many times longer the whole conversion
// takes than encoding the elements: the rest is the graph model's building
// and the JSON writing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/strings/strings.h"
#include "internal/flow/types/vs-graph-model/vs_graph_model.h"
#include "internal/spot/missions/flow-converter/flow_converter.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace aw = bosdyn::api::autowalk;

constexpr int kElements = 500;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A walk of kElements inspections, each walking to its own waypoint and
// running a remote action with one input, as recorded walks look.
aw::Walk BigWalk() {
  aw::Walk walk;
  walk.set_mission_name("bench walk");
  walk.set_map_name("plant");
  auto* dock = walk.add_docks();
  dock->set_dock_id(520);
  dock->set_docked_waypoint_id("wp-dock");
  dock->mutable_target_prep_pose()->mutable_navigate_to()->set_destination_waypoint_id("wp-prep");
  for (int i = 0; i < kElements; ++i) {
    auto* element = walk.add_elements();
    element->set_name("Inspection " + std::to_string(i));
    element->set_id("element-" + std::to_string(i));
    auto* target = element->mutable_target()->mutable_navigate_to();
    target->set_destination_waypoint_id("waypoint-" + std::to_string(i));
    target->mutable_travel_params()->set_max_distance(0.5);
    element->mutable_target_failure_behavior()->set_retry_count(3);
    element->mutable_action_failure_behavior()->mutable_proceed_if_able();
    element->mutable_battery_monitor()->set_battery_start_threshold(60);
    auto* remote = element->mutable_action()->mutable_remote_grpc();
    remote->set_service_name("gauge-reader");
    remote->add_inputs()->set_key("unit");
    element->mutable_action_duration()->set_seconds(5);
  }
  return walk;
}

void BM_AutowalkToFlowDocument(benchmark::State& state) {
  const aw::Walk walk = BigWalk();
  const tarvo::logging::Logger log = tarvo::logging::Nop();
  double flowSeconds = 0;
  double buildSeconds = 0;
  double bareSeconds = 0;
  std::size_t bytes = 0;
  std::size_t bareBytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto spec = tarvo::spot::flow_converter::ConvertAutowalkToGraphJSON(walk, log);
    buildSeconds += Seconds(t0);
    auto text = spec ? tarvo::flow::types::vs_graph_model::EncodeSpecification(*spec)
                     : tarvo::Result<std::string>(tarvo::Fail("not converted"));
    flowSeconds += Seconds(t0);
    if (!text) {
      state.SkipWithError("the walk did not convert");
      return;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);

    t0 = Clock::now();
    std::size_t encoded = 0;
    for (const aw::Element& element : walk.elements()) {
      std::string wire;
      if (!element.SerializeToString(&wire)) {
        state.SkipWithError("an element has no wire form");
        return;
      }
      const std::string base64 = tarvo::strings::Base64Encode(wire);
      encoded += base64.size();
      benchmark::DoNotOptimize(base64);
    }
    bareSeconds += Seconds(t0);
    bareBytes = encoded;
  }
  const auto walks = static_cast<double>(state.iterations());
  state.counters["flow_ms"] = walks > 0 ? 1e3 * flowSeconds / walks : 0;
  state.counters["build_ms"] = walks > 0 ? 1e3 * buildSeconds / walks : 0;
  state.counters["bare_ms"] = walks > 0 ? 1e3 * bareSeconds / walks : 0;
  state.counters["flow_to_bare_time_ratio"] = bareSeconds > 0 ? flowSeconds / bareSeconds : 0;
  state.counters["document_bytes"] = static_cast<double>(bytes);
  state.counters["encoded_element_bytes"] = static_cast<double>(bareBytes);
}
BENCHMARK(BM_AutowalkToFlowDocument)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
