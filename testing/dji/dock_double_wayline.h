// The dock double's side of wayline missions: on "flighttask_prepare" it
// downloads the mission archive from the address it is handed, with curl as
// the dock's loader does, and checks it against the fingerprint; it reports
// a mission's progress ("flighttask_progress", with breakpoints and
// results) and asks the agent where a flight's mission file is
// ("flighttask_resource_get").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "testing/dji/dock_double.h"

namespace tarvo::dji::testing {

// What the double fetched for each prepared flight, in order.
struct PreparedMission {
  std::string FlightId;
  std::string Url;
  std::string Fingerprint;
  std::string Archive;   // the downloaded bytes; empty when the download failed
  std::string Md5;       // of the downloaded bytes
  std::string Error;     // why the download failed; empty when it did not
};

class MissionRecorder {
 public:
  virtual ~MissionRecorder() = default;
  virtual std::vector<PreparedMission> Prepared() const = 0;
};

// Scripts "flighttask_prepare" to answer with result 0 and fetch the
// archive after the reply; the recorder holds what was fetched.
std::shared_ptr<MissionRecorder> ScriptMissionDownloads(DockDouble& dock);

// The data of a "flighttask_progress" event of the flight; a breakpoint
// (DJI form) and a result when given.
nlohmann::json MissionProgressData(const std::string& flightId, const std::string& status, int percent,
                                   const std::optional<nlohmann::json>& breakpoint = std::nullopt,
                                   std::optional<int> result = std::nullopt, int mediaCount = 0);
Status PublishMissionProgress(DockDouble& dock, const nlohmann::json& data);

// The agent's reply to "flighttask_resource_get" for the flight: the
// reply's "data".
Result<nlohmann::json> RequestMissionResource(DockDouble& dock, const std::string& flightId,
                                              std::chrono::milliseconds within = std::chrono::seconds(40));

}  // namespace tarvo::dji::testing
