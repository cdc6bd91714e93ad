#include "internal/shared/integration/advertising_face.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/task.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/integration/documents.h"
#include "internal/shared/integration/topic.h"
#include "internal/shared/schema/json_type.h"
#include "testing/support/recording_advertiser_test_util.h"

namespace tarvo::integration {
namespace {

using namespace std::chrono_literals;
using embedded_types::testutil::ComponentContext;

class Ups final : public types::Component, public embedded_types::DefaultAdvertisingSourcer {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  AdvertisingFace face{*this, "p-alpha", "rover7", {.form = DocumentForm::kDomain}};
};

nlohmann::json Json(const types::TelemetryMessagePtr& message) {
  auto bytes = message->Payload()->Bytes(types::JSONPayloadCodec);
  return bytes ? nlohmann::json::parse(*bytes) : nlohmann::json();
}

std::shared_ptr<const schema::JsonType> LevelSchema() {
  return std::make_shared<schema::JsonObject>(schema::JsonObject().WithProperty("level", schema::JsonNum()));
}

std::shared_ptr<const schema::JsonType> FlagSchema() { return TypeOnlySchema("boolean"); }

// One subscription as the subscription manager runs it: on a task of its
// own, told of by the face's subscriber callback, every message it is given
// kept, until it is ended.
class Subscribed {
 public:
  Subscribed(const Context& parent, types::OnSubscribeCallback callback) {
    task_ = std::make_unique<Task>(parent, [this, callback = std::move(callback)](const Context& sub) {
      callback(sub, types::TarvoURI{}, [this](types::TelemetryMessagePtr message) {
        (void)received.send(std::move(message));
        return types::EmissionResult{};
      });
      (void)returned.send(true);
    });
  }
  ~Subscribed() { End(); }
  void End() { task_->stop(); }
  Channel<types::TelemetryMessagePtr> received;
  Channel<bool> returned{1};

 private:
  std::unique_ptr<Task> task_;
};

struct UpsFixture {
  UpsFixture() {
    registry::Register(env.ctx, std::shared_ptr<types::TelemetryAdvertiser>(advertiser));
    embedded_types::InitEmbeddedTypes(ups, env.ctx);
    ups.face.AddSubscribersCallback(this, "heard", [this](const std::string& topic, bool on) {
      (void)heard.send({topic, on});
    });
  }
  ~UpsFixture() { embedded_types::StopEmbeddedTypes(ups); }
  // The next subscription change the face told of.
  std::pair<std::string, bool> Heard() { return heard.receive(env.ctx).value_or(std::make_pair("none", false)); }

