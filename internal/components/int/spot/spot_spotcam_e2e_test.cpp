// The camera payload in the whole agent: the Spot component with a Spot CAM
// attached against the robot double, its services called by the platform double
// through the service receiver, its LED topic subscribed through the
// telemetry sender, and the start-up bitrate.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_spotcam.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::spot::spotcam_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::RobotDouble;
namespace rx = ::tarvo::kinds::service_receiver::testutil;
namespace sc = bosdyn::api::spot_cam;
namespace td = ::tarvo::testing;

// Drives the camera from the platform's side and checks both ends: what the platform gets back and
// which requests the camera model recorded. SetUp starts the robot double, a TCP relay in front of
// it and the agent, but no Spot component runs until a test calls RunSpot. From then on service
// calls go through PlatformCall, and LED values flow once Subscribe has pushed a request to the
// telemetry sender. No manual clock is set up here, so the polling windows pass in real time.
constexpr char kCamTelemetryRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kLedTopic[] = "spotcam/lighting/ledBrightness";

class SpotSpotcam : public ::testing::Test {
 protected:
  void SetUp() override {
    // The payload "Spot CAM+IR" is attached.
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_, true));
    robot_ = spot_.robot.get();
    // The relay forwards to the robot double's port, so the double has to be listening before this
    // line. RunSpot then gives the component the relay's address.
    auto relay = td::TcpRelay::Start(robot_->port());
    ASSERT_TRUE(relay.has_value()) << relay.error().what();
    relay_ = std::move(*relay);
    // Borrowed from spot_, which keeps ownership, as with robot_ above.
    cam_ = spot_.cam.get();
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  void RunSpot() {
    // The address setting names the relay rather than the robot double itself.
    const json items = json::array({testutil::SpotEntry(*robot_, {{"address", relay_->address()}}),
                                    testutil::ReceiverEntry(), testutil::TelemetrySenderEntry(*agent_)});
    ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, items));
    // Subscribe pushes to the telemetry sender's registration and asserts that the push succeeds,
    // so the sender has to be connected before a test goes on.
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForTelemetrySender(*agent_));
  }

  // The platform calls a service of the component: the call's last summary and
  // the payload it returned, if any.
  std::pair<std::string, std::string> PlatformCall(const std::string& tx, const std::string& service,
                                                   const std::string& payload) {
    return testutil::PlatformCall(*agent_, tx, service, payload);
  }

  void Subscribe(const std::string& operation) {
    marmalade::v1::ConfigMessage message;
    auto* action = message.add_requestedactions();
    action->set_operation(operation);
    // The full source is "/spot/spotcam/lighting/ledBrightness?dqp=FIFO&ttl=1m". Subscribing and
    // unsubscribing send the same string, and only the operation differs.
    action->add_sources("/spot/" + std::string(kLedTopic) + "?dqp=FIFO&ttl=1m");
    ASSERT_TRUE(agent_->platform().Push(kCamTelemetryRegister, message).has_value());
  }

  std::vector<json> LedValues() {
    return ::tarvo::testing::ReceivedOn(agent_->platform(), kKind, kLedTopic);
  }

  // A running total that is never reset, so tests compare two readings to see whether the camera
  // was asked in between.
  std::size_t LedPolls() const { return robot_->Calls(td::kSpotCamGetLEDBrightness).size(); }

  // Declared first and so destroyed last: the relay and the agent, declared below, go before the
  // robot they talk to.
  testutil::Robot spot_;
  RobotDouble* robot_ = nullptr;
  td::RobotSpotCam* cam_ = nullptr;
  std::unique_ptr<td::TcpRelay> relay_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotSpotcam, ThePlatformReadsTemperaturesAndSetsTheLedsAndTheStartUpSetsTheDefaultBitrate) {
  ASSERT_NO_FATAL_FAILURE(RunSpot());

  // At start the camera's own stream settings come back with the default
  // bitrate alone changed.
  ASSERT_TRUE(Eventually([&] { return !cam_->Sent<sc::SetStreamParamsRequest>(td::kSpotCamSetStreamParams).empty(); }));
  // The expected message is the camera model's own defaults with one field replaced. Comparing the
  // serialized bytes also catches a change to any other field.
  sc::StreamParams want = td::DefaultStreamParams();
  want.mutable_targetbitrate()->set_value(2097152);
  EXPECT_EQ(cam_->Sent<sc::SetStreamParamsRequest>(td::kSpotCamSetStreamParams).at(0).params().SerializeAsString(),
            want.SerializeAsString());

  const auto [temperature, temps] = PlatformCall("cam-1", "spotcam/health/getTemperature", "");
  EXPECT_EQ(temperature, "result COMPLETE_SUCCESS");
  // Arrays compare in order, so the channels must arrive as listed. Numbers compare by value, so
  // 38 also matches 38.0.
  EXPECT_EQ(json::parse(temps, nullptr, false)["temps"],
            json::parse(R"([{"channel_name":"ptz","temperature":41.5},{"channel_name":"mainboard","temperature":38}])"));

  const auto [led, empty] = PlatformCall("cam-2", "spotcam/lighting/setLedBrightness", R"({"brightness": {"0": 0.5}})");
  EXPECT_EQ(led, "result COMPLETE_SUCCESS");
  const auto sent = cam_->Sent<sc::SetLEDBrightnessRequest>(td::kSpotCamSetLEDBrightness);
  ASSERT_EQ(sent.size(), 1U);
  // Only the LED named in the request is sent: the key "0" becomes index 0, and the other LEDs get
  // no entry. The value 0.5 is exact in a float, so the next check needs no tolerance.
  ASSERT_EQ(sent[0].brightnesses().size(), 1U);
  EXPECT_EQ(sent[0].brightnesses().at(0), 0.5F);

  const auto [refused, none] = PlatformCall("cam-3", "spotcam/lighting/setLedBrightness", R"({"brightness": {"4": 0.5}})");
  EXPECT_EQ(refused, "result COMPLETE_ERROR error setting LED brightness; err: invalid LED index. Must be in range [0,3]");
  // Index 4 is one past the last LED. The count is still 1 from the accepted call, so the refusal
  // came without a request to the camera.
  EXPECT_EQ(cam_->Sent<sc::SetLEDBrightnessRequest>(td::kSpotCamSetLEDBrightness).size(), 1U);
}

TEST_F(SpotSpotcam, LedBrightnessReachesThePlatformOnlyWhileItSubscribes) {
  ASSERT_NO_FATAL_FAILURE(RunSpot());
  // Nobody subscribes: the camera is not asked.
  EXPECT_FALSE(Eventually([&] { return LedPolls() > 0; }, 2500ms));

  Subscribe("subscribe");
  // Two values show that the topic keeps publishing, not just that it answers once.
  ASSERT_TRUE(Eventually([&] { return LedValues().size() >= 2; }, kTestWait));
  EXPECT_EQ(LedValues().front(), json::parse("[0.25,0.5,0.75,1]"));

  Subscribe("unsubscribe");
  // Polls may still arrive for a while after the unsubscribe is pushed. Each round takes a new
  // count and passes only if 1.5 s go by without another poll.
  ASSERT_TRUE(Eventually([&] {
    const std::size_t before = LedPolls();
    return !Eventually([&] { return LedPolls() > before; }, 1500ms);
  }, kTestWait));
  // The count is taken after polling has settled, so a single further poll within 2.5 s fails the
  // test.
  const std::size_t asked = LedPolls();
  EXPECT_FALSE(Eventually([&] { return LedPolls() > asked; }, 2500ms));
}

}  // namespace
}  // namespace tarvo::kinds::spot::spotcam_e2e
