// 20,000 aircraft OSD messages of about 3 KB, parsed once, ingested by the
// 48 aircraft state properties (key-path walks, conversions, stores, sends
// to topics nobody subscribes to), beside a bare walk of the same keys over
// the same parsed value, in one run. The OSD callbacks are called directly,
// as the router's dispatcher calls them, so the figures leave out the broker
// and the dispatcher's hand-over.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/dji_osd_bench.h"
#include "corelib/core/context.h"
#include "internal/dji/functions/flight/properties/properties.h"

namespace {

using nlohmann::json;
namespace dji = tarvo::dji;
namespace flight = tarvo::dji::flight::properties;
using tarvo::Status;

constexpr int kMessages = 20000;
constexpr std::size_t kOsdBytes = 3 * 1024;
constexpr std::size_t kProperties = 48;

using Unsubscribed = tarvo::bench::UnsubscribedComponent;
using tarvo::bench::AircraftOsdRouter;

// The aircraft's OSD data with every value the properties read, and the
// aircraft's other values as padding, about 3 KB.
json MakeOsd() {
  json data = json::parse(R"({
    "total_flight_time": 3600, "total_flight_distance": 1234.5, "total_flight_sorties": 12,
    "activation_time": 1700000000, "mode_code": 9, "mode_code_reason": 5,
    "low_battery_warning_threshold": 20, "serious_low_battery_warning_threshold": 10,
    "battery": {"capacity_percent": 80, "remain_flight_time": 1500, "return_home_power": 25, "landing_power": 15},
    "control_source": "A", "gear": 6, "home_latitude": 22.5, "home_longitude": 113.9,
    "distance_limit_status": {"distance_limit": 2000, "state": 1, "is_near_distance_limit": 0},
    "height_limit": 500, "is_near_height_limit": 1,
    "obstacle_avoidance": {"horizon": 1, "upside": 0, "downside": 1},
    "rc_lost_action": 2, "commander_mode_lost_action": 1, "current_rth_mode": 1, "rth_altitude": 120,
    "current_commander_flight_mode": 0, "commander_flight_height": 80.5,
    "position_state": {"is_fixed": 2, "quality": 10, "gps_number": 18, "rtk_number": 30},
    "latitude": 22.6, "longitude": 113.8, "height": 150.25,
    "attitude_head": 90.5, "attitude_pitch": -2, "attitude_roll": 1.5,
    "horizontal_speed": 8.5, "vertical_speed": -1, "home_distance": 300.5, "elevation": 60,
    "night_lights_state": 1
  })");
  for (int i = 0; data.dump().size() < kOsdBytes - 40; ++i) {
    data["value_" + std::to_string(i)] = i * 0.5;
  }
  return data;
}

// The keys the aircraft's properties read (the dock's are absent from the
// aircraft's report and cost a failed lookup each, as below).
const std::vector<std::vector<std::string>>& KeyPaths() {
  static const std::vector<std::vector<std::string>> paths = {
      {"total_flight_time"}, {"total_flight_distance"}, {"total_flight_sorties"}, {"activation_time"},
      {"mode_code"}, {"mode_code_reason"}, {"flighttask_step_code"}, {"low_battery_warning_threshold"},
      {"serious_low_battery_warning_threshold"}, {"battery", "capacity_percent"}, {"battery", "remain_flight_time"},
      {"battery", "return_home_power"}, {"battery", "landing_power"}, {"wireless_link"}, {"wireless_link"},
      {"wireless_link"}, {"control_source"}, {"country"}, {"rid_state"}, {"gear"}, {"home_latitude"},
      {"home_longitude"}, {"alternate_land_point"}, {"alternate_land_point"}, {"alternate_land_point"},
      {"distance_limit_status", "distance_limit"}, {"distance_limit_status", "state"},
      {"distance_limit_status", "is_near_distance_limit"}, {"height_limit"}, {"is_near_height_limit"},
      {"obstacle_avoidance", "horizon"}, {"obstacle_avoidance", "upside"}, {"obstacle_avoidance", "downside"},
      {"rc_lost_action"}, {"commander_mode_lost_action"}, {"current_rth_mode"}, {"rth_altitude"},
      {"current_commander_flight_mode"}, {"commander_flight_height"}, {"position_state", "is_fixed"},
      {"position_state", "quality"}, {"position_state", "quality"}, {"position_state", "gps_number"},
      {"position_state", "rtk_number"}, {"latitude"}, {"longitude"}, {"height"}, {"attitude_head"},
      {"attitude_pitch"}, {"attitude_roll"}, {"horizontal_speed"}, {"vertical_speed"}, {"home_distance"},
      {"elevation"}, {"night_lights_state"}};
  return paths;
}

void BM_DjiFlightPropertiesVsBareWalk(benchmark::State& state) {
  auto cmpt = std::make_shared<Unsubscribed>();
  auto router = std::make_shared<AircraftOsdRouter>();
  auto props = flight::New(cmpt->GetLogger("flight"), cmpt, router, "flight");
  auto [ctx, cancel] = tarvo::WithCancel(tarvo::Context::Background());
  std::jthread run([props, ctx = ctx] { props->StartProperties(ctx); });
  const auto callbacks = router->WaitForCallbacks(kProperties);
  const auto data = std::make_shared<const json>(MakeOsd());

  tarvo::bench::BesideBareWalk timing;
  timing.Run(
      state, kMessages,
      [&] {
        for (const auto& cb : callbacks) {
          cb(data);
        }
      },
      [&] {
        for (const auto& path : KeyPaths()) {
          const json* cur = data.get();
          for (const auto& key : path) {
            auto it = cur->find(key);
            if (it == cur->end()) {
              break;
            }
            cur = &*it;
          }
          benchmark::DoNotOptimize(cur);
        }
      });
  cancel();
  run.join();
  if (props->AircraftState() != flight::AircraftState::kAutomaticReturn || props->Distance().Vertical != 60 ||
      props->FlyToHeightPreset() != 80.5) {
    state.SkipWithError("the properties did not take the message's values");
    return;
  }
  timing.Report(state, "flight_props", data->dump().size());
}
BENCHMARK(BM_DjiFlightPropertiesVsBareWalk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
