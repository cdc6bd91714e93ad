// The world client against the robot double: world objects, fiducials and
// local grids.
#include "internal/spot/client/world/world_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/local_grid.pb.h"
#include "bosdyn/api/world_object.pb.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/client/test_sourcer.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double_perception.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using tarvo::testing::kGetLocalGrids;
using tarvo::testing::kGetLocalGridTypes;
using tarvo::testing::kListWorldObjects;
using tarvo::testing::LogEntriesWith;
using tarvo::testing::RobotDouble;
using tarvo::testing::RobotPerception;
using tarvo::testing::WorldObjectOf;

// The perception object scripts what the robot double sees, the client under test calls that
// double, and services_ records what the client offers and how its handlers answer.
class WorldClientTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // A fatal assertion in the base set-up ends only that function; without this check the next
    // line could use a robot that was not built.
    ASSERT_FALSE(HasFailure());
    perception_ = std::make_unique<RobotPerception>(*robot_);
    auto client = NewWorldClient(Dial(), log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    // Does nothing when called; the test that counts redials puts its own in its place.
    client_->SetRedialClient(NewRedialClient([] {}, log_));
    client_->OfferServices(services_.face());
  }

  // Members are destroyed in reverse order and before the base, so the client goes before the
  // perception, and both go before the robot they refer to.
  std::unique_ptr<RobotPerception> perception_;
  std::unique_ptr<WorldClient> client_;
  testing::AddedServices services_;
};

TEST_F(WorldClientTest, VisibleFiducialsAreTheObjectsWithATagOtherThanZeroInTheRobotsOrder) {
  // One object without a tag, one with tag 0 and two with real tags. 520 stands before 3, so a
  // result sorted by id would fail.
  perception_->WorldObjects({WorldObjectOf("chair"), WorldObjectOf("tag-zero", 0), WorldObjectOf("dock", 520),
                             WorldObjectOf("door", 3)});
  auto fiducials = client_->GetVisibleFiducials(Context::Background());
  ASSERT_TRUE(fiducials.has_value()) << fiducials.error().what();
  ASSERT_EQ(fiducials->size(), 2u);
  EXPECT_EQ((*fiducials)[0].name(), "dock");
  EXPECT_EQ((*fiducials)[1].name(), "door");
  auto all = client_->ListWorldObjects(Context::Background());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);

  // Asked with the header alone, at the world-object service's authority.
  const auto calls = robot_->Calls(kListWorldObjects);
  // The first recorded call comes from GetVisibleFiducials. It carries no object type, which shows
  // that the filtering happens in the client and not on the robot.
  ASSERT_FALSE(calls.empty());
  bosdyn::api::ListWorldObjectRequest request;
  ASSERT_TRUE(calls[0].Request(request));
  EXPECT_TRUE(request.has_header());
  EXPECT_EQ(request.object_type_size(), 0);
  EXPECT_FALSE(request.has_timestamp_filter());
  EXPECT_EQ(calls[0].authority, spotapi::AuthorityOf("bosdyn.api.WorldObjectService"));

  // The service's answer, in the Spot JSON form.
  auto answers = services_.Call("world/getVisibleFiducials", "");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(services_.closed);
  EXPECT_EQ(answers[0].Status, types::CallableStatusSuccess) << answers[0].Msg;
  // Both sides are parsed before comparing, so key order and spacing do not matter. Field names
  // keep their protobuf spelling and the time stays an object with seconds.
  EXPECT_EQ(nlohmann::json::parse(answers[0].Payload), nlohmann::json::parse(R"([
      {"name":"dock","acquisition_time":{"seconds":1700000000},
       "apriltag_properties":{"tag_id":520,"frame_name_sensor":"fiducial_520"}},
      {"name":"door","acquisition_time":{"seconds":1700000000},
       "apriltag_properties":{"tag_id":3,"frame_name_sensor":"fiducial_3"}}])"));

  // No objects, or none with a tag: an empty list.
  for (const auto& objects : {std::vector<bosdyn::api::WorldObject>{}, {WorldObjectOf("tag-zero", 0)}}) {
    // First a robot that sees nothing, then one whose only tag has id 0; the filter must leave the
    // same result for both.
    perception_->WorldObjects(objects);
    answers = services_.Call("world/getVisibleFiducials", "");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Status, types::CallableStatusSuccess);
    // Compared as text: the payload has to be an empty array, not null and not an empty string.
    EXPECT_EQ(answers[0].Payload, "[]");
  }

  robot_->Answer(kListWorldObjects, RobotDouble::Reply::Error(14, "perception down"));
  answers = services_.Call("world/getVisibleFiducials", "");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
  // The service's prefix comes first, then the gRPC error with its code name and the robot's own
  // message.
  EXPECT_EQ(answers[0].Msg,
            "error getting visible fiducials; err: rpc error: code = Unavailable desc = perception down");
  // The earlier calls succeeded, so the single line belongs to this failure.
  EXPECT_EQ(LogEntriesWith(*log_out_, "error listing world objects").size(), 1u);
}

