// Subscriptions end to end, on the agent in the test process: the real
// subscription manager and both routers, producers on the source part
// ("feed") and on the advertising source part ("beacon"), telemetry senders
// that record what the outward router hands them, and local subscribers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/telemetry-router-out/stats.h"
#include "internal/instrumentation/instrumentation.h"
#include "testing/agent_harness.h"
#include "testing/kinds/beacon/definition.h"
#include "testing/kinds/feed/definition.h"

namespace tarvo::kinds::subscription_manager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Eventually;

// A telemetry sender that keeps every message routed to it: its endpoints,
// sorted, and its payload.
class RecordingSender final : public types::TelemetrySender {
 public:
  struct Received {
    std::vector<std::string> endpoints;
    json payload;
  };
  explicit RecordingSender(std::string uid) : uid_(std::move(uid)) {}
  Status Send(types::TelemetryMessagePtr message) override {
    Received r;
    r.endpoints = message->Endpoints();
    std::sort(r.endpoints.begin(), r.endpoints.end());
    const auto bytes = message->Payload()->Bytes(types::JSONPayloadCodec);
    r.payload = bytes ? json::parse(*bytes, nullptr, false) : json();
    const core::MutexLock lock(mu_);
    received_.push_back(std::move(r));
    return Ok();
  }
  std::string UID() override { return uid_; }
  std::vector<Received> Messages() {
    const core::MutexLock lock(mu_);
    return received_;
  }
  // The values of one payload member, in arrival order.
  std::vector<json> Values(const std::string& member) {
    std::vector<json> values;
    for (const auto& r : Messages()) {
      values.push_back(r.payload.is_object() ? r.payload.value(member, json()) : json());
    }
    return values;
  }
  void Clear() {
    const core::MutexLock lock(mu_);
    received_.clear();
  }

 private:
  const std::string uid_;
  core::Mutex mu_;
  std::vector<Received> received_ TARVO_GUARDED_BY(mu_);
};

// The registry's instrumentation, keeping the latest value of every topic.
// Its endpoints keep it alive: the agent's tasks may still write to one
// after the registry let the instrumentation go.
class RecordingInstrumentation final : public instrumentation::Instrumentation,
                                       public std::enable_shared_from_this<RecordingInstrumentation> {
 public:
  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<Recorder>(shared_from_this(), std::string(topic));
  }
  std::optional<json> Latest(const std::string& topic) {
    const core::MutexLock lock(mu_);
    const auto it = values_.find(topic);
    return it == values_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  class Recorder final : public instrumentation::Endpoint {
   public:
    Recorder(std::shared_ptr<RecordingInstrumentation> owner, std::string topic)
        : owner_(std::move(owner)), topic_(std::move(topic)) {}
    void Async(const instrumentation::Value& value) override { owner_->Set(topic_, value); }
    instrumentation::EndpointPtr Expect(const instrumentation::Value&) override {
      return instrumentation::NoopEndpoint(topic_);
    }
    std::string Schema(std::string_view) override { return ""; }
    void Sync(const instrumentation::Value& value) override { owner_->Set(topic_, value); }
    std::string Topic() override { return topic_; }

   private:
    const std::shared_ptr<RecordingInstrumentation> owner_;
    const std::string topic_;
  };
  void Set(const std::string& topic, const json& value) {
    const core::MutexLock lock(mu_);
    values_[topic] = value;
  }

  core::Mutex mu_;
  std::map<std::string, json> values_ TARVO_GUARDED_BY(mu_);
};

constexpr const char* kCloud = "recorder:cloud";
constexpr const char* kStore = "recorder:store";

json Feed(const std::string& name, std::vector<std::string> topics = {"data"}) {
  return {{"id", "feed"}, {"enabled", true}, {"settings", {{"name", name}, {"topics", topics}}}};
}
json Beacon(const std::string& name, const std::string& min_interval = "0s") {
  return {{"id", "beacon"},
          {"enabled", true},
          {"settings", {{"name", name}, {"topics", {"state", "slow"}}, {"minInterval", min_interval}}}};
}

