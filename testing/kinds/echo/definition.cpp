/*
 * Joins the kind's name, create function and settings schema; the settings are used without an
 * error check because invalid ones fall back to their defaults.
 */
#include "testing/kinds/echo/definition.h"

#include "internal/components/component-manager/factory/settings.h"
#include "testing/kinds/echo/component.h"

namespace tarvo::kinds::echo {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        return std::make_shared<Echo>(factory::ReadSettings(ctx, SettingsSpec()));
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::echo
