// The Spot CAM stream on demand against the werift camera: the first stream
// subscriber starts the stream, the last one stops it, in the order the
// subscriptions come, also while a stop or a start is under way. Runs in a
// network namespace of its own, where the camera holds 127.0.0.1:31102.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/component_fixture.h"
#include "internal/components/int/spot/spotcam_camera_util.h"
#include "internal/webrtc/peer_connection.h"
#include "testing/spot/robot_https.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::spot {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::WaitUntil;

constexpr const char* kVideo = "spotcam/streams/video";
constexpr const char* kAudio = "spotcam/streams/audio";
constexpr const char* kRequesting = "new spotcam subscription; requesting spotcam stream";
constexpr const char* kStopping = "requesting stop spotcam webrtc stream...";
// The stream's client closed its connection (the camera itself notices only
// once the connection's consent runs out, 30 s later).
constexpr const char* kClosed = "successfully stopped spotcam webrtc stream";

std::size_t StartTasks() {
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

TEST_F(SpotcamStream, VideoThenAudioRequestTheStreamOnceAndOnlyTheLastUnsubscriptionStopsIt) {
  if (outside_) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Ready());
  // Nobody watches yet: the camera is not asked for its offer.
  EXPECT_EQ(camera_->Gets(), 0u);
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

// The stop holds up while a new subscription comes: the subscription waits
// for the stop to complete, then starts the stream again.
TEST_F(SpotcamStream, ASubscriptionDuringAStopGetsItsStreamAfterIt) {
  if (outside_) {
    return;
  }
  // Shared with the hook, which the component's own stop at the end runs
  // too.
  struct Held {
    std::atomic<int> stops{0};
    std::promise<void> entered;
    std::atomic<bool> resubscribed{false};
    std::atomic<bool> servedDuringStop{false};
  };
  const auto held = std::make_shared<Held>();
  spotcamStopping_ = [held] {
    if (held->stops.fetch_add(1) != 0) {
      return;
    }
    held->entered.set_value();
    // Time for the subscription to come in; it must not be served before
    // this stop is through.
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (!held->resubscribed.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);  // polls the other thread's progress
    }
    held->servedDuringStop = held->resubscribed.load();
  };
  ASSERT_NO_FATAL_FAILURE(Ready());
  ASSERT_TRUE(component_->Subscribe(kVideo).has_value());
  ASSERT_TRUE(camera_->Connected());
  ASSERT_TRUE(WaitUntil([&] { return Units("H264") >= 5; }));

  std::atomic<bool> stopped{false};
  std::jthread unsubscriber([&] {
    component_->Unsubscribe(kVideo);
    stopped = true;
  });
  ASSERT_EQ(held->entered.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(component_->Subscribe(kVideo).has_value());
  held->resubscribed = true;
  unsubscriber.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(held->servedDuringStop.load()) << "the subscription was served while the stop ran";
  EXPECT_EQ(Logged(kRequesting), 2u);
  EXPECT_EQ(Logged("successfully requested stop spotcam webrtc stream main spot component"), 1u);

  // The first connection went with the stop; the camera is asked again and
  // the stream runs for the new subscriber.
  EXPECT_EQ(component_->SpotcamStreamSubscribers(), (std::set<std::string>{kVideo}));
  EXPECT_TRUE(component_->CheckSubscriber(kVideo));
  ASSERT_TRUE(camera_->WaitForGets(2));
  ASSERT_TRUE(camera_->Connected());
  const std::size_t units = Units("H264");
  EXPECT_TRUE(WaitUntil([&] { return Units("H264") >= units + 10; }));
}

// The camera refuses its offers: the start retries until the last
// subscriber leaves, which ends it at once and leaves the stream's client
// idle, so that the next subscription asks the camera again.
TEST_F(SpotcamStream, TheLastUnsubscriptionEndsAStartThatRetries) {
  if (outside_) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Ready(json::array({"500", "500"})));
  ASSERT_TRUE(component_->Subscribe(kAudio).has_value());
  ASSERT_TRUE(camera_->WaitForGets(2));
  EXPECT_EQ(StartTasks(), 1u);

  component_->Unsubscribe(kAudio);
  // The stop has joined the start task.
  EXPECT_EQ(StartTasks(), 0u);

  ASSERT_TRUE(component_->Subscribe(kAudio).has_value());
  ASSERT_TRUE(camera_->WaitForGets(3));
  ASSERT_TRUE(camera_->Connected());
  EXPECT_TRUE(WaitUntil([&] { return Units("OPUS") >= 5; }));
}

