#include "internal/components/int/tunnel/definition.h"

#include <memory>

#include "internal/components/int/tunnel/component.h"
#include "internal/components/int/tunnel/settings.h"

namespace tarvo::kinds::tunnel {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        return factory::NewAdaptor(ctx, std::make_shared<C>());
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::tunnel