TEST_F(WorldClientTest, LocalGridsAreAllOrNothing) {
  // types is what the robot lists, in order; failed names those among them that it answers with an
  // error status.
  struct Case {
    const char* what;
    std::vector<std::string> types;
    std::vector<std::string> failed;
  };
  const std::vector<Case> cases = {
      {"every type answered", {"terrain", "obstacle_distance", "no_step"}, {}},
      {"a robot without grid types", {}, {}},
      {"one type of three failed", {"terrain", "obstacle_distance", "no_step"}, {"obstacle_distance"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log grows over all the cases, so each remembers where its own lines start.
    const std::size_t logged = log_out_->lines().size();
    perception_->LocalGrids(c.types, c.failed);
    // Calls add up as well; the difference is what this case sent.
    const std::size_t before = robot_->Calls(kGetLocalGrids).size();
    auto grids = client_->ListLocalGrids(Context::Background());

    // One request per type, in the robot's order.
    const auto calls = robot_->Calls(kGetLocalGrids);
    // Holds for the robot without grid types too: the request is sent, with no entries in it.
    ASSERT_EQ(calls.size(), before + 1);
    bosdyn::api::GetLocalGridsRequest request;
    ASSERT_TRUE(calls.back().Request(request));
    ASSERT_EQ(request.local_grid_requests_size(), static_cast<int>(c.types.size()));
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(request.local_grid_requests(static_cast<int>(i)).local_grid_type_name(), c.types[i]);
    }

    // The lines of this case alone.
    std::vector<nlohmann::json> summary;
    std::vector<nlohmann::json> failures;
    const auto lines = log_out_->lines();
    for (std::size_t i = logged; i < lines.size(); ++i) {
      auto entry = nlohmann::json::parse(lines[i]);
      const std::string msg = entry.value("msg", "");
      // The summary line and the lines for single grids are gathered apart, as one failed listing
      // writes one of the first and one of the second for each bad grid.
      if (msg == "not all get local grid requests were successful") {
        summary.push_back(std::move(entry));
      } else if (msg == "failed to get local grid") {
        failures.push_back(std::move(entry));
      }
    }
    // Cases without a failed type end with the continue; what follows the block is for the failing
    // case alone.
    if (c.failed.empty()) {
      ASSERT_TRUE(grids.has_value()) << grids.error().what();
      ASSERT_EQ(grids->size(), c.types.size());
      for (std::size_t i = 0; i < c.types.size(); ++i) {
        EXPECT_EQ((*grids)[i].local_grid_type_name(), c.types[i]);
      }
      EXPECT_TRUE(summary.empty());
      EXPECT_TRUE(failures.empty());
      continue;
    }
    ASSERT_FALSE(grids.has_value());
    // The kind is what callers match on; the text is checked separately below.
    EXPECT_TRUE(grids.error().is(ErrUnsuccessfulGridResponse));
    EXPECT_EQ(grids.error().what(), "failed to successfully retrieve requested local grids");
    ASSERT_EQ(summary.size(), 1u);
    // One type of three failed. The default of 0 makes a missing field fail as well.
    EXPECT_EQ(summary[0].value("failedRequests", 0), 1);
    // The two grids that arrived are not logged, although they are not returned either.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].value("gridTypeName", ""), "obstacle_distance");
    // The status is logged by its enum name, not as a number.
    EXPECT_EQ(failures[0].value("status", ""), "STATUS_NO_SUCH_GRID");
  }
}

// Listing the types is the first of two calls; when it fails there is nothing to ask for, and its
// error reaches the caller without a prefix. The one failure writes two log lines, one for the
// listing and one for the request that could not be built.
TEST_F(WorldClientTest, AFailedGridTypeListingSendsNoGridRequest) {
  robot_->Answer(kGetLocalGridTypes, RobotDouble::Reply::Error(14, "grids down"));
  auto grids = client_->ListLocalGrids(Context::Background());
  ASSERT_FALSE(grids.has_value());
  EXPECT_EQ(grids.error().what(), "rpc error: code = Unavailable desc = grids down");
  EXPECT_TRUE(robot_->Calls(kGetLocalGrids).empty());
  EXPECT_EQ(LogEntriesWith(*log_out_, "failed to get local grid types").size(), 1u);
  EXPECT_EQ(LogEntriesWith(*log_out_, "failed to build list local grids request").size(), 1u);
}

// A failed pass holds its back-off, and the next period counts from the
// back-off's end: with a 300 ms period and a first back-off of 1 s, a
// failure in the pass at 600 ms makes the next tick 1.9 s, not the 1.8 s
// of the period's own phase.
TEST_F(WorldClientTest, TheGridPollBacksOffAfterAFailureAndCountsItsNextPeriodFromTheBackOffsEnd) {
  using namespace std::chrono_literals;
  // The poll runs on this clock, so its ticks and back-offs happen only when the test advances it.
  ScopedManualClock clock;
  testing::RecordingSourcer sourcer;
  // One bad type is enough to fail the whole listing, and with it the pass.
  perception_->LocalGrids({"terrain", "obstacle"}, {"obstacle"});
  const auto start = clock.steady_now();
  LocalGridsPoll poll(Context::Background(), *client_, sourcer, 300ms, log_);
  // Not subscribed: the tick asks nothing.
  ASSERT_TRUE(clock.WaitForArmed(start + 300ms));
  // Advancing is done only after the poll has armed its timer for the tick; moving the clock
  // earlier could race with the poll's thread and shift the times that follow.
  clock.Advance(300ms);
  ASSERT_TRUE(clock.WaitForArmed(start + 600ms));
  EXPECT_TRUE(robot_->Calls(kGetLocalGrids).empty());

  // Subscribed between two ticks, so the tick at 600 ms is the first to reach the robot.
  sourcer.Subscribe(std::string(kLocalGridsTopic));
  clock.Advance(300ms);
  // The failed pass at 600 ms waits for 1 s, so the next timer is due at 1600 ms. The ticks that
  // would fall in between, from 900 ms on, make no calls.
  ASSERT_TRUE(clock.WaitForArmed(start + 1600ms));
  EXPECT_EQ(robot_->Calls(kGetLocalGrids).size(), 1u);
  EXPECT_EQ(LogEntriesWith(*log_out_, "error retrieving grids").size(), 1u);
  clock.Advance(1s);
  // At 1600 ms the back-off ends and the period starts anew: 1600 + 300 = 1900. In the old phase
  // of 600, 900, 1200, 1500 it would have been 1800.
  ASSERT_TRUE(clock.WaitForArmed(start + 1900ms));
  // Reaching 1600 ms ended the wait and no more; the robot is asked again only on the next tick.
  EXPECT_EQ(robot_->Calls(kGetLocalGrids).size(), 1u);

  // Every grid answers: published, logged no more. (The pass that restarted
  // the period may still be returning when the clock reaches 1.9 s, which
  // skips that tick: the clock moves on until the grids arrive.)
  perception_->LocalGrids({"terrain", "obstacle"});
  bool published = false;
  for (int i = 0; i < 5 && !published; ++i) {
    clock.Advance(300ms);
    published = tarvo::testing::Eventually([&] { return !sourcer.On(kLocalGridsTopic).empty(); }, 1s);
  }
  ASSERT_TRUE(published);
  // Both grids arrive in one message, not in one each.
  EXPECT_EQ(sourcer.On(kLocalGridsTopic).front().size(), 2u);
  // Still the single line of the failure; the passes that worked added none.
  EXPECT_EQ(LogEntriesWith(*log_out_, "error retrieving grids").size(), 1u);
  // Stops the passes while the sourcer and the client they refer to still exist.
  poll.stop();
}

// The two omissions show at different moments: a missing redial client leaves a client that
// VerifyCallbacks rejects, while a missing dial function already fails the construction.
TEST_F(WorldClientTest, VerifyCallbacksNamesWhatIsMissing) {
  auto bare = NewWorldClient(Dial(), log_);
  ASSERT_TRUE(bare.has_value());
  auto missing = (*bare)->VerifyCallbacks();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "nil redialClient");
  EXPECT_TRUE(client_->VerifyCallbacks().has_value());
  auto undialled = NewWorldClient(DialFunc(), log_);
  ASSERT_FALSE(undialled.has_value());
  EXPECT_EQ(undialled.error().what(), "nil dialFunc");
}

