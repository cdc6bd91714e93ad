/*
 * Ties kKind to a builder that wraps a newly made C in an adaptor on each call, so no two
 * components share one.
 */
#include "internal/components/int/service-gateway/definition.h"

#include <memory>

#include "internal/components/int/service-gateway/component.h"

namespace tarvo::kinds::service_gateway {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::service_gateway
