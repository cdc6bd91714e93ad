#include "internal/spot/client/services/services.h"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::spot {

std::string ServiceSchema(std::string_view instance, std::string_view service, std::string_view body) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["$id"] = fmt::format("/{}/{}", instance, service);
  doc["$schema"] = std::string(schema::kDraft07);
  const auto members = canonical_json::ParseOrderedOrDiscarded(body);
  if (members.is_object()) {
    for (const auto& [key, value] : members.items()) {
      doc[key] = value;
    }
  }
  return doc.dump();
}

types::CallableImp NewService(std::string request_schema, std::string response_schema,
                              types::CallableHandler handler) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {std::move(request_schema), std::move(response_schema)};
  return types::CallableImp{std::move(definition), std::move(handler)};
}

}  // namespace tarvo::spot
