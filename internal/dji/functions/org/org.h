// The dock's organisation-binding requests, answered locally from the "org"
// settings of the DJI component: whether the dock and its aircraft are
// bound, which organisation an id names, and the binding itself. Whether a
// bind has been answered is kept in memory only, for the component's run.
//
// The device binding code that comes with the requests is not checked: any
// device on the broker that knows the organisation id can bind.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::org {

struct Config {
  std::string OrganizationID = "brindlemoor";    // "organizationID"
  std::string OrganizationName = "Brindlemoor";  // "organizationName"
  std::string DockName;                          // "dockName": the callsign by default
  std::string AircraftName;                      // "aircraftName": the callsign + " aircraft"
};
void to_json(nlohmann::json& j, const Config& c);

// The "org" section of the settings; a missing or bad key keeps its default
// and logs which. Never fails.
Config Configure(shared::Component& cmpt, const nlohmann::json& settings);

// Registers the three answers with the router.
Status New(router::Router& router, const Config& config);

}  // namespace tarvo::dji::org
