// How Spot sub-clients publish telemetry: on the component's local topics
// ("keepalive/status"), to whoever subscribes to them now.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/v2/types/telemetry.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tarvo::spot {

class SpotSourcer {
 public:
  virtual ~SpotSourcer() = default;
  // True when at least one of the topics has at least one subscriber.
  virtual bool IsSubscribed(std::initializer_list<std::string_view> topics) = 0;
  // Publishes one value on the topic (a null value gives an empty payload),
  // with the metadata on the message.
  virtual void SendValueMessage(std::string_view topic, std::shared_ptr<const google::protobuf::Message> value,
                                const std::map<std::string, std::string>& metadata) = 0;
  // Publishes a value that is not a Spot message (a flag, a count of
  // nanoseconds, a document built by the client) as plain JSON, without
  // metadata.
  virtual void SendPlainValue(std::string_view topic, const nlohmann::json& value) = 0;
  // Publishes a message made by the client (the camera payload's RTP access
  // units) as it is, with no options. A sourcer that carries no such streams
  // drops it.
  virtual void SendTelemetryMessage(const std::string& /*topic*/, const types::TelemetryMessagePtr& /*message*/) {}
};

}  // namespace tarvo::spot
