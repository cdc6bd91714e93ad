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

namespace {

void Answer(const Context& ctx, const types::CallableRequest& request, types::CallableResultStatus status,
            std::string message, std::string payload, const types::CallableResponseQueue& responses,
            time::TimePoint created) {
  types::CallableResponse response;
  response.Status = status;
  response.Msg = std::move(message);
  response.Payload = std::move(payload);
  response.TxID = request.TxID();
  response.Created = created;
  (void)responses->send(ctx, std::move(response));
}

}  // namespace

void AnswerSuccess(const Context& ctx, const types::CallableRequest& request, std::string payload,
                   const types::CallableResponseQueue& responses, time::TimePoint created) {
  Answer(ctx, request, types::CallableStatusSuccess, "", std::move(payload), responses, created);
}

void AnswerFailed(const Context& ctx, const types::CallableRequest& request, std::string message,
                  const types::CallableResponseQueue& responses, time::TimePoint created) {
  Answer(ctx, request, types::CallableStatusFailed, std::move(message), "", responses, created);
}

}  // namespace tarvo::spot
