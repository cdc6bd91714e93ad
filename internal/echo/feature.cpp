/*
 * Offers the echo client as a service and publishes what the device said. Start registers the
 * service and declares the topic under this feature as owner, and Stop removes both by that owner.
 * A call is decoded against SayRequest before it reaches say.
 */
#include "internal/echo/feature.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::echo {

const integration::Request& SayRequest() {
  // Built on first use and shared from then on, so the published schema and the decoder come from
  // the same description.
  static const integration::Request request({
      {.name = "text", .type = integration::ParamType::kString, .required = true, .text = "What the device says back."},
  });
  return request;
}

void Feature::Start() {
  face_.AddService(this, std::string(kSayService), false, SayRequest().Schema(),
                   std::make_shared<const schema::JsonString>(),
                   integration::DecodedService(SayRequest(), [this](const integration::ServiceCall& call,
                                                                    const nlohmann::json& params) { say(call, params); }));
  kLastTopic.Declare(face_, this);
}

void Feature::Stop() { face_.RemoveAll(this); }

void Feature::say(const integration::ServiceCall& call, const nlohmann::json& params) {
  const logging::Logger log = face_.GetLogger("echo");
  // Reading the text without a check relies on the request marking it as a required string.
  auto said = client_.Say(call.Ctx(), params["text"].get<std::string>());
  if (!said) {
    log.error("failed to say", {{"err", said.error()}});
    call.Fail("failed to say; err: " + said.error().what());
    return;
  }
  // Reached only on success: a failed call publishes nothing.
  kLastTopic.Publish(face_, nlohmann::json{{"text", *said}});
  call.Answer(canonical_json::LenientDump(nlohmann::json(*said)));
}

}  // namespace tarvo::echo
