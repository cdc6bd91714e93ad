// The GraphNav client's construction, its injected functions, the clear and
// the seed-to-waypoint transforms, against the robot double.
#include "internal/spot/client/graphnav/graphnav_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "internal/spot/client/graphnav/graphnav_robot_test_util.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using nlohmann::json;

// The checks run in a fixed order and report only the first gap, so each setter uncovers the next
// message. The dial function is given at construction, so with the other two set nothing is left
// to report.
TEST_F(GraphNavTest, VerifyCallbacksNamesTheIdleFunctionFirstThenTheRedialClient) {
  auto made = NewGraphNavClient(ctx_, "tarvo-test", lease_.get(), time_.get(), client_.get(), nullptr, Dial(), sourcer_, 0,
                                [map = map_] { return map->SoftwareVersion(); }, log_);
  ASSERT_TRUE(made.has_value()) << made.error().what();
  // The first star opens the Result and the second the unique_ptr; the client stays owned by made,
  // which must outlive this reference.
  auto& client = **made;
  EXPECT_EQ(client.VerifyCallbacks().error().what(), "nil isIdleFunc");  // the redial client is missing too
  client.SetIsIdleFunc([] { return true; });
  EXPECT_EQ(client.VerifyCallbacks().error().what(), "nil redialClient");
  client.SetRedialClient(NewRedialClient([] {}, log_));
  EXPECT_TRUE(client.VerifyCallbacks().has_value());
}

TEST_F(GraphNavTest, ConstructionFailsWithoutAConfigurationManagerOrADial) {
  // A background context carries no registry, so the configuration group cannot be made even
  // though the dial function given here works. The software version function may be empty because
  // it is asked only before graph transfers.
  auto no_manager = NewGraphNavClient(Context::Background(), "tarvo-test", lease_.get(), time_.get(), client_.get(), nullptr, Dial(),
                                      sourcer_, 0, nullptr, log_);
  ASSERT_FALSE(no_manager.has_value());
  EXPECT_EQ(no_manager.error().what(), "unable to access item in dependency registry");

  // Here the context does hold the configuration manager, which leaves the dial as the only step
  // that can fail. Its error must come back word for word, without a prefix.
  auto no_dial = NewGraphNavClient(
      ctx_, "tarvo-test", lease_.get(), time_.get(), client_.get(), nullptr,
      [](std::string_view) -> Result<Channel> { return Fail("no route to robot"); }, sourcer_, 0, nullptr, log_);
  ASSERT_FALSE(no_dial.has_value());
  EXPECT_EQ(no_dial.error().what(), "no route to robot");
}

TEST(AnchorToWaypointTransforms, StampsAreCreationTimesAndEveryTransformIsStatic) {
  gn::Graph graph;
  AddWaypoint(graph, "plain");  // no annotations: the epoch
  auto* dated = AddWaypoint(graph, "dated", "", "named");
  dated->mutable_annotations()->mutable_creation_time()->set_seconds(1700000000);
  for (const char* id : {"plain", "dated"}) {
    auto* anchor = graph.mutable_anchoring()->add_anchors();
    anchor->set_id(id);
    // Different offsets, 1 for "plain" and 2 for "dated", show that each anchor is stored under
    // its own waypoint id.
    anchor->mutable_seed_tform_waypoint()->mutable_position()->set_x(id[0] == 'p' ? 1 : 2);
    anchor->mutable_seed_tform_waypoint()->mutable_rotation()->set_w(1);
  }
  auto tree = BuildAnchorToWaypointTransforms(&graph);
  ASSERT_TRUE(tree.has_value()) << tree.error().what();
  // Static: found at any time, long after and long before the stamps.
  for (auto at : {transform::TimePoint{}, transform::TimePoint(std::chrono::hours(24 * 365 * 80))}) {
    auto plain = (*tree)->LookupTransform("seed", "plain", at);
    ASSERT_TRUE(plain.has_value()) << plain.error().what();
    EXPECT_DOUBLE_EQ(plain->Translation->X, 1);
    auto found = (*tree)->LookupTransform("seed", "dated", at);
    ASSERT_TRUE(found.has_value()) << found.error().what();
    EXPECT_DOUBLE_EQ(found->Translation->X, 2);
  }
  // A null graph is no error: the result is a usable tree that knows no frames, so only the lookup
  // fails.
  auto empty = BuildAnchorToWaypointTransforms(nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE((*empty)->LookupTransform("seed", "plain", transform::TimePoint{}).has_value());
}

TEST(AnchorToWaypointTransforms, AnAnchorWithoutItsWaypointFailsTheWholeTree) {
  gn::Graph graph;
  AddWaypoint(graph, "w1");
  // This valid anchor comes first, so the failure below shows that no partly built tree is
  // returned.
  graph.mutable_anchoring()->add_anchors()->set_id("w1");
  graph.mutable_anchoring()->add_anchors()->set_id("gone");
  auto tree = BuildAnchorToWaypointTransforms(&graph);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().what(), "no waypoint found for anchor: gone");
}

