// What the telemetry gateway's tests ask of it as a receiver: a
// subscription of one callsign's source, and the subscriber id that the
// first message of a receiver's stream names.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "protoshelf/telemetry/v1/telemetry.pb.h"

namespace tarvo::testing::marmalade {

inline ::marmalade::v1::TelemetryRequest SubscribeRequest(const std::string& id, const std::string& callsign,
                                                          const std::string& source) {
  ::marmalade::v1::TelemetryRequest request;
  request.set_subscriberid(id);
  auto* action = request.add_requestedactions();
  action->set_operation("subscribe");
  action->add_callsigns(callsign);
  action->add_sources(source);
  return request;
}

// "" when the message names none.
inline std::string SubscriberID(const ::marmalade::v1::TelemetryMessage& first) {
  const auto payload = nlohmann::json::parse(first.payload(), nullptr, false);
  return payload.is_object() ? payload.value("subscriberId", "") : "";
}

}  // namespace tarvo::testing::marmalade
