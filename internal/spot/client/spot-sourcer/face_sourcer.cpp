#include "internal/spot/client/spot-sourcer/face_sourcer.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {

bool FaceSourcer::IsSubscribed(std::initializer_list<std::string_view> topics) {
  for (const std::string_view topic : topics) {
    if (face_.CheckForTopicSubscribers(topic)) {
      return true;
    }
  }
  return false;
}

void FaceSourcer::SendPayload(std::string_view topic, types::PayloadPtr payload,
                              const std::map<std::string, std::string>& metadata) {
  face_.SendTelemetryMessage(std::string(topic), types::NewTelemetryMessage(std::move(payload), metadata));
}

void FaceSourcer::SendValueMessage(std::string_view topic, std::shared_ptr<const google::protobuf::Message> value,
                                   const std::map<std::string, std::string>& metadata) {
  // No value: the payload without content, which every codec encodes as
  // empty bytes (a value payload holding nothing could not be encoded, and
  // the uplink would drop the message).
  SendPayload(topic, value != nullptr ? NewMessagePayload(*value) : types::NewEncodedPayload({}, nullptr), metadata);
}

void FaceSourcer::SendPlainValue(std::string_view topic, const nlohmann::json& value) {
  SendPayload(topic, types::NewValuePayload(value));
}

void FaceSourcer::SendTelemetryMessage(const std::string& topic, const types::TelemetryMessagePtr& message) {
  face_.SendTelemetryMessage(topic, message);
}

}  // namespace tarvo::spot
