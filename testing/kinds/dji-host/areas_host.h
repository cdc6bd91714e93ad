// The custom flight areas manager of the "dji-host" kind, made as the DJI
// component makes it (the object-store client from the "objectstorage"
// section and the credentials "media-dock" and "media-agent"), and the test
// service "probe/areas/set" that hands a flight's areas to it as take-off and
// mission start will: {"flightId", "customFlightAreas": {"md5", "data"}},
// answered with the areas' md5 after the call.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/areas/areas.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"

namespace tarvo::kinds::dji_host {

inline constexpr const char* kAreasProbeService = "probe/areas/set";

Result<std::shared_ptr<dji::areas::Manager>> NewAreasManager(const Context& ctx,
                                                             std::shared_ptr<dji::shared::Component> parts,
                                                             std::shared_ptr<dji::router::Router> router,
                                                             const nlohmann::json& settings);

// Defines kAreasProbeService over the manager.
void DefineAreasProbe(dji::shared::Component& parts, std::shared_ptr<dji::areas::Manager> areas);

}  // namespace tarvo::kinds::dji_host
