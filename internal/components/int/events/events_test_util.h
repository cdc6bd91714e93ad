// What the events component's tests share: a component context with a
// recording outward router, a configuration manager whose
// "event-definitions" group the test fills, an instrumentation that keeps
// the last status text, an actioner that records and can hold or fail
// actions, and the subscriptions the component made (whose callbacks the
// test feeds).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/events/component.h"
#include "internal/config/group/config_manager.h"
#include "internal/config/group/config_manager_test_util.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"

namespace tarvo::kinds::events::testutil {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::Eventually;

// The "event-definitions" group the test fills; a push carries a profile.
class FakeManager final : public config::testutil::FakeManager {
 public:
  FakeManager() : config::testutil::FakeManager(std::string(kGroup)) {}
  void Push(const json& items, const std::string& profile = "prof-1") {
    config::testutil::FakeManager::Push(items, profile);
  }
};

// Keeps the last value synchronised per topic.
class LastValues final : public instrumentation::Instrumentation {
 public:
  class Point final : public instrumentation::Endpoint {
   public:
    Point(LastValues& owner, std::string topic) : owner_(owner), topic_(std::move(topic)) {}
    void Async(const instrumentation::Value& value) override { Sync(value); }
    instrumentation::EndpointPtr Expect(const instrumentation::Value&) override { return nullptr; }
    std::string Schema(std::string_view) override { return ""; }
    void Sync(const instrumentation::Value& value) override {
      const core::MutexLock lock(owner_.mu);
      owner_.values[topic_] = value;
      owner_.syncs++;
    }
    std::string Topic() override { return topic_; }

   private:
    LastValues& owner_;
    std::string topic_;
  };
  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<Point>(*this, std::string(topic));
  }
  std::string Text(const std::string& topic) {
    const core::MutexLock lock(mu);
    auto it = values.find(topic);
    return it == values.end() || !it->second.is_string() ? "" : it->second.get<std::string>();
  }
  core::Mutex mu;
  std::map<std::string, json> values TARVO_GUARDED_BY(mu);
  std::atomic<int> syncs = 0;
};

// One action as the actioner saw it.
struct Performed {
  types::ActionConfig action;
  std::chrono::nanoseconds limit{0};  // the time left on its context when it began
  bool cancelled = false;             // its context ended before it returned
};

// Records every action. An action whose URI topic is "fail" fails; one whose
// topic is "hold" waits until its context ends.
class RecordingActioner final : public types::Actioner {
 public:
  Status CallCommand(const Context&, const types::TarvoURI&, const std::map<std::string, std::string>&) override {
    return Fail("unused");
  }
  Status CallService(const Context&, const types::TarvoURI&, std::string,
                     const std::map<std::string, std::string>&) override {
    return Fail("unused");
  }
  Status SendControl(const Context&, const types::TarvoURI&, std::string,
                     const std::map<std::string, std::string>&) override {
    return Fail("unused");
  }
  Status PerformAction(const Context& ctx, const types::ActionConfig& action) override {
    Performed p{action, 0ns, false};
    if (auto deadline = ctx.deadline()) {
      p.limit = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Context::Clock::now());
    }
    std::size_t index = 0;
    {
      const core::MutexLock lock(mu);
      index = performed.size();
      performed.push_back(p);
    }
    cv.notify_all();
    if (action.URI.Path.Topic == "hold") {
      ctx.wait();
      // Still busy for a moment after the cancellation: whoever stops the
      // handler must wait for this return.
      std::this_thread::sleep_for(50ms);
      const core::MutexLock lock(mu);
      performed[index].cancelled = true;
      returnedAfterCancel = true;
      return Fail(core::ErrCanceled);
    }
    if (action.URI.Path.Topic == "fail") {
      return Fail("refused by the target");
    }
    return Ok();
  }
  std::vector<Performed> All() {
    const core::MutexLock lock(mu);
    return performed;
  }
  bool WaitFor(std::size_t n) {
    core::UniqueLock lock(mu);
    return lock.WaitFor(cv, 10s, [&]() TARVO_REQUIRES(mu) { return performed.size() >= n; });
  }
  core::Mutex mu;
  std::condition_variable cv;
  std::vector<Performed> performed TARVO_GUARDED_BY(mu);
  std::atomic<bool> returnedAfterCancel = false;
};

// One subscription the component made.
struct Subscription {
  std::string name;
  std::string address;  // canonical
  Context ctx;
  types::TelemetryCallback cb;
};

