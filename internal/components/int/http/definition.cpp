#include "internal/components/int/http/definition.h"

#include <memory>

#include "internal/components/int/http/component.h"

namespace tarvo::kinds::http {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::http
