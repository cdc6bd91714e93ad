// The "dji-host" component: the DJI layer's Component on the agent's
// telemetry-source and service parts, the broker socket, the router and the
// test service "probe/call".
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "internal/dji/functions/cameras/manager.h"
#include "internal/dji/functions/maintenance/maintenance.h"
#include "internal/dji/functions/system/manager.h"
#include "internal/dji/functions/weather/weather.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "testing/kinds/dji-host/subscriber_callbacks.h"

namespace tarvo::kinds::dji_host {

// The probe's request: the dock service to call and the dock event that
// reports its progress (the service's own name when empty).
struct ProbeArgs {
  std::string service;
  std::string event;
};

// Handed the system manager of each run of a host whose settings have a
// "system" section, before it starts, so that a test can read the getters.
using SystemObserver = std::function<void(std::shared_ptr<dji::system::Manager>)>;
// Handed the maintenance and the weather manager of each run before they
// start; the weather manager is null when there is no system manager.
using ReportsObserver =
    std::function<void(std::shared_ptr<dji::maintenance::Manager>, std::shared_ptr<dji::weather::Manager>)>;
// Handed the camera manager of each run of a host whose settings have a
// "cameras" member (of any type), before it starts.
using CamerasObserver = std::function<void(std::shared_ptr<dji::cameras::Manager>)>;

// Control messages reach the DJI layer's control handlers through the
// controllable part.
class DjiHost : public types::Component,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultControllable {
 public:
  explicit DjiHost(nlohmann::json settings, SystemObserver observer = nullptr, ReportsObserver reports = nullptr,
                   CamerasObserver cameras = nullptr)
      : settings_(std::move(settings)),
        observer_(std::move(observer)),
        reports_(std::move(reports)),
        cameras_observer_(std::move(cameras)) {}

  // Runs the socket and the router and offers "probe/call" until ctx ends.
  Status Run(const Context& ctx) override;

  std::string Root() override { return DefaultSourcer::Root(); }

  Status Subscribe(const std::string& source) override;
  // The DJI managers' subscriber callbacks, told of every change.
  SubscriberCallbacks& subscriber_callbacks() { return subscriber_callbacks_; }
  void Unsubscribe(const std::string& source) override;

 private:
  const nlohmann::json settings_;
  const SystemObserver observer_;
  const ReportsObserver reports_;
  const CamerasObserver cameras_observer_;
  SubscriberCallbacks subscriber_callbacks_;
};

}  // namespace tarvo::kinds::dji_host
