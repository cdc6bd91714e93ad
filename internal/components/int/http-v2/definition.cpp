/*
 * Ties the kind's name, a constructor callback and the settings schema into one factory
 * definition.
 */
#include "internal/components/int/http-v2/definition.h"

#include <memory>

#include "internal/components/int/http-v2/component.h"
#include "internal/components/int/http-v2/settings.h"

namespace tarvo::kinds::http_v2 {

factory::DefinitionPtr Definition() {
  // The callback captures nothing, so each call makes a separate C from its context alone.
  return factory::BaseDefinition(
      kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> { return std::make_shared<C>(ctx); },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::http_v2
