/*
 * Builds the mandatory definition for kKind, whose factory makes a new C on each call and wraps it
 * in an adaptor.
 */
#include "internal/components/int/tarvo/definition.h"

#include "internal/components/int/tarvo/component.h"

namespace tarvo::kinds::tarvo {

factory::DefinitionPtr Definition() {
  return factory::MandatoryDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::tarvo
