// The component outside the agent: what SetConfig makes of the settings
// (the required keys in their order, the thermal formats, keys kept from an
// earlier configuration), the topic schema texts, and the lifecycle's rules:
// the upload directory made before the start, a client that cannot be made,
// the subscription rules and what Stop takes back.
#include "internal/components/int/anybotics/component.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/integration/documents.h"
#include "testing/anybotics/robot_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::anybotics {
namespace {

using nlohmann::json;
using types::v1::ComponentState;

types::v1::ComponentConfig Config(const json& settings) {
  types::v1::ComponentConfig c;
  c.ID = kKind;
  c.Settings = std::make_shared<const json>(settings);
  return c;
}

// The eight topics in their order, each with its JSON type.
const std::pair<const char*, const char*> kTopicTypes[] = {
    {"state/state", "object"},      {"state/controlStatus", "object"},     {"connection/event", "object"},
    {"inspection/event", "object"}, {"mission/event", "object"},           {"physicalCondition/event", "object"},
    {"control/status", "object"},   {"control/held", "boolean"},
};

// The document of a topic under an instance: draft-04, its type alone.
std::string TopicDocument(const std::string& instance, const std::string& topic, const std::string& type) {
  return R"({"$id":"/)" + instance + "/" + topic + R"(","$schema":"http://json-schema.org/draft-04/schema#","type":")" +
         type + R"("})";
}

TEST(AnymalSettings, TheTopicsAreDeclaredInTheirOrderAsDraft04DocumentsOfTheirType) {
  ASSERT_EQ(std::size(kTopics), std::size(kTopicTypes));
  for (std::size_t i = 0; i < std::size(kTopics); ++i) {
    const auto& [topic, type] = kTopicTypes[i];
    EXPECT_EQ(kTopics[i].name, topic);
    EXPECT_EQ(integration::DraftTopicDocument({}, "dog", std::string(kTopics[i].name), kTopics[i].hidden,
                                              kTopics[i].draft, kTopics[i].schema()),
              TopicDocument("dog", topic, type));
  }
}

// A component with its parts initialised on a registry with the paths.
class AnymalComponent : public ::testing::Test {
 protected:
  AnymalComponent() : env_(kKind, kKind) {
    registry::Register(env_.ctx, types::NewPaths(dir_ / "config", dir_ / "cache", dir_ / "tmp"));
    c_->SetLog(logging::Nop().with_output(env_.lines).with_level(logging::Severity::kTrace));
    embedded_types::InitEmbeddedTypes(*c_, env_.ctx);
  }
  ~AnymalComponent() override {
    if (c_->State() == types::v1::ComponentStarted) {
      (void)c_->Stop();
    }
    embedded_types::StopEmbeddedTypes(*c_);
  }

  testing::TempDir dir_;
  embedded_types::testutil::ComponentContext env_;
  std::shared_ptr<C> c_ = std::make_shared<C>(C::Options{.resource_dir = dir_ / "res"});
};

TEST_F(AnymalComponent, StartsStopsAndRefusesByTheLifecycleRules) {
  auto robot = testing::AnymalDouble::Start({});
  ASSERT_TRUE(robot) << robot.error().what();
  EXPECT_EQ(c_->Stop().error().what(), std::string("attempted to stop component which is not started"));
  EXPECT_EQ(c_->Start(env_.ctx).error().what(), std::string("attempted to start component without configuration loaded"));
  EXPECT_EQ(c_->State(), types::v1::ComponentFailed);

  // An upload directory that cannot be made: the state stays as it was.
  testing::WriteFile(dir_ / "file", "x");
  const json simulated = {{"address", (*robot)->address()}, {"robotName", "dog"}, {"isSimulation", true}};
  json blocked = simulated;
  blocked["uploadDataDirectory"] = dir_ / "file/up";
  ASSERT_TRUE(c_->SetConfig(Config(blocked)));
  const Status refused = c_->Start(env_.ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::string(refused.error().what())
                  .starts_with("unable to create upload data directory: " + dir_ / "file/up" + ": mkdir"))
      << refused.error().what();
  EXPECT_EQ(c_->State(), types::v1::ComponentFailed);

  // The certificate alone, with the installation's key missing: the client
  // cannot be made and the component fails. (A key left out keeps its
  // value: simulation is switched off by name.)
  json cert_only = {
      {"address", (*robot)->address()}, {"robotName", "dog"}, {"certPath", dir_ / "file"}, {"isSimulation", false}};
  ASSERT_TRUE(c_->SetConfig(Config(cert_only)));
  ASSERT_FALSE(c_->Start(env_.ctx));
  EXPECT_EQ(c_->State(), types::v1::ComponentFailed);
  EXPECT_EQ(env_.LinesWith("error creating new anymal client").size(), 1u);

  // Simulated, with the default upload directory below the cache.
  ASSERT_TRUE(c_->SetConfig(Config(simulated)));
  ASSERT_TRUE(c_->Start(env_.ctx)) << "start";
  EXPECT_EQ(c_->State(), types::v1::ComponentStarted);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "cache/data/raw/anymal"));
  EXPECT_EQ(c_->CurrentSettings().upload_data_directory, dir_ / "cache/data/raw/anymal");
  EXPECT_EQ(c_->Start(env_.ctx).error().what(), std::string("attempted to start component which is already started"));
  EXPECT_EQ(c_->SetConfig(Config(simulated)).error().what(),
            std::string("attempted to load configuration while started"));
  for (const auto& [topic, type] : kTopicTypes) {
    const auto definition = c_->GetSourceDefinition(topic);
    ASSERT_NE(definition, nullptr) << topic;
    EXPECT_EQ(definition->Schema(), TopicDocument("anybotics", topic, type));
  }
  ASSERT_TRUE(c_->GetCallableDefinition("control/acquire").has_value());
  ASSERT_TRUE(testing::Eventually([&] { return (*robot)->OpenStreams() == 6; }));

  // Subscriptions: the whole source, query included; an unknown topic named.
  ASSERT_TRUE(c_->Subscribe("state/state?x=1"));
  EXPECT_TRUE(c_->CheckSubscriber("state/state?x=1"));
  const Status unknown = c_->Subscribe("state/nothing?x=1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), std::string("can't subscribe; no such topic: state/nothing?x=1"));
  c_->Unsubscribe("state/other");
  EXPECT_EQ(env_.LinesWith("can't unsubscribe; not subscribed").size(), 1u);

  // Stop ends the streams and takes the topics and subscribers back; the
  // services stay.
  ASSERT_TRUE(c_->Stop());
  EXPECT_EQ(c_->State(), types::v1::ComponentStopped);
  for (const auto& [topic, type] : kTopicTypes) {
    EXPECT_EQ(c_->GetSourceDefinition(topic), nullptr) << topic;
  }
  EXPECT_TRUE(c_->GetSubscribers().empty());
  EXPECT_TRUE(c_->GetCallableDefinition("control/acquire").has_value());
  EXPECT_TRUE(testing::Eventually([&] { return (*robot)->OpenStreams() == 0; }));
  EXPECT_EQ(c_->Subscribe("state/state").error().what(), std::string("can't subscribe; component not started"));
  EXPECT_EQ(env_.LinesWith("stopped anymal component").size(), 1u);
}

}  // namespace
}  // namespace tarvo::kinds::anybotics
