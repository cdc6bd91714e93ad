// The "conversion" component with its subscriptions captured: which rules
// subscribe and under which names, a frame's topic defined at its first
// output and published only to its subscribers, the custom parser's results
// and limits, and what Stop drops.
#include "internal/components/int/conversion/component.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::conversion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using embedded_types::testutil::ComponentContext;
using embedded_types::testutil::RecordingRouter;

// Wraps the settings in the component configuration that SetConfig takes. The ID is the kind,
// while the instance's name comes from the "name" setting that Start fills in.
types::v1::ComponentConfig Config(json settings) {
  types::v1::ComponentConfig config;
  config.ID = kKind;
  config.Settings = std::make_shared<const json>(std::move(settings));
  return config;
}

// Builds a message as a source would publish it, with the payload encoded as JSON text. An
// endpoint is added only when one is given; the Spot rule reads it to tell the message kinds
// apart.
types::TelemetryMessagePtr Message(const json& payload, types::Metadata meta = {}, const std::string& endpoint = "") {
  auto m = types::NewTelemetryMessage(types::NewEncodedPayload(payload.dump(), types::JSONPayloadCodec), std::move(meta));
  if (!endpoint.empty()) {
    m->AddEndpoint(endpoint);
  }
  return m;
}

// A tf message with one transform. The stamp is 1 s and 2 ns, so a converted frame carries tim = 1
// * 1000000000 + 2 = 1000000002. Only x of the translation and w of the rotation are set, and the
// other axes are expected to come out as 0.
json TF(const std::string& child, const std::string& parent) {
  return {{"transforms",
           {{{"header", {{"stamp", {{"sec", 1}, {"nsec", 2}}}, {"frame_id", parent}}},
             {"child_frame_id", child},
             {"transform", {{"translation", {{"x", 1}}}, {"rotation", {{"w", 1}}}}}}}}};
}

// Runs one component against captured subscriptions and a recording router. A test calls Start,
// hands messages to a rule with Deliver, which runs the handler on the test's own thread, and then
// reads what was published with Sent. Nothing needs to be waited for in between.
class ConversionComponent : public ::testing::Test {
 protected:
  // The instance is called "conv", which is why topics are looked up under "/conv/" and
  // subscriptions under "/conv::". The router and the subscribe function have to be in place
  // before Start, which is when the rules subscribe.
  ConversionComponent() : env_("conversion", "conv") {
    registry::Register(env_.ctx, router_);
    c_->SetLog(logging::Logger().with_output(env_.lines).with_level(logging::Severity::kTrace));
    // Keeps the callback and the context instead of subscribing anywhere. A later run that uses
    // the same name replaces the earlier entry.
    c_->SetSubscribeFunction([this](const Context& ctx, const std::string& name, const types::TarvoURI& pattern,
                                    types::TelemetryCallback cb) -> Status {
      const core::MutexLock lock(mu_);
      subscribed_[name] = {pattern.ToCanonical(), std::move(cb), ctx};
      return Ok();
    });
  }
  // A test may already have released the component or stopped it, so both cases are checked first.
  // Stop comes before the embedded types are taken down, because a running component still uses
  // them.
  ~ConversionComponent() override {
    if (c_ == nullptr) {
      return;
    }
    if (c_->State() == types::v1::ComponentStarted) {
      (void)c_->Stop();
    }
    embedded_types::StopEmbeddedTypes(*c_);
  }

  // Configures and starts the component under the fixed name. An ASSERT that fails here leaves
  // only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test as well.
  void Start(json settings) {
    settings["name"] = "conv";
    ASSERT_EQ(c_->State(), types::v1::ComponentStopped);
    ASSERT_TRUE(c_->SetConfig(Config(std::move(settings))).has_value());
    // The embedded types outlive a run: they are set up once, after the first configuration and
    // before the first start, and a restart in the same test reuses them.
    if (!initialised_) {
      embedded_types::InitEmbeddedTypes(*c_, env_.ctx);
      initialised_ = true;
    }
    ASSERT_TRUE(c_->Start(env_.ctx).has_value());
    ASSERT_EQ(c_->State(), types::v1::ComponentStarted);
  }

