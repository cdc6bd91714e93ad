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

// The decoders refuse a value of another shape with the decoder's text (the
// services wrap it in "failed to unmarshal request"), the navigation request
// also a missing part of it.
Result<PredefinedMissionSettings> DecodePredefinedMission(const nlohmann::json& value);
Result<AssetMissionSettings> DecodeAssetMission(const nlohmann::json& value);
Result<NavigateToPoseRequest> DecodeNavigateToPose(const nlohmann::json& value);

}  // namespace tarvo::anybotics
