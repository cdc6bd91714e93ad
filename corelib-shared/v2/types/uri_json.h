#pragma once
// The JSON form of TarvoURI for nlohmann::json (found by argument-dependent
// lookup): j = uri; uri = j.get<TarvoURI>(). The same form as ToJSON/FromJSON
// of uri.h; from_json throws nlohmann's exceptions on a wrong shape.

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/v2/types/uri.h"

namespace tarvo::types {

void to_json(nlohmann::json& j, const TarvoURI& uri);
void from_json(const nlohmann::json& j, TarvoURI& uri);

}  // namespace tarvo::types
