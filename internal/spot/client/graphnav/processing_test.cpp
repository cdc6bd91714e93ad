// Map processing against the robot double's scripted answers: the idle
// check, the processing flag, the merge with the stored hints, the answers'
// statuses and the anchoring publisher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bosdyn/api/graph_nav/map_processing.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/graphnav/graphnav_robot_test_util.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace td = tarvo::testing;

// The x value serves as a marker: it tells a new hint for an id from the stored one it replaces.
// Setting an empty id still leaves the anchor present, which the test for missing ids relies on.
gn::WaypointAnchorHint WaypointHint(const std::string& id, double x) {
  gn::WaypointAnchorHint hint;
  hint.mutable_waypoint_anchor()->set_id(id);
  hint.mutable_waypoint_anchor()->mutable_seed_tform_waypoint()->mutable_position()->set_x(x);
  return hint;
}

gn::WorldObjectAnchorHint ObjectHint(const std::string& id) {
  gn::WorldObjectAnchorHint hint;
  hint.mutable_object_anchor()->set_id(id);
  return hint;
}

// Reduces hints to id and x but keeps their order, so a comparison also checks that the request's
// own hints come before the stored ones.
std::vector<std::pair<std::string, double>> Waypoints(const google::protobuf::RepeatedPtrField<gn::WaypointAnchorHint>& hints) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& h : hints) {
    out.emplace_back(h.waypoint_anchor().id(), h.waypoint_anchor().seed_tform_waypoint().position().x());
  }
  return out;
}

// Lets the client's store be compared in the same form as the hints of a sent request.
std::vector<std::pair<std::string, double>> Waypoints(const std::vector<gn::WaypointAnchorHint>& hints) {
  google::protobuf::RepeatedPtrField<gn::WaypointAnchorHint> field(hints.begin(), hints.end());
  return Waypoints(field);
}

using Pairs = std::vector<std::pair<std::string, double>>;

// Both topology methods share one idle check and anchoring has its own, so all three entry points
// are tried.
TEST_F(GraphNavTest, ProcessingIsRefusedWhileNotIdleBeforeAnythingIsSent) {
  idle_ = false;
  auto topology = graphnav_->ProcessMapTopology(Context::Background());
  ASSERT_FALSE(topology.has_value());
  EXPECT_EQ(topology.error().what(), "can't process map topology while spot is not idle");
  auto advanced = graphnav_->ProcessMapTopologyAdvanced(Context::Background(), gn::ProcessTopologyRequest::Params());
  ASSERT_FALSE(advanced.has_value());
  EXPECT_EQ(advanced.error().what(), "can't process map topology while spot is not idle");
  gn::AnchoringHint hint;
  *hint.add_waypoint_anchors() = WaypointHint("a", 1);
  auto anchoring = graphnav_->ProcessMapAnchoring(Context::Background(), hint);
  ASSERT_FALSE(anchoring.has_value());
  EXPECT_EQ(anchoring.error().what(), "can't process map anchoring while spot is not idle");
  EXPECT_TRUE(map_->TopologyRequests().empty());
  EXPECT_TRUE(map_->AnchoringRequests().empty());
  // The idle check runs before the flag is raised and before the hints are merged, so neither the
  // flag nor the store may show a trace of the refused calls.
  EXPECT_FALSE(graphnav_->IsProcessingMap());
  EXPECT_TRUE(graphnav_->Anchorings().WaypointHints.empty());
}

TEST_F(GraphNavTest, TheProcessingFlagIsSetOnlyWhileTheRobotProcesses) {
  ScopedManualClock clock;
  // The delay runs on the manual clock, so the answer is held back until the test moves time
  // forward.
  robot_->Delay(td::kProcessTopology, 5s);
  // Set after result is written. Once the test reads true here, it can read result without a lock.
  std::atomic<bool> done{false};
  Status result = Ok();
  core::TaskGroup tasks;
  // The call blocks until the robot answers, so it needs a task of its own while the test watches
  // the flag and moves the clock.
  tasks.spawn([&](const Context&) {
    result = graphnav_->ProcessMapTopology(Context::Background());
    done = true;
  });
  // Waits until the request has reached the robot. Before that the flag might not be up yet, and
  // the check below would depend on timing.
  ASSERT_TRUE(td::Eventually([&] { return robot_->Held() == 1; }));
  EXPECT_TRUE(graphnav_->IsProcessingMap());
  // The robot answers once its 5 s have passed on the manual clock.
  for (int i = 0; i < 30 && !done.load(); ++i) {
    // Five steps cover the delay, and the bound of 30 stops the loop if the answer never comes.
    // The short real wait after each step gives the other task time to run.
    clock.Advance(1s);
    (void)td::Eventually([&] { return done.load(); }, 50ms);
  }
  ASSERT_TRUE(done.load());
  tasks.stop();
  ASSERT_TRUE(result.has_value()) << result.error().what();
  EXPECT_FALSE(graphnav_->IsProcessingMap());
  // Only the first answer is read and the call is then ended: nothing stays open.
  EXPECT_TRUE(td::Eventually([&] { return robot_->InFlight() == 0; }));

  // The second half takes the error path: a refused status must lower the flag too.
  gn::ProcessTopologyResponse refused;
  refused.set_status(gn::ProcessTopologyResponse::STATUS_INVALID_GRAPH);
  map_->ScriptTopology(refused);
  // Nothing advances the manual clock from here on, so a remaining delay would never pass.
  robot_->Delay(td::kProcessTopology, 0s);
  auto failed = graphnav_->ProcessMapTopology(Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "received not ok status from processing map topology; STATUS_INVALID_GRAPH");
  EXPECT_FALSE(graphnav_->IsProcessingMap());
}

