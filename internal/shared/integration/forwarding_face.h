// A face that hands every call to another face. A kind derives from it to
// change one part of what its device code reaches (a gate in front of its
// services) and keeps the rest as the inner face does it:
//
//   class Gate final : public integration::ForwardingFace {
//     using ForwardingFace::ForwardingFace;
//     void DefineService(...) override { if (allowed(name)) ForwardingFace::DefineService(...); }
//   };
//
// What the device code adds under an owner is remembered by this face, so
// its RemoveAll undoes it through the overrides here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/integration/face.h"

namespace tarvo::integration {

class ForwardingFace : public Face {
 public:
  // The inner face outlives this one.
  explicit ForwardingFace(Face& inner) : inner_(inner) {}

  bool CheckForTopicSubscribers(std::string_view topic) override { return inner_.CheckForTopicSubscribers(topic); }
  bool CheckSubscriber(std::string_view source) override { return inner_.CheckSubscriber(source); }
  void DefineControl(const std::string& topic, ControlCallback callback) override {
    inner_.DefineControl(topic, std::move(callback));
  }
  void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                     std::shared_ptr<const schema::JsonType> response, ServiceCallback callback) override {
    inner_.DefineService(name, hidden, std::move(request), std::move(response), std::move(callback));
  }
  void DefineTelemetry(const std::string& topic, bool hidden) override { inner_.DefineTelemetry(topic, hidden); }
  void DefineTelemetry(const std::string& topic, bool hidden,
                       const std::shared_ptr<const schema::JsonType>& schema) override {
    inner_.DefineTelemetry(topic, hidden, schema);
  }
  void DefineDraftTelemetry(const std::string& topic, bool hidden, std::string_view draft,
                            const std::shared_ptr<const schema::JsonType>& schema) override {
    inner_.DefineDraftTelemetry(topic, hidden, draft, schema);
  }
  std::string GetCallsign() override { return inner_.GetCallsign(); }
  logging::Logger GetLogger(std::string_view name) override { return inner_.GetLogger(name); }
  std::string GetProjectID() override { return inner_.GetProjectID(); }
  std::vector<std::string> GetSubscribers() override { return inner_.GetSubscribers(); }
  std::optional<tarvo::types::QueryMap> QueryFromSource(std::string_view source) override {
    return inner_.QueryFromSource(source);
  }
  void RegisterSubscribersCallback(const std::string& name, SubscriberCallback callback) override {
    inner_.RegisterSubscribersCallback(name, std::move(callback));
  }
  void RemoveControl(const std::string& topic) override { inner_.RemoveControl(topic); }
  void RemoveService(const std::string& name) override { inner_.RemoveService(name); }
  void RemoveTelemetry(const std::string& topic) override { inner_.RemoveTelemetry(topic); }
  void SendTelemetry(const std::string& topic, const nlohmann::json& value) override {
    inner_.SendTelemetry(topic, value);
  }
  void SendTelemetryObject(const std::string& topic, std::shared_ptr<const tarvo::types::PayloadObject> value) override {
    inner_.SendTelemetryObject(topic, std::move(value));
  }
  void SendTelemetryMessage(const std::string& topic, const tarvo::types::TelemetryMessagePtr& message) override {
    inner_.SendTelemetryMessage(topic, message);
  }
  void SendLazyTelemetryMessage(const std::string& topic,
                                const std::function<tarvo::types::TelemetryMessagePtr()>& make) override {
    inner_.SendLazyTelemetryMessage(topic, make);
  }
  void DefineTelemetryDocument(const std::string& topic, const std::string& document) override {
    inner_.DefineTelemetryDocument(topic, document);
  }
  void DefineServiceDocuments(const std::string& name, std::string request, std::string response,
                              ServiceCallback callback) override {
    inner_.DefineServiceDocuments(name, std::move(request), std::move(response), std::move(callback));
  }
  std::optional<std::string> TopicFromSource(std::string_view source) override {
    return inner_.TopicFromSource(source);
  }

 private:
  Face& inner_;
};

}  // namespace tarvo::integration