  ComponentContext env{"nut", "ups1"};
  std::shared_ptr<tarvo::testing::RecordingAdvertiser> advertiser =
      std::make_shared<tarvo::testing::RecordingAdvertiser>("nut", "ups1");
  Ups ups;
  Channel<std::pair<std::string, bool>> heard;
};

// The advertisement carries the Part's document and intervals in order; a
// subscription runs the kind's handler, counted while it lasts; the owner
// takes the advertisement back, and a second one of a name replaces the first.
TEST(AdvertisingFace, AnAdvertisedTopicServesEachSubscriptionThroughItsHandlerUntilItsOwnerTakesItBack) {
  UpsFixture f;
  const int owner = 0;
  f.ups.face.Advertise(&owner, f.env.ctx, "battery",
                       {.schema = LevelSchema(), .default_interval = 2s, .min_interval = 100ms},
                       [](const Context& sub, const types::TarvoURI&, types::TelemetryEmitCallback emit) {
                         (void)emit(types::NewTelemetryMessage(types::NewValuePayload(nlohmann::json{{"level", 7}})));
                         sub.wait();
                       });
  f.ups.face.Advertise(&owner, f.env.ctx, "input", {}, [](const Context& sub, auto&&...) { sub.wait(); });
  static constexpr Topic kDebug{.name = "debug/level", .hidden = true, .schema = LevelSchema};
  f.ups.face.Advertise(&owner, f.env.ctx, kDebug, 1s, 0s, [](const Context& sub, auto&&...) { sub.wait(); });
  auto battery = f.advertiser->Find("battery");
  ASSERT_TRUE(battery);
  EXPECT_EQ(battery->applied, (std::vector<std::string>{"schema", "default 2000000000", "min 100000000"}));
  EXPECT_EQ(nlohmann::json::parse(battery->schema),
            nlohmann::json::parse(R"({"$id":"/ups1/battery","$schema":"https://json-schema.org/draft-07/schema#",)"
                                  R"("hidden":false,"type":"object","properties":{"level":{"type":"number","default":0}}})"));
  EXPECT_EQ(f.advertiser->Find("input")->applied, std::vector<std::string>{"schema"});
  EXPECT_EQ(nlohmann::json::parse(f.advertiser->Find("input")->schema)["type"], "object");
  // A declared topic gives its name, hiding and schema.
  const auto debug = f.advertiser->Find("debug/level");
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->applied, (std::vector<std::string>{"schema", "default 1000000000"}));
  EXPECT_EQ(nlohmann::json::parse(debug->schema)["hidden"], true);
  EXPECT_EQ(nlohmann::json::parse(debug->schema)["properties"]["level"]["type"], "number");

  EXPECT_FALSE(f.ups.face.CheckForTopicSubscribers("battery"));
  {
    Subscribed sub(battery->ctx, battery->callback);
    EXPECT_EQ(f.Heard(), std::make_pair(std::string("battery"), true));
    EXPECT_TRUE(f.ups.face.CheckForTopicSubscribers("battery"));
    auto first = sub.received.receive(f.env.ctx);
    ASSERT_TRUE(first);
    EXPECT_EQ(Json(*first), (nlohmann::json{{"level", 7}}));
    sub.End();
    EXPECT_EQ(f.Heard(), std::make_pair(std::string("battery"), false));
    EXPECT_FALSE(f.ups.face.CheckForTopicSubscribers("battery"));
  }

