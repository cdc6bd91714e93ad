// The Spot CAM stream on demand while its start retries (the camera refuses
// its offers): the last unsubscription ends every start task under way. Runs
// in a network namespace of its own, where the camera holds 127.0.0.1:31102.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spotcam_stream_test_util.h"

namespace tarvo::kinds::spot {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using nlohmann::json;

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
// unsubscription ends every start task, whichever was started last. The
// lease's answer, the E-Stop check-ins the start-up waits for and the
// start's retry waits are on the manual clock: the lease comes once the
// subscription is in, when the clock moves.
TEST_F(SpotcamStream, TheLastUnsubscriptionEndsEveryStartTaskTheStartUpsToo) {
  if (outside_) {
    return;
  }
  ::tarvo::core::ScopedManualClock clock;
  // Moves the clock on until done() holds (at most a minute of it).
  const auto advance_until = [&clock](const std::function<bool()>& done) {
    for (auto moved = 0ms; moved < 60s; moved += 100ms) {
      if (done()) {
        return true;
      }
      clock.Advance(100ms);
      std::this_thread::sleep_for(10ms);  // lets what fell due run
    }
    return done();
  };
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
  ASSERT_TRUE(advance_until([&] { return Logged("spot is ready") == 1; }));
  ASSERT_TRUE(advance_until([&] { return camera_->Gets() >= 2; }));

  component_->Unsubscribe(kAudio);
  EXPECT_EQ(StartTasks(), 0u);
  const std::size_t gets = camera_->Gets();
  // The client is idle: the next subscription asks the camera again.
  ASSERT_TRUE(component_->Subscribe(kAudio).has_value());
  EXPECT_TRUE(camera_->WaitForGets(gets + 1));
}

}  // namespace
}  // namespace tarvo::kinds::spot
