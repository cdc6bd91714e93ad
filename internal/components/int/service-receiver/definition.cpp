#include "internal/components/int/service-receiver/definition.h"

#include "internal/components/int/service-receiver/receiver.h"

namespace tarvo::kinds::service_receiver {

factory::DefinitionPtr Definition() {
  return factory::BaseV1Definition(kKind, [] { return std::make_shared<Receiver>(); });
}

}  // namespace tarvo::kinds::service_receiver
