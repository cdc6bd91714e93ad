#include "internal/components/int/ros/definition.h"

#include <memory>

#include "internal/components/int/ros/component.h"
#include "internal/components/int/ros/settings.h"

namespace tarvo::kinds::ros {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> { return factory::NewAdaptor(ctx, std::make_shared<C>()); },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::ros
