/*
 * Pairs the kind's name with a build function that wraps a newly made `C` in a factory adaptor for
 * the given context.
 */
#include "internal/components/int/command-gateway/definition.h"

#include <memory>

#include "internal/components/int/command-gateway/component.h"

namespace tarvo::kinds::command_gateway {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::command_gateway
