/*
 * Builds the definition that ties kKind to a function making a fresh C in a new adaptor on each
 * call.
 */
#include "internal/components/int/gstreamer/definition.h"

#include "internal/components/int/gstreamer/component.h"

namespace tarvo::kinds::gstreamer {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::gstreamer
