/*
 * Builds the factory definition of the inward control router; its creation callback makes a new
 * Router and wraps it in the adaptor.
 */
#include "internal/components/int/control-router-in/definition.h"

#include "internal/components/int/control-router-in/router.h"

namespace tarvo::kinds::control_router_in {

factory::DefinitionPtr Definition() {
  return factory::MandatoryDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<Router>());
  });
}

}  // namespace tarvo::kinds::control_router_in
