// The JSON Schema documents that describe a component's part of the groups
// it reads to the platform. For the group "agent-settings" that is the
// component's own settings document, as it is; for the group "credentials" it
// is the fixed document below.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/schema/document.h"

namespace tarvo::config::helpers {

// The document of the group "credentials": an object without members,
// {"$id":"credentials","$schema":"https://json-schema.org/draft-07/schema#","type":"object"}.
schema::SchemaDocumentPtr CredentialsSchema();

// A group's document as the factory keeps it: its JSON form (null when it
// does not read back as JSON).
std::shared_ptr<const nlohmann::json> GroupSchemaJSON(const schema::SchemaDocument& document);

}  // namespace tarvo::config::helpers
