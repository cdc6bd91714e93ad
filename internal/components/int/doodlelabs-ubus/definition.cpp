#include "internal/components/int/doodlelabs-ubus/definition.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/components/int/doodlelabs-ubus/component.h"
#include "internal/components/int/doodlelabs-ubus/settings.h"
#include "internal/config/helpers/credentials.h"
#include "internal/config/helpers/group_schema.h"

namespace tarvo::kinds::doodlelabs_ubus {

factory::DefinitionPtr Definition() {
  factory::ComponentSchema schema;
  schema.ConfigGroups["agent-settings"] = config::helpers::GroupSchemaJSON(*SettingsSpec().Schema(kKind));
  schema.ConfigGroups[std::string(config::helpers::kCredentialsGroup)] =
      config::helpers::GroupSchemaJSON(*config::helpers::CredentialsSchema());
  return factory::BaseDefinition(
      kKind, [](const Context&) -> Result<factory::ComponentPtr> { return std::make_shared<C>(); },
      {factory::WithSchema(std::move(schema))});
}

}  // namespace tarvo::kinds::doodlelabs_ubus
