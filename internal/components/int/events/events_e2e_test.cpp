// The events component in the whole agent: definitions pushed on the
// configuration stream's path, a component of the robot publishing the
// values, the platform double subscribed to the event topics through the
// telemetry sender, and local actions on the agent's real service, command
// and control routes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/control_json.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/events/component.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "quoits/quoits.pb.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::events {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

// Full gRPC method paths; the platform double uses them as keys to count open streams and to look
// up the messages received on each.
constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr const char* kControlStream = "/quoits.v1.RobotControl/ConnectRobotWithAckStream";

// The robot's sensor: publishes values on "values" when told, and records
// what its service "record" and its control topic "poke" receive.
class Sensor final : public types::Component,
                     public embedded_types::DefaultSourcer,
                     public embedded_types::DefaultControllable {
 public:
  // The callbacks given to the bases capture this and write to received_ under mu_, so calls are
  // stopped before those members are destroyed.
  ~Sensor() override { StopCalls(); }
  Status Run(const Context& ctx) override {
    BootstrapCallableServiceDefinitions();
    BootstrapSourcerServiceDefinitions();
    AddSourceDefinition("values", R"({"type":"object"})");
    auto definition = std::make_shared<types::CallableDefinition>();
    definition->Schema = {R"({"type":"string"})", R"({"type":"string"})"};
    // Records the payload first, then answers with the request's own TxID and closes the queue, so
    // a caller that has its response can rely on the call being recorded.
    AddCallableDefinition("record", types::CallableImp{definition, [this](const Context& call, auto request,
                                                                          types::CallableResponseQueue responses) {
                            Record("record " + request->Payload());
                            types::CallableResponse ok;
                            ok.Status = types::CallableStatusSuccess;
                            ok.TxID = request->TxID();
                            (void)responses->send(call, std::move(ok));
                            responses->close();
                          }});
    // Answers with one successful acknowledgement whose stage is already "final" and gives no
    // error.
    SetControlHandler("poke", [this](std::shared_ptr<types::ControlMessage> m) {
      Record("poke " + m->Payload());
      return embedded_types::ControllableResult{
          std::make_shared<types::ControlAck>(types::ControlAck{"", "poked", true, "final"}), std::nullopt};
    });
    // The source, the callable and the control handler are all set up by now; Run then only has to
    // stay alive until its context ends.
    ctx.wait();
    return Ok();
  }
  // Accepts any source name without a check; what it adds is what GetSubscribers counts in Arm.
  Status Subscribe(const std::string& source) override {
    AddSubscriber(source);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override { RemoveSubscriber(source); }

  // The "robot" metadata is sent along so that the tests can check that it survives the way
  // through an event to the platform.
  void Publish(const json& value) {
    SendTelemetryMessage("values", types::NewTelemetryMessage(types::NewValuePayload(value), {{"robot", "r1"}}));
  }
  void Record(std::string what) {
    const core::MutexLock lock(mu_);
    received_.push_back(std::move(what));
  }
  std::vector<std::string> Received() {
    const core::MutexLock lock(mu_);
    return received_;
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> received_ TARVO_GUARDED_BY(mu_);
};

core::Mutex sensor_mu;
// Weak, so that this global doesn't keep the sensor alive past its harness. TheSensor returns null
// before the factory has run and after the component is gone.
std::weak_ptr<Sensor> the_sensor TARVO_GUARDED_BY(sensor_mu);

factory::DefinitionPtr SensorDefinition() {
  return factory::BaseDefinition("sensor", [](const Context&) -> Result<factory::ComponentPtr> {
    auto sensor = std::make_shared<Sensor>();
    const core::MutexLock lock(sensor_mu);
    the_sensor = sensor;
    return sensor;
  });
}

std::shared_ptr<Sensor> TheSensor() {
  const core::MutexLock lock(sensor_mu);
  return the_sensor.lock();
}

// An event on the sensor's values; the sample interval makes each event's
// subscription a subscriber of its own.
json SensorEvent(const std::string& id, const std::string& mode, const std::string& sample, json extra = {}) {
  // The condition is true from 11 upwards and false at 10; the payload expression passes the
  // sensor's message on, so a test can recognise an event by its value.
  json d = {{"id", id},
            {"enabled", true},
            {"trigger",
             {{"source", "/sensor/values"}, {"condition", "$msg.value > 10"}, {"mode", mode},
              {"sampleInterval", sample}}},
            {"payload", "($msg)"},
            {"minDispatchInterval", "0s"}};
  // The default for extra is a JSON null, which update would reject with an exception. Update
  // replaces top-level keys whole: an extra with a "trigger" drops the source, condition and mode
  // set above.
  if (extra.is_object()) {
    d.update(extra);
  }
  return d;
}

// Starts a whole agent for each test. SetUp brings the agent and its telemetry stream up, Arm
// installs the event definitions and waits for the subscriptions, and Received and Values read
// back what arrived at the platform double.
class EventsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start({.kinds = {SensorDefinition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    // The sender's address is the platform double's own gRPC server, so what the agent sends ends
    // up in Received.
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "sensor"}, {"enabled", true}},
                                    {{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}}})
                    .has_value());
    // The events component and the command executor aren't in the pushed settings, yet they must
    // run too before a test can use them.
    for (const char* key : {"events:events", "sensor:sensor", "telemetry-sender:telemetry-sender",
                            "command-executor:command-executor"}) {
      ASSERT_TRUE(agent_->WaitForState(key, "running")) << key;
    }
    // A running sender need not have connected yet; the open registration stream shows that it
    // has.
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }

  // The events component as the registry's group of sources holds it.
  std::shared_ptr<embedded_types::DefaultSourcer> Events() {
    std::shared_ptr<embedded_types::DefaultSourcer> found;
    // The callback returns false to end the walk at the first source rooted at "events". The
    // result stays null if there is none or if it isn't a DefaultSourcer.
    dependency::group::GetAll<types::Sourcer>(agent_->context())([&](const std::shared_ptr<types::Sourcer>& s) {
      if (s->Root() == "events") {
        found = std::dynamic_pointer_cast<embedded_types::DefaultSourcer>(s);
        return false;
      }
      return true;
    });
    return found;
  }

  // Every message the gateway received for the source (without its query)
  // so far.
  std::vector<marmalade::v1::TelemetryMessage> Received(const std::string& source) {
    std::vector<marmalade::v1::TelemetryMessage> out;
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kStream)) {
      // Cuts the query off: "/events/rising?dqp=FIFO&ttl=1m" compares as "/events/rising". Without
      // a '?', find gives npos and substr keeps the whole source.
      if (m.source().substr(0, m.source().find('?')) == source) {
        out.push_back(m);
      }
    }
    return out;
  }
  std::vector<std::int64_t> Values(const std::string& source) {
    std::vector<std::int64_t> out;
    for (const auto& m : Received(source)) {
      // A payload of {"value":12} gives 12; at throws if the key is missing, so this suits only
      // events that pass the sensor's message on.
      out.push_back(json::parse(m.payload()).at("value").get<std::int64_t>());
    }
    return out;
  }

  // Pushes the definitions, subscribes the platform to the event topics and
  // waits until every event's handler and the platform are subscribed.
  // Pushes the definitions, subscribes the platform to every event and waits
  // until the sensor has its handlers' subscriptions and the events
  // component has the platform's and those of handlers that listen to other
  // events (event_handler_subscribers).
  void Arm(const json& items, std::size_t sensor_subscribers, std::size_t event_handler_subscribers = 0) {
    ASSERT_TRUE(agent_->PushGroup(kGroup, items, "1").has_value());
    std::vector<std::string> topics;
    for (const auto& [key, item] : items.items()) {
      topics.push_back("/events/" + key + "?dqp=FIFO&ttl=1m");  // every event, none coalesced
    }
    // The push is applied asynchronously. Waiting until the component has a source definition for
    // each item means that the platform subscribes to topics that exist.
    ASSERT_TRUE(Eventually([&] {
      auto events = Events();
      if (events == nullptr) return false;
      for (const auto& [key, item] : items.items()) {
        if (events->GetSourceDefinition(key) == nullptr) return false;
      }
      return true;
    }));
    ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", topics).has_value());
    // Values published before these subscriptions stand could be missed, so a test may publish
    // only after this wait.
    ASSERT_TRUE(Eventually([&] {
      auto events = Events();
      for (const auto& [key, item] : items.items()) {
        if (!events->CheckForTopicSubscribers(key)) return false;
      }
      // One platform subscription per event plus the handlers that listen to events. With a parent
      // and a child that is 2 + 1 = 3, while the sensor has 1. The counts are compared for
      // equality, so a surplus subscriber also makes Arm time out.
      if (events->GetSubscribers().size() != items.size() + event_handler_subscribers) return false;
      auto sensor = TheSensor();
      return sensor != nullptr && sensor->GetSubscribers().size() == sensor_subscribers;
    }));
  }

  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(EventsEndToEnd, PushedDefinitionsTurnTheSensorsValuesIntoEventsAtThePlatform) {
  // Four spellings of a zero or absent interval keep the four subscriptions distinct, which is why
  // Arm expects 4 sensor subscribers.
  Arm({{"rising", SensorEvent("rising", "rising", "")},
       {"falling", SensorEvent("falling", "falling", "0s")},
       {"both", SensorEvent("both", "both", "0ms")},
       {"level", SensorEvent("level", "level", "0ns")}},
      4);
  auto sensor = TheSensor();
  for (const std::int64_t v : {5, 12, 15, 3, 11}) {
    sensor->Publish({{"value", v}});
  }
  // Against "> 10" the values 5, 12, 15, 3, 11 read false, true, true, false, true. Rising fires
  // at 12 and 11, level at each true value. Falling also fires at the very first value, 5, as it
  // is false with nothing before it, whereas "both" stays silent there and starts at 12.
  const std::map<std::string, std::vector<std::int64_t>> expected = {
      {"/events/rising", {12, 11}}, {"/events/falling", {5, 3}}, {"/events/both", {12, 3, 11}},
      {"/events/level", {12, 15, 11}}};
  // Waits only for enough events per source; the exact comparison further down also fails on a
  // surplus or a wrong order. On a timeout the message lists the values that did arrive.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [source, values] : expected) {
      if (Values(source).size() < values.size()) return false;
    }
    return true;
  })) << [&] {
    std::string got;
    for (const auto& [source, values] : expected) {
      got += source + ":";
      for (auto v : Values(source)) got += " " + std::to_string(v);
      got += "\n";
    }
    return got;
  }();
  for (const auto& [source, values] : expected) {
    EXPECT_EQ(Values(source), values) << source;
    for (const auto& m : Received(source)) {
      // The id is what follows "/events/", so "/events/rising" must carry "rising".
      EXPECT_EQ(m.meta().at("event.id"), source.substr(std::string("/events/").size()));
      EXPECT_EQ(m.meta().at("event.profileid"), "default");
      EXPECT_EQ(m.meta().at("robot"), "r1");
      EXPECT_EQ(m.meta().at("cid").size(), 32u);
    }
  }
}

