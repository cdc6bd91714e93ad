// What the DJI property benchmarks share: a component whose topics nobody
// subscribes to, a router that keeps the aircraft OSD callbacks the
// properties subscribe so that a benchmark calls them directly, as the
// router's dispatcher calls them, and the timing of the properties' ingest
// beside a bare walk of the same keys.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/fake_component_test_util.h"

namespace tarvo::bench {

// A component whose topics nobody subscribes to.
class UnsubscribedComponent final : public dji::testing::FakeComponent {
 public:
  UnsubscribedComponent() : FakeComponent(logging::Severity::kInfo) {}
  bool CheckForTopicSubscribers(std::string_view) override { return false; }
  void SendTelemetry(const std::string& topic, const nlohmann::json&) override {
    (void)CheckForTopicSubscribers(topic);
  }
};

// Keeps the aircraft OSD callbacks; everything else is refused or ignored.
class AircraftOsdRouter final : public dji::router::Router {
 public:
  std::vector<dji::messages::OsdCallback> Callbacks() {
    const core::MutexLock lock(mu_);
    return osd_;
  }
  // Waits until at least n OSD callbacks are kept, then returns them.
  std::vector<dji::messages::OsdCallback> WaitForCallbacks(std::size_t n) {
    while (Callbacks().size() < n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Callbacks();
  }

  Result<dji::messages::RawJson> CallService(const Context&, dji::types::ServiceType,
                                             const dji::messages::RawJson&) override {
    return Fail("no dock");
  }
  Result<std::string> GetAircraftSn() override { return std::string("AIR1"); }
  Result<std::string> GetDockSn() override { return std::string("DOCK1"); }
  Result<dji::router::StopFunc> MonitorDockProgressUpdate(const Context&,
                                                          dji::router::MonitorDockProgressUpdateParams) override {
    return Fail("no dock");
  }
  Status PublishDrc(const Context&, dji::types::DrcType, std::int32_t, const dji::messages::RawJson&) override {
    return Fail("no dock");
  }
  Status RegisterRequestAnswerer(dji::types::RequestType, dji::messages::RequestCallback) override { return {}; }
  Status RemoveRequestAnswerer(dji::types::RequestType) override { return {}; }
  Status SetProperty(const Context&, const dji::messages::PropertySetData&) override { return Fail("no dock"); }
  Status SubscribeAircraftEvent(dji::types::EventType, const std::string&, dji::messages::EventCallback) override {
    return {};
  }
  Status SubscribeAircraftOsd(const std::string&, dji::messages::OsdCallback cb) override {
    const core::MutexLock lock(mu_);
    osd_.push_back(std::move(cb));
    return {};
  }
  Status SubscribeAircraftState(const std::string&, dji::messages::StateCallback) override { return {}; }
  Status SubscribeDockEvent(dji::types::EventType, const std::string&, dji::messages::EventCallback) override {
    return {};
  }
  Status SubscribeDockOsd(const std::string&, dji::messages::OsdCallback) override { return {}; }
  Status SubscribeDockState(const std::string&, dji::messages::StateCallback) override { return {}; }
  Status SubscribeDrc(dji::types::DrcType, const std::string&, dji::messages::DrcCallback) override { return {}; }
  Status SubscribeStatus(const std::string&, dji::messages::StatusCallback) override { return {}; }
  Status UnsubscribeAircraftEvent(dji::types::EventType, const std::string&) override { return {}; }
  Status UnsubscribeAircraftOsd(const std::string&) override { return {}; }
  Status UnsubscribeAircraftState(const std::string&) override { return {}; }
  Status UnsubscribeDockEvent(dji::types::EventType, const std::string&) override { return {}; }
  Status UnsubscribeDockOsd(const std::string&) override { return {}; }
  Status UnsubscribeDockState(const std::string&) override { return {}; }
  Status UnsubscribeDrc(dji::types::DrcType, const std::string&) override { return {}; }
  Status UnsubscribeStatus(const std::string&) override { return {}; }

 private:
  core::Mutex mu_;
  std::vector<dji::messages::OsdCallback> osd_ TARVO_GUARDED_BY(mu_);
};

// The time the properties took over their messages beside the time a bare
// walk of the same keys took over as many, summed over a run's iterations.
struct BesideBareWalk {
  double props_s = 0;
  double bare_s = 0;
  std::int64_t messages = 0;

  // Each iteration of state: props_step per_iteration times, timed, then
  // bare_step as often, timed apart.
  template <class PropsStep, class BareStep>
  void Run(benchmark::State& state, int per_iteration, const PropsStep& props_step, const BareStep& bare_step) {
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
      auto start = Clock::now();
      for (int m = 0; m < per_iteration; ++m) {
        props_step();
      }
      props_s += std::chrono::duration<double>(Clock::now() - start).count();
      start = Clock::now();
      for (int m = 0; m < per_iteration; ++m) {
        bare_step();
      }
      bare_s += std::chrono::duration<double>(Clock::now() - start).count();
      messages += per_iteration;
    }
  }

  // The counters <props>_msgs_per_s, bare_walk_msgs_per_s,
  // <props>_vs_bare_ratio and osd_bytes.
  void Report(benchmark::State& state, const std::string& props, std::size_t osd_bytes) const {
    const double n = static_cast<double>(messages);
    state.counters[props + "_msgs_per_s"] = props_s > 0 ? n / props_s : 0;
    state.counters["bare_walk_msgs_per_s"] = bare_s > 0 ? n / bare_s : 0;
    state.counters[props + "_vs_bare_ratio"] = bare_s > 0 ? props_s / bare_s : 0;
    state.counters["osd_bytes"] = static_cast<double>(osd_bytes);
  }
};

}  // namespace tarvo::bench
