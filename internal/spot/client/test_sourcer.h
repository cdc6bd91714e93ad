// A SpotSourcer for the Spot client tests: it records what is published and
// reports subscribers for the topics a test names.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"

namespace tarvo::spot::testing {

class RecordingSourcer final : public SpotSourcer {
 public:
  struct Sent {
    std::string topic;
    // The plain value, or the message's type name for a Spot message.
    nlohmann::json value;
  };

  void Subscribe(std::string topic) {
    core::MutexLock held(mu_);
    subscribed_.insert(std::move(topic));
  }
  void Unsubscribe(const std::string& topic) {
    core::MutexLock held(mu_);
    subscribed_.erase(topic);
  }

  bool IsSubscribed(std::initializer_list<std::string_view> topics) override {
    core::MutexLock held(mu_);
    for (std::string_view t : topics) {
      if (subscribed_.count(std::string(t)) > 0) {
        return true;
      }
    }
    return false;
  }
  void SendValueMessage(std::string_view topic, std::shared_ptr<const google::protobuf::Message> value,
                        const std::map<std::string, std::string>& /*metadata*/) override {
    core::MutexLock held(mu_);
    sent_.push_back({std::string(topic), value ? nlohmann::json(std::string(value->GetTypeName())) : nullptr});
  }
  void SendPlainValue(std::string_view topic, const nlohmann::json& value) override {
    core::MutexLock held(mu_);
    sent_.push_back({std::string(topic), value});
  }

  // A message made by the client: its payload's value and its metadata.
  void SendTelemetryMessage(const std::string& topic, const types::TelemetryMessagePtr& message) override {
    nlohmann::json value;
    if (auto decoded = message->Payload()->Value(); decoded && std::holds_alternative<nlohmann::json>(**decoded)) {
      value = std::get<nlohmann::json>(**decoded);
    } else if (decoded && std::holds_alternative<std::shared_ptr<const types::PayloadObject>>(**decoded)) {
      if (auto tree = std::get<std::shared_ptr<const types::PayloadObject>>(**decoded)->ToJSONValue(); tree) {
        value = std::move(*tree);
      }
    }
    core::MutexLock held(mu_);
    sent_.push_back({topic, std::move(value)});
    metadata_.push_back({topic, message->Meta()});
  }

  // The metadata of the client's own messages on topic, in order.
  std::vector<std::map<std::string, std::string>> MetadataOn(std::string_view topic) const {
    core::MutexLock held(mu_);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& [t, meta] : metadata_) {
      if (t == topic) {
        out.push_back(meta);
      }
    }
    return out;
  }

  // The topics of everything sent, in order.
  std::vector<std::string> Topics() const {
    core::MutexLock held(mu_);
    std::vector<std::string> out;
    for (const auto& s : sent_) {
      out.push_back(s.topic);
    }
    return out;
  }

  // The values sent on topic, in order.
  std::vector<nlohmann::json> On(std::string_view topic) const {
    core::MutexLock held(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& s : sent_) {
      if (s.topic == topic) {
        out.push_back(s.value);
      }
    }
    return out;
  }

 private:
  mutable core::Mutex mu_;
  std::set<std::string> subscribed_ TARVO_GUARDED_BY(mu_);
  std::vector<Sent> sent_ TARVO_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> metadata_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::spot::testing
