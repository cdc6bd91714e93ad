/*
 * Ties the kind's name to a builder, makes the kind mandatory and attaches its settings schema.
 * The builder looks for a logger in the registry of its context and falls back to a default one,
 * so that a missing registry or logger does not stop the component from being built.
 */
#include "internal/components/int/transfer-manager/definition.h"

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "internal/components/int/transfer-manager/manager.h"
#include "internal/components/int/transfer-manager/settings.h"
#include "internal/shared/schema/document.h"

namespace tarvo::kinds::transfer_manager {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        logging::Logger log;
        if (auto registry = dependency::FromContext(ctx)) {
          if (auto found = dependency::GetFromRegistry<logging::Logger>(*registry)) {
            log = *found;
          }
        }
        return std::make_shared<C>(ctx, std::move(log));
      },
      {factory::WithMandatory(true), factory::WithSettingsSchema(*SettingsSchema())});
}

}  // namespace tarvo::kinds::transfer_manager
