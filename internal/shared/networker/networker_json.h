// JSON forms of the network statistics: the keys given beside each field of
// networker.h, durations as whole nanoseconds, absent durations left out, and
// empty maps written as {}.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/shared/networker/networker.h"

namespace tarvo::networker {

void to_json(nlohmann::json& j, const GRPCConnectionStats& stats);
void to_json(nlohmann::json& j, const GRPCStreamStats& stats);
void to_json(nlohmann::json& j, const GRPCMessageStats& stats);
void to_json(nlohmann::json& j, const GRPCMethodStats& stats);
void to_json(nlohmann::json& j, const GRPCStats& stats);

}  // namespace tarvo::networker