class EventsEnv {
 public:
  EventsEnv() {
    registry::Register(env.ctx, std::shared_ptr<types::OutwardTelemetryRouter>(router));
    registry::Register(env.ctx, std::shared_ptr<config::ConfigManager>(manager));
    registry::Register(env.ctx, std::shared_ptr<instrumentation::Instrumentation>(instr));
    c = std::make_shared<C>();
    embedded_types::InitEmbeddedTypes(*c, env.ctx);
    c->SetLog(logging::Nop().with_output(env.lines).with_level(logging::Severity::kTrace));
    c->SetSubscribeFunction([this](const Context& ctx, const std::string& name, const types::TarvoURI& address,
                                   types::TelemetryCallback cb) -> Status {
      const core::MutexLock lock(mu);
      if (refuseSubscriptions) {
        return Fail("subscriber refused");
      }
      subscriptions.push_back({name, address.ToCanonical(), ctx, std::move(cb)});
      return Ok();
    });
    c->SetActionerFactory([actioner = actioner](const Context&) { return actioner; });
  }
  ~EventsEnv() {
    if (c->State() == types::v1::ComponentStarted || c->State() == types::v1::ComponentStarting) {
      (void)c->Stop();
    }
    manager->Forget();
    embedded_types::StopEmbeddedTypes(*c);
  }

  // Pushes the definitions, then starts the component and waits until it runs.
  void Start(const json& items, const std::string& profile = "prof-1") {
    manager->Push(items, profile);
    types::v1::ComponentConfig config;
    config.ID = kKind;
    config.Settings = std::make_shared<const json>(json::object());
    ASSERT_TRUE(c->SetConfig(config).has_value());
    ASSERT_TRUE(c->Start(env.ctx).has_value());
    ASSERT_TRUE(Eventually([&] { return c->State() == types::v1::ComponentStarted; }));
  }

  // The live subscription of the event (its name "/events::" + id), once made.
  std::optional<Subscription> Live(const std::string& id) {
    const core::MutexLock lock(mu);
    for (auto it = subscriptions.rbegin(); it != subscriptions.rend(); ++it) {
      if (it->name == "/events::" + id && !it->ctx.done()) {
        return *it;
      }
    }
    return std::nullopt;
  }
  bool WaitLive(const std::string& id) {
    return Eventually([&] { return Live(id).has_value(); });
  }
  std::size_t SubscriptionsOf(const std::string& id) {
    const core::MutexLock lock(mu);
    std::size_t n = 0;
    for (const auto& s : subscriptions) {
      n += s.name == "/events::" + id ? 1 : 0;
    }
    return n;
  }
  // Subscribes the platform's stand-in to the event's topic.
  void Watch(const std::string& id) {
    ASSERT_TRUE(Eventually([&] { return c->Subscribe(id).has_value(); })) << id;
  }
  // Delivers a JSON message to the event's live subscription.
  void Feed(const std::string& id, const json& payload, types::Metadata meta = {}) {
    auto live = Live(id);
    ASSERT_TRUE(live.has_value()) << id;
    live->cb(types::NewTelemetryMessage(types::NewValuePayload(payload), std::move(meta)));
  }
  // The messages published on the topic, in order.
  std::vector<types::TelemetryMessagePtr> Published(const std::string& topic) {
    std::vector<types::TelemetryMessagePtr> out;
    for (const auto& m : router->Messages()) {
      for (const auto& e : m->Endpoints()) {
        if (e == "/events/" + topic || e.starts_with("/events/" + topic + "?")) {
          out.push_back(m);
          break;
        }
      }
    }
    return out;
  }
  std::vector<json> PublishedPayloads(const std::string& topic) {
    std::vector<json> out;
    for (const auto& m : Published(topic)) {
      out.push_back(json::parse(*m->Payload()->Bytes(types::JSONPayloadCodec)));
    }
    return out;
  }
  std::string StatusText() { return instr->Text(kStatusEndpoint); }

  embedded_types::testutil::ComponentContext env{"events", "events"};
  std::shared_ptr<embedded_types::testutil::RecordingRouter> router =
      std::make_shared<embedded_types::testutil::RecordingRouter>();
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<LastValues> instr = std::make_shared<LastValues>();
  std::shared_ptr<RecordingActioner> actioner = std::make_shared<RecordingActioner>();
  std::shared_ptr<C> c;
  core::Mutex mu;
  std::vector<Subscription> subscriptions TARVO_GUARDED_BY(mu);
  bool refuseSubscriptions TARVO_GUARDED_BY(mu) = false;
};

// An event definition; "minDispatchInterval" "0s" unless given.
inline json Definition(const std::string& id, const std::string& mode, const std::string& condition,
                       json extra = json::object()) {
  json d = {{"id", id},
            {"enabled", true},
            {"trigger", {{"source", "/sensor/values"}, {"condition", condition}, {"mode", mode}}},
            {"payload", "($msg)"},
            {"minDispatchInterval", "0s"}};
  d.update(extra);
  return d;
}

}  // namespace tarvo::kinds::events::testutil
