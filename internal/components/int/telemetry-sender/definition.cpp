#include "internal/components/int/telemetry-sender/definition.h"

#include "internal/components/int/telemetry-sender/component.h"

namespace tarvo::kinds::telemetry_sender {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<Sender>());
  });
}

}  // namespace tarvo::kinds::telemetry_sender
