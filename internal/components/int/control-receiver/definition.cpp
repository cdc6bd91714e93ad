/*
 * Ties kKind to a factory that makes a new Receiver on each call, so instances are separate
 * objects.
 */
#include "internal/components/int/control-receiver/definition.h"

#include "internal/components/int/control-receiver/receiver.h"

namespace tarvo::kinds::control_receiver {

factory::DefinitionPtr Definition() {
  return factory::BaseV1Definition(kKind, [] { return std::make_shared<Receiver>(); });
}

}  // namespace tarvo::kinds::control_receiver
