/*
 * Describes the component to the factory: the settings schema goes under the "agent-settings"
 * group, a lambda constructs the instance from its context, and the options make it mandatory
 * under one fixed name.
 */
#include "internal/components/int/diag-host/definition.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "internal/components/int/diag-host/component.h"

namespace tarvo::kinds::diag_host {

factory::DefinitionPtr Definition() {
  factory::ComponentSchema schema;
  schema.ConfigGroups["agent-settings"] = std::make_shared<const nlohmann::json>(SettingsSchema());
  return factory::BaseDefinition(
      kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> { return std::make_shared<C>(ctx); },
      {factory::WithMandatory(true), factory::WithName(kInstance), factory::WithSchema(std::move(schema))});
}

}  // namespace tarvo::kinds::diag_host
