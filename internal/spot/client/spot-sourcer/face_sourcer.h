// The Spot sub-clients' publishing path over the face a kind gives its
// device code: Spot messages and plain values become telemetry messages on
// the face, and a topic list is subscribed when any of its topics is.
//
//   integration::SourcerFace face{*this, this, project, callsign};
//   spot::FaceSourcer sourcer{face};
//   config.Sourcer = ...&sourcer...;   // every sub-client publishes through it
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/v2/types/telemetry.h"
#include "internal/shared/integration/face.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"

namespace tarvo::spot {

class FaceSourcer final : public SpotSourcer {
 public:
  // The face outlives the sourcer.
  explicit FaceSourcer(integration::Face& face) : face_(face) {}

  bool IsSubscribed(std::initializer_list<std::string_view> topics) override;
  void SendValueMessage(std::string_view topic, std::shared_ptr<const google::protobuf::Message> value,
                        const std::map<std::string, std::string>& metadata) override;
  void SendPlainValue(std::string_view topic, const nlohmann::json& value) override;
  void SendTelemetryMessage(const std::string& topic, const types::TelemetryMessagePtr& message) override;

  // A payload with the metadata, on the topic.
  void SendPayload(std::string_view topic, types::PayloadPtr payload,
                   const std::map<std::string, std::string>& metadata = {});

 private:
  integration::Face& face_;
};

}  // namespace tarvo::spot
