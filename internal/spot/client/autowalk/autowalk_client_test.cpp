/*
 * Runs the autowalk client against a robot double, with real graph and mission clients storing to
 * disk. The tests cover the published list and the refusal of names stored by half, a full trip
 * from robot to disk and back followed by playing, and the answers services give to bad requests.
 * Some calls go to the client directly and others through the offered services, which the fixture
 * registers before each test. Time is a manual clock where periodic work is involved, so those
 * tests advance it until a condition holds.
 */
#include "internal/spot/client/autowalk/autowalk_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/spot/client/autowalk/autowalk_robot_test_util.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AutowalkTest;
using testing::MState;

class AutowalkClientTest : public AutowalkTest {
 protected:
  void SetUp() override {
    AutowalkTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // next line could use a client that was never made.
    ASSERT_FALSE(HasFailure());
    autowalk_->OfferServices(services_.face());
  }
  testing::AddedServices services_;
};

// An Autowalk is a name stored both as a map and as a mission; the list
// goes out every second, subscribed or not.
TEST_F(AutowalkClientTest, OnlyNamesStoredAsMapAndMissionAreAutowalksAndTheListGoesOutEverySecond) {
  ScopedManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  core::TaskGroup tasks;
  // The task's own context is ignored and the outer one used, so the publisher stops when cancel
  // is called.
  tasks.spawn([&, c = ctx](const Context&) { autowalk_->PublishListOfSavedAutowalks(c); });
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kSavedAutowalksTopic).empty(); }));
  EXPECT_EQ(sourcer_->On(kSavedAutowalksTopic).front(), (json{{"autowalks", json::array()}}));

  PutWalkOnRobot("both");
  ASSERT_TRUE(autowalk_->DownloadAutowalkAndWriteToDisk(Context::Background(), "both").has_value());
  // Goes to the graph client alone, and the next line to the mission client alone, to leave one
  // half without its partner.
  ASSERT_TRUE(graphnav_->DownloadFullGraphAndWriteToDisk(Context::Background(), "map-only").has_value());
  ASSERT_TRUE(missions_->DownloadMissionFromSpotAndWriteToDisk(Context::Background(), "mission-only").has_value());
  // Counted after the three downloads, so the wait below is for a further message.
  const std::size_t sent = sourcer_->On(kSavedAutowalksTopic).size();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kSavedAutowalksTopic).size() > sent; }));
  EXPECT_EQ(sourcer_->On(kSavedAutowalksTopic).back(),
            (json{{"autowalks", json::array({json{{"name", "both"}, {"id", runner_->MissionId()}}})}}));

  // Either half alone is refused with the same text as a name that is not stored at all.
  for (const char* half : {"map-only", "mission-only", "nothing"}) {
    SCOPED_TRACE(half);
    const std::string text = std::string("specified autowalk is not saved to disk: ") + half;
    const Status read = autowalk_->ReadAutowalkFromDiskAndUpload(Context::Background(), half);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().what(), text);
    const Status deleted = autowalk_->DeleteAutowalkFromDisk(half);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().what(), text);
  }
  // Two each, "both" plus the unpaired one: the refused deletes removed nothing.
  EXPECT_EQ(graphnav_->GetStoredGraphNames().size(), 2u);
  EXPECT_EQ(missions_->GetStoredMissionInfo().size(), 2u);
  // The refused uploads stopped before any mission was sent to the robot.
  EXPECT_TRUE(robot_->Calls(tarvo::testing::kMissionLoadAsChunks).empty());

  // Deleting all removes the unpaired halves too.
  ASSERT_TRUE(autowalk_->DeleteAllAutowalksFromDisk().has_value());
  EXPECT_TRUE(graphnav_->GetStoredGraphNames().empty());
  EXPECT_TRUE(missions_->GetStoredMissionInfo().empty());
  // Comes before stop because the publisher waits on this context, not on the one the task group
  // hands out.
  cancel();
  tasks.stop();
}

