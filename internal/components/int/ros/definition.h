// The kind "ros": one ROS 1 node bridging its graph to the platform, an
// older-generation component run through the manager's adaptor.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::ros {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::ros
