#include "internal/components/int/http/definition.h"

#include <memory>

#include "internal/components/int/http/component.h"
#include "internal/shared/integration/robot.h"

namespace tarvo::kinds::http {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    const integration::Robot robot = integration::RobotOf(ctx);
    return factory::NewAdaptor(ctx, std::make_shared<C>(robot.project, robot.callsign));
  });
}

}  // namespace tarvo::kinds::http
