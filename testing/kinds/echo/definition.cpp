#include "testing/kinds/echo/definition.h"

#include "agentkit/dependency/dependency.h"
#include "testing/kinds/echo/component.h"

namespace tarvo::kinds::echo {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        auto config = dependency::Get<types::ComponentConfig>(ctx);
        auto log = dependency::Get<logging::Logger>(ctx);
        return std::make_shared<Echo>(
            SettingsSpec().Read(config ? config->Settings : nullptr, log ? *log : logging::Nop()));
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::echo
