#include "internal/shared/integration/sourcer_face.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/fatal.h"

namespace tarvo::integration {

void SourcerFace::SetLogger(logging::Logger log) {
  const core::MutexLock lock(mu_);
  log_ = std::move(log);
}

void SourcerFace::Subscribed(const std::string& source, bool subscribed) { callbacks_.Notify(source, subscribed); }

bool SourcerFace::CheckForTopicSubscribers(std::string_view topic) {
  return sourcer_.CheckForTopicSubscribers(std::string(topic));
}

bool SourcerFace::CheckSubscriber(std::string_view source) { return sourcer_.CheckSubscriber(std::string(source)); }

void SourcerFace::DefineControl(const std::string& topic, ControlCallback callback) {
  if (controls_ == nullptr) {
    core::Fatal("a control topic on a component without a control part: " + topic);
  }
  controls_->SetControlHandler(topic, [callback = std::move(callback)](std::shared_ptr<types::ControlMessage> message) {
    embedded_types::ControllableResult result;
    const Status s = callback(message);
    const std::string text = s ? std::string("control message sent") : s.error().what();
    result.ack = std::make_shared<types::ControlAck>(
        types::ControlAck{message->TxID(), text, s.has_value(), std::string(types::kControlAckStageFinal)});
    if (!s) {
      result.error = s.error();
    }
    return result;
  });
}

void SourcerFace::DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                                std::shared_ptr<const schema::JsonType> response, ServiceCallback callback) {
  sourcer_.AddCallableDefinition(
      name, types::CallableImp{ServiceDefinition(documents_, sourcer_.Root(), name, hidden, request, response),
                               std::move(callback)});
}

void SourcerFace::DefineTelemetry(const std::string& topic, bool hidden) { DefineTelemetry(topic, hidden, nullptr); }

void SourcerFace::DefineTelemetry(const std::string& topic, bool hidden,
                                  const std::shared_ptr<const schema::JsonType>& schema) {
  sourcer_.AddSourceDefinition(topic, TopicDocument(documents_, sourcer_.Root(), topic, hidden, schema));
}

void SourcerFace::DefineDraftTelemetry(const std::string& topic, bool hidden, std::string_view draft,
                                       const std::shared_ptr<const schema::JsonType>& schema) {
  sourcer_.AddSourceDefinition(topic, DraftTopicDocument(documents_, sourcer_.Root(), topic, hidden, draft, schema));
}

logging::Logger SourcerFace::GetLogger(std::string_view name) {
  const core::MutexLock lock(mu_);
  return name.empty() ? log_ : log_.with({{"sub-component", name}});
}

std::vector<std::string> SourcerFace::GetSubscribers() { return sourcer_.GetSubscribers(); }

std::optional<types::QueryMap> SourcerFace::QueryFromSource(std::string_view source) {
  return sourcer_.QueryFromSource(std::string(source));
}

void SourcerFace::RegisterSubscribersCallback(const std::string& name, SubscriberCallback callback) {
  callbacks_.Set(name, std::move(callback));
}

void SourcerFace::RemoveControl(const std::string& topic) {
  if (controls_ != nullptr) {
    controls_->SetControlHandler(topic, nullptr);
  }
}

void SourcerFace::RemoveService(const std::string& name) { sourcer_.RemoveCallableDefinition(name); }

void SourcerFace::RemoveTelemetry(const std::string& topic) { sourcer_.RemoveSourceDefinition(topic); }

void SourcerFace::SendTelemetry(const std::string& topic, const nlohmann::json& value) {
  if (!CheckForTopicSubscribers(topic)) {
    return;
  }
  sourcer_.SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewValuePayload(value)));
}

void SourcerFace::SendTelemetryObject(const std::string& topic, std::shared_ptr<const types::PayloadObject> value) {
  if (!value || !CheckForTopicSubscribers(topic)) {
    return;
  }
  sourcer_.SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewValuePayload(std::move(value))));
}

void SourcerFace::SendTelemetryMessage(const std::string& topic, const types::TelemetryMessagePtr& message) {
  sourcer_.SendTelemetryMessage(topic, message);
}

std::optional<std::string> SourcerFace::TopicFromSource(std::string_view source) {
  return sourcer_.TopicFromSource(std::string(source));
}

void SourcerFace::SendLazyTelemetryMessage(const std::string& topic,
                                           const std::function<types::TelemetryMessagePtr()>& make) {
  sourcer_.SendTelemetryMessage(topic, make);
}

void SourcerFace::DefineTelemetryDocument(const std::string& topic, const std::string& document) {
  sourcer_.AddSourceDefinition(topic, document);
}

void SourcerFace::DefineServiceDocuments(const std::string& name, std::string request, std::string response,
                                         ServiceCallback callback) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {std::move(request), std::move(response)};
  sourcer_.AddCallableDefinition(name, types::CallableImp{std::move(definition), std::move(callback)});
}

}  // namespace tarvo::integration