  // Delivers the message as the router would to the rule's subscription.
  void Deliver(const std::string& rule, const types::TelemetryMessagePtr& message) {
    types::TelemetryCallback cb;
    {
      // The callback is copied under the lock and called without it, so a slow handler does not
      // hold mu_, which the captured subscribe function also takes. at() throws when the rule
      // never subscribed.
      const core::MutexLock lock(mu_);
      cb = subscribed_.at("/conv::" + rule).cb;
    }
    cb(message);
  }

  // The payloads (JSON text, empty for none) and metadata sent on the topic.
  std::vector<std::pair<std::string, types::Metadata>> Sent(const std::string& topic) {
    std::vector<std::pair<std::string, types::Metadata>> out;
    for (const auto& m : router_->Messages()) {
      for (const auto& e : m->Endpoints()) {
        // An endpoint may carry the subscriber's options, so the query is cut off before
        // comparing: "/conv/r1/base_link?int=5" counts as "/conv/r1/base_link". Without a '?' find
        // gives npos and the whole endpoint is compared.
        if (e.substr(0, e.find('?')) == "/conv/" + topic) {
          auto bytes = m->Payload()->Bytes(types::JSONPayloadCodec);
          EXPECT_TRUE(bytes.has_value());
          out.emplace_back(bytes ? *bytes : "", m->Meta());
        }
      }
    }
    return out;
  }

  struct Subscription {
    std::string pattern;
    types::TelemetryCallback cb;
    // The context the rule subscribed with; it is done once Stop has ended the run's
    // subscriptions.
    Context ctx;
  };

  bool initialised_ = false;
  ComponentContext env_;
  std::shared_ptr<RecordingRouter> router_ = std::make_shared<RecordingRouter>();
  std::shared_ptr<C> c_ = std::make_shared<C>();
  core::Mutex mu_;
  // Keyed by "/conv::" and the rule's id. Entries stay after Stop, which lets a test deliver
  // through a callback whose run is over.
  std::map<std::string, Subscription> subscribed_ TARVO_GUARDED_BY(mu_);
};

TEST_F(ConversionComponent, EnabledLocalRulesSubscribeAndStopDropsTheRun) {
  auto early = c_->Subscribe("x");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().what(), "can't subscribe; component not started: conversion");
  // Of the four rules only "tf" and "beat" end up subscribed, each at its preset's own source.
  // "off" is disabled, and "far" names a source on another host, which is logged as a failure
  // without keeping the component from starting.
  ASSERT_NO_FATAL_FAILURE(Start({{"rules",
                                  {{"tf", {{"preset", "ros_tf_transforms"}}},
                                   {"off", {{"preset", "spot_transforms"}, {"enabled", false}}},
                                   {"far", {{"preset", "ros_tf_transforms"}, {"source", "msg://elsewhere/ros/tf"}}},
                                   {"beat", {{"preset", "static_transforms"}}}}}}));
  {
    const core::MutexLock lock(mu_);
    std::map<std::string, std::string> patterns;
    for (const auto& [name, s] : subscribed_) {
      patterns[name] = s.pattern;
    }
    EXPECT_EQ(patterns, (std::map<std::string, std::string>{{"/conv::beat", "msg:rover7.p-alpha/tarvo/agent/telemetry/heartbeat"},
                                                            {"/conv::tf", "msg:rover7.p-alpha/ros/tf"}}));
  }
  const auto failed = env_.LinesWith("failed to subscribe to transform source topic");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["id"], "far");
  EXPECT_EQ(failed[0]["topic"], "msg://elsewhere/ros/tf");
  EXPECT_EQ(c_->Rules().size(), 4u);  // the disabled and the failed rule are kept

  Deliver("tf", Message(TF("base_link", "odom")));
  // Shows that deliveries work during the run, so the missing definitions after Stop are due to
  // the stop and not to a message that never converted.
  ASSERT_NE(c_->GetSourceDefinition("base_link"), nullptr);
  ASSERT_TRUE(c_->Stop().has_value());
  {
    const core::MutexLock lock(mu_);
    EXPECT_TRUE(subscribed_.at("/conv::tf").ctx.done());
  }
  EXPECT_TRUE(c_->Rules().empty());
  EXPECT_EQ(c_->GetSourceDefinition("base_link"), nullptr);
  Deliver("tf", Message(TF("late", "odom")));  // a delivery after the stop does nothing
  EXPECT_EQ(c_->GetSourceDefinition("late"), nullptr);
  // Nor one that the router hands on once the component is gone.
  embedded_types::StopEmbeddedTypes(*c_);
  // Once c_ lets go, expired() proves that neither the captured callbacks nor their contexts keep
  // the component alive, although subscribed_ still holds them.
  std::weak_ptr<C> gone = c_;
  c_.reset();
  ASSERT_TRUE(gone.expired());
  Deliver("tf", Message(TF("later", "odom")));

  std::vector<std::string> lifecycle;
  // Other log lines may come in between, so only those about the worker thread and the transforms
  // source are kept. Their order is the point: the worker stops inside the stop of the source.
  for (const auto& line : env_.Lines()) {
    const std::string msg = line.value("msg", "");
    if (msg.find("worker thread") != std::string::npos || msg.find("transforms source") != std::string::npos) {
      lifecycle.push_back(msg);
    }
  }
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"starting transforms source", "started worker thread",
                                                  "stopping transforms source...", "stopped worker thread",
                                                  "stopped transforms source"}));
}

