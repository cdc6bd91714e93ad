#include "internal/components/int/dji/definition.h"

#include <memory>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "internal/components/int/dji/component.h"

namespace tarvo::kinds::dji {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    // The robot's identity is read once, when the instance is made.
    const auto tenant = dependency::Get<types::Tenant>(ctx);
    return factory::NewAdaptor(ctx, std::make_shared<C>(tenant->Project(), tenant->Callsign()));
  });
}

}  // namespace tarvo::kinds::dji
