#include "internal/components/int/provisioner/definition.h"

#include "internal/components/int/provisioner/provisioner.h"

namespace tarvo::kinds::provisioner {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::provisioner
