/*
 * Builds the definition whose factory callback makes a Router from the component's context and
 * hands it, wrapped in the adaptor, to the manager.
 */
#include "internal/components/int/telemetry-router-in/definition.h"

#include "internal/components/int/telemetry-router-in/router.h"

namespace tarvo::kinds::telemetry_router_in {

factory::DefinitionPtr Definition() {
  return factory::MandatoryDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<Router>(ctx));
  });
}

}  // namespace tarvo::kinds::telemetry_router_in
