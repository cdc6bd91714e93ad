// The "configitems" object a sub-client keeps its stored records in, in its
// config group: read whole, and written whole back to the group's file.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/config/group/config_manager.h"

namespace tarvo::spot {

// The group's "configitems" object. Fails, logging the error, when there is
// no group, when the value is neither an object nor null ("no config items
// stored") and when it is null ("nil config items returned").
Result<nlohmann::json> ReadConfigItems(config::ConfigGroup* group, const logging::Logger& log);

// Replaces the group's "configitems" with items and writes the group's file.
// A failed replace is logged with replace_failure, a failed write with
// "error writing new config items to disk"; either error is returned.
Status WriteConfigItems(config::ConfigGroup& group, const nlohmann::json& items, const logging::Logger& log,
                        std::string_view replace_failure);

}  // namespace tarvo::spot
