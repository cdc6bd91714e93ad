#include "internal/components/int/mavlink/definition.h"

#include <memory>

#include "internal/components/int/mavlink/component.h"

namespace tarvo::kinds::mavlink {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        return factory::NewAdaptor(ctx, std::make_shared<C>());
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::mavlink
