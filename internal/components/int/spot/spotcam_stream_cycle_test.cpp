// The Spot CAM stream on demand stopped and started again: a subscription
// while a stop is under way, and the threads and descriptors every stream
// gives back. Runs in a network namespace of its own, where the camera holds
// 127.0.0.1:31102.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spotcam_stream_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::spot {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using nlohmann::json;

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

}  // namespace
}  // namespace tarvo::kinds::spot
