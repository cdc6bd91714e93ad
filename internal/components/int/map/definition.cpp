#include "internal/components/int/map/definition.h"

#include <memory>

#include "internal/components/int/map/component.h"
#include "internal/components/int/map/settings.h"

namespace tarvo::kinds::map {

factory::DefinitionPtr Definition() {
  // One instance at most, as a singleton definition makes it, with the
  // settings schema published.
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        return factory::NewAdaptor(ctx, std::make_shared<C>());
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind)), factory::WithSingleton(true)});
}

}  // namespace tarvo::kinds::map