TEST_F(ConversionComponent, AFrameIsDefinedAtItsFirstOutputAndSentOnlyToSubscribers) {
  ASSERT_NO_FATAL_FAILURE(Start({{"rules", {{"tf", {{"preset", "ros_tf_transforms"}, {"prefix", "r1/"}}}}}}));
  // No message has come yet, so the frame's topic has no definition and the subscription is
  // refused.
  auto before = c_->Subscribe("r1/base_link");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().what(), "cant subscribe, no such source r1/base_link");

  Deliver("tf", Message(TF("base_link", "odom"), {{"ros.type", "tf2_msgs/TFMessage"}, {"robot", "r1"}}));
  // The prefix is put in front of the frame's name as it stands, so "/laser" becomes "r1//laser"
  // with both slashes.
  Deliver("tf", Message(TF("/laser", "")));
  auto definition = c_->GetSourceDefinition("r1/base_link");
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(json::parse(definition->Schema())["$id"], "/conv/r1/base_link");
  EXPECT_EQ(json::parse(definition->Schema())["properties"]["tim"]["type"], "integer");
  ASSERT_NE(c_->GetSourceDefinition("r1//laser"), nullptr);
  EXPECT_TRUE(router_->Messages().empty());  // nobody subscribed yet

  // The subscription carries an option after the '?', yet it counts for the plain topic
  // "r1/base_link" that the rule publishes on.
  ASSERT_TRUE(c_->Subscribe("r1/base_link?int=5").has_value());
  EXPECT_TRUE(c_->CheckSubscriber("r1/base_link?int=5"));
  Deliver("tf", Message(TF("base_link", "odom"), {{"ros.type", "tf2_msgs/TFMessage"}, {"robot", "r1"}}));
  const auto sent = Sent("r1/base_link");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first,
            R"({"id":"r1/base_link","parent":"r1/odom","rot":{"x":0,"y":0,"z":0,"w":1},"tim":1000000002,"pos":{"x":1,"y":0,"z":0}})");
  // The "ros.type" entry describes the source message and is not passed on, while other metadata
  // is.
  EXPECT_EQ(sent[0].second, (types::Metadata{{"robot", "r1"}}));
  // The two deliveries before the subscription are not sent afterwards, and "r1/odom" is only
  // named as a parent, so one message is all the router has seen.
  EXPECT_EQ(router_->Messages().size(), 1u);
}

