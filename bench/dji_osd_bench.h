// What the DJI property benchmarks share: a component whose topics nobody
// subscribes to, and a router that keeps the aircraft OSD callbacks the
// properties subscribe so that a benchmark calls them directly, as the
// router's dispatcher calls them.
#pragma once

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

}  // namespace tarvo::bench
