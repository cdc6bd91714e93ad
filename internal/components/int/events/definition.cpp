/*
 * Builds the mandatory definition of kind kKind, whose callback wraps a newly made C in an adaptor
 * per call.
 */
#include "internal/components/int/events/definition.h"

#include "internal/components/int/events/component.h"

namespace tarvo::kinds::events {

factory::DefinitionPtr Definition() {
  return factory::MandatoryDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::events