// A subscription while the start-up still runs (the camera's topics come
// before the body lease, which the robot is slow to give): the start-up's
// own start task comes on top of the subscription's. The camera refuses its
// offers, so the subscription's start keeps retrying; the last
// unsubscription ends every start task, whichever was started last.
TEST_F(SpotcamStream, TheLastUnsubscriptionEndsEveryStartTaskTheStartUpsToo) {
  if (outside_) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(StartReady(
      {{"takeControlAtStartUp", true}}, true,
      [&](testutil::Robot& robot) {
        const std::string token = testutil::OneLoginToken(*robot.robot);
        testutil::Camera::Start(*robot.robot, token, dir_, camera_, std::vector<std::string>(50, "500"));
        robot.robot->Delay("/bosdyn.api.LeaseService/TakeLease", 3s);
      },
      false));
  ASSERT_NE(camera_, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return component_->GetSourceDefinition(kAudio) != nullptr; }));
  ASSERT_EQ(Logged("spot is ready"), 0u);
  ASSERT_TRUE(component_->Subscribe(kAudio).has_value());
  ASSERT_TRUE(WaitUntil([&] { return Logged("spot is ready") == 1; }));
  ASSERT_TRUE(camera_->WaitForGets(2));

  component_->Unsubscribe(kAudio);
  EXPECT_EQ(StartTasks(), 0u);
  const std::size_t gets = camera_->Gets();
  // The client is idle: the next subscription asks the camera again.
  ASSERT_TRUE(component_->Subscribe(kAudio).has_value());
  EXPECT_TRUE(camera_->WaitForGets(gets + 1));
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

// Every stream gives back the threads and descriptors it took.
TEST_F(SpotcamStream, EveryStreamGivesBackItsThreadsAndDescriptors) {
  if (outside_) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Ready());
  std::size_t streams = 0;
  const auto watch = [&] {
    const std::size_t gets = camera_->Gets();
    const std::size_t units = Units("H264");
    ASSERT_TRUE(component_->Subscribe(kVideo).has_value());
    ASSERT_TRUE(camera_->WaitForGets(gets + 1));
    ASSERT_TRUE(camera_->Connected());
    ASSERT_TRUE(WaitUntil([&] { return Units("H264") >= units + 5; }));
    component_->Unsubscribe(kVideo);
    ASSERT_EQ(Logged(kClosed), ++streams);
  };
  const auto own_threads = [] { return testutil::OwnThreads(); };
  // One stream first: the WebRTC stack makes its process-wide parts once.
  ASSERT_NO_FATAL_FAILURE(watch());
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  const std::size_t own_baseline = own_threads();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(watch());
  }
  EXPECT_TRUE(WaitUntil([&] { return own_threads() <= own_baseline + 2; }))
      << own_threads() << " threads of the component's own against " << own_baseline;
  EXPECT_TRUE(WaitUntil([&] { return ::tarvo::testing::ProcessResources::Now().fds <= baseline.fds + 2; }))
      << ::tarvo::testing::ProcessResources::Now().ToString() << " against " << baseline.ToString();
  EXPECT_EQ(StartTasks(), 0u);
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
  // The start-up's request found no camera.
  EXPECT_EQ(Logged("spotcam not attached; invalid request to start spotcam webrtc stream"), 1u);
}

}  // namespace
}  // namespace tarvo::kinds::spot
