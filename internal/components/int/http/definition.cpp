#include "internal/components/int/http/definition.h"

#include "internal/components/int/http/component.h"
#include "internal/shared/integration/robot_adaptor.h"

namespace tarvo::kinds::http {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, integration::NewRobotAdaptor<C>);
}

}  // namespace tarvo::kinds::http
