/*
 * Ties the kind's ID to a factory that makes a new PersistentSender on each call and wraps it in
 * an adaptor.
 */
#include "internal/components/int/persistent-sender/definition.h"

#include "internal/components/int/persistent-sender/component.h"

namespace tarvo::kinds::persistent_sender {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<PersistentSender>());
  });
}

}  // namespace tarvo::kinds::persistent_sender
