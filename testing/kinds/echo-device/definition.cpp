/*
 * Builds the factory definition whose create function reads the settings, takes the tenant from
 * the creation context and constructs the component from both. One settings spec serves the
 * reading and the published schema, so the two agree.
 */
#include "testing/kinds/echo-device/definition.h"

#include <memory>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "internal/components/component-manager/factory/settings.h"
#include "testing/kinds/echo-device/component.h"

namespace tarvo::kinds::echo_device {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        auto settings = factory::ReadSettingsOrFail(ctx, echo::SettingsSpec());
        // Unreadable settings end the creation here with their error, before a component exists.
        if (!settings) {
          return Fail(std::move(settings.error()));
        }
        const auto tenant = dependency::Get<types::Tenant>(ctx);
        return std::make_shared<EchoDevice>(*settings, tenant->Project(), tenant->Callsign());
      },
      {factory::WithSettingsSchema(*echo::SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::echo_device
