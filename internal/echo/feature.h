// The echo feature on the integration face: the service "echo/say" makes
// the device say a text back, and what it said goes out on the topic
// "echo/last". Both are offered from Start until Stop.
//
// The service's request is {"text": "<what to say>"}; its answer the said
// text as a JSON string. A refused request is answered "failed to parse
// request; err: <why>", a failed one "failed to say; err: <why>".
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/echo/client.h"
#include "internal/shared/integration/face.h"
#include "internal/shared/integration/request.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/integration/topic.h"

namespace tarvo::echo {

inline constexpr std::string_view kSayService = "echo/say";
// {"text": what the device said last}.
inline constexpr integration::Topic kLastTopic{"echo/last"};

// The request of kSayService.
const integration::Request& SayRequest();

class Feature {
 public:
  // The face outlives the feature; the component stops its parts (and with
  // them the calls in flight) before the feature goes.
  Feature(integration::Face& face, Client client) : face_(face), client_(std::move(client)) {}
  ~Feature() { Stop(); }
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  void Start();
  void Stop();

 private:
  // The service's work once its request is decoded.
  void say(const integration::ServiceCall& call, const nlohmann::json& params);

  integration::Face& face_;
  const Client client_;
};

}  // namespace tarvo::echo
