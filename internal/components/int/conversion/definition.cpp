/*
 * Builds the definition of kKind, whose callback wraps a newly made C in an adaptor for the
 * context it gets.
 */
#include "internal/components/int/conversion/definition.h"

#include <memory>

#include "internal/components/int/conversion/component.h"

namespace tarvo::kinds::conversion {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::conversion
