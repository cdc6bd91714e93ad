// The kind "rosbag": a recorded ROS 1 bag replayed as telemetry, pass after
// pass, each message at its recorded spacing.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::rosbag {

inline constexpr const char* kKind = "rosbag";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::rosbag
