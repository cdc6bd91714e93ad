/*
 * Builds a device kind's factory definition from its name, its settings schema and a create
 * function, attaching a component schema that maps each config group to its JSON schema.
 */
#include "internal/components/definitions/credentialed_definition.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/helpers/credentials.h"
#include "internal/config/helpers/group_schema.h"

namespace tarvo::definitions {

factory::DefinitionPtr CredentialedDefinition(std::string_view kind, const schema::SchemaDocument& settings,
                                              factory::CreateFunc make) {
  factory::ComponentSchema schema;
  schema.ConfigGroups["agent-settings"] = config::helpers::GroupSchemaJSON(settings);
  // The credentials schema takes nothing from the kind, unlike the settings schema, which the
  // caller passes in.
  schema.ConfigGroups[std::string(config::helpers::kCredentialsGroup)] =
      config::helpers::GroupSchemaJSON(*config::helpers::CredentialsSchema());
  return factory::BaseDefinition(std::string(kind), std::move(make), {factory::WithSchema(std::move(schema))});
}

}  // namespace tarvo::definitions
