#include "testing/kinds/feed/component.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"

namespace tarvo::kinds::feed {
namespace {

using nlohmann::json;

// A service answering each request with one success response of the text fn
// makes of the request's payload.
types::CallableImp Service(std::function<std::string(const std::string&)> fn) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
  auto handler = [fn = std::move(fn)](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                      types::CallableResponseQueue responses) {
    types::CallableResponse response;
    response.Status = types::CallableStatusSuccess;
    response.Payload = fn(request->Payload());
    response.TxID = request->TxID();
    response.Created = time::Now();
    (void)responses->send(ctx, std::move(response));
    responses->close();
  };
  return types::CallableImp{std::move(definition), std::move(handler)};
}

}  // namespace

Status Feed::Run(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  AddCallableDefinition("subscribers", Service([this](const std::string&) {
                          auto sources = GetSubscribers();
                          std::sort(sources.begin(), sources.end());
                          return json{{"subscribers", sources}, {"subscribes", subscribes_.load()}}.dump();
                        }));
  AddCallableDefinition("publish", Service([this](const std::string& payload) {
                          const json request = json::parse(payload, nullptr, /*allow_exceptions=*/false);
                          if (!request.is_object()) {
                            return json{{"error", "not an object"}}.dump();
                          }
                          auto message = types::NewTelemetryMessage(
                              types::NewValuePayload(json{{"n", request.value("n", 0)}}));
                          SendTelemetryMessage(request.value("topic", ""), message);
                          return json{{"endpoints", message->Endpoints()}}.dump();
                        }));
  for (const auto& topic : topics_) {
    AddSourceDefinition(topic, R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  }
  ctx.wait();
  return ctx.status();
}

Status Feed::Subscribe(const std::string& source) {
  subscribes_.fetch_add(1);
  AddSubscriber(source);
  return Ok();
}

void Feed::Unsubscribe(const std::string& source) { RemoveSubscriber(source); }

}  // namespace tarvo::kinds::feed
