// The camera's WebRTC stream when the camera closes its connection: the
// connection rebuilt, and a stop during the rebuild or its retry wait. The
// client notices the closed connection only by the stack's watch of its
// peer, which runs on real time; so these cases take a program of their
// own.
#include "internal/spot/client/spotcam/webrtc/webrtc_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>

#include <nlohmann/json.hpp>

#include "internal/spot/client/spotcam/webrtc/webrtc_client_test_util.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using json = nlohmann::json;

// The camera closing its connection brings a new offer and answer; a stop
// while the restart waits to retry, or just after the restart tore the old
// connection down, leaves no connection on either side.
TEST_F(SpotcamWebrtc, AClosedCameraConnectionIsRebuiltAndAStopDuringTheRebuildLeavesNoPeer) {
  if (outside_) {
    return;
  }
  StartCamera(json::array({"ok", "ok", "500"}));
  std::promise<void> torn_down;
  std::shared_future<void> go_on;
  std::promise<void> release;
  go_on = release.get_future().share();
  int teardowns = 0;
  MakeClient([&] {
    // The second restart pauses after its teardown until the test lets it go.
    if (++teardowns == 2) {
      torn_down.set_value();
      go_on.wait();
    }
  });
  ASSERT_TRUE(client_->StartWebrtcStream(Context::Background()));
  EXPECT_EQ(NextRequest()["method"], "GET");
  EXPECT_EQ(NextRequest()["method"], "POST");
  ASSERT_FALSE(sink_->Wait("spotcam/streams/video", 1).empty());

  // The camera drops its connection: a new GET and answer, and the stream goes on.
  camera_->Send({{"cmd", "close"}});
  EXPECT_EQ(NextRequest()["method"], "GET");
  EXPECT_EQ(NextRequest()["method"], "POST");
  const std::size_t seen = sink_->Count("spotcam/streams/video");
  ASSERT_GT(sink_->Wait("spotcam/streams/video", seen + 10).size(), seen);

  // Dropped again: this restart is held just after its teardown; the stop
  // comes then, and the restart builds nothing when it goes on.
  camera_->Send({{"cmd", "close"}});
  ASSERT_EQ(torn_down.get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(client_->StopWebrtcStream());
  release.set_value();
  EXPECT_TRUE(WaitLogged("error starting spotcam webrtc stream for requested restart", 1));
  EXPECT_FALSE(camera_->Next("request", 0ms)) << "the restart asked for an offer after the stop";
  EXPECT_TRUE(CameraPeersReach(0));
}

TEST_F(SpotcamWebrtc, AStopWhileARestartWaitsToRetryEndsItWithNoPeerLeft) {
  if (outside_) {
    return;
  }
  StartCamera(json::array({"ok", "500"}));
  // The connection's watch runs on real time: the restart's retry wait is
  // made long enough that the stop surely comes during it.
  MakeClient({}, 120s, 120s);
  ASSERT_TRUE(client_->StartWebrtcStream(Context::Background()));
  EXPECT_EQ(NextRequest()["method"], "GET");
  EXPECT_EQ(NextRequest()["method"], "POST");
  ASSERT_FALSE(sink_->Wait("spotcam/streams/video", 1).empty());
  camera_->Send({{"cmd", "close"}});
  EXPECT_EQ(NextRequest()["method"], "GET");  // answered 500
  ASSERT_TRUE(WaitLogged(kRetryLine, 1));
  // The stop returns once the restart's retry loop has ended.
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->StopWebrtcStream());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 60s) << "the stop waited out the retry wait";
  EXPECT_TRUE(CameraPeersReach(0));
  EXPECT_FALSE(camera_->Next("request", 0ms)) << "the restart went on after the stop";
  EXPECT_EQ(Logged("succesfully restarted spotcam webrtc stream").size(), 0u);
}

}  // namespace
}  // namespace tarvo::spot
