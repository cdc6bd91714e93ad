// The robot a kind's face names (GetProjectID, GetCallsign): the project and
// callsign of the tenant in the context's registry, read when the instance
// is made.
//
//   const integration::Robot robot = integration::RobotOf(ctx);
//   return std::make_shared<Kind>(robot.project, robot.callsign);
#pragma once

#include <string>

#include "corelib/core/context.h"

namespace tarvo::integration {

struct Robot {
  std::string project;
  std::string callsign;
};

// Empty texts when the context carries no registry or no tenant (a context
// a test makes bare), rather than the registry's fatal wiring fault.
Robot RobotOf(const Context& ctx);

}  // namespace tarvo::integration
