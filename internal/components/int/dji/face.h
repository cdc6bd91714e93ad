// The component as its DJI managers see it: the face of
// internal/dji/shared/component.h over the component's telemetry-source,
// service and control parts. Topic and service names are relative to the
// component; every schema's "$id" is "/<instance>/<name>".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/components/int/dji/component.h"

namespace tarvo::kinds::dji {

class C::FaceImp final : public layer::shared::Component {
 public:
  explicit FaceImp(C& c) : c_(c) {}

  bool CheckForTopicSubscribers(std::string_view topic) override;
  bool CheckSubscriber(std::string_view source) override;
  void DefineControl(const std::string& topic, layer::shared::ControlCallback callback) override;
  void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                     std::shared_ptr<const schema::JsonType> response,
                     layer::shared::ServiceCallback callback) override;
  void DefineTelemetry(const std::string& topic, bool hidden) override;
  std::string GetCallsign() override { return c_.callsign_; }
  logging::Logger GetLogger(std::string_view name) override;
  std::string GetProjectID() override { return c_.project_; }
  std::vector<std::string> GetSubscribers() override;
  std::optional<types::QueryMap> QueryFromSource(std::string_view source) override;
  void RegisterSubscribersCallback(const std::string& key, layer::shared::SubscriberCallback callback) override;
  void RemoveControl(const std::string& topic) override;
  void RemoveService(const std::string& name) override;
  void RemoveTelemetry(const std::string& topic) override;
  void SendTelemetry(const std::string& topic, const nlohmann::json& value) override;
  void SendTelemetryObject(const std::string& topic, std::shared_ptr<const types::PayloadObject> value) override;
  std::optional<std::string> TopicFromSource(std::string_view source) override;

 private:
  struct CallDone;
  // "/<instance>/<name>".
  std::string schemaID(const std::string& name);

  // The face lives in the component and ends with it.
  C& c_;
};

}  // namespace tarvo::kinds::dji