TEST_F(GraphNavTest, ClearEmptiesTheStoreAndPublishesTheEmptyGraphEvenWhenTheRobotRefuses) {
  SmallMap();
  // The store is filled first, as the checks for emptiness would otherwise hold without any clear.
  ASSERT_TRUE(graphnav_->DownloadAndStoreFullGraph(Context::Background()).has_value());
  ASSERT_NE(graphnav_->StoredGraph().Graph, nullptr);
  // The call itself still succeeds and only the status inside the answer reports the refusal,
  // which ClearGraph does not turn into an error.
  map_->SetClearStatus(gn::ClearGraphResponse::STATUS_UNKNOWN);  // refused in the answer only
  sourcer_->Subscribe(std::string(kGraphTopic));
  sourcer_->Subscribe(std::string(kGraphGeojsonTopic));

  ASSERT_TRUE(graphnav_->ClearGraph(Context::Background()).has_value());

  const FullGraph stored = graphnav_->StoredGraph();
  EXPECT_EQ(stored.Graph, nullptr);
  EXPECT_TRUE(stored.WaypointSnapshotResponses.empty());
  EXPECT_TRUE(stored.EdgeSnapshotResponses.empty());
  const auto graphs = sourcer_->On(kGraphTopic);
  ASSERT_EQ(graphs.size(), 1u);
  // With no graph stored the raw topic carries JSON null, while the GeoJSON topic still carries a
  // complete collection with no features and no "crs" member.
  EXPECT_TRUE(graphs[0].is_null());
  const auto geojson = sourcer_->On(kGraphGeojsonTopic);
  ASSERT_EQ(geojson.size(), 1u);
  EXPECT_EQ(geojson[0], json::parse(R"({"type": "FeatureCollection", "features": []})"));
  // The clear carried a sublease of the held lease.
  const auto calls = robot_->Calls(tarvo::testing::kGraphNavClearGraph);
  ASSERT_EQ(calls.size(), 1u);
  gn::ClearGraphRequest request;
  ASSERT_TRUE(calls[0].Request(request));
  EXPECT_EQ(request.lease().sequence_size(), 3);
}

TEST_F(GraphNavTest, AFailedClearLeavesTheStoreAlone) {
  SmallMap();
  ASSERT_TRUE(graphnav_->DownloadAndStoreFullGraph(Context::Background()).has_value());
  // Code 14 is gRPC's UNAVAILABLE. Unlike a refusal inside an answer, this fails the call itself,
  // so the error reaches the caller and the stored map stays.
  robot_->Enqueue(tarvo::testing::kGraphNavClearGraph, tarvo::testing::RobotDouble::Reply::Error(14, "robot away"));
  auto cleared = graphnav_->ClearGraph(Context::Background());
  ASSERT_FALSE(cleared.has_value());
  EXPECT_NE(cleared.error().what().find("robot away"), std::string::npos);
  EXPECT_NE(graphnav_->StoredGraph().Graph, nullptr);
}

}  // namespace
}  // namespace tarvo::spot
