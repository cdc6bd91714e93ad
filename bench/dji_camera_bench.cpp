// 20,000 aircraft OSD messages of about 3 KB with a payload object, parsed
// once, ingested by the 29 camera state properties (payload-key detection,
// key-path walks, conversions, stores, sends to topics nobody subscribes
// to), beside a bare walk of the same key paths over the same parsed value,
// in one run. The OSD callbacks are called directly, as the router's
// dispatcher calls them, so the figures leave out the broker and the
// dispatcher's hand-over.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/dji_osd_bench.h"
#include "corelib/core/context.h"
#include "internal/dji/functions/cameras/properties/properties.h"

namespace {

using nlohmann::json;
namespace dji = tarvo::dji;
namespace cams = tarvo::dji::cameras::properties;
using tarvo::Status;

constexpr int kMessages = 20000;
constexpr std::size_t kOsdBytes = 3 * 1024;

using Unsubscribed = tarvo::bench::UnsubscribedComponent;
using tarvo::bench::AircraftOsdRouter;

// The aircraft's OSD data: the camera list, the payload object and the
// aircraft's other values as padding, about 3 KB.
json MakeOsd() {
  json data = json::parse(R"({
    "cameras": [{"payload_index": "53-0-0", "camera_mode": 1, "zoom_factor": 5.5, "ir_zoom_factor": 2,
                 "screen_split_enable": true, "photo_state": 0, "remain_photo_num": 1200,
                 "photo_storage_settings": ["current", "vision"], "video_storage_settings": ["zoom", "ir"],
                 "recording_state": 1, "record_time": 42, "remain_record_duration": 3600,
                 "liveview_world_region": {"left": 0.25, "top": 0.5, "right": 0.75, "bottom": 1}}],
    "53-0-0": {"gimbal_yaw": 10.5, "gimbal_pitch": -30, "gimbal_roll": 0,
               "thermal_current_palette_style": 8, "thermal_gain_mode": 2, "thermal_isotherm_state": 1,
               "thermal_isotherm_lower_limit": -10, "thermal_isotherm_upper_limit": 120,
               "thermal_global_temperature_min": -5.5, "thermal_global_temperature_max": 80.25,
               "measure_target_error_state": 3, "measure_target_distance": 88.5,
               "measure_target_longitude": 113.9, "measure_target_latitude": 22.5, "measure_target_altitude": 40}
  })");
  for (int i = 0; data.dump().size() < kOsdBytes - 40; ++i) {
    data["value_" + std::to_string(i)] = i * 0.5;
  }
  return data;
}

const std::vector<std::vector<std::string>>& KeyPaths() {
  static const std::vector<std::vector<std::string>> paths = [] {
    std::vector<std::vector<std::string>> out;
    for (const char* f : {"camera_mode", "zoom_factor", "ir_zoom_factor", "screen_split_enable", "photo_state",
                          "photo_storage_settings", "video_storage_settings", "remain_photo_num", "recording_state",
                          "record_time", "remain_record_duration"}) {
      out.push_back({"cameras", "0", f});
    }
    for (const char* side : {"left", "top", "right", "bottom"}) {
      out.push_back({"cameras", "0", "liveview_world_region", side});
    }
    for (const char* f : {"gimbal_yaw", "thermal_current_palette_style", "thermal_gain_mode", "thermal_isotherm_state",
                          "thermal_isotherm_lower_limit", "thermal_isotherm_upper_limit",
                          "thermal_global_temperature_min", "thermal_global_temperature_max",
                          "measure_target_error_state", "measure_target_longitude", "measure_target_distance"}) {
      out.push_back({"53-0-0", f});
    }
    return out;
  }();
  return paths;
}

void BM_DjiCameraPropertiesVsBareWalk(benchmark::State& state) {
  auto cmpt = std::make_shared<Unsubscribed>();
  auto router = std::make_shared<AircraftOsdRouter>();
  auto props = cams::New(cmpt->GetLogger("cameras"), cmpt, router, "cameras/devices", "cameras/streams",
                         "cameras/controls");
  auto [ctx, cancel] = tarvo::WithCancel(tarvo::Context::Background());
  std::jthread run([props, ctx = ctx] { props->StartPropertiesInternal(ctx); });
  const auto callbacks = router->WaitForCallbacks(29);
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
        for (const auto& [key, _v] : data->items()) {
          benchmark::DoNotOptimize(key.size());
        }
        for (const auto& path : KeyPaths()) {
          const json* cur = data.get();
          for (const auto& key : path) {
            cur = cur->is_array() ? &(*cur)[std::stoul(key)] : &*cur->find(key);
          }
          benchmark::DoNotOptimize(cur);
        }
      });
  cancel();
  run.join();
  if (props->ThermalPalette() != cams::ThermalPalette::kIceFire || props->ZoomColor() != 5.5) {
    state.SkipWithError("the properties did not take the message's values");
    return;
  }
  timing.Report(state, "camera_props", data->dump().size());
}
BENCHMARK(BM_DjiCameraPropertiesVsBareWalk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
