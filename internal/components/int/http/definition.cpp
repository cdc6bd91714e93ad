#include "internal/components/int/http/definition.h"

#include <memory>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "internal/components/int/http/component.h"

namespace tarvo::kinds::http {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    const auto tenant = dependency::Get<types::Tenant>(ctx);
    return factory::NewAdaptor(ctx, tenant ? std::make_shared<C>(tenant->Project(), tenant->Callsign())
                                           : std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::http
