/*
 * Ties kKind to a factory that wraps a newly made C in an adaptor, registered through
 * SingletonDefinition.
 */
#include "internal/components/int/scheduler/definition.h"

#include <memory>

#include "internal/components/int/scheduler/component.h"

namespace tarvo::kinds::scheduler {

factory::DefinitionPtr Definition() {
  return factory::SingletonDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::scheduler