// Stored, the robot cleared, put back: the same map and mission, which
// "autowalk/startAutowalk" then plays.
TEST_F(AutowalkClientTest, AStoredAutowalkGoesBackOnAClearedRobotAndPlays) {
  ScopedManualClock clock;
  PutWalkOnRobot("tour");
  // Taken before the robot is cleared, to compare with what the upload puts back.
  const auto graph = map_->Graph();
  const auto root = runner_->Root();
  auto stored = services_.Call("autowalk/downloadAutowalkAndWriteToDisk", R"({"autowalkName": "tour"})");
  ASSERT_EQ(stored.back().Status, types::CallableStatusSuccess) << stored.back().Msg;

  // Without clearing both, the comparisons below would hold even if the upload did nothing.
  map_->SetGraph(bosdyn::api::graph_nav::Graph());
  runner_->ClearMission();
  auto uploaded = services_.Call("autowalk/readAutowalkFromDiskAndUpload", R"({"autowalkName": "tour"})");
  ASSERT_EQ(uploaded.back().Status, types::CallableStatusSuccess) << uploaded.back().Msg;
  EXPECT_EQ(map_->Graph().SerializeAsString(), graph.SerializeAsString());
  // Asserted first because the next line dereferences the optional.
  ASSERT_TRUE(runner_->Root().has_value());
  EXPECT_EQ(runner_->Root()->SerializeAsString(), root->SerializeAsString());

  auto [info_ctx, end_info] = WithCancel(Context::Background());
  core::TaskGroup tasks;
  tasks.spawn([&, c = info_ctx](const Context&) { missions_->PublishMissionInfo(c); });
  std::vector<types::CallableResponse> played;
  std::atomic<bool> done{false};
  // Played on a separate task, as this one has to advance the clock and change the mission's
  // status while the call is under way.
  tasks.spawn([&](const Context&) {
    // The payload is not JSON, which does no harm here: this service takes no name and leaves the
    // body unread.
    played = services_.Call("autowalk/startAutowalk", "ignored");
    // Set after played is filled; the main task reads played only once it has seen done.
    done = true;
  });
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Plays() >= 2; }));
  // Ends the mission on the double, after which the service call is expected to return with
  // success.
  runner_->SetStatus(MState::STATUS_SUCCESS);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return done.load(); }));
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(played.back().Status, types::CallableStatusSuccess) << played.back().Msg;
  end_info();
  tasks.stop();
}

TEST_F(AutowalkClientTest, ServicesCheckTheNameAndWrapFailures) {
  // Pins the order as well as the names, so adding or moving a table row needs a change here.
  EXPECT_EQ(services_.order,
            (std::vector<std::string>{"autowalk/downloadAutowalkAndWriteToDisk", "autowalk/readAutowalkFromDiskAndUpload",
                                      "autowalk/startAutowalk", "autowalk/restartAutowalk", "autowalk/stopAutowalk",
                                      "autowalk/pauseAutowalk", "autowalk/deleteAutowalkFromDisk",
                                      "autowalk/deleteAllAutowalksFromDisk"}));
  struct Case {
    const char* service;
    std::string body;
    std::string message;
  };
  // The first four cases are turned down by the handler and carry its bare message. The last two
  // pass its checks and fail in the operation, so their message has the service's own text in
  // front.
  for (const Case& c : {
           Case{"autowalk/downloadAutowalkAndWriteToDisk", "", "invalid request"},
           Case{"autowalk/downloadAutowalkAndWriteToDisk", R"({"autowalkName": 5})", "missing autowalkName parameter"},
           Case{"autowalk/downloadAutowalkAndWriteToDisk", "null", "missing autowalkName parameter"},
           Case{"autowalk/readAutowalkFromDiskAndUpload", "[", "failed to unmarshal request"},
           Case{"autowalk/deleteAutowalkFromDisk", R"({"autowalkName": "x"})",
                "error deleting autowalk from disk: specified autowalk is not saved to disk: x"},
           Case{"autowalk/downloadAutowalkAndWriteToDisk", R"({"autowalkName": ""})",
                "error downloading autowalk and writing to disk: no graph name provided"},
       }) {
    SCOPED_TRACE(c.body);
    const auto responses = services_.Call(c.service, c.body);
    EXPECT_TRUE(services_.closed);
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses.back().Status, types::CallableStatusFailed);
    EXPECT_EQ(responses.back().Msg, c.message);
  }
  // Covers the empty name too: it fails at the map, so the mission is not fetched.
  EXPECT_TRUE(robot_->Calls(tarvo::testing::kMissionGetAsChunks).empty());
}

}  // namespace
}  // namespace tarvo::spot