TEST_F(ConversionComponent, CustomParsersPublishTheirOutputsAndAreCutAtTheirDeadline) {
  // The value of the last expression is the rule's result and has to be an array. The parentheses
  // make {source: "x"} an object and not a block. Of the four items the first is complete, the
  // second is no object, the third has no source and the fourth has neither payload nor meta. The
  // first item's meta also holds a number, which the published metadata leaves out.
  const std::string parser = R"(
    if ($msg.spin) { for (;;) {} }
    if ($msg.shape === "object") { ({source: "x"}) } else
    [{source: "/arm/" + $msg.tool, payload: {grip: $msg.grip}, meta: {frame: $meta.frame, n: 1}},
     "not an object",
     {payload: 1},
     {source: "arm/bare"}]
  )";
  // "odd" comes from an earlier configuration whose schema the later one
  // no longer has.
  ASSERT_TRUE(c_->SetConfig(Config({{"schemas", {{"gone", R"({"$id":"%[1]s"})"}}},
                                    {"rules",
                                     {{"odd", {{"source", "/arm/state"}, {"messageParser", "[{source: 'odd'}]"},
                                               {"payloadSchemaName", "gone"}}}}}}))
                  .has_value());
  // In a schema text "%[1]s" stands for the topic's path, which gives the "$id"
  // "/conv/arm/gripper" below. The leading slash of the source "/arm/gripper" is dropped in the
  // topic's name.
  ASSERT_NO_FATAL_FAILURE(Start({{"messageParserTimeout", "1s"},
                                 {"schemas", {{"arm", R"({"$id":"%[1]s","type":"object"})"}}},
                                 {"rules",
                                  {{"arm", {{"source", "/arm/state"}, {"messageParser", parser}, {"payloadSchemaName", "arm"}}}}}}));
  // This first delivery only defines the topics. Subscribing is possible after it, and the second,
  // identical delivery is the one that gets sent.
  Deliver("arm", Message({{"tool", "gripper"}, {"grip", 0.5}}, {{"frame", "tool0"}}));
  ASSERT_NE(c_->GetSourceDefinition("arm/gripper"), nullptr);
  EXPECT_EQ(c_->GetSourceDefinition("arm/gripper")->Schema(), R"({"$id":"/conv/arm/gripper","type":"object"})");
  ASSERT_TRUE(c_->Subscribe("arm/gripper").has_value());
  ASSERT_TRUE(c_->Subscribe("arm/bare").has_value());
  Deliver("arm", Message({{"tool", "gripper"}, {"grip", 0.5}}, {{"frame", "tool0"}}));
  const auto sent = Sent("arm/gripper");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, R"({"grip":0.5})");
  EXPECT_EQ(sent[0].second, (types::Metadata{{"frame", "tool0"}}));
  const auto bare = Sent("arm/bare");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].first, "");  // no payload: the payload without content
  // Two deliveries have run the same parser, so each faulty item has been reported at least twice.
  // The good items of the same array were published all the same.
  EXPECT_GE(env_.LinesWith("error while parsing output").size(), 2u);
  EXPECT_GE(env_.LinesWith("'source' not found for output").size(), 2u);
  EXPECT_GE(env_.LinesWith("'payload' not found for output").size(), 2u);
  EXPECT_GE(env_.LinesWith("'meta' not found for output").size(), 2u);

  // A single object is not taken as an array of one: the whole result is refused with one log
  // line.
  Deliver("arm", Message({{"shape", "object"}}));
  EXPECT_EQ(env_.LinesWith("error while retrieving result data").size(), 1u);

  // Deliver returns when the handler does, so the elapsed time is that of the evaluation. The
  // endless loop has to run for the configured 1 s and be cut well before 10 s.
  const auto start = std::chrono::steady_clock::now();
  Deliver("arm", Message({{"spin", true}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // the deadline of the settings, not the default
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(env_.LinesWith("error while evaluating message parser code").size(), 1u);
  Deliver("arm", Message({{"tool", "gripper"}, {"grip", 1}}, {{"frame", "tool0"}}));
  EXPECT_EQ(Sent("arm/gripper").size(), 2u);  // the rule still converts after a cut

  Deliver("odd", Message(json::object()));
  EXPECT_EQ(c_->GetSourceDefinition("odd"), nullptr);
  const auto schema = env_.LinesWith("error generating schema");
  ASSERT_EQ(schema.size(), 1u);
  // The text is what Go-style formatting yields for an argument that the format has no place for:
  // the missing schema offers no spot for the path "/conv/odd". No topic is defined then.
  EXPECT_EQ(schema[0]["error"], "%!(EXTRA string=/conv/odd)");
}

TEST_F(ConversionComponent, SpotMessagesConvertByTheirEndpoint) {
  ASSERT_NO_FATAL_FAILURE(Start({{"rules", {{"spot", {{"preset", "spot_transforms"}, {"prefix", "s/"}}}}}}));
  // The header's frame "odom" is the parent here. The frame's own name comes from the endpoint:
  // ".../ros/vision?dqp=FIFO" gives "ros_vision", without the query, and so no "ros_odom" appears.
  const json odom = {{"header", {{"stamp", {{"sec", 3}, {"nsec", 0}}}, {"frame_id", "odom"}}},
                     {"pose", {{"pose", {{"position", {{"x", 1}}}, {"orientation", {{"w", 1}}}}}}}};
  Deliver("spot", Message(odom, {}, "/spot/robot_state/ros/vision?dqp=FIFO"));
  Deliver("spot", Message(odom, {}, "/spot/robot_state/power_state"));
  const json state = {{"acquisition_timestamp", {{"seconds", 7}, {"nanos", 0}}},
                      {"transforms_snapshot", {{"child_to_parent_edge_map", {{"body", {{"parent_frame_name", "odom"}}}}}}}};
  Deliver("spot", Message(state, {}, "/spot/robot_state/kinematic_state"));
  EXPECT_NE(c_->GetSourceDefinition("s/ros_vision"), nullptr);
  EXPECT_EQ(c_->GetSourceDefinition("s/ros_odom"), nullptr);
  EXPECT_NE(c_->GetSourceDefinition("s/body"), nullptr);
  // The snapshot names only "body", yet the leg frame "fl-h" is defined as well, so a kinematic
  // state yields more frames than its edge map lists.
  EXPECT_NE(c_->GetSourceDefinition("s/fl-h"), nullptr);
}

}  // namespace
}  // namespace tarvo::kinds::conversion

