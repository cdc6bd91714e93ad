// The dock double's side of custom flight areas: it asks the agent for the
// areas of the current flight ("flight_areas_get") and downloads a file from
// the presigned address it is handed with curl, as the dock's loader does.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "testing/dji/dock_double.h"

namespace tarvo::dji::testing {

// The agent's reply to "flight_areas_get": the reply's "data". A request
// that no one answers within the time fails.
Result<nlohmann::json> RequestFlightAreas(DockDouble& dock,
                                          std::chrono::milliseconds within = std::chrono::seconds(40));

// The bytes at the address (no credentials); fails unless the answer is 200.
Result<std::string> DownloadWithCurl(const std::string& url);

}  // namespace tarvo::dji::testing
