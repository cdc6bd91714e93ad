#include "internal/components/int/system/definition.h"

#include <memory>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "internal/components/int/system/component.h"

namespace tarvo::kinds::system {

factory::DefinitionPtr Definition() {
  // Creation never fails: it takes the agent's logger and nothing else.
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return std::make_shared<C>(*dependency::Get<logging::Logger>(ctx));
  });
}

}  // namespace tarvo::kinds::system
