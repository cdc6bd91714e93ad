// A Component for the DJI layer's tests: records what managers define and
// send, and hands out loggers that write into one captured output.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::testing {

// Stands in for the component by keeping telemetry definitions, sent values and services in memory
// under one mutex, so managers may call it from several tasks while a test reads. A topic must be
// defined before a send on it is recorded, and removing the topic stops the recording again. Log
// lines take a separate path, through log_ into the shared output, and do not use that mutex. Sent
// and Events return copies, which later calls do not change.
class FakeComponent : public shared::Component {
 public:
  explicit FakeComponent(logging::Severity level = logging::Severity::kTrace)
      : out_(std::make_shared<logging::MemoryOutput>()), log_(logging::Nop().with_output(out_).with_level(level)) {}

  bool CheckForTopicSubscribers(std::string_view topic) override {
    const core::MutexLock lock(mu_);
    // A defined topic counts as subscribed, so tests need no subscriber for SendTelemetryObject to
    // go through.
    return subscribed_all_ || defined_.contains(std::string(topic));
  }
  bool CheckSubscriber(std::string_view) override { return false; }
  void DefineControl(const std::string&, shared::ControlCallback) override {}
  void DefineService(const std::string& name, bool, std::shared_ptr<const schema::JsonType>,
                     std::shared_ptr<const schema::JsonType>, shared::ServiceCallback callback) override {
    const core::MutexLock lock(mu_);
    // Defining a name again replaces the earlier callback.
    services_[name] = std::move(callback);
  }
  void DefineTelemetry(const std::string& topic, bool) override {
    const core::MutexLock lock(mu_);
    defined_.insert(topic);
    // The event list keeps the order of defines and removes, including repeats, which the set
    // cannot show.
    events_.push_back("define " + topic);
  }
  std::string GetCallsign() override { return "robot-1"; }
  logging::Logger GetLogger(std::string_view name) override {
    return name.empty() ? log_ : log_.with({{"sub-component", name}});
  }
  std::string GetProjectID() override { return "proj"; }
  std::vector<std::string> GetSubscribers() override { return {}; }
  std::optional<tarvo::types::QueryMap> QueryFromSource(std::string_view) override { return std::nullopt; }
  void RegisterSubscribersCallback(const std::string&, shared::SubscriberCallback) override {}
  void RemoveControl(const std::string&) override {}
  void RemoveService(const std::string& name) override {
    const core::MutexLock lock(mu_);
    services_.erase(name);
  }
  void RemoveTelemetry(const std::string& topic) override {
    const core::MutexLock lock(mu_);
    defined_.erase(topic);
    // Recorded even if the topic was not defined, so a surplus removal shows up in Events.
    events_.push_back("remove " + topic);
  }
  void SendTelemetry(const std::string& topic, const nlohmann::json& value) override {
    const core::MutexLock lock(mu_);
    if (!defined_.contains(topic)) {
      return;
    }
    // Stored as text at the time of the call, so later changes to the value do not reach the
    // record.
    sent_.emplace_back(topic, value.dump());
  }
  // An ordered object is recorded as the telemetry layer encodes it.
  void SendTelemetryObject(const std::string& topic,
                           std::shared_ptr<const tarvo::types::PayloadObject> value) override {
    // A null value also yields null here and goes to the base method, which drops it.
    const auto* ordered = dynamic_cast<const tarvo::types::OrderedEncoder*>(value.get());
    if (ordered == nullptr) {
      // Called without holding mu_, because the base method calls back into
      // CheckForTopicSubscribers and SendTelemetry, which both lock it.
      shared::Component::SendTelemetryObject(topic, std::move(value));
      return;
    }
    auto text = ordered->EncodeOrderedJSON();
    const core::MutexLock lock(mu_);
    if (defined_.contains(topic)) {
      // A failed encoding is recorded as an "err: " entry rather than dropped, so a test can see
      // it.
      sent_.emplace_back(topic, text ? *text : "err: " + text.error().what());
    }
  }
  std::optional<std::string> TopicFromSource(std::string_view) override { return std::nullopt; }

  std::vector<std::pair<std::string, std::string>> Sent() {
    const core::MutexLock lock(mu_);
    return sent_;
  }
  std::vector<std::string> Events() {
    const core::MutexLock lock(mu_);
    return events_;
  }
  std::size_t Logged(std::string_view text) const { return out_->count(text); }
  std::vector<std::string> Lines() const { return out_->lines(); }
  const std::shared_ptr<logging::MemoryOutput>& Output() const { return out_; }

 private:
  // Must stay declared before log_, whose initializer uses it: members are initialized in
  // declaration order.
  std::shared_ptr<logging::MemoryOutput> out_;
  logging::Logger log_;
  core::Mutex mu_;
  bool subscribed_all_ TARVO_GUARDED_BY(mu_) = false;
  std::set<std::string> defined_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> events_ TARVO_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> sent_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, shared::ServiceCallback> services_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::dji::testing
