// The log manager of the "dji-host" kind, made as the DJI component makes
// it: the object-store client from the "objectstorage" section and the
// credentials "media-dock" and "media-agent", then the manager from the
// "logs" section.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/logs/logs.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"

namespace tarvo::kinds::dji_host {

Result<std::shared_ptr<dji::logs::Manager>> NewLogsManager(const Context& ctx,
                                                           std::shared_ptr<dji::shared::Component> parts,
                                                           std::shared_ptr<dji::router::Router> router,
                                                           const nlohmann::json& settings);

}  // namespace tarvo::kinds::dji_host
