#include "internal/components/int/control-router-out/definition.h"

#include "internal/components/int/control-router-out/router.h"

namespace tarvo::kinds::control_router_out {

factory::DefinitionPtr Definition() {
  return factory::MandatoryDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<Router>());
  });
}

}  // namespace tarvo::kinds::control_router_out
