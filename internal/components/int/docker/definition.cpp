#include "internal/components/int/docker/definition.h"

#include "internal/components/int/docker/docker.h"

namespace tarvo::kinds::docker {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::docker
