// The dock double's side of flights: the progress events of a take-off or a
// fly-to, the notification that the aircraft entered or left its return,
// and what the agent asked of the dock (services and property sets).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "testing/dji/dock_double.h"

namespace tarvo::dji::testing {

// A "takeoff_to_point_progress" (key "flight_id") or "fly_to_point_progress"
// (key "fly_to_id") event of the operation with this identifier.
Status PublishToPointProgress(DockDouble& dock, const std::string& method, const std::string& id,
                              const std::string& status, int result = 0);
// A "device_exit_homing_notify" event.
Status PublishExitHoming(DockDouble& dock, int action, int reason);
// The data of every call of the dock service, in order.
std::vector<nlohmann::json> ServiceCalls(const DockDouble& dock, const std::string& method);
// The data of every property set, in order.
std::vector<nlohmann::json> PropertySets(const DockDouble& dock);

}  // namespace tarvo::dji::testing
