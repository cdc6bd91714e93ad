#pragma once
// JSON forms of the component contract types.

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"

namespace tarvo::types {

// {"id", "enabled", "settings"}.
void to_json(nlohmann::json& j, const ComponentConfig& config);
// Reads "id", "enabled" and "settings" when present (missing members keep
// their zero values; a null "settings" is no settings). Throws
// nlohmann::json::exception for members of the wrong type.
void from_json(const nlohmann::json& j, ComponentConfig& config);

}  // namespace tarvo::types
