/*
 * Asks for the tenant only when the context has a registry, so a missing registry and a missing
 * tenant both end in an empty Robot.
 */
#include "internal/shared/integration/robot.h"

#include "corelib-shared/v2/types/component.h"
#include "corelib/dependency/dependency.h"

namespace tarvo::integration {

Robot RobotOf(const Context& ctx) {
  auto registry = dependency::FromContext(ctx);
  auto tenant = registry ? dependency::GetFromRegistry<types::Tenant>(*registry) : nullptr;
  if (tenant == nullptr) {
    return {};
  }
  return {.project = tenant->Project(), .callsign = tenant->Callsign()};
}

}  // namespace tarvo::integration
