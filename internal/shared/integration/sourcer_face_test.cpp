#include "internal/shared/integration/sourcer_face.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/integration/first_use_topics.h"
#include "internal/shared/integration/robot.h"
#include "internal/shared/integration/documents.h"
#include "internal/shared/integration/topic.h"

namespace tarvo::integration {
namespace {

using embedded_types::testutil::ComponentContext;

std::shared_ptr<const schema::JsonType> TextSchema() { return TypeOnlySchema("string"); }

// A component with both parts, wired as a kind wires its face.
class Device final : public types::Component,
                     public embedded_types::DefaultSourcer,
                     public embedded_types::DefaultControllable {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  std::string Root() override { return DefaultSourcer::Root(); }
  Status Subscribe(const std::string& source) override {
    AddSubscriber(source);
    face.Subscribed(source, true);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override {
    RemoveSubscriber(source);
    face.Subscribed(source, false);
  }

  SourcerFace face{*this, this, "p-alpha", "rover7"};
};

struct Fixture {
  Fixture() { embedded_types::InitEmbeddedTypes(device, env.ctx); }
  ~Fixture() { embedded_types::StopEmbeddedTypes(device); }
  ComponentContext env{"cover", "cover1"};
  Device device;
};

TEST(SourcerFace, DefinitionsLandInThePartsUnderTheInstanceAndLeaveWithTheirOwner) {
  Fixture f;
  const int owner = 0;
  f.device.face.AddService(&owner, "cover/open", false, nullptr, nullptr, [](auto&&...) {});
  f.device.face.AddTopic(&owner, "cover/state", true);
  EXPECT_EQ(f.device.face.GetProjectID(), "p-alpha");
  EXPECT_EQ(f.device.face.GetCallsign(), "rover7");

  types::TreelikeQuery all;
  all.Type = types::kTreelikeQueryAll;
  const auto services = f.device.GetCallableDefinitions(all);
  ASSERT_TRUE(services.contains("cover/open"));
  const auto request = nlohmann::json::parse(services.at("cover/open")->Schema.RequestSchema);
  EXPECT_EQ(request["$id"], "/cover1/cover/open");
  EXPECT_EQ(request["type"], "null");
  const auto topic = f.device.GetSourceDefinition("cover/state");
  ASSERT_NE(topic, nullptr);

  f.device.face.RemoveAll(&owner);
  EXPECT_FALSE(f.device.GetCallableDefinitions(all).contains("cover/open"));
  EXPECT_EQ(f.device.GetSourceDefinition("cover/state"), nullptr);
}

// Whole documents reach the parts as the kind wrote them, with nothing of the
// face's own form added ("hidden", another "$id"); a topic defined again takes
// its new document, and both leave with their owner.
TEST(SourcerFace, WholeDocumentsLandAsWrittenAndLeaveWithTheirOwner) {
  Fixture f;
  const int owner = 0;
  const nlohmann::json request = {{"$id", "/renamed/fetch"}, {"type", "object"}, {"properties", {{"url", {{"type", "string"}}}}}};
  const nlohmann::json response = {{"$id", "/renamed/fetch"}, {"type", "string"}};
  f.device.face.AddServiceDocuments(&owner, "fetch", request.dump(), response.dump(), [](auto&&...) {});
  const nlohmann::json text = {{"$id", "/renamed/body"}, {"type", "string"}};
  const nlohmann::json object = {{"$id", "/renamed/body"}, {"type", "object"}};
  f.device.face.AddTopicDocument(&owner, "body", text.dump());
  f.device.face.AddTopicDocument(&owner, "body", object.dump());

  types::TreelikeQuery all;
  all.Type = types::kTreelikeQueryAll;
  const auto services = f.device.GetCallableDefinitions(all);
  ASSERT_TRUE(services.contains("fetch"));
  EXPECT_EQ(nlohmann::json::parse(services.at("fetch")->Schema.RequestSchema), request);
  EXPECT_EQ(nlohmann::json::parse(services.at("fetch")->Schema.ResponseSchema), response);
  const auto topic = f.device.GetSourceDefinition("body");
  ASSERT_NE(topic, nullptr);
  EXPECT_EQ(nlohmann::json::parse(topic->Schema()), object);

  f.device.face.RemoveAll(&owner);
  EXPECT_FALSE(f.device.GetCallableDefinitions(all).contains("fetch"));
  EXPECT_EQ(f.device.GetSourceDefinition("body"), nullptr);
}

// A declaration in its Part's draft lands in the source part in that draft,
// under the face's instance or one the kind names, and leaves with its owner.
TEST(SourcerFace, ADraftDeclarationLandsInItsDraftAndLeavesWithItsOwner) {
  Fixture f;
  const int owner = 0;
  static constexpr Topic kState{.name = "cover/state", .schema = TextSchema, .draft = kDraft04};
  kState.Declare(f.device.face, &owner);
  const auto topic = f.device.GetSourceDefinition("cover/state");
  ASSERT_NE(topic, nullptr);
  EXPECT_EQ(topic->Schema(),
            R"({"$id":"/cover1/cover/state","$schema":"http://json-schema.org/draft-04/schema#","type":"string"})");
  static constexpr Topic kLevel{.name = "cover/level", .hidden = true, .schema = TextSchema};
  kState.Declare(f.device.face, &owner, "roof");
  kLevel.Declare(f.device.face, &owner, "roof");
  EXPECT_EQ(f.device.GetSourceDefinition("cover/state")->Schema(),
            R"({"$id":"/roof/cover/state","$schema":"http://json-schema.org/draft-04/schema#","type":"string"})");
  EXPECT_EQ(f.device.GetSourceDefinition("cover/level")->Schema(),
            R"({"$id":"/roof/cover/level","$schema":"https://json-schema.org/draft-07/schema#","hidden":true,)"
            R"("type":"string"})");
  f.device.face.RemoveAll(&owner);
  EXPECT_EQ(f.device.GetSourceDefinition("cover/state"), nullptr);
  EXPECT_EQ(f.device.GetSourceDefinition("cover/level"), nullptr);
}

// A message the device code made goes to the topic's subscribers as it is
// (the same message, its metadata with it), and to nobody without one.
TEST(SourcerFace, ADevicesOwnMessageReachesTheTopicsSubscribersAsItIs) {
  Fixture f;
  auto router = std::make_shared<embedded_types::testutil::RecordingRouter>();
  registry::Register(f.env.ctx, router);
  const int owner = 0;
  f.device.face.AddTopic(&owner, "cover/state", false);
  const auto message = [] {
    return types::NewTelemetryMessage(types::NewValuePayload(nlohmann::json("open")), {{"rtp", "v0"}});
  };
  f.device.face.SendTelemetryMessage("cover/state", message());
  EXPECT_TRUE(router->Messages().empty());

  ASSERT_TRUE(f.device.Subscribe("cover/state").has_value());
  const auto sent = message();
  f.device.face.SendTelemetryMessage("cover/state", sent);
  ASSERT_EQ(router->Messages().size(), 1u);
  EXPECT_EQ(router->Messages()[0], sent);
  EXPECT_EQ(sent->Endpoints(), std::vector<std::string>{"/cover1/cover/state"});

  // A message made on demand is made only for a subscribed topic.
  int made = 0;
  const auto make = [&] {
    ++made;
    return message();
  };
  f.device.face.SendLazyTelemetryMessage("cover/state", make);
  EXPECT_EQ(made, 1);
  ASSERT_EQ(router->Messages().size(), 2u);
  EXPECT_EQ(router->Messages()[1]->Meta().at("rtp"), "v0");
  f.device.Unsubscribe("cover/state");
  f.device.face.SendLazyTelemetryMessage("cover/state", make);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(router->Messages().size(), 2u);
  f.device.face.RemoveAll(&owner);
}

TEST(SourcerFace, SubscriberCallbacksHearEveryChangeUntilRemoved) {
  Fixture f;
  const int owner = 0;
  f.device.face.AddTopic(&owner, "cover/state", false);
  std::vector<std::pair<std::string, bool>> heard;
  f.device.face.AddSubscribersCallback(&owner, "demands",
                                       [&](const std::string& source, bool on) { heard.emplace_back(source, on); });
  ASSERT_TRUE(f.device.Subscribe("cover/state").has_value());
  EXPECT_TRUE(f.device.face.CheckForTopicSubscribers("cover/state"));
  f.device.Unsubscribe("cover/state");
  EXPECT_FALSE(f.device.face.CheckForTopicSubscribers("cover/state"));
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, bool>>{{"cover/state", true}, {"cover/state", false}}));

  f.device.face.RemoveAll(&owner);
  ASSERT_TRUE(f.device.Subscribe("cover/state").has_value());
  EXPECT_EQ(heard.size(), 2u);
}

TEST(SourcerFace, AControlHandlersOutcomeIsItsAcknowledgement) {
  Fixture f;
  const int owner = 0;
  f.device.face.AddControl(&owner, "cover/move", [](const std::shared_ptr<types::ControlMessage>& message) -> Status {
    if (message->Payload() == "jam") {
      return Fail("cover is jammed");
    }
    return Ok();
  });
  const auto send = [&](std::string payload) {
    types::TarvoURI endpoint;
    endpoint.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "cover1", .Topic = "cover/move"};
    std::vector<types::ControlAck> acks;
    auto status = f.device.HandleControl(types::NewControlMessage(std::move(payload), {}, endpoint, "tx-3"),
                                         [&](const types::ControlAck* ack) -> Status {
                                           acks.push_back(*ack);
                                           return Ok();
                                         });
    EXPECT_EQ(acks.size(), 1u);
    return std::make_pair(status, acks.empty() ? types::ControlAck{} : acks.front());
  };
  auto [moved, moved_ack] = send("{}");
  EXPECT_TRUE(moved.has_value());
  EXPECT_EQ(moved_ack, (types::ControlAck{"tx-3", "control message sent", true, "final"}));
  auto [jammed, jammed_ack] = send("jam");
  ASSERT_FALSE(jammed.has_value());
  EXPECT_EQ(jammed.error().what(), "cover is jammed");
  EXPECT_EQ(jammed_ack, (types::ControlAck{"tx-3", "cover is jammed", false, "final"}));

  f.device.face.RemoveAll(&owner);
  auto [gone, gone_ack] = send("{}");
  EXPECT_EQ(gone_ack.Message, "missing controllable handler");
}

// A topic defined at its first message keeps the document made then, as the
// source part stores it; a document that cannot be made leaves the topic undefined until
// a later message makes one, and a clearing takes back only the set's topics.
TEST(SourcerFace, FirstUseTopicsDefineEachTopicOnceWithItsWholeDocument) {
  Fixture f;
  const int owner = 0;
  f.device.face.AddTopic(&owner, "cover/state", false);
  FirstUseTopics topics(f.device.face);
  const std::string document = "{\"$id\": \"/cover1/raw\",\n\t\"type\": \"object\"}";
  int made = 0;
  const auto make = [&]() -> Result<std::string> {
    ++made;
    return document;
  };

  auto refused = topics.Define("raw", []() -> Result<std::string> { return Fail("no definition for message 7"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "no definition for message 7");
  EXPECT_FALSE(topics.Defined("raw"));
  EXPECT_EQ(f.device.GetSourceDefinition("raw"), nullptr);

  const auto define = [&] {
    auto defined = topics.Define("raw", make);
    EXPECT_TRUE(defined.has_value());
    return defined.value_or(false);
  };
  EXPECT_TRUE(define());
  EXPECT_FALSE(define());
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(topics.Defined("raw"));
  const auto defined = f.device.GetSourceDefinition("raw");
  ASSERT_NE(defined, nullptr);
  EXPECT_EQ(nlohmann::json::parse(defined->Schema()), nlohmann::json::parse(document));

  topics.Clear();
  EXPECT_FALSE(topics.Defined("raw"));
  EXPECT_EQ(f.device.GetSourceDefinition("raw"), nullptr);
  EXPECT_NE(f.device.GetSourceDefinition("cover/state"), nullptr);
  EXPECT_TRUE(define());
  EXPECT_EQ(made, 2);
  topics.Clear();
  f.device.face.RemoveAll(&owner);
}

// The robot a face names is the tenant's of the registry; a context without
// a registry, or a registry without a tenant, names none instead of ending
// the process.
TEST(SourcerFace, TheRobotIsTheTenantsAndNoneWithoutOne) {
  const Robot bare = RobotOf(Context::Background());
  EXPECT_EQ(bare.project, "");
  EXPECT_EQ(bare.callsign, "");
  embedded_types::testutil::ComponentContext env;
  EXPECT_EQ(RobotOf(env.ctx).project, "");
  std::shared_ptr<types::Tenant> tenant = types::NewTenant("p-alpha", "rover7", "arm");
  registry::Register(env.ctx, tenant);
  const Robot robot = RobotOf(env.ctx);
  EXPECT_EQ(robot.project, "p-alpha");
  EXPECT_EQ(robot.callsign, "rover7");
}

}  // namespace
}  // namespace tarvo::integration
