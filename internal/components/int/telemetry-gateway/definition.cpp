/*
 * Registers the gateway kind with the component manager through a factory that makes a new
 * GatewayComponent on each call.
 */
#include "internal/components/int/telemetry-gateway/definition.h"

#include <memory>

#include "internal/components/int/telemetry-gateway/component.h"

namespace tarvo::kinds::telemetry_gateway {

factory::DefinitionPtr Definition() {
  return factory::BaseV1Definition(kKind, [] { return std::make_shared<GatewayComponent>(); });
}

}  // namespace tarvo::kinds::telemetry_gateway
