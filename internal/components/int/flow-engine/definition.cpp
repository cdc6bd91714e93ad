/*
 * Ties kKind to a singleton definition whose lambda makes a new C on each call and wraps it in an
 * adaptor.
 */
#include "internal/components/int/flow-engine/definition.h"

#include "internal/components/int/flow-engine/component.h"

namespace tarvo::kinds::flow_engine {

factory::DefinitionPtr Definition() {
  return factory::SingletonDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::flow_engine