TEST_F(GraphNavTest, TopologyRequestsModifyTheMapAndAnUnmodifiedMapIsNoFailure) {
  // The modified field is left at its default of false, which leads to the branch that only warns.
  gn::ProcessTopologyResponse unmodified;
  unmodified.set_status(gn::ProcessTopologyResponse::STATUS_OK);
  map_->ScriptTopology(unmodified);
  ASSERT_TRUE(graphnav_->ProcessMapTopology(Context::Background()).has_value());
  gn::ProcessTopologyRequest::Params params;
  params.mutable_do_fiducial_loop_closure()->set_value(true);
  params.set_timeout_seconds(5);
  ASSERT_TRUE(graphnav_->ProcessMapTopologyAdvanced(Context::Background(), params).has_value());
  const auto requests = map_->TopologyRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].modify_map_on_server());
  // The simple method leaves the params out altogether, while the advanced one passes on what it
  // was given.
  EXPECT_FALSE(requests[0].has_params());
  EXPECT_TRUE(requests[1].modify_map_on_server());
  EXPECT_TRUE(requests[1].params().do_fiducial_loop_closure().value());
}

TEST_F(GraphNavTest, AnchoringMergesTheRequestsHintsFirstThenTheStoredOnesItDoesNotOverride) {
  // Fills an empty store with a=1, b=2 and dock-1, which the next two requests build on.
  AnchoringParams first;
  first.WaypointAnchors = {std::make_shared<gn::WaypointAnchorHint>(WaypointHint("a", 1)),
                           std::make_shared<gn::WaypointAnchorHint>(WaypointHint("b", 2))};
  first.WorldObjects = {std::make_shared<gn::WorldObjectAnchorHint>(ObjectHint("dock-1"))};
  ASSERT_TRUE(graphnav_->ProcessMapAnchoringAdvanced(Context::Background(), first).has_value());

  // A new hint for a: sent first, followed by the stored b.
  gn::AnchoringHint second;
  *second.add_waypoint_anchors() = WaypointHint("a", 10);
  ASSERT_TRUE(graphnav_->ProcessMapAnchoring(Context::Background(), second).has_value());
  auto requests = map_->AnchoringRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Waypoints(requests[1].initial_hint().waypoint_anchors()), (Pairs{{"a", 10}, {"b", 2}}));
  // The second request named no objects, so this one is the stored dock-1.
  ASSERT_EQ(requests[1].initial_hint().world_objects_size(), 1);
  EXPECT_TRUE(requests[1].modify_anchoring_on_server());
  // The client never sets this field, so it keeps its default of false.
  EXPECT_FALSE(requests[1].stream_intermediate_results());
  // The store now equals the list that was sent: a=10 has replaced a=1, and b is kept behind it.
  EXPECT_EQ(Waypoints(graphnav_->Anchorings().WaypointHints), (Pairs{{"a", 10}, {"b", 2}}));

  // No hints, no parameters: every stored hint, and the optimiser told not to
  // start from the existing anchoring.
  ASSERT_TRUE(graphnav_->ProcessMapAnchoring(Context::Background(), gn::AnchoringHint()).has_value());
  requests = map_->AnchoringRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Waypoints(requests[2].initial_hint().waypoint_anchors()), (Pairs{{"a", 10}, {"b", 2}}));
  // An unset wrapper would also read as false, so its presence is checked first to prove that the
  // client wrote the value.
  ASSERT_TRUE(requests[2].params().has_optimize_existing_anchoring());
  EXPECT_FALSE(requests[2].params().optimize_existing_anchoring().value());
}

