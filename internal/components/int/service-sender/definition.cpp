/*
 * Gives the factory this kind's name and a maker that creates a new Sender per call.
 */
#include "internal/components/int/service-sender/definition.h"

#include "internal/components/int/service-sender/sender.h"

namespace tarvo::kinds::service_sender {

factory::DefinitionPtr Definition() {
  return factory::BaseV1Definition(kKind, [] { return std::make_shared<Sender>(); });
}

}  // namespace tarvo::kinds::service_sender
