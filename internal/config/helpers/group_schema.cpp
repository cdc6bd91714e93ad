/*
 * Builds the fixed credentials document once, and turns a schema document into JSON by parsing its
 * rendered text.
 */
#include "internal/config/helpers/group_schema.h"

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/config/helpers/credentials.h"

namespace tarvo::config::helpers {

schema::SchemaDocumentPtr CredentialsSchema() {
  static const schema::SchemaDocumentPtr kDocument =
      schema::NewSchema(std::string(kCredentialsGroup), schema::SchemaDomain::ComponentConfig(), schema::JsonObject());
  return kDocument;
}

std::shared_ptr<const nlohmann::json> GroupSchemaJSON(const schema::SchemaDocument& document) {
  auto parsed = canonical_json::Parse(document.Render());
  // A failed parse gives a pointer to a JSON null, not a null pointer.
  return std::make_shared<const nlohmann::json>(parsed ? std::move(*parsed) : nlohmann::json());
}

}  // namespace tarvo::config::helpers
