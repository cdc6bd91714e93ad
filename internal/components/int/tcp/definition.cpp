/*
 * Builds the kind's factory definition: a creation function that makes one Tcp per instance
 * context, and the settings schema for the kind.
 */
#include "internal/components/int/tcp/definition.h"

#include <memory>

#include "internal/components/int/tcp/component.h"
#include "internal/tcp/settings.h"

namespace tarvo::kinds::tcp {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> { return std::make_shared<Tcp>(ctx); },
      {factory::WithSettingsSchema(*device::SettingsSchema(kKind))});
}

}  // namespace tarvo::kinds::tcp
