#include "internal/components/int/load-test/definition.h"

#include <memory>
#include <string>

#include "internal/components/int/load-test/component.h"
#include "internal/config/helpers/group_schema.h"

namespace tarvo::kinds::load_test {

factory::DefinitionPtr Definition() {
  factory::ComponentSchema schema;
  schema.ConfigGroups["agent-settings"] = config::helpers::GroupSchemaJSON(*SettingsSpec().Schema(kKind));
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        auto component = std::make_shared<C>(ctx);
        if (auto set = component->SetConfig(ctx); !set) {
          return Fail(std::move(set.error()));
        }
        return component;
      },
      {factory::WithSchema(std::move(schema))});
}

}  // namespace tarvo::kinds::load_test
