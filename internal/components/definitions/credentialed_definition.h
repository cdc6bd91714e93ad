// The factory line of a device kind that reads its settings from the group
// "agent-settings" and its device login from the credentials group: both
// groups' schemas are published with the kind, and each build is a new
// component of the kind's type.
//
//   factory::DefinitionPtr Definition() {
//     return definitions::CredentialedDefinition<Router>(kKind, *SettingsSpec().Schema(kKind));
//   }
#pragma once

#include <memory>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/shared/schema/document.h"

namespace tarvo::definitions {

// The definition of kind, with settings as the "agent-settings" schema and
// make building each component.
factory::DefinitionPtr CredentialedDefinition(std::string_view kind, const schema::SchemaDocument& settings,
                                              factory::CreateFunc make);

template <typename Component>
factory::DefinitionPtr CredentialedDefinition(std::string_view kind, const schema::SchemaDocument& settings) {
  return CredentialedDefinition(kind, settings, [](const Context&) -> Result<factory::ComponentPtr> {
    return std::make_shared<Component>();
  });
}

}  // namespace tarvo::definitions
