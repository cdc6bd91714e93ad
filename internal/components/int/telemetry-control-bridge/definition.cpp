/*
 * Ties the kind to a component by giving the factory a callback that wraps a new Bridge, with its
 * own suppression, in an adaptor.
 */
#include "internal/components/int/telemetry-control-bridge/definition.h"

#include "internal/components/int/telemetry-control-bridge/bridge.h"

namespace tarvo::kinds::telemetry_control_bridge {

factory::DefinitionPtr Definition() {
  return factory::SingletonDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<Bridge>(ctx, types::NewSuppression()));
  });
}

}  // namespace tarvo::kinds::telemetry_control_bridge
