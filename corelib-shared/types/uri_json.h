#pragma once
// The JSON form of the first-generation TarvoURI for nlohmann::json (found by
// argument-dependent lookup); the same form as ToJSON/FromJSON of uri.h.
// from_json throws nlohmann's exceptions on a wrong shape.

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/types/uri.h"

namespace tarvo::types::v1 {

void to_json(nlohmann::json& j, const TarvoURI& uri);
void from_json(const nlohmann::json& j, TarvoURI& uri);

}  // namespace tarvo::types::v1
