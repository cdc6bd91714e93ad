/*
 * Builds the kind's definition from its name and a factory that makes a new FlowHost per call.
 */
#include "testing/kinds/flowhost/definition.h"

#include "testing/kinds/flowhost/component.h"

namespace tarvo::kinds::flowhost {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context&) -> Result<factory::ComponentPtr> {
    return std::make_shared<FlowHost>();
  });
}

}  // namespace tarvo::kinds::flowhost
