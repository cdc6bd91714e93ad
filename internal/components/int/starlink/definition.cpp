#include "internal/components/int/starlink/definition.h"

#include <memory>

#include "internal/components/int/starlink/component.h"
#include "internal/starlink/settings.h"

namespace tarvo::kinds::starlink {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind, [](const Context&) -> Result<factory::ComponentPtr> { return std::make_shared<C>(); },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::starlink
