/*
 * Builds the kind's definition from its name and a factory that makes a new FlowResourceHost on
 * each call.
 */
#include "testing/kinds/flow-resource-host/definition.h"

#include <memory>

#include "testing/kinds/flow-resource-host/component.h"

namespace tarvo::kinds::flow_resource_host {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context&) -> Result<factory::ComponentPtr> {
    return std::make_shared<FlowResourceHost>();
  });
}

}  // namespace tarvo::kinds::flow_resource_host
