#include "testing/kinds/feed/definition.h"

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "internal/shared/settings/settings.h"
#include "testing/kinds/feed/component.h"

namespace tarvo::kinds::feed {
namespace {

struct Settings {
  std::vector<std::string> topics = {"data"};
};

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::StringList("topics", &Settings::topics)
          .Default({"data"})
          .Describe("The topics the component offers.")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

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
        Settings settings;
        if (config && config->Settings && config->Settings->is_object()) {
          settings = SettingsSpec().Decode(*config->Settings, log ? *log : logging::Nop()).value;
        }
        return std::make_shared<Feed>(std::move(settings.topics));
      },
      {factory::WithSchema(Schema())});
}

}  // namespace tarvo::kinds::feed
