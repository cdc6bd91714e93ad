#include "internal/config/helpers/group_schema.h"

#include "internal/config/helpers/credentials.h"

namespace tarvo::config::helpers {

schema::SchemaDocumentPtr CredentialsSchema() {
  static const schema::SchemaDocumentPtr kDocument =
      schema::NewSchema(std::string(kCredentialsGroup), schema::SchemaDomain::ComponentConfig(), schema::JsonObject());
  return kDocument;
}

}  // namespace tarvo::config::helpers
