#include "internal/components/int/subscription-manager/definition.h"

#include <nlohmann/json.hpp>

#include "internal/components/int/subscription-manager/manager.h"

namespace tarvo::kinds::subscription_manager {
namespace {

factory::ComponentSchema Schema() {
  factory::ComponentSchema schema;
  schema.ConfigGroups["agent-settings"] = std::make_shared<const nlohmann::json>(
      nlohmann::json::parse(SettingsSpec().Schema(kKind)->Render(), nullptr, /*allow_exceptions=*/false));
  return schema;
}

}  // namespace

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        return factory::NewAdaptor(ctx, std::make_shared<SubscriptionManager>(ctx));
      },
      {factory::WithMandatory(true), factory::WithSchema(Schema())});
}

}  // namespace tarvo::kinds::subscription_manager
