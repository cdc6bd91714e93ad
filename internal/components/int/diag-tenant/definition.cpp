#include "internal/components/int/diag-tenant/definition.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "internal/components/int/diag-tenant/component.h"

namespace tarvo::kinds::diag_tenant {

factory::DefinitionPtr Definition() {
  factory::ComponentSchema schema;
  schema.ConfigGroups["agent-settings"] = std::make_shared<const nlohmann::json>(SettingsSchema());
  return factory::BaseDefinition(
      kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> { return std::make_shared<C>(ctx); },
      {factory::WithMandatory(true), factory::WithName(kInstance), factory::WithSchema(std::move(schema))});
}

}  // namespace tarvo::kinds::diag_tenant
