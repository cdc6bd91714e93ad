#include "internal/echo/feature.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::echo {

const integration::Request& SayRequest() {
  static const integration::Request request({
      {.name = "text", .type = integration::ParamType::kString, .required = true, .text = "What the device says back."},
  });
  return request;
}

void Feature::Start() {
  face_.AddService(this, std::string(kSayService), false, SayRequest().Schema(),
                   std::make_shared<const schema::JsonString>(),
                   [this](const Context& ctx, std::shared_ptr<tarvo::types::CallableRequest> request,
                          tarvo::types::CallableResponseQueue responses) { say(ctx, request, std::move(responses)); });
  kLastTopic.Declare(face_, this);
}

void Feature::Stop() { face_.RemoveAll(this); }

void Feature::say(const Context& ctx, const std::shared_ptr<tarvo::types::CallableRequest>& request,
                  tarvo::types::CallableResponseQueue responses) {
  const logging::Logger log = face_.GetLogger("echo");
  const integration::ServiceCall call(ctx, request, std::move(responses));
  auto params = SayRequest().Decode(call.Payload());
  if (!params) {
    call.Fail("failed to parse request; err: " + params.error().what());
    return;
  }
  auto said = client_.Say(ctx, (*params)["text"].get<std::string>());
  if (!said) {
    log.error("failed to say", {{"err", said.error()}});
    call.Fail("failed to say; err: " + said.error().what());
    return;
  }
  kLastTopic.Publish(face_, nlohmann::json{{"text", *said}});
  call.Answer(canonical_json::LenientDump(nlohmann::json(*said)));
}

}  // namespace tarvo::echo
