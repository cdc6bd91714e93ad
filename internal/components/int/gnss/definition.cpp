#include "internal/components/int/gnss/definition.h"

#include <memory>

#include "internal/components/int/gnss/component.h"
#include "internal/gnss/settings.h"

namespace tarvo::kinds::gnss {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        return factory::NewAdaptor(ctx, std::make_shared<C>());
      },
      {factory::WithSettingsSchema(*::tarvo::gnss::SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::gnss
