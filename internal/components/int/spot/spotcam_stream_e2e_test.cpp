// The Spot CAM's video in the whole agent: the "spot" component on the
// robot double with a Spot CAM attached, the werift camera on the
// namespace's 127.0.0.1:31102, and the platform double subscribing to
// "spotcam/streams/video" through the telemetry sender. The stream runs
// exactly while the platform watches it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "internal/components/int/spot/spotcam_camera_test_util.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/webrtc/peer_connection.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_https.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::spot {
namespace {

using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::InPrivateNetwork;
using testutil::WaitUntil;
namespace td = ::tarvo::testing;

constexpr const char* kVideoSource = "/spot/spotcam/streams/video";
constexpr const char* kSubscription = "/spot/spotcam/streams/video?dqp=FIFO&ttl=1m";

class SpotcamStreamEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetwork()) {
      outside_ = true;
      return;
    }
    webrtc::UseLoopbackOnlyForTests(true);
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(robot_, true));
    const std::string token = testutil::OneLoginToken(*robot_.robot);
    https_ = std::make_unique<td::RobotHttps>(robot_.robot->IssueServerCertificate({}), 443);
    td::ServeDataBuffer(https_->server(), robot_.state);
    ASSERT_TRUE(https_->Start());
    ASSERT_NO_FATAL_FAILURE(testutil::Camera::Start(*robot_.robot, token, dir_, camera_));
    SetRobotRootForTests(robot_.robot->root_pem());
    auto started = AgentHarness::Start({});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    const json items = json::array(
        {{{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent_->platform().grpc_address()}}}},
         {{"id", kKind}, {"enabled", true}, {"settings", testutil::SettingsFor(*robot_.robot)}}});
    ASSERT_TRUE(agent_->PushSettings(items, "1").has_value());
    ASSERT_NO_FATAL_FAILURE(testutil::KeepTelemetryStreamAlive(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForSpotReady(*agent_));
  }

  void TearDown() override {
    agent_.reset();
    camera_.reset();
    https_.reset();
    SetRobotRootForTests("");
    if (!outside_) {
      webrtc::UseLoopbackOnlyForTests(false);
    }
  }

  void Watch(bool on) {
    ASSERT_TRUE(agent_->platform().PushTelemetryConfig(on ? "subscribe" : "unsubscribe", {kSubscription}).has_value());
  }

  std::vector<marmalade::v1::TelemetryMessage> Video() {
    return ::tarvo::testing::ReceivedFrom(agent_->platform(), ::tarvo::testing::kTelemetryStream, kVideoSource);
  }

  // Watches until the camera's connection is up and n more access units
  // reached the platform.
  void WatchUntilUnits(std::size_t n) {
    const std::size_t before = Video().size();
    ASSERT_NO_FATAL_FAILURE(Watch(true));
    ASSERT_TRUE(camera_->Connected());
    ASSERT_TRUE(WaitUntil([&] { return Video().size() >= before + n; }));
  }

  bool outside_ = false;
  td::TempDir dir_;
  testutil::Robot robot_;
  std::unique_ptr<td::RobotHttps> https_;
  std::unique_ptr<testutil::Camera> camera_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotcamStreamEndToEnd, ThePlatformReceivesDecodableVideoWhileItWatches) {
  if (outside_) {
    return;
  }
  // Nobody watches: the camera is not asked for its offer.
  EXPECT_EQ(camera_->Gets(), 0u);

  ASSERT_NO_FATAL_FAILURE(WatchUntilUnits(40));
  EXPECT_EQ(camera_->Gets(), 1u);
  // Access units, each tagged and ending in its marker, that decode to a
  // picture.
  std::string framed;
  for (const auto& m : Video()) {
    EXPECT_EQ(m.meta().at("mimetype"), "rtp.v0");
    EXPECT_EQ(m.meta().at("codec"), "H264");
    auto payload =
        types::NewEncodedPayload(types::Bytes(m.payload().begin(), m.payload().end()), types::JSONPayloadCodec);
    auto value = payload->Value();
    ASSERT_TRUE(value) << value.error().what();
    auto packets = rtp::PayloadFromInterface(**value);
    ASSERT_TRUE(packets) << packets.error().what();
    ASSERT_FALSE(packets->empty());
    EXPECT_TRUE(packets->back()->header.marker);
    for (const auto& packet : *packets) {
      auto bytes = rtp::MarshalRTP(*packet);
      ASSERT_TRUE(bytes);
      framed += static_cast<char>(bytes->size() >> 8);
      framed += static_cast<char>(bytes->size() & 0xff);
      framed += *bytes;
    }
  }
  td::WriteFile(dir_.path() + "/video.rtp", framed);
  const std::string picture = dir_.path() + "/frame.png";
  const std::string decode =
      "gst-launch-1.0 -q filesrc location=" + dir_.path() +
      "/video.rtp ! application/x-rtp-stream ! rtpstreamdepay ! "
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 ! rtph264depay ! avdec_h264 ! "
      "videoconvert ! pngenc snapshot=true ! filesink location=" +
      picture;
  EXPECT_EQ(std::system(decode.c_str()), 0) << decode;
  EXPECT_GT(td::ReadFile(picture).size(), 100u) << "no picture decoded";

  // The platform stops watching, and watches again right after the stop: a
  // new offer, a new stream.
  ASSERT_NO_FATAL_FAILURE(Watch(false));
  ASSERT_NO_FATAL_FAILURE(WatchUntilUnits(10));
  EXPECT_EQ(camera_->Gets(), 2u);
  // The first connection went with the stop (the camera drops it once its
  // consent runs out, kCameraConsent after the agent closed it); the new one
  // stays.
  EXPECT_TRUE(camera_->PeersReach(1));
}

}  // namespace
}  // namespace tarvo::kinds::spot
