#include "internal/components/int/gnss/definition.h"

#include <memory>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "internal/components/int/gnss/component.h"
#include "internal/gnss/settings.h"

namespace tarvo::kinds::gnss {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        const auto tenant = dependency::Get<types::Tenant>(ctx);
        return factory::NewAdaptor(ctx, tenant ? std::make_shared<C>(tenant->Project(), tenant->Callsign())
                                               : std::make_shared<C>());
      },
      {factory::WithSettingsSchema(*::tarvo::gnss::SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::gnss
