#include "internal/components/int/mavlink/definition.h"

#include <memory>

#include "internal/components/int/mavlink/component.h"
#include "internal/shared/integration/robot.h"

namespace tarvo::kinds::mavlink {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        const integration::Robot robot = integration::RobotOf(ctx);
        return factory::NewAdaptor(ctx, std::make_shared<C>(robot.project, robot.callsign));
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::mavlink
