/*
 * Ties the kind to a maker that returns a new Receiver on each call, one per instance.
 */
#include "internal/components/int/command-receiver/definition.h"

#include "internal/components/int/command-receiver/receiver.h"

namespace tarvo::kinds::command_receiver {

factory::DefinitionPtr Definition() {
  return factory::BaseV1Definition(kKind, [] { return std::make_shared<Receiver>(); });
}

}  // namespace tarvo::kinds::command_receiver
