// A FakeComponent that also records service definitions and removals among
// its events, keeps the service callbacks for a test to call, and records
// the ordered JSON of every object sent.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "internal/dji/shared/fake_component_test_util.h"

namespace tarvo::dji::testing {

namespace tt = tarvo::types;

// The define and remove overrides note the event under mu_, release it, and only then forward to
// FakeComponent, so base code never runs with this lock held. An event can therefore be seen
// shortly before the base has acted on it.
class RecordingComponent final : public FakeComponent {
 public:
  void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> req,
                     std::shared_ptr<const schema::JsonType> resp, shared::ServiceCallback cb) override {
    {
      const core::MutexLock lock(mu_);
      events_.push_back("define service " + name);
      // Copied, because cb itself is moved on to the base below. Defining a name again replaces
      // its callback.
      callbacks_[name] = cb;
    }
    FakeComponent::DefineService(name, hidden, std::move(req), std::move(resp), std::move(cb));
  }
  void RemoveService(const std::string& name) override {
    {
      const core::MutexLock lock(mu_);
      events_.push_back("remove service " + name);
      callbacks_.erase(name);
    }
    FakeComponent::RemoveService(name);
  }
  void DefineTelemetry(const std::string& topic, bool hidden) override {
    {
      const core::MutexLock lock(mu_);
      events_.push_back("define " + topic);
    }
    FakeComponent::DefineTelemetry(topic, hidden);
  }
  void RemoveTelemetry(const std::string& topic) override {
    {
      const core::MutexLock lock(mu_);
      events_.push_back("remove " + topic);
    }
    FakeComponent::RemoveTelemetry(topic);
  }
  void SendTelemetryObject(const std::string& topic,
                           std::shared_ptr<const tarvo::types::PayloadObject> value) override {
    // An object for a topic without subscribers leaves no record, so a test must have a subscriber
    // before it expects one.
    if (!CheckForTopicSubscribers(topic)) {
      return;
    }
    // The cast gives null for a null value as well as for one without an ordered form. Both are
    // recorded as an "err: " text instead of being dropped, so a comparison with Objects() shows
    // them.
    const auto* ordered = dynamic_cast<const tarvo::types::OrderedEncoder*>(value.get());
    auto text = ordered ? ordered->EncodeOrderedJSON() : Result<std::string>(Fail("not ordered"));
    const core::MutexLock lock(mu_);
    objects_.emplace_back(topic, text ? *text : "err: " + text.error().what());
  }
  // The objects sent, as topic and ordered JSON text.
  std::vector<std::pair<std::string, std::string>> Objects() {
    const core::MutexLock lock(mu_);
    return objects_;
  }
  std::vector<std::string> AllEvents() {
    const core::MutexLock lock(mu_);
    return events_;
  }
  std::vector<std::string> ServiceNames() {
    const core::MutexLock lock(mu_);
    std::vector<std::string> out;
    // The map yields the names sorted, not in the order of definition.
    for (const auto& [name, cb] : callbacks_) {
      out.push_back(name);
    }
    return out;
  }
  // Calls the service with the payload and returns its final response.
  tt::CallableResponse Call(const std::string& name, std::string payload) {
    // The callback is copied out so that it runs without mu_: a service that sends telemetry takes
    // mu_ on its own thread while this one waits for it. An unknown name makes at() throw.
    shared::ServiceCallback cb;
    {
      const core::MutexLock lock(mu_);
      cb = callbacks_.at(name);
    }
    auto request = std::make_shared<tt::DefaultCallableRequest>(nullptr, std::move(payload), "tx",
                                                               std::map<std::string, std::string>{},
                                                               std::chrono::system_clock::time_point{});
    auto responses = std::make_shared<Channel<tt::CallableResponse>>();
    // Runs beside the loop below, which takes the responses as they come. The thread is joined on
    // return, before the locals it refers to go.
    std::jthread call([&] { cb(Context::Background(), request, responses); });
    tt::CallableResponse last;
    // Each response overwrites the one before, so progress is discarded. The loop ends only when
    // the callback's side closes the channel.
    while (auto r = responses->receive()) {
      last = *r;
    }
    return last;
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> events_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, shared::ServiceCallback> callbacks_ TARVO_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> objects_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::dji::testing
