// The build of an older-generation kind whose component names the robot on
// its face: a new component made with the project and callsign of the
// context's tenant (RobotOf), wrapped for the manager by its adaptor.
//
//   factory::DefinitionPtr Definition() {
//     return factory::BaseDefinition(kKind, definitions::NewRobotAdaptor<C>, {...});
//   }
#pragma once

#include <memory>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/shared/integration/robot.h"

namespace tarvo::definitions {

template <typename Component>
Result<factory::ComponentPtr> NewRobotAdaptor(const Context& ctx) {
  const integration::Robot robot = integration::RobotOf(ctx);
  return factory::NewAdaptor(ctx, std::make_shared<Component>(robot.project, robot.callsign));
}

}  // namespace tarvo::definitions
