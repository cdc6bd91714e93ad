// The requests of the robot's missions as the services take them, and their
// decoding from a call's JSON payload:
//
//   {"missionID": "m-1", "initialTask": "t-0"}              predefined
//   {"assets": ["a", "b"], "dock": true}                    ad hoc tour
//   {"frame": "map", "goal": {"position": {"x", "y", "z"},
//    "rotation": {"x", "y", "z", "w"}},
//    "params": {"pathPlanningType": "PPT_DIRECT",
//               "tolerance": {"translation", "rotation"}}}  navigate to a pose
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "internal/shared/integration/request.h"

namespace tarvo::anybotics {

struct PredefinedMissionSettings {
  std::string mission_id;
  std::string initial_task;
};

struct AssetMissionSettings {
  // Inspected in list order.
  std::vector<std::string> assets;
  // Docks at the end.
  bool dock = false;
};

struct NavigationTolerance {
  double translation = 0;
  double rotation = 0;
};

struct NavigateToPoseRequest {
  std::string frame;
  double position[3] = {0, 0, 0};     // x, y, z
  double rotation[4] = {0, 0, 0, 0};  // x, y, z, w
  // 1 along the waypoints, 2 direct.
  int path_planning_type = 0;
  std::optional<NavigationTolerance> tolerance;
};

// One mission stored on the robot.
struct MissionMetadata {
  std::string uid;
  std::string label;
};

// The declarations of the predefined and the ad hoc mission's requests: the
// documents the services publish and their decoders, which refuse a value
// of another shape with their own texts ("\"missionID\" must be a string",
// "\"assets\" must be a list of strings"; the services put "failed to
// unmarshal request: " before them); null members are absent. The records
// of what they decoded.
const integration::Request& PredefinedMissionRequest();
const integration::Request& AssetMissionRequest();
PredefinedMissionSettings PredefinedMissionOf(const nlohmann::json& decoded);
AssetMissionSettings AssetMissionOf(const nlohmann::json& decoded);

// The navigation request's decoder, in two steps: the shape of its members
// ("failed to unmarshal navigate to pose request: ..." for the frame and
// goal, "failed to unmarshal navigation params: ..." for the params), then
// its missing parts and its values, each refusal a text of its own.
Result<NavigateToPoseRequest> DecodeNavigateToPose(const nlohmann::json& value);

// The body of a robot service's request: a member that is null is absent; a
// member of another type refused "\"<key>\" must be a <type>", a body that is
// no object "the request must be an object".
integration::Body RobotRequestBody();

}  // namespace tarvo::anybotics