TEST_F(EventsEndToEnd, AnEventOfAnEventNamesItsParentAndLocalActionsTakeTheRealRoutes) {
  // The template turns the parameter force "true" into the payload "force=true", which the
  // sensor's service then records.
  ASSERT_TRUE(agent_
                  ->PushGroup("commands-v2",
                              {{"reboot",
                                {{"id", "reboot"},
                                 {"schemaVersion", 1},
                                 {"type", "callService"},
                                 {"settings", {{"target", "/sensor/record"},
                                               {"payloadTemplate", "`force=${$params.force}`"}}},
                                 {"parameters", {{"force", {{"type", "string"}}}}}}}},
                              "1")
                  .has_value());
  // The spaces and the key order "b" before "a" are deliberate: parsing and dumping this with
  // nlohmann's json would give {"a":"x","b":[1,2]}, so the comparison with what was recorded shows
  // that the bytes arrive unchanged.
  const std::string exact = R"({"b": [1, 2], "a": "x"})";
  const json actions = json::array(
      {{{"service", {{"uri", "/sensor/nosuch"}, {"payload", ""}, {"timeout", "5s"}, {"executeLocally", true}}}},
       {{"service", {{"uri", "/sensor/record"}, {"payload", types::internal::EncodeBase64(exact)}, {"timeout", "5s"},
                     {"executeLocally", true}}}},
       {{"command", {{"id", "reboot"}, {"parameters", {{"force", "true"}}}, {"timeoutMS", "5000"},
                     {"executeLocally", true}}}},
       {{"control", {{"uri", "/sensor/poke"}, {"payload", types::internal::EncodeBase64("left")}, {"timeout", "5s"},
                     {"executeLocally", true}}}}});
  json child = SensorEvent("child", "level", "");
  // Assigning the trigger replaces the sensor's one entirely: the child listens to the parent's
  // topic, and its constant condition in level mode lets every parent event through.
  child["trigger"] = {{"source", "/events/parent"}, {"condition", "true"}, {"mode", "level"}};
  child["actions"] = actions;
  // Only the parent listens to the sensor; the child's handler is the one subscriber among the
  // events.
  Arm({{"parent", SensorEvent("parent", "rising", "")}, {"child", child}}, 1, 1);
  // 20 meets the parent's condition as the first value, so it rises once; that event in turn
  // triggers the child.
  TheSensor()->Publish({{"value", 20}});

  // Each event reaches the platform through a subscription of its own, and
  // nothing orders the two: the child's can be sent before its parent's.
  ASSERT_TRUE(Eventually(
      [&] { return Received("/events/child").size() == 1 && !Received("/events/parent").empty(); }));
  const auto parent = Received("/events/parent");
  ASSERT_EQ(parent.size(), 1u);
  const auto child_events = Received("/events/child");
  const auto& meta = child_events[0].meta();
  EXPECT_EQ(meta.at("event.child.parent"), "parent");
  // The child keeps the parent's correlation id, so both events can be traced to the same sensor
  // message.
  EXPECT_EQ(meta.at("cid"), parent[0].meta().at("cid"));
  EXPECT_EQ(json::parse(child_events[0].payload()), (json{{"value", 20}}));

  // The first action fails (no such service); the rest still run, in order.
  ASSERT_TRUE(Eventually([&] { return TheSensor()->Received().size() == 3; }));
  // Exactly three entries: the action on "/sensor/nosuch" leaves none, the service call comes
  // next, then the command through its template, then the control message.
  EXPECT_EQ(TheSensor()->Received(),
            (std::vector<std::string>{"record " + exact, "record force=true", "poke left"}));
  EXPECT_TRUE(agent_->WaitForLogged({"error executing local action"}));

  // The status of every event reaches the platform through the agent's
  // instrumentation.
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/tarvo/agent/events"}).has_value());
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : Received("/tarvo/agent/events")) {
      // The payload is a JSON string, so it is parsed to get the plain text with real line breaks
      // and tabs.
      const std::string text = json::parse(m.payload()).get<std::string>();
      // The child's trigger has no sample interval, which shows as an empty "int=" in its source.
      if (text.find("ENABLED: child \n\tSource: /events/parent?int=\n\tCondition: true") != std::string::npos &&
          text.find("SendCount: 1") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(EventsEndToEnd, AControlMessageFromThePlatformBecomesAnEventAtThePlatform) {
  ASSERT_TRUE(agent_
                  ->PushSettings({{{"id", "sensor"}, {"enabled", true}},
                                  {{"id", "telemetry-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                  {{"id", "control-receiver"}, {"enabled", true}, {"settings", {{"name", "ctl"}}}}},
                                 "2")
                  .has_value());
  // The key's second half is the "name" from the settings, not the id.
  ASSERT_TRUE(agent_->WaitForState("control-receiver:ctl", "running"));
  auto& platform = agent_->platform();
  ASSERT_TRUE(platform.WaitForOpenStreams(kControlStream, 1, kTestWait));
  ASSERT_TRUE(platform.PushTelemetryConfig("subscribe", {"/events/dock/open?dqp=FIFO&ttl=1m"}).has_value());

  // The topic exists from the first message on; the platform's subscription
  // reaches it shortly after, so messages are sent until one arrives.
  int sent = 0;
  // Each attempt sends one message and gives it 500ms to show up before the next is sent under a
  // new id: c-1, c-2 and so on.
  ASSERT_TRUE(Eventually([&] {
    ::quoits::v1::ControlMessage open;
    open.set_destination(std::string(AgentHarness::kCallsign) + "." + AgentHarness::kProject + "/events/dock/open");
    open.set_txid("c-" + std::to_string(++sent));
    open.set_payload(R"({"door":1})");
    if (!platform.Push(kControlStream, open)) return false;
    return Eventually([&] { return !Received("/events/dock/open").empty(); }, 500ms);
  }));
  const auto events = Received("/events/dock/open");
  EXPECT_EQ(json::parse(events[0].payload()), (json{{"door", 1}}));
  // No definition was pushed for this topic, so the topic itself serves as both event id and
  // profile id.
  EXPECT_EQ(events[0].meta().at("event.id"), "dock/open");
  EXPECT_EQ(events[0].meta().at("event.profileid"), "dock/open");
  EXPECT_EQ(events[0].meta().at("event.trigger.control"), "true");
  // The first message must be acknowledged as sent even if a later one was the first to reach the
  // platform.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& ack : platform.Received<::quoits::v1::ControlAck>(kControlStream)) {
      if (ack.txid() == "c-1") return ack.success() && ack.message() == "sent" && ack.stage() == "final";
    }
    return false;
  }));
}

}  // namespace
}  // namespace tarvo::kinds::events
