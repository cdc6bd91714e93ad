// The Spot CAM stream on demand against the werift camera: the fixture of
// the stream's test programs, the component ready on a robot with a Spot CAM
// and the camera, run in a network namespace of the test's own, where the
// camera holds 127.0.0.1:31102.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/components/int/spot/component_fixture_test_util.h"
#include "internal/components/int/spot/spotcam_camera_test_util.h"
#include "internal/webrtc/peer_connection.h"
#include "testing/spot/robot_https.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::spot::testutil {

using nlohmann::json;

inline constexpr const char* kVideo = "spotcam/streams/video";
inline constexpr const char* kAudio = "spotcam/streams/audio";
inline constexpr const char* kRequesting = "new spotcam subscription; requesting spotcam stream";
inline constexpr const char* kStopping = "requesting stop spotcam webrtc stream...";
// The stream's client closed its connection (the camera itself notices only
// once the connection's consent runs out, kCameraConsent later).
inline constexpr const char* kClosed = "successfully stopped spotcam webrtc stream";

inline std::size_t StartTasks() {
  return ::tarvo::testing::ThreadsNamed([](std::string_view name) { return name == "spotcam-start"; });
}

class SpotcamStream : public testutil::ReadyComponent {
 protected:
  void SetUp() override {
    if (!::tarvo::testing::InPrivateNetwork()) {
      outside_ = true;
      return;
    }
    webrtc::UseLoopbackOnlyForTests(true);
  }
  void TearDown() override {
    ReadyComponent::TearDown();
    camera_.reset();
    if (!outside_) {
      webrtc::UseLoopbackOnlyForTests(false);
    }
  }

  // The component ready on a robot with a Spot CAM, and the camera, which
  // answers its GETs by offers in turn.
  void Ready(const json& offers = json::array()) {
    ASSERT_NO_FATAL_FAILURE(StartReady({}, true, [&](testutil::Robot& robot) {
      const std::string token = testutil::OneLoginToken(*robot.robot);
      testutil::Camera::Start(*robot.robot, token, dir_, camera_, offers);
    }));
    ASSERT_NE(camera_, nullptr);
  }

  // The access units sent to subscribers, of the codec ("H264", "OPUS").
  std::size_t Units(const std::string& codec) const {
    std::size_t n = 0;
    for (const auto& message : router_->Messages()) {
      const auto meta = message->Meta();
      if (const auto it = meta.find("codec"); it != meta.end() && it->second == codec && !message->Endpoints().empty()) {
        EXPECT_EQ(meta.at("mimetype"), "rtp.v0");
        ++n;
      }
    }
    return n;
  }

  bool outside_ = false;
  std::unique_ptr<testutil::Camera> camera_;
};

}  // namespace tarvo::kinds::spot::testutil
