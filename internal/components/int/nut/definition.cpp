#include "internal/components/int/nut/definition.h"

#include "internal/components/int/nut/component.h"
#include "internal/nut/settings.h"
#include "internal/components/definitions/credentialed_definition.h"

namespace tarvo::kinds::nut {

factory::DefinitionPtr Definition() { return definitions::CredentialedDefinition<Nut>(kKind, *tarvo::nut::SettingsSpec().Schema(kKind)); }

}  // namespace tarvo::kinds::nut
