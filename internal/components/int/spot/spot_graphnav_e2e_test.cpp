// GraphNav's stored maps in the whole agent: the Spot component, run by
// the component manager against the robot double, its group
// "graph_nav" in the agent's configuration directory, and the stored names
// on "graphnav/graphsSavedToDisk" as the platform double receives them.
// Real time: the names are published once a second.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/config/group/config_manager.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"

namespace tarvo::kinds::spot::graphnav_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kTopic = "graphnav/graphsSavedToDisk";

class SpotGraphNav : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(robot_));
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_.robot));
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  // A map stored in the group's file by an earlier run of the agent: the
  // same group, written by the same file backend, in the same directory.
  void StoreMapOfEarlierRun(const std::string& name) {
    auto registry = std::make_shared<dependency::Registry>(nullptr);
    const std::string dir = agent_->directory().path();
    dependency::Register<types::Paths>(*registry, types::NewPaths(dir, dir, dir), dependency::TenantScope);
    auto [scope, end] = WithCancel(Context::Background());
    const Context ctx = dependency::WithRegistry(scope, registry);
    {
      auto manager = config::NewManager(ctx, logging::Nop());
      auto group = manager->NewConfigGroup(ctx, "graph_nav", {config::WithManagement(config::ManagementNever)});
      ASSERT_TRUE(group.has_value()) << group.error().what();
      const json record = {{"graph", R"({"waypoints":[{"id":"w1"}]})"},
                           {"waypoint_snapshots", json::object()},
                           {"edge_snapshots", json::object()}};
      ASSERT_TRUE((*group)->Config()->Replace("configitems", json{{name, record}}).has_value());
      ASSERT_TRUE((*group)->SafeWriteToFile().has_value());
    }
    end();
  }

  void RunSpot() {
    json items = json::array(
        {testutil::SpotEntry(*robot_.robot), testutil::ReceiverEntry(), testutil::TelemetrySenderEntry(*agent_)});
    ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, items));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForTelemetrySender(*agent_));
  }

  void Subscribe(const std::string& operation) {
    marmalade::v1::ConfigMessage message;
    auto* action = message.add_requestedactions();
    action->set_operation(operation);
    action->add_sources("/spot/" + std::string(kTopic) + "?dqp=FIFO&ttl=1m");
    ASSERT_TRUE(agent_->platform().Push(kTelemetryRegister, message).has_value());
  }

  // The payloads received on the topic, in order.
  std::vector<std::string> Received() {
    return ::tarvo::testing::ReceivedTextsOn(agent_->platform(), kKind, kTopic);
  }

  testutil::Robot robot_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotGraphNav, StoredNamesReachThePlatformOnlyWhileItSubscribesAndIncludeAMapOfAnEarlierRun) {
  ASSERT_NO_FATAL_FAILURE(StoreMapOfEarlierRun("lab"));
  ASSERT_NO_FATAL_FAILURE(RunSpot());
  // Nobody subscribes: nothing is sent.
  EXPECT_FALSE(Eventually([&] { return !Received().empty(); }, 2500ms));

  Subscribe("subscribe");
  ASSERT_TRUE(Eventually([&] { return Received().size() >= 2; }, kTestWait));
  const std::string payload = Received().back();
  EXPECT_EQ(json::parse(payload, nullptr, false), json::parse(R"({"graphs": ["lab"]})")) << payload;

  Subscribe("unsubscribe");
  ASSERT_TRUE(Eventually([&] {
    auto spot = testutil::FindSpot(*agent_);
    return spot != nullptr && !spot->CheckForTopicSubscribers("graphnav/graphsSavedToDisk");
  }));
  const std::size_t seen = Received().size();
  EXPECT_FALSE(Eventually([&] { return Received().size() > seen + 1; }, 2500ms));
}

}  // namespace
}  // namespace tarvo::kinds::spot::graphnav_e2e
