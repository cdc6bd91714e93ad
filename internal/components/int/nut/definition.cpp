#include "internal/components/int/nut/definition.h"

#include "internal/components/int/nut/component.h"
#include "internal/nut/settings.h"
#include "internal/shared/integration/credentialed_definition.h"

namespace tarvo::kinds::nut {

factory::DefinitionPtr Definition() { return integration::CredentialedDefinition<Nut>(kKind, *tarvo::nut::SettingsSpec().Schema(kKind)); }

}  // namespace tarvo::kinds::nut