// Each of the three calls is refused in turn, and the count is waited for after each, so a redial
// can be traced to the call that asked for it.
TEST_F(WorldClientTest, AnUnauthenticatedAnswerOfEveryCallAsksForARedial) {
  std::atomic<int> redials{0};
  client_->SetRedialClient(NewRedialClient([&redials] { ++redials; }, log_));
  // Code 16 is gRPC's UNAUTHENTICATED.
  const auto expired = RobotDouble::Reply::Error(16, "token expired");
  robot_->Answer(kListWorldObjects, expired);
  EXPECT_FALSE(client_->GetVisibleFiducials(Context::Background()).has_value());
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return redials.load() == 1; }));
  robot_->Answer(kGetLocalGridTypes, expired);
  EXPECT_FALSE(client_->ListLocalGrids(Context::Background()).has_value());
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return redials.load() == 2; }));
  // The type listing has to work again, or ListLocalGrids would stop before its second call, the
  // one tested here.
  perception_->LocalGrids({"terrain"});
  // Clears the handler first, so that the expired answer set next, not the scripted grids, is what
  // the call meets.
  robot_->Handle(kGetLocalGrids, nullptr);
  robot_->Answer(kGetLocalGrids, expired);
  auto grids = client_->ListLocalGrids(Context::Background());
  ASSERT_FALSE(grids.has_value());
  EXPECT_EQ(grids.error().what(), "rpc error: code = Unauthenticated desc = token expired");
  // The third redial comes from the second call inside ListLocalGrids, which shows that both calls
  // there carry the redial client.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return redials.load() == 3; })) << redials.load();
}

}  // namespace
}  // namespace tarvo::spot
