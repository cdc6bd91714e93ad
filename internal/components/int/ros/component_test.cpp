/*
 * Drives one FlowControl through its whole life, from before its start to after its stop, and
 * reads back what it puts into the enable channel. No node takes from the channel here, so the
 * values waiting in it show every switch in order, and an empty channel shows that nothing was
 * switched.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "corelib/core/channel.h"
#include "internal/components/int/ros/component.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::ros {
namespace {

using namespace std::chrono_literals;

// Empties the channel without waiting, so each call returns just the values sent since the call
// before.
std::vector<bool> Taken(core::Channel<bool>& enable) {
  std::vector<bool> values;
  while (auto v = enable.try_receive()) {
    values.push_back(*v);
  }
  return values;
}

TEST(RosFlowControl, SwitchesOffUntilTheTimeAndOnAgainByItself) {
  auto enable = std::make_shared<core::Channel<bool>>();
  FlowControl manager(enable);
  const Status early = manager.Suspend(time::Now() + 1h);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().what(), "FlowControlManager has not been started");
  ASSERT_TRUE(manager.Start());
  const Status twice = manager.Start();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().what(), "FlowControlManager has already been started");

  // Delivery starts on: a time already past changes nothing.
  ASSERT_TRUE(manager.Suspend(time::Now() - 1s));
  EXPECT_TRUE(Taken(*enable).empty());

  ASSERT_TRUE(manager.Suspend(time::Now() + 200ms));
  EXPECT_EQ(Taken(*enable), std::vector<bool>{false});
  std::vector<bool> later;
  // The resume comes from a timer, so it is polled for. Values are gathered across polls because
  // Taken removes what it reads.
  ASSERT_TRUE(testing::Eventually([&] {
    for (bool v : Taken(*enable)) {
      later.push_back(v);
    }
    return !later.empty();
  }));
  EXPECT_EQ(later, std::vector<bool>{true});

  // A further subscriber resumes at once, and the pending resume goes.
  ASSERT_TRUE(manager.Suspend(time::Now() + 1h));
  ASSERT_TRUE(manager.Suspend(time::Now()));
  EXPECT_EQ(Taken(*enable), (std::vector<bool>{false, true}));

  // Stopped, it refuses suspensions.
  manager.Stop();
  EXPECT_FALSE(manager.Running());
  EXPECT_FALSE(manager.Suspend(time::Now() + 1s));
  EXPECT_FALSE(manager.Start()) << "a manager is never started twice";
}

}  // namespace
}  // namespace tarvo::kinds::ros
