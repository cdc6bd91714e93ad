#include "internal/components/int/control-sender/definition.h"

#include "internal/components/int/control-sender/sender.h"

namespace tarvo::kinds::control_sender {

factory::DefinitionPtr Definition() {
  return factory::BaseV1Definition(kKind, [] { return std::make_shared<Sender>(); });
}

}  // namespace tarvo::kinds::control_sender
