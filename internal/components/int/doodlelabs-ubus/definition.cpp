/*
 * Builds the factory definition of this kind from the component class, the kind's name and the
 * schema its settings specification yields.
 */
#include "internal/components/int/doodlelabs-ubus/definition.h"

#include "internal/components/int/doodlelabs-ubus/component.h"
#include "internal/doodlelabs/settings.h"
#include "internal/components/definitions/credentialed_definition.h"

namespace tarvo::kinds::doodlelabs_ubus {

factory::DefinitionPtr Definition() {
  return definitions::CredentialedDefinition<C>(kKind, *doodlelabs::SettingsSpec().Schema(kKind));
}

}  // namespace tarvo::kinds::doodlelabs_ubus
