/*
 * Wraps the making of a scanner component in a factory definition: each run of the callback builds
 * a new component from the captured options and the robot of the context it is given.
 */
#include "internal/components/int/leica/definition.h"

#include <memory>
#include <utility>

#include "corelib/platform/platform.h"
#include "internal/shared/integration/robot.h"

namespace tarvo::kinds::leica {

factory::DefinitionPtr Definition(C::Options options) {
  return factory::BaseDefinition(kKind, [options = std::move(options)](const Context& ctx) -> Result<factory::ComponentPtr> {
    // The captured options are const here, so the robot goes into a copy.
    C::Options made = options;
    made.robot = integration::RobotOf(ctx);
    return factory::NewAdaptor(ctx, std::make_shared<C>(std::move(made)));
  });
}

factory::DefinitionPtr Definition() { return Definition(C::Options{.resource_dir = platform::GetStaticResourcePath()}); }

}  // namespace tarvo::kinds::leica