  // The same name again replaces the advertisement; taking one topic back
  // leaves the other, and RemoveAll the rest.
  f.ups.face.Advertise(&owner, f.env.ctx, "battery", {}, [](const Context& sub, auto&&...) { sub.wait(); });
  EXPECT_TRUE(battery->ctx.done());
  EXPECT_EQ(f.advertiser->Live(), (std::vector<std::string>{"input", "debug/level", "battery"}));
  f.ups.face.RemoveTopic(&owner, "input");
  EXPECT_EQ(f.advertiser->Live(), (std::vector<std::string>{"debug/level", "battery"}));
  f.ups.face.RemoveAll(&owner);
  EXPECT_TRUE(f.advertiser->Live().empty());
}

// A topic declared through the Face is advertised on the run's context with
// its declared document; what is published on it reaches each current
// subscription, nothing is built for nobody, and the run's end ends it.
TEST(AdvertisingFace, ADeclaredTopicHandsWhatIsPublishedToItsSubscriptions) {
  UpsFixture f;
  auto [run, end_run] = WithCancel(f.env.ctx);
  f.ups.face.Start(run);
  static constexpr Topic kLevel{.name = "status/level", .hidden = true, .schema = LevelSchema};
  const int owner = 0;
  kLevel.Declare(f.ups.face, &owner);
  auto level = f.advertiser->Find("status/level");
  ASSERT_TRUE(level);
  const auto document = nlohmann::json::parse(level->schema);
  EXPECT_EQ(document["$id"], "/ups1/status/level");
  EXPECT_EQ(document["hidden"], true);
  EXPECT_EQ(document["properties"]["level"]["type"], "number");

  kLevel.Publish(f.ups.face, nlohmann::json{{"level", 1}});  // nobody listens
  Subscribed a(level->ctx, level->callback);
  Subscribed b(level->ctx, level->callback);
  EXPECT_TRUE(f.Heard().second);
  EXPECT_TRUE(f.Heard().second);
  kLevel.Publish(f.ups.face, nlohmann::json{{"level", 2}});
  for (Subscribed* sub : {&a, &b}) {
    auto got = sub->received.receive(f.env.ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(Json(*got), (nlohmann::json{{"level", 2}}));
    EXPECT_FALSE(sub->received.try_receive());
  }
  // A whole document the device code wrote is advertised as it stands.
  f.ups.face.DefineTelemetryDocument("raw", R"({"$id":"/ups1/raw","type":"string"})");
  EXPECT_EQ(f.advertiser->Find("raw")->schema, R"({"$id":"/ups1/raw","type":"string"})");
  // A declaration in its Part's draft is advertised in it, defined on the
  // run or advertised with its handler and intervals.
  static constexpr Topic kMode{.name = "mode", .draft = kDraft04};
  static constexpr Topic kDrafted{.name = "drafted", .schema = FlagSchema, .draft = kDraft04};
  kMode.Declare(f.ups.face, &owner);
  f.ups.face.Advertise(&owner, run, kDrafted, 2s, 1s, [](const Context& sub, auto&&...) { sub.wait(); });
  EXPECT_EQ(f.advertiser->Find("mode")->schema,
            R"({"$id":"/ups1/mode","$schema":"http://json-schema.org/draft-04/schema#","type":"object"})");
  const auto drafted = f.advertiser->Find("drafted");
  ASSERT_TRUE(drafted);
  EXPECT_EQ(drafted->schema,
            R"({"$id":"/ups1/drafted","$schema":"http://json-schema.org/draft-04/schema#","type":"boolean"})");
  EXPECT_EQ(drafted->applied, (std::vector<std::string>{"schema", "default 2000000000", "min 1000000000"}));
  end_run();
  EXPECT_TRUE(level->ctx.done());
  EXPECT_TRUE(f.advertiser->Find("raw")->ctx.done());
  f.ups.face.RemoveAll(&owner);
}

// Services are the service part's, with documents in the face's form: a
// response document without "hidden", the request's under the instance.
TEST(AdvertisingFace, ServicesLandInTheServicePartInTheFacesDocumentForm) {
  UpsFixture f;
  const int owner = 0;
  f.ups.face.AddService(&owner, "reboot", false, nullptr, std::make_shared<schema::JsonObject>(), [](auto&&...) {});
  types::TreelikeQuery all;
  all.Type = types::kTreelikeQueryAll;
  const auto services = f.ups.GetCallableDefinitions(all);
  ASSERT_TRUE(services.contains("reboot"));
  const auto request = nlohmann::json::parse(services.at("reboot")->Schema.RequestSchema);
  const auto response = nlohmann::json::parse(services.at("reboot")->Schema.ResponseSchema);
  EXPECT_EQ(request["$id"], "/ups1/reboot");
  EXPECT_EQ(request["hidden"], false);
  EXPECT_EQ(request["type"], "null");
  EXPECT_EQ(response["type"], "object");
  EXPECT_FALSE(response.contains("hidden"));
  // Whole documents a device's definitions give stand as they are.
  f.ups.face.AddServiceDocuments(&owner, "shutdown", R"({"$id":"/own"})", R"({"type":"string"})", [](auto&&...) {});
  const auto own = f.ups.GetCallableDefinitions(all).at("shutdown")->Schema;
  EXPECT_EQ(own.RequestSchema, R"({"$id":"/own"})");
  EXPECT_EQ(own.ResponseSchema, R"({"type":"string"})");
  f.ups.face.RemoveAll(&owner);
  EXPECT_FALSE(f.ups.GetCallableDefinitions(all).contains("reboot"));
  EXPECT_FALSE(f.ups.GetCallableDefinitions(all).contains("shutdown"));
}

}  // namespace
}  // namespace tarvo::integration