struct SubscriptionsEndToEnd : ::testing::Test {
  void SetUp() override {
    auto started = tarvo::testing::AgentHarness::Start({.kinds = {feed::Definition(), beacon::Definition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent = std::move(*started);
    const Context& ctx = agent->context();
    registry::Register(ctx, std::shared_ptr<instrumentation::Instrumentation>(instr));
    auto [c, end] = WithCancel(ctx);
    senders_ctx = c;
    end_senders = end;
    registry::Register(senders_ctx, std::shared_ptr<types::TelemetrySender>(cloud));
    registry::Register(senders_ctx, std::shared_ptr<types::TelemetrySender>(store));
    subber = dependency::Get<types::Subber>(ctx);
  }
  void TearDown() override {
    if (end_senders) {
      (*end_senders)();
    }
  }

  // Pushes the items and waits until every mandatory component and every
  // item runs.
  void Push(const json& items, const std::string& version) {
    ASSERT_TRUE(agent->PushSettings(items, version).has_value());
    for (const char* key : {"subscription-manager:subscription-manager", "telemetry-router-out:telemetry-router-out",
                            "telemetry-router-in:telemetry-router-in"}) {
      ASSERT_TRUE(agent->WaitForState(key, "running")) << key;
    }
    for (const auto& item : items) {
      if (item.value("id", "") != "subscription-manager") {
        const std::string key = item.value("id", "") + ":" + item["settings"].value("name", "");
        ASSERT_TRUE(agent->WaitForState(key, "running")) << key;
      }
    }
    // "running" comes before a component's Start has run, and the outward
    // router drops what it is given until it has started. It publishes its
    // counters once started, a second after.
    ASSERT_TRUE(Eventually([&] { return instr->Latest(telemetry_router_out::kStatsTopic).has_value(); }, testing::kTestWait));
  }

  // The JSON answer of a service of the component; null when the call failed.
  json Call(const std::string& component, const std::string& service, const json& request = json::object()) {
    auto responses = agent->Call(component, service, request.dump());
    if (!responses || responses->size() != 1 || (*responses)[0].Status != types::CallableStatusSuccess) {
      return nullptr;
    }
    return json::parse((*responses)[0].Payload, nullptr, false);
  }
  json Subscribers(const std::string& feed) {
    const json answer = Call(feed, "subscribers");
    return answer.is_object() ? answer["subscribers"] : json();
  }
  int Subscribes(const std::string& feed) {
    const json answer = Call(feed, "subscribers");
    return answer.is_object() ? answer.value("subscribes", -1) : -1;
  }
  json Runs(const std::string& beacon) {
    const json answer = Call(beacon, "runs");
    return answer.is_object() ? answer["runs"] : json();
  }
  // Emits value on the topic, created at the given time.
  json Emit(const std::string& beacon, const std::string& topic, const json& value, time::TimePoint at) {
    return Call(beacon, "emit",
                {{"topic", topic},
                 {"value", value},
                 {"at", std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()}});
  }
  std::string Report() {
    const auto value = instr->Latest("subscription-manager/subscriptions");
    return value && value->is_string() ? value->get<std::string>() : "<none>";
  }

  std::unique_ptr<tarvo::testing::AgentHarness> agent;
  std::shared_ptr<RecordingInstrumentation> instr = std::make_shared<RecordingInstrumentation>();
  std::shared_ptr<RecordingSender> cloud = std::make_shared<RecordingSender>(kCloud);
  std::shared_ptr<RecordingSender> store = std::make_shared<RecordingSender>(kStore);
  std::shared_ptr<types::Subber> subber;
  Context senders_ctx;
  std::optional<CancelFunc> end_senders;
};

TEST_F(SubscriptionsEndToEnd, SubscriptionsMadeBeforeTheirProducersExistBecomeActiveWhenTheyStart) {
  Push(json::array(), "1");
  subber->Subscribe("/feed1/data", kCloud);
  subber->Subscribe("/beacon1/state", kCloud);
  // Both pending, as the report published every second shows.
  ASSERT_TRUE(Eventually([&] {
    return Report() == "-- /beacon1/state (to:recorder:cloud)\n-- /feed1/data (to:recorder:cloud)";
  }, testing::kTestWait)) << Report();
  EXPECT_TRUE(Eventually([&] { return instr->Latest(telemetry_router_out::kStatsTopic).has_value(); }, testing::kTestWait));

  // A local subscriber, through the shared subscriber of the components.
  core::Mutex mu;
  std::vector<int> local;
  auto [sub_ctx, end_sub] = WithCancel(agent->context());
  const auto uri = dependency::Get<types::TarvoURIBuilder>(agent->context())->FromLocal("/feed1/data");
  ASSERT_TRUE(uri.has_value());
  ASSERT_TRUE(types::NewSubscriber(agent->context())
                  ->Subscribe(sub_ctx, "viewer", *uri,
                              [&](types::TelemetryMessagePtr m) {
                                const auto bytes = m->Payload()->Bytes(types::JSONPayloadCodec);
                                const core::MutexLock lock(mu);
                                local.push_back(json::parse(*bytes).value("n", -1));
                              })
                  .has_value());

  Push({Feed("feed1"), Beacon("beacon1")}, "2");
  // The Sourcer group is followed every second; the advertisement retries
  // the deferred subscription at once.
  EXPECT_TRUE(Eventually([&] { return Subscribers("feed1") == json{"data"}; }, testing::kTestWait)) << Subscribers("feed1");
  EXPECT_TRUE(Eventually([&] { return Runs("beacon1") == json{"/beacon1/state"}; }, testing::kTestWait)) << Runs("beacon1");
  EXPECT_TRUE(Eventually([&] {
    // The advertised subscription shows twice: its ledger entry and its
    // sender in the group.
    return Report() ==
           "OK /beacon1/state\t(to:recorder:cloud)\nOK /beacon1/state\t(to:recorder:cloud)\n"
           "OK /feed1/data\t(to:recorder:cloud telemetry-router-in:telemetry-router-in::viewer)";
  }, testing::kTestWait)) << Report();

  // Published on the feed, a message reaches the sender and the local
  // subscriber, each once.
  EXPECT_EQ(Call("feed1", "publish", {{"topic", "data"}, {"n", 1}}), (json{{"endpoints", {"/feed1/data"}}}));
  ASSERT_TRUE(Eventually([&] { return cloud->Messages().size() == 1; }));
  EXPECT_EQ(cloud->Messages()[0].endpoints, std::vector<std::string>{"/feed1/data"});
  EXPECT_EQ(cloud->Messages()[0].payload, (json{{"n", 1}}));
  ASSERT_TRUE(Eventually([&] {
    const core::MutexLock lock(mu);
    return local == std::vector<int>{1};
  }));
  EXPECT_TRUE(store->Messages().empty()) << "subscribed to nothing";
  end_sub();
  EXPECT_TRUE(Eventually([&] {
    return !subber->IsSubscribed("/feed1/data", "telemetry-router-in:telemetry-router-in");
  }));
  dependency::Get<types::InwardTelemetryRouter>(agent->context())->UnsubscribeAll("viewer");
}

TEST_F(SubscriptionsEndToEnd, TwoSourcesSharingAKeySubscribeTheProducerOnce) {
  // The first source is made before its producer exists, so that the manager
  // subscribes the producer exactly once, as it first looks at it. Made
  // afterwards, it could race that look: a definition the manager is shown
  // again is subscribed again, by design.
  subber->Subscribe("/feed1/*", kCloud);
  Push(json::array({Feed("feed1", {"data"})}), "1");
  ASSERT_TRUE(Eventually([&] { return Subscribers("feed1") == json{"data"}; }, testing::kTestWait));
  EXPECT_TRUE(subber->IsSubscribed("/feed1/data", kCloud));
  subber->Subscribe("/feed1/data", kStore);
  EXPECT_EQ(Subscribes("feed1"), 1);
  EXPECT_TRUE(subber->IsSubscribed("/feed1/data", kCloud));
  EXPECT_TRUE(subber->IsSubscribed("/feed1/data", kStore));

  Call("feed1", "publish", {{"topic", "data"}, {"n", 5}});
  ASSERT_TRUE(Eventually([&] { return cloud->Messages().size() == 1 && store->Messages().size() == 1; }));
  EXPECT_EQ(store->Messages()[0].endpoints, std::vector<std::string>{"/feed1/data"});

  // Either source leaving while the other holds the key leaves the producer
  // alone; the last one unsubscribes it.
  subber->Unsubscribe("/feed1/data", kStore);
  EXPECT_EQ(Subscribers("feed1"), json{"data"});
  EXPECT_FALSE(subber->IsSubscribed("/feed1/data", kStore));
  subber->Unsubscribe("/feed1/*", kCloud);
  EXPECT_EQ(Subscribers("feed1"), json::array());
  EXPECT_FALSE(subber->IsSubscribed("/feed1/data", kCloud));
}

TEST_F(SubscriptionsEndToEnd, UnsubscribeAllEndsEverySubscriptionOfTheSender) {
  Push({Feed("feed1"), Beacon("beacon1")}, "1");
  subber->Subscribe("/feed1/data", kCloud);
  subber->Subscribe("/beacon1/state?int=1s", kCloud);
  subber->Subscribe("/beacon1/slow", kCloud);
  subber->Subscribe("/feed1/data", kStore);
  ASSERT_TRUE(Eventually([&] { return Subscribers("feed1") == json{"data"}; }, testing::kTestWait));
  ASSERT_TRUE(Eventually([&] { return Runs("beacon1") == json{"/beacon1/slow", "/beacon1/state"}; }, testing::kTestWait))
      << Runs("beacon1");

  subber->UnsubscribeAll(kCloud);
  EXPECT_TRUE(Eventually([&] { return Runs("beacon1") == json::array(); })) << Runs("beacon1");
  EXPECT_EQ(Subscribers("feed1"), json{"data"}) << "the other sender still holds it";
  EXPECT_FALSE(subber->IsSubscribed("/feed1/data", kCloud));
  EXPECT_TRUE(subber->IsSubscribed("/feed1/data", kStore));
  Call("feed1", "publish", {{"topic", "data"}, {"n", 1}});
  ASSERT_TRUE(Eventually([&] { return store->Messages().size() == 1; }));
  EXPECT_TRUE(cloud->Messages().empty());
  subber->UnsubscribeAll(kStore);
  EXPECT_EQ(Subscribers("feed1"), json::array());
}

TEST_F(SubscriptionsEndToEnd, ARestartedManagerGetsEverySubscriptionBackFromTheProxy) {
  Push({Feed("feed1"), Beacon("beacon1")}, "1");
  subber->Subscribe("/feed1/data", kCloud);
  subber->Subscribe("/beacon1/state", kCloud);
  ASSERT_TRUE(Eventually([&] { return Subscribers("feed1") == json{"data"}; }, testing::kTestWait));
  ASSERT_TRUE(Eventually([&] { return Runs("beacon1") == json{"/beacon1/state"}; }, testing::kTestWait));

  // Changed settings restart the manager; the producers keep running.
  const json manager = {{"id", "subscription-manager"}, {"enabled", true}, {"settings", {{"definitionsTimeout", 30}}}};
  Push({Feed("feed1"), Beacon("beacon1"), manager}, "2");
  ASSERT_TRUE(agent->WaitForLogged({"removed: subscription-manager"}));
  ASSERT_TRUE(agent->WaitForState("subscription-manager:subscription-manager", "running"));

  // The old manager's groups ended with it; the new one was handed the
  // advertisement and the subscriptions again, and subscribed them at the
  // producers.
  EXPECT_TRUE(Eventually([&] { return Subscribes("feed1") >= 2; }, testing::kTestWait)) << Subscribes("feed1");
  EXPECT_TRUE(Eventually([&] { return Runs("beacon1") == json{"/beacon1/state"}; }, testing::kTestWait)) << Runs("beacon1");
  EXPECT_TRUE(subber->IsSubscribed("/feed1/data", kCloud));
  EXPECT_TRUE(Eventually([&] { return subber->IsSubscribed("/beacon1/state", kCloud); }));
  // Until the old groups have gone a message may meet them: emit again until
  // one comes through the new manager.
  const auto got = [&](const char* member) {
    for (const auto& m : cloud->Messages()) {
      if (m.payload.contains(member)) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] {
    Call("feed1", "publish", {{"topic", "data"}, {"n", 2}});
    return got("n");
  }));
  EXPECT_TRUE(Eventually([&] {
    Emit("beacon1", "state", 3, time::Now());
    return got("value");
  }));
}

// One sender's delivery settings at work on an advertised topic, with the
// message times the test gives. A sentinel emitted long after the case
// passes every gate and marks the end of what the case forwarded.
TEST_F(SubscriptionsEndToEnd, EachSenderGetsAdvertisedMessagesUnderItsOwnDeliverySettings) {
  Push({Beacon("beacon1"), Beacon("paced", "500ms")}, "1");
  struct Case {
    const char* name;
    std::string beacon;
    std::string source;
    std::vector<std::pair<std::chrono::milliseconds, int>> emits;  // time from the case's start, value
    std::vector<int> forwarded;
  };
  std::vector<std::pair<std::chrono::milliseconds, int>> every_100ms;
  for (int i = 0; i < 30; ++i) {
    every_100ms.emplace_back(i * 100ms, i);
  }
  std::vector<std::pair<std::chrono::milliseconds, int>> ten_steps;
  for (int i = 0; i <= 10; ++i) {
    ten_steps.emplace_back(i * 100ms, i);
  }
  const std::vector<Case> cases = {
      // The first, then one a second: each slot opens a tenth early.
      {"int=1s", "beacon1", "/beacon1/state?int=1s", every_100ms, {0, 9, 19, 29}},
      {"one second spacing, up to a tenth early",
       "beacon1",
       "/beacon1/state?int=1s",
       {{0ms, 1}, {900ms, 2}, {1850ms, 3}, {2000ms, 4}, {9000ms, 5}, {9850ms, 6}, {10s, 7}},
       {1, 2, 4, 5, 7}},
      {"diff", "beacon1", "/beacon1/state?diff", {{0ms, 1}, {1ms, 1}, {2ms, 2}, {3ms, 2}, {4ms, 1}}, {1, 2, 1}},
      {"no limit", "beacon1", "/beacon1/state?int=0s", {{0ms, 1}, {1ms, 1}, {2ms, 2}}, {1, 1, 2}},
      // The topic's minimum interval raises a lower one.
      {"int=0s under minInterval 500ms", "paced", "/paced/state?int=0s", ten_steps, {0, 5, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud->Clear();
    subber->Subscribe(c.source, kCloud);
    ASSERT_TRUE(Eventually([&] { return Runs(c.beacon).size() == 1; }, testing::kTestWait)) << Runs(c.beacon);
    const time::TimePoint start = time::Now();
    for (const auto& [at, value] : c.emits) {
      ASSERT_EQ(Emit(c.beacon, "state", value, start + at).value("groups", 0), 1);
    }
    Emit(c.beacon, "state", "end", start + 1000s);
    ASSERT_TRUE(Eventually([&] {
      const auto values = cloud->Values("value");
      return !values.empty() && values.back() == "end";
    }));
    auto values = cloud->Values("value");
    values.pop_back();
    EXPECT_EQ(json(values), json(c.forwarded));
    for (const auto& m : cloud->Messages()) {
      EXPECT_EQ(m.endpoints, std::vector<std::string>{c.source});
    }
    subber->Unsubscribe(c.source, kCloud);
    ASSERT_TRUE(Eventually([&] { return Runs(c.beacon).empty(); })) << Runs(c.beacon);
  }
}

TEST_F(SubscriptionsEndToEnd, ALatchedSenderJoiningAGroupGetsItsKeptValueAtOnce) {
  Push(json::array({Beacon("beacon1")}), "1");
  subber->Subscribe("/beacon1/state?latch", kCloud);
  ASSERT_TRUE(Eventually([&] { return Runs("beacon1").size() == 1; }, testing::kTestWait));
  Emit("beacon1", "state", 7, time::Now());
  ASSERT_TRUE(Eventually([&] { return cloud->Messages().size() == 1; }));

  // Another sender with its own query joins the same group (the topic
  // handles no query key) and gets the kept value alone.
  subber->Subscribe("/beacon1/state?latch&int=1h", kStore);
  ASSERT_TRUE(Eventually([&] { return store->Messages().size() == 1; }));
  EXPECT_EQ(store->Messages()[0].endpoints, std::vector<std::string>{"/beacon1/state?latch&int=1h"});
  EXPECT_EQ(store->Messages()[0].payload, (json{{"value", 7}}));
  EXPECT_EQ(Runs("beacon1").size(), 1u) << "one group for both";
  EXPECT_EQ(cloud->Messages().size(), 1u);
}

}  // namespace
}  // namespace tarvo::kinds::subscription_manager
