// The HMS manager's serialisation of two lists of 50 alarms, in one run:
//  - as the manager does it: texts rendered once, when a list is accepted,
//    and each serialisation only writing them;
//  - a bare JSON encoding of the same alarms without key or text;
//  - each alarm rendered at every serialisation in a fresh interpreter,
//    the straightforward method that the manager avoids.
// Counters: serialisations per second of each, hms_vs_bare_ratio (the
// manager's rate over the bare one) and per_serialisation_vs_once_ratio
// (the fresh-interpreter rate over the manager's).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/task.h"
#include "corelib/js/js.h"
#include "corelib/js/render.h"
#include "internal/dji/functions/hms/hms.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "nodeshim/vm/host_value.h"
#include "testing/dji/fake_router.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace dji = tarvo::dji;
namespace hms = tarvo::dji::hms;
using Clock = std::chrono::steady_clock;

constexpr int kAlarms = 50;

// The catalogue's templates with placeholders, taken in turn.
std::vector<std::string> Codes() {
  std::vector<std::string> codes;
  for (const auto& [key, tmpl] : hms::BuiltInMessages()) {
    if (key.starts_with("dock_tip_") && !key.ends_with("_in_the_sky")) {
      codes.push_back(key.substr(std::string("dock_tip_").size()));
    }
  }
  return codes;
}

json EventOf(const std::vector<std::string>& codes, int side) {
  json list = json::array();
  for (int i = 0; i < kAlarms; ++i) {
    list.push_back({{"level", i % 3},
                    {"module", i % 4},
                    {"in_the_sky", 0},
                    {"code", codes[static_cast<std::size_t>(i) % codes.size()]},
                    {"device_type", "3-1-" + std::to_string(side)},
                    {"imminent", i % 2},
                    {"args", {{"component_index", i % 3}, {"sensor_index", i % 5}}}});
  }
  return {{"list", list}};
}

json Bare(const hms::HmsAlarm& a) {
  return {{"level", a.Level},       {"module", a.Module},     {"inTheSky", a.InTheSky},
          {"code", a.Code},         {"deviceType", a.DeviceType}, {"imminent", a.Imminent},
          {"args", {{"componentIndex", a.Args.ComponentIndex}, {"sensorIndex", a.Args.SensorIndex}}}};
}

std::string_view Side(std::int64_t i) { return i == 0 ? "left" : i == 1 ? "right" : "unknown"; }
std::string_view Putter(std::int64_t i) {
  static constexpr std::string_view kNames[] = {"front", "back", "left", "right"};
  return i >= 0 && i < 4 ? kNames[i] : "unknown";
}

// One alarm rendered in an interpreter of its own, as at every serialisation.
json Fresh(const hms::HmsAlarm& a) {
  json j = Bare(a);
  const std::string key = hms::CopyKey(a);
  j["copyKey"] = key;
  const auto& table = hms::BuiltInMessages();
  const auto it = table.find(key);
  if (it == table.end()) {
    j["message"] = nullptr;
    return j;
  }
  auto helper = tarvo::js::NewPureJSHelper(std::make_shared<tarvo::js::SimpleJSTransformCache>());
  const tarvo::vm::HostMap values{{"code", a.Code},
                                  {"sensorIndex", std::to_string(a.Args.SensorIndex + 1)},
                                  {"componentIndex", std::to_string(a.Args.ComponentIndex + 1)},
                                  {"batteryIndex", std::string(Side(a.Args.SensorIndex))},
                                  {"coverIndex", std::string(Side(a.Args.SensorIndex))},
                                  {"putterIndex", std::string(Putter(a.Args.SensorIndex))}};
  auto text = tarvo::js::RenderTemplate(*helper, "`" + it->second + "`", "$hms", tarvo::vm::HostValue(values), 1s);
  j["message"] = text ? json(*text) : json(it->second);
  return j;
}

double PerSecond(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

void BM_HmsSerialisation(benchmark::State& state) {
  // The manager renders both lists once, as they are accepted.
  auto cmpt = std::make_shared<dji::testing::FakeComponent>(tarvo::logging::Severity::kError);
  auto router = std::make_shared<dji::testing::FakeRouter>();
  auto manager = hms::New(cmpt, router);
  tarvo::TaskGroup run(tarvo::Context::Background());
  run.spawn([manager](const tarvo::Context& c) { (void)manager->Start(c); });
  while (router->Subscriptions().size() < 2) {
    std::this_thread::sleep_for(1ms);
  }
  const auto codes = Codes();
  router->DeliverEvent(true, dji::types::EventType::kHms, EventOf(codes, 0).dump());
  router->DeliverEvent(false, dji::types::EventType::kHms, EventOf(codes, 1).dump());
  while (manager->ListDockAlarms().size() < kAlarms || manager->ListAircraftAlarms().size() < kAlarms) {
    std::this_thread::sleep_for(1ms);
  }
  const auto dock = manager->ListDockAlarms();
  const auto aircraft = manager->ListAircraftAlarms();

  const int rounds = static_cast<int>(state.range(0));
  const int fresh_rounds = std::max(1, rounds / 200);
  std::size_t bytes = 0;
  double once = 0;
  double bare = 0;
  double fresh = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      bytes += json(manager->ListDockAlarms()).dump().size() + json(manager->ListAircraftAlarms()).dump().size();
    }
    once = PerSecond(rounds, Clock::now() - start);

    start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (const auto* list : {&dock, &aircraft}) {
        json out = json::array();
        for (const auto& kept : *list) {
          out.push_back(Bare(kept.Alarm));
        }
        bytes += out.dump().size();
      }
    }
    bare = PerSecond(rounds, Clock::now() - start);

    start = Clock::now();
    for (int r = 0; r < fresh_rounds; ++r) {
      for (const auto* list : {&dock, &aircraft}) {
        json out = json::array();
        for (const auto& kept : *list) {
          out.push_back(Fresh(kept.Alarm));
        }
        bytes += out.dump().size();
      }
    }
    fresh = PerSecond(fresh_rounds, Clock::now() - start);
  }
  benchmark::DoNotOptimize(bytes);
  run.stop();
  state.counters["hms_serialisations_per_s"] = once;
  state.counters["bare_serialisations_per_s"] = bare;
  state.counters["fresh_interpreter_serialisations_per_s"] = fresh;
  state.counters["hms_vs_bare_ratio"] = once / bare;
  state.counters["per_serialisation_vs_once_ratio"] = fresh / once;
}
BENCHMARK(BM_HmsSerialisation)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
