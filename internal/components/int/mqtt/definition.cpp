/*
 * Joins the schemas of the configuration groups to a function that creates the component, and
 * hands both to the factory as one definition. The schemas are built anew at each call.
 */
#include "internal/components/int/mqtt/definition.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "internal/components/int/mqtt/component.h"
#include "internal/mqtt/settings.h"
#include "internal/config/helpers/credentials.h"
#include "internal/config/helpers/group_schema.h"

namespace tarvo::kinds::mqtt {

factory::DefinitionPtr Definition() {
  factory::ComponentSchema schema;
  schema.ConfigGroups["agent-settings"] = config::helpers::GroupSchemaJSON(*SettingsSpec().Schema(kKind));
  schema.ConfigGroups[std::string(config::helpers::kCredentialsGroup)] =
      config::helpers::GroupSchemaJSON(*config::helpers::CredentialsSchema());
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        auto log = dependency::Get<logging::Logger>(ctx);
        // A context that holds no logger is no failure: the instance is still created, with a
        // logger that discards its output, so this function returns no error of its own.
        return std::make_shared<Mqtt>(ctx, log ? *log : logging::Nop());
      },
      {factory::WithSchema(std::move(schema))});
}

}  // namespace tarvo::kinds::mqtt
