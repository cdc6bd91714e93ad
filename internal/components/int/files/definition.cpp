#include "internal/components/int/files/definition.h"

#include "internal/components/int/files/component.h"

namespace tarvo::kinds::files {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>(ctx));
  });
}

}  // namespace tarvo::kinds::files
