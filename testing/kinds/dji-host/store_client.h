// The object-store client of the "dji-host" kind, made as the DJI component
// makes it: the credentials "media-dock" and "media-agent", then the client
// from the "objectstorage" section.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/thirdparty/object-storage/objectstorage.h"

namespace tarvo::kinds::dji_host {

Result<std::shared_ptr<dji::objectstorage::Client>> NewStoreClient(const Context& ctx, dji::shared::Component& parts,
                                                                   const nlohmann::json& settings);

}  // namespace tarvo::kinds::dji_host
