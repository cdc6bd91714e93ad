#include "internal/components/int/gnss/definition.h"

#include <memory>

#include "internal/components/int/gnss/component.h"
#include "internal/gnss/settings.h"
#include "internal/shared/integration/robot.h"

namespace tarvo::kinds::gnss {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        const integration::Robot robot = integration::RobotOf(ctx);
        return factory::NewAdaptor(ctx, std::make_shared<C>(robot.project, robot.callsign));
      },
      {factory::WithSettingsSchema(*::tarvo::gnss::SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::gnss
