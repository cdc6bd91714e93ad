/*
 * Checks the settings, then drives a running adapter under a manual clock to show that messages
 * arriving within the write gap are merged and come out in one write. The second test depends on
 * its order, since each phase starts from where the last one left the clock and the map. Edges are
 * looked up by id and read by their x, which tells one delivery from another.
 */
#include "internal/maps/adapters/ros/tf/tf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"

namespace tarvo::maps::ros {
namespace {

using nlohmann::json;
using testutil::Eventually;

json Tf(const std::string& parent, const std::string& child, double x) {
  return {{"header", {{"frame_id", parent}}},
          {"child_frame_id", child},
          {"transform", {{"translation", {{"x", x}, {"y", 0}, {"z", 0}}},
                         {"rotation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}}};
}
json Message(std::vector<json> transforms) { return {{"transforms", std::move(transforms)}}; }

// The x of the edge's translation, NaN without the edge.
double XOf(graph::Map& map, const std::string& parent, const std::string& child) {
  // Edge ids have the form "TRANSFORM_odom_to_base"; element 3 of the 16 is the x translation.
  const auto m = testutil::EdgeMatrix(map, "TRANSFORM_" + parent + "_to_" + child);
  return m.size() == 16 ? m[3] : std::nan("");
}

TEST(TfAdapter, SettingsDefaultTheSourceAndReadTheIgnoreList) {
  testutil::Hooks hooks;
  testutil::Logs logs;
  // No source is given, so the default must show up in the subscription; the 4 is there to be
  // warned about and skipped.
  auto made = NewTfAdapter("tf", hooks.Deps(), json{{"ignore", {"cam", 4}}}, logs.log);
  ASSERT_TRUE(made);
  auto [ctx, cancel] = WithCancel(Context::Background());
  (*made)->Run(ctx);
  {
    const core::MutexLock lock(hooks.mu);
    EXPECT_EQ(hooks.subscribed.ToCanonical(), "arm.rover.proj/ros/tf");
  }
  EXPECT_EQ(logs.out->count("ignore array should contain strings"), 1u);
  EXPECT_EQ(logs.out->count("ingestion will ignore ROS TF frame"), 1u);
  cancel();
  auto bad = NewTfAdapter("tf", hooks.Deps(), json{{"source", "a/b"}}, logs.log);
  ASSERT_FALSE(bad);
  EXPECT_EQ(logs.out->count("unable to parse the tf source uri"), 1u);
}

TEST(TfAdapter, PairsFromSeparateMessagesAreWrittenByTheNextWrite) {
  ScopedManualClock clock;
  testutil::Running f(NewTfAdapter, "tf", {{"source", "/ros/tf"}, {"ignore", {"cam"}}});
  f.hooks.Deliver(Message({Tf("odom", "base", 1)}));
  ASSERT_TRUE(Eventually([&] { return XOf(f.graph(), "odom", "base") == 1; }));
  // Manual time stands still between advances, so this is when the gap begun by the first write
  // ends.
  const auto gapEnd = clock.steady_now() + MessageAdapter::kWriteGap;

  // During the gap: two more pairs in separate messages, ten of one pair,
  // the same pair spelt with slashes, an ignored child, and an entry
  // without its rotation beside a good one.
  f.hooks.Deliver(Message({Tf("map", "odom", 2)}));
  for (int i = 1; i <= 10; ++i) {
    // x runs from 11 to 20 for one pair, and 20 is what must survive the merging.
    f.hooks.Deliver(Message({Tf("odom", "base", 10 + i)}));
  }
  json noRotation = Tf("base", "arm", 5);
  noRotation["transform"].erase("rotation");
  f.hooks.Deliver(Message({noRotation, Tf("base", "leg", 6), Tf("base", "cam", 7), nullptr}));
  // The clock moves only once a wait for gapEnd is armed, so the advance is sure to end that wait.
  ASSERT_TRUE(clock.WaitForArmed(gapEnd));
  clock.Advance(MessageAdapter::kWriteGap);
  // One write carries the whole buffer, so once this edge is seen the others can be read without
  // waiting.
  ASSERT_TRUE(Eventually([&] { return XOf(f.graph(), "map", "odom") == 2; }));
  EXPECT_EQ(XOf(f.graph(), "odom", "base"), 20) << "the newest of the pair";
  EXPECT_EQ(XOf(f.graph(), "base", "leg"), 6);
  EXPECT_TRUE(std::isnan(XOf(f.graph(), "base", "arm")));
  EXPECT_TRUE(std::isnan(XOf(f.graph(), "base", "cam")));
  EXPECT_EQ(testutil::NodeType(f.graph(), "cam"), "");
  EXPECT_EQ(f.logs.out->count("rotation is nil"), 1u);

  // "/odom" and "odom" are one node: the slash is dropped when writing.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + MessageAdapter::kWriteGap));
  // Ends the second gap, so the next message is written without a further advance.
  clock.Advance(MessageAdapter::kWriteGap);
  f.hooks.Deliver(Message({Tf("/odom", "/base", 30)}));
  ASSERT_TRUE(Eventually([&] { return XOf(f.graph(), "odom", "base") == 30; }));
  EXPECT_EQ(testutil::NodeType(f.graph(), "/odom"), "");
}

}  // namespace
}  // namespace tarvo::maps::ros
