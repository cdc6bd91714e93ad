#include "internal/components/int/tunnel/definition.h"

#include <memory>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "internal/components/int/tunnel/component.h"
#include "internal/components/int/tunnel/settings.h"

namespace tarvo::kinds::tunnel {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        const auto tenant = dependency::Get<types::Tenant>(ctx);
        return factory::NewAdaptor(ctx, tenant ? std::make_shared<C>(tenant->Project(), tenant->Callsign())
                                               : std::make_shared<C>());
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::tunnel
