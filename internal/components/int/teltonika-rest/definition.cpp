#include "internal/components/int/teltonika-rest/definition.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/components/int/teltonika-rest/component.h"
#include "internal/components/int/teltonika-rest/settings.h"
#include "internal/config/helpers/credentials.h"
#include "internal/config/helpers/group_schema.h"

namespace tarvo::kinds::teltonika_rest {

namespace {

// A group's schema as the factory keeps it: the document's JSON form.
std::shared_ptr<const nlohmann::json> GroupSchema(const schema::SchemaDocument& document) {
  auto parsed = canonical_json::Parse(document.Render());
  return std::make_shared<const nlohmann::json>(parsed ? std::move(*parsed) : nlohmann::json());
}

}  // namespace

factory::DefinitionPtr Definition() {
  factory::ComponentSchema schema;
  schema.ConfigGroups["agent-settings"] = GroupSchema(*SettingsSpec().Schema(kKind));
  schema.ConfigGroups[std::string(config::helpers::kCredentialsGroup)] =
      GroupSchema(*config::helpers::CredentialsSchema());
  return factory::BaseDefinition(
      kKind, [](const Context&) -> Result<factory::ComponentPtr> { return std::make_shared<C>(); },
      {factory::WithSchema(std::move(schema))});
}

}  // namespace tarvo::kinds::teltonika_rest
