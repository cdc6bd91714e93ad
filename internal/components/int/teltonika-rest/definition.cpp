/*
 * Builds the kind's factory definition by pairing the component class with the settings schema
 * that the Teltonika settings generate for this kind.
 */
#include "internal/components/int/teltonika-rest/definition.h"

#include "internal/components/int/teltonika-rest/component.h"
#include "internal/teltonika/settings.h"
#include "internal/components/definitions/credentialed_definition.h"

namespace tarvo::kinds::teltonika_rest {

factory::DefinitionPtr Definition() { return definitions::CredentialedDefinition<C>(kKind, *teltonika::SettingsSpec().Schema(kKind)); }

}  // namespace tarvo::kinds::teltonika_rest