TEST_F(GraphNavTest, AnchoringAnswersDecideWhatIsStored) {
  // Both cases below start from a store that holds a=1.
  AnchoringParams stored;
  stored.WaypointAnchors = {std::make_shared<gn::WaypointAnchorHint>(WaypointHint("a", 1))};
  ASSERT_TRUE(graphnav_->ProcessMapAnchoringAdvanced(Context::Background(), stored).has_value());

  // The modified field has a second use: it also picks the id of the hint that is sent, b when
  // false and c when true.
  struct Case {
    const char* name;
    int status;
    bool modified;
    std::string error;
    Pairs stored_after;
  };
  // The cases share one store, so their order matters. The first sends b and leaves b, a. The
  // second sends c, is refused and must find b, a unchanged, with no c. Swapping them would break
  // the expected lists.
  for (const Case& c : {
           Case{"not modified", gn::ProcessAnchoringResponse::STATUS_OK, false,
                "map on server was not modified following map anchoring processing", {{"b", 2}, {"a", 1}}},
           Case{"refused", gn::ProcessAnchoringResponse::STATUS_INVALID_HINTS, true,
                "received not ok status from processing map anchoring; STATUS_INVALID_HINTS", {{"b", 2}, {"a", 1}}},
       }) {
    SCOPED_TRACE(c.name);
    gn::ProcessAnchoringResponse answer;
    answer.set_status(static_cast<gn::ProcessAnchoringResponse::Status>(c.status));
    answer.set_anchoring_on_server_was_modified(c.modified);
    map_->ScriptAnchoring(answer);
    AnchoringParams params;
    params.WaypointAnchors = {std::make_shared<gn::WaypointAnchorHint>(WaypointHint(c.modified ? "c" : "b", 2))};
    auto result = graphnav_->ProcessMapAnchoringAdvanced(Context::Background(), params);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().what(), c.error);
    // Not modified: the hints are stored all the same. Refused: unchanged.
    EXPECT_EQ(Waypoints(graphnav_->Anchorings().WaypointHints), c.stored_after);
  }
}

TEST_F(GraphNavTest, HintsWithoutIdsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    AnchoringParams params;
    std::string error;
  };
  // Has no anchor at all, which the presence check catches. The hint with an empty id does have an
  // anchor and is caught by the id check.
  gn::WaypointAnchorHint no_anchor;
  AnchoringParams empty_waypoint;
  empty_waypoint.WaypointAnchors = {std::make_shared<gn::WaypointAnchorHint>(WaypointHint("", 1))};
  AnchoringParams missing_waypoint;
  missing_waypoint.WaypointAnchors = {std::make_shared<gn::WaypointAnchorHint>(no_anchor)};
  AnchoringParams empty_object;
  empty_object.WorldObjects = {std::make_shared<gn::WorldObjectAnchorHint>(ObjectHint(""))};
  for (const Case& c : {Case{"empty waypoint id", empty_waypoint, "waypoint hint with no ID provided"},
                        Case{"no waypoint anchor", missing_waypoint, "waypoint hint with no ID provided"},
                        Case{"empty object id", empty_object, "world object hint with no ID provided"}}) {
    SCOPED_TRACE(c.name);
    auto result = graphnav_->ProcessMapAnchoringAdvanced(Context::Background(), c.params);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().what(), c.error);
  }
  // Checked after all three cases, so no one of them may have reached the robot.
  EXPECT_TRUE(map_->AnchoringRequests().empty());
  EXPECT_TRUE(graphnav_->Anchorings().WaypointHints.empty());
  // Hints are validated after the flag is raised, so this shows that the early error return lowers
  // it again.
  EXPECT_FALSE(graphnav_->IsProcessingMap());
}

TEST_F(GraphNavTest, TheAnchoringPublisherSendsOnlyWhileSubscribedAndAClearEmptiesTheStore) {
  gn::AnchoringHint hint;
  *hint.add_waypoint_anchors() = WaypointHint("a", 1);
  // Puts a hint in the store before the manual clock takes over and the publisher starts.
  ASSERT_TRUE(graphnav_->ProcessMapAnchoring(Context::Background(), hint).has_value());
  ScopedManualClock clock;
  core::TaskGroup tasks;
  tasks.spawn([this](const Context& c) { graphnav_->PublishCurrentAnchorings(c); });
  // Three intervals go by with no subscriber, and none of them may produce a message.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(kGraphNavPublishInterval);
  }
  EXPECT_TRUE(sourcer_->On(kCurrentAnchoringTopic).empty());
  sourcer_->Subscribe(std::string(kCurrentAnchoringTopic));
  // The publisher looks for subscribers only at its ticks, so the clock has to move on before the
  // first message can appear.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kCurrentAnchoringTopic).empty(); }));
  tasks.stop();
  EXPECT_EQ(sourcer_->On(kCurrentAnchoringTopic)[0], "bosdyn.api.graph_nav.AnchoringHint");

  // Clearing the graph must also drop the remembered hints, or they would be sent again with the
  // next anchoring request.
  ASSERT_TRUE(graphnav_->ClearGraph(Context::Background()).has_value());
  EXPECT_TRUE(graphnav_->Anchorings().WaypointHints.empty());
}

}  // namespace
}  // namespace tarvo::spot
