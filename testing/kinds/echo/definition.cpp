#include "testing/kinds/echo/definition.h"

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "testing/kinds/echo/component.h"

namespace tarvo::kinds::echo {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        auto config = dependency::Get<types::ComponentConfig>(ctx);
        auto log = dependency::Get<logging::Logger>(ctx);
        const nlohmann::json none;
        const auto& settings = config && config->Settings ? *config->Settings : none;
        return std::make_shared<Echo>(ReadSettings(settings, log ? *log : logging::Nop()));
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::echo
