/*
 * Builds the factory definition that pairs this component's kind with a robot adaptor for its
 * class.
 */
#include "internal/components/int/http/definition.h"

#include "internal/components/int/http/component.h"
#include "internal/components/definitions/robot_adaptor.h"

namespace tarvo::kinds::http {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, definitions::NewRobotAdaptor<C>);
}

}  // namespace tarvo::kinds::http
