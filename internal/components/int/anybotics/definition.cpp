#include "internal/components/int/anybotics/definition.h"

#include <memory>
#include <utility>

#include "corelib/platform/platform.h"
#include "internal/anybotics/settings.h"
#include "internal/shared/integration/robot.h"

namespace tarvo::kinds::anybotics {

factory::DefinitionPtr Definition(C::Options options) {
  return factory::BaseDefinition(
      kKind,
      [options = std::move(options)](const Context& ctx) -> Result<factory::ComponentPtr> {
        C::Options made = options;
        made.robot = integration::RobotOf(ctx);
        return factory::NewAdaptor(ctx, std::make_shared<C>(std::move(made)));
      },
      {factory::WithSettingsSchema(*::tarvo::anybotics::SettingsSpec().Schema(kKind))});
}

// No room client of its own: the live view takes the process's default one
// when it starts.
factory::DefinitionPtr Definition() {
  return Definition(C::Options{.resource_dir = platform::GetStaticResourcePath(), .room_client = nullptr});
}

}  // namespace tarvo::kinds::anybotics
