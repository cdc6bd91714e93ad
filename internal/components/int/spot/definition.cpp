/*
 * Pairs the component's kind with a callback that builds it on demand.
 */
#include "internal/components/int/spot/definition.h"

#include "internal/components/int/spot/component.h"

namespace tarvo::kinds::spot {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    // Each call makes a fresh instance, built from the same context as its adaptor.
    return factory::NewAdaptor(ctx, std::make_shared<C>(ctx));
  });
}

}  // namespace tarvo::kinds::spot
