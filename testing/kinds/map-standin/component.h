// The kind "map-standin", for tests only: under the instance name "map" it
// answers "position/get" as the map component does, with one fixed pose
// (kPosition), so that files written while it runs carry a known position.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::map_standin {

inline constexpr const char* kKind = "map-standin";
// The pose every "position/get" answers.
inline constexpr const char* kPosition =
    R"({"tim":"2024-01-02T03:04:05Z","id":"base","parent":"odom",)"
    R"("rot":{"x":0,"y":0,"z":0,"w":1},"pos":{"x":1,"y":2,"z":0.5}})";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::map_standin
