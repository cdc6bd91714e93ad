#include "internal/components/int/command-executor/definition.h"

#include "internal/components/int/command-executor/executor.h"

namespace tarvo::kinds::command_executor {

factory::DefinitionPtr Definition() {
  // Always created (the command receiver needs it), one live instance.
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        return factory::NewAdaptor(ctx, std::make_shared<Executor>());
      },
      {factory::WithMandatory(true), factory::WithSingleton(true)});
}

}  // namespace tarvo::kinds::command_executor
