/*
 * Registers the receiver kind as a V1 base definition whose factory makes a new Receiver each
 * call.
 */
#include "internal/components/int/telemetry-receiver/definition.h"

#include "internal/components/int/telemetry-receiver/receiver.h"

namespace tarvo::kinds::telemetry_receiver {

factory::DefinitionPtr Definition() {
  return factory::BaseV1Definition(kKind, [] { return std::make_shared<Receiver>(); });
}

}  // namespace tarvo::kinds::telemetry_receiver
