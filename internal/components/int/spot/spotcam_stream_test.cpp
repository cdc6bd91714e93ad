// The Spot CAM stream on demand against the werift camera: the first stream
// subscriber starts the stream, the last one stops it, in the order the
// subscriptions come; the component's stop ends it. Runs in a network
// namespace of its own, where the camera holds 127.0.0.1:31102.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spotcam_stream_test_util.h"

namespace tarvo::kinds::spot {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using nlohmann::json;

TEST_F(SpotcamStream, VideoThenAudioRequestTheStreamOnceAndOnlyTheLastUnsubscriptionStopsIt) {
  if (outside_) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Ready());
  // Nobody watches yet: the camera is not asked for its offer, and the
  // start-up made no start task for it.
  EXPECT_EQ(camera_->Gets(), 0u);
  EXPECT_EQ(Logged("no spotcam stream subscriber; not requesting the stream"), 1u);
  EXPECT_EQ(StartTasks(), 0u);

  ASSERT_TRUE(component_->Subscribe(kVideo).has_value());
  ASSERT_TRUE(component_->Subscribe(std::string(kAudio) + "?dqp=FIFO").has_value());
  EXPECT_EQ(Logged(kRequesting), 1u);
  EXPECT_EQ(Logged("ignoring spotcam subscription; spotcam stream already requested"), 1u);
  ASSERT_TRUE(camera_->Connected());
  ASSERT_TRUE(WaitUntil([&] { return Units("H264") >= 10 && Units("OPUS") >= 10; }));
  // The start task ended with the stream up.
  EXPECT_TRUE(WaitUntil([] { return StartTasks() == 0; }));

  // The audio subscriber keeps the stream; the video goes to nobody now.
  component_->Unsubscribe(kVideo);
  const std::size_t video = Units("H264");
  const std::size_t audio = Units("OPUS");
  ASSERT_TRUE(WaitUntil([&] { return Units("OPUS") >= audio + 20; }));
  EXPECT_LE(Units("H264"), video + 1);  // one may have been on its way
  EXPECT_EQ(camera_->Peers(), 1);
  EXPECT_EQ(Logged(kStopping), 0u);
  EXPECT_EQ(component_->SpotcamStreamSubscribers(), (std::set<std::string>{std::string(kAudio) + "?dqp=FIFO"}));

  component_->Unsubscribe(std::string(kAudio) + "?dqp=FIFO");
  EXPECT_TRUE(component_->SpotcamStreamSubscribers().empty());
  EXPECT_EQ(Logged("successfully requested stop spotcam webrtc stream main spot component"), 1u);
  EXPECT_EQ(Logged(kClosed), 1u);
  EXPECT_EQ(camera_->Gets(), 1u);
}

TEST_F(SpotcamStream, ASourceSubscribedTwiceNeedsOneUnsubscription) {
  if (outside_) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Ready());
  ASSERT_TRUE(component_->Subscribe(kVideo).has_value());
  ASSERT_TRUE(component_->Subscribe(kVideo).has_value());
  EXPECT_EQ(Logged(kRequesting), 1u);
  ASSERT_TRUE(camera_->Connected());

  component_->Unsubscribe(kVideo);
  EXPECT_TRUE(component_->SpotcamStreamSubscribers().empty());
  EXPECT_EQ(Logged(kClosed), 1u);
  EXPECT_TRUE(component_->GetSubscribers().empty());
  // A second unsubscription is no subscriber's: the stream is not touched.
  component_->Unsubscribe(kVideo);
  EXPECT_EQ(Logged("can't unsubscribe; not subscribed"), 1u);
  EXPECT_EQ(Logged(kStopping), 1u);
}

// The component's stop ends the stream with the start tasks, and a late
// stream subscription after it starts nothing.
TEST_F(SpotcamStream, TheStopEndsTheStream) {
  if (outside_) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Ready());
  ASSERT_TRUE(component_->Subscribe(kVideo).has_value());
  ASSERT_TRUE(camera_->Connected());
  ASSERT_TRUE(component_->Stop().has_value());
  EXPECT_EQ(Logged(kClosed), 1u);
  EXPECT_EQ(StartTasks(), 0u);
  EXPECT_EQ(Logged("error stopping spotcam webrtc stream on shutdown procedure"), 0u);
  EXPECT_EQ(camera_->Gets(), 1u);
}

// Without a Spot CAM the stream topics are not the component's.
class SpotcamStreamWithoutCamera : public testutil::ReadyComponent {};

TEST_F(SpotcamStreamWithoutCamera, RefusesTheStreamTopicsAsUnknown) {
  ASSERT_NO_FATAL_FAILURE(StartReady());
  for (const std::string& source : {std::string(kVideo), std::string(kAudio), std::string(kVideo) + "?dqp=FIFO"}) {
    const auto subscribed = component_->Subscribe(source);
    ASSERT_FALSE(subscribed.has_value()) << source;
    EXPECT_EQ(subscribed.error().what(), "can't subscribe; no such topic: " + source);
  }
  EXPECT_TRUE(component_->SpotcamStreamSubscribers().empty());
  EXPECT_TRUE(component_->GetSubscribers().empty());
  EXPECT_EQ(Logged(kRequesting), 0u);
  EXPECT_EQ(StartTasks(), 0u);
  // The start-up's request found no camera; the stop finds no stream to
  // stop and says nothing more of it.
  EXPECT_EQ(Logged("spotcam not attached; invalid request to start spotcam webrtc stream"), 1u);
  ASSERT_TRUE(component_->Stop().has_value());
  EXPECT_EQ(Logged("spotcam not attached"), 1u);
  EXPECT_EQ(Logged("error stopping spotcam webrtc stream"), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::spot
