#include "internal/components/int/tunnel/definition.h"

#include <memory>

#include "internal/components/int/tunnel/component.h"
#include "internal/components/int/tunnel/settings.h"
#include "internal/shared/integration/robot.h"

namespace tarvo::kinds::tunnel {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        const integration::Robot robot = integration::RobotOf(ctx);
        return factory::NewAdaptor(ctx, std::make_shared<C>(robot.project, robot.callsign));
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::tunnel
