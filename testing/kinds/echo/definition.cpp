#include "testing/kinds/echo/definition.h"

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "testing/kinds/echo/component.h"

namespace tarvo::kinds::echo {
namespace {

// The kind's part of "agent-settings": the schema of its settings, from the
// same declaration that decodes them.
factory::ComponentSchema Schema() {
  factory::ComponentSchema schema;
  schema.ConfigGroups["agent-settings"] = std::make_shared<const nlohmann::json>(
      nlohmann::json::parse(SettingsSpec().Schema(kKind)->Render(), nullptr, /*allow_exceptions=*/false));
  return schema;
}

}  // namespace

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
      {factory::WithSchema(Schema())});
}

}  // namespace tarvo::kinds::echo
