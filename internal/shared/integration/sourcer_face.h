// The face over a current-generation component's embedded parts: its source
// part (topics, subscribers, telemetry; it brings the service part) and,
// when the component has one, its control part. A kind makes one for its
// device code and hands subscription changes to it from its Subscribe and
// Unsubscribe:
//
//   class EchoDevice : public types::Component, public embedded_types::DefaultSourcer {
//     ...
//     integration::SourcerFace face_{*this, nullptr, project, callsign};
//   };
//   Status EchoDevice::Subscribe(const std::string& source) {
//     AddSubscriber(source);
//     face_.Subscribed(source, true);
//     return Ok();
//   }
//
// The documents are written in the form the kind names (documents.h); by
// default every schema's "$id" is "/<root>/<name>" and a topic without a
// declared schema has the open object. The logger is the one the kind sets (SetLogger) once its run has
// one. Subscriber callbacks run on the caller of Subscribed, one at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/documents.h"
#include "internal/shared/integration/face.h"
#include "internal/shared/integration/subscriber_callbacks.h"

namespace tarvo::integration {

class SourcerFace final : public Face {
 public:
  // Both parts are the component's own and outlive the face; controls may be
  // null for a component without a control part. The project and callsign
  // are the robot's (types::Tenant), read when the instance is made.
  SourcerFace(embedded_types::DefaultSourcer& sourcer, embedded_types::DefaultControllable* controls,
              std::string project, std::string callsign, Documents documents = {})
      : sourcer_(sourcer),
        controls_(controls),
        project_(std::move(project)),
        callsign_(std::move(callsign)),
        documents_(std::move(documents)) {}

  void SetLogger(logging::Logger log);
  // Tells the subscriber callbacks of a subscription that the source part
  // took (true) or dropped (false).
  void Subscribed(const std::string& source, bool subscribed);

  bool CheckForTopicSubscribers(std::string_view topic) override;
  bool CheckSubscriber(std::string_view source) override;
  // Fails the wiring (core::Fatal) on a face without a control part.
  void DefineControl(const std::string& topic, ControlCallback callback) override;
  void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                     std::shared_ptr<const schema::JsonType> response, ServiceCallback callback) override;
  void DefineTelemetry(const std::string& topic, bool hidden) override;
  void DefineTelemetry(const std::string& topic, bool hidden,
                       const std::shared_ptr<const schema::JsonType>& schema) override;
  void DefineDraftTelemetry(const std::string& topic, bool hidden, std::string_view draft,
                            const std::shared_ptr<const schema::JsonType>& schema) override;
  std::string GetCallsign() override { return callsign_; }
  logging::Logger GetLogger(std::string_view name) override;
  std::string GetProjectID() override { return project_; }
  std::vector<std::string> GetSubscribers() override;
  std::optional<tarvo::types::QueryMap> QueryFromSource(std::string_view source) override;
  void RegisterSubscribersCallback(const std::string& name, SubscriberCallback callback) override;
  void RemoveControl(const std::string& topic) override;
  void RemoveService(const std::string& name) override;
  void RemoveTelemetry(const std::string& topic) override;
  void SendTelemetry(const std::string& topic, const nlohmann::json& value) override;
  void SendTelemetryObject(const std::string& topic, std::shared_ptr<const tarvo::types::PayloadObject> value) override;
  // Hands the message to the source part as it is: the source part routes
  // it to the topic's subscribers.
  void SendTelemetryMessage(const std::string& topic, const tarvo::types::TelemetryMessagePtr& message) override;
  // The source part's own: make is called only for a subscribed topic, and
  // the topic's expiry restarts all the same.
  void SendLazyTelemetryMessage(const std::string& topic,
                                const std::function<tarvo::types::TelemetryMessagePtr()>& make) override;
  void DefineTelemetryDocument(const std::string& topic, const std::string& document) override;
  void DefineServiceDocuments(const std::string& name, std::string request, std::string response,
                              ServiceCallback callback) override;
  std::optional<std::string> TopicFromSource(std::string_view source) override;

 private:
  embedded_types::DefaultSourcer& sourcer_;
  embedded_types::DefaultControllable* const controls_;
  const std::string project_;
  const std::string callsign_;
  const Documents documents_;
  core::Mutex mu_;
  logging::Logger log_ TARVO_GUARDED_BY(mu_) = logging::Nop();
  SubscriberCallbacks callbacks_;
};

}  // namespace tarvo::integration
