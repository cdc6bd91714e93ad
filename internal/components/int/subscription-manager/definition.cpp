/*
 * Ties the kind's name, settings schema and creation function into one factory definition.
 */
#include "internal/components/int/subscription-manager/definition.h"

#include "internal/components/int/subscription-manager/manager.h"

namespace tarvo::kinds::subscription_manager {

factory::DefinitionPtr Definition() {
  // The schema is looked up here, once per Definition() call; the lambda runs only when a
  // component is created.
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        return factory::NewAdaptor(ctx, std::make_shared<SubscriptionManager>(ctx));
      },
      {factory::WithMandatory(true), factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::subscription_manager
