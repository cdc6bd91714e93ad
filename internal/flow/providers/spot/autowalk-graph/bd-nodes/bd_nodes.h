// The Autowalk elements a graph's chain nodes stand for: a go-to-waypoint
// node and a node that carries a whole element in its wire form (standard
// base64 with padding), and the navigate-to element with the travel and
// failure settings every element of a converted walk uses.
//
// The Spot API messages are only declared here; callers include the
// generated headers they use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "internal/flow/types/value.h"

namespace bosdyn::api::autowalk {
class Element;
class FailureBehavior;
class BatteryMonitor;
}  // namespace bosdyn::api::autowalk

namespace tarvo::flow::providers::spot::bdnodes {

using ElementPtr = std::shared_ptr<bosdyn::api::autowalk::Element>;

// The yaw the robot may be off its waypoint's heading when it arrives.
inline constexpr double defaultYawThresholdRadians = 0.09;
// The distance the robot may be off its waypoint when it arrives.
inline constexpr double kMaxDistanceMetres = 0.2;

class BDNode {
 public:
  virtual ~BDNode() = default;
  virtual Result<ElementPtr> ToElement() = 0;
};

// "goTo" (a text "waypointID") or "element" (a text "encoded").
Result<std::unique_ptr<BDNode>> NewBdNode(std::string_view kind, const types::ValueMap& defaults);

// Retry three times, then prompt for 60 s, then go on where possible.
void SetDefaultFailureBehavior(bosdyn::api::autowalk::FailureBehavior& behavior);
// Start above 60 %, stop below 15 %.
void SetDefaultBatteryMonitor(bosdyn::api::autowalk::BatteryMonitor& monitor);

// An element that only travels to the waypoint, with the walk's travel
// parameters and the default failure behaviour and battery monitor.
ElementPtr CreateNavigateToElement(const std::string& name, const std::string& waypoint_id,
                                   const std::string& element_id);

}  // namespace tarvo::flow::providers::spot::bdnodes