namespace tarvo::kinds::conversion {
namespace {

// Interpreters come with a custom rule's first message and go with its run:
// runs of three rules each end where they began.
TEST_F(ConversionComponent, InterpretersLiveOnlyWhileTheirRulesRun) {
  // The parser "[]" is a valid result without outputs, so each message makes its rule's
  // interpreter and publishes nothing.
  const json rules = {{"a", {{"source", "/x/a"}, {"messageParser", "[]"}, {"payloadSchemaName", kTransformSchemaName}}},
                      {"b", {{"source", "/x/b"}, {"messageParser", "[]"}, {"payloadSchemaName", kTransformSchemaName}}},
                      {"c", {{"source", "/x/c"}, {"messageParser", "[]"}, {"payloadSchemaName", kTransformSchemaName}}}};
  const auto run = [&] {
    ASSERT_NO_FATAL_FAILURE(Start({{"rules", rules}}));
    for (const char* rule : {"a", "b", "c"}) {
      Deliver(rule, Message(json::object()));
    }
    ASSERT_TRUE(c_->Stop().has_value());
    const core::MutexLock lock(mu_);
    subscribed_.clear();  // what the router lets go of once the run ends
  };
  // The first run is left out of the count, since what it sets up once for the process would look
  // like growth.
  ASSERT_NO_FATAL_FAILURE(run());  // the interpreter's process-wide parts
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  // Three runs of three rules make nine interpreters, so one kept per rule or per run would show
  // against the baseline.
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(run());
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
  EXPECT_TRUE(env_.LinesWith("error while retrieving result data").empty());
}

}  // namespace
}  // namespace tarvo::kinds::conversion
