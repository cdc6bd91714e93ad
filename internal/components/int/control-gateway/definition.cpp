/*
 * Ties kKind to a factory that makes a new C on each call and wraps it in an adaptor with the
 * caller's context.
 */
#include "internal/components/int/control-gateway/definition.h"

#include <memory>

#include "internal/components/int/control-gateway/component.h"

namespace tarvo::kinds::control_gateway {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::control_gateway
