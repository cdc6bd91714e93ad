// The point-cloud client against the robot double: sources, clouds in
// several answers saved as PLY files, and the services' request checks.
#include "internal/spot/client/pointcloud/pointcloud_client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bosdyn/api/point_cloud.pb.h"
#include "internal/spot/client/test_robot.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double_perception.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using bosdyn::api::PointCloudResponse;
using tarvo::testing::CloudResponse;
using tarvo::testing::kGetPointCloud;
using tarvo::testing::kListPointCloudSources;
using tarvo::testing::LogEntriesWith;
using tarvo::testing::PlyPoints;
using tarvo::testing::RobotDouble;
using tarvo::testing::RobotPerception;
using tarvo::testing::XyzCloud;
using Points = std::vector<std::array<float, 3>>;

// Values such as 0.1f and 3e-5f have no exact binary form, and 1e7f lies far from them in size.
// They show whether the text of the PLY file keeps enough digits to read back the very same
// floats.
const Points kFront = {{1.5f, -2.25f, 0.1f}, {3e-5f, 1e7f, -0.5f}};
// One point against the two of kFront, so a swapped order of the clouds shows in the saved file.
const Points kBack = {{0.3f, 0.6f, 0.9f}};

class PointCloudClientTest : public testing::LoggedInRobot {
 protected:
  // The robot's answers are set up before the client dials, and the services are offered last, on
  // a client that is ready to serve them.
  void SetUp() override {
    LoggedInRobot::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so this check stops the rest
    // from running on a half-made robot.
    ASSERT_FALSE(HasFailure());
    perception_ = std::make_unique<RobotPerception>(*robot_);
    // A null sourcer will do, since the client only stores it.
    auto client = NewPointCloudClient(Dial(), nullptr, log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    // This redial does nothing; the redial test puts a counting one in its place.
    client_->SetRedialClient(NewRedialClient([] {}, log_));
    client_->OfferServices(services_.face());
  }

  std::unique_ptr<RobotPerception> perception_;
  std::unique_ptr<PointCloudClient> client_;
  // Declared after client_, so it is destroyed before the client.
  testing::AddedServices services_;
  tarvo::testing::TempDir dir_;
};

TEST_F(PointCloudClientTest, ACloudInSeveralAnswersIsSavedAsOnePlyFileInOrder) {
  perception_->PointClouds({"velodyne"}, {CloudResponse(XyzCloud("velodyne", kFront)),
                                          CloudResponse(XyzCloud("velodyne", kBack))});
  const std::string path = dir_ / "scan.ply";
  // The "extra" key shows that unknown keys do not make the request fail.
  auto saved = services_.Call("pointcloud/savePointCloudToDisk",
                              R"({"pointCloudSource":"velodyne","filePath":")" + path + R"(","extra":1})");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(services_.closed);
  EXPECT_EQ(saved[0].Status, types::CallableStatusSuccess) << saved[0].Msg;
  EXPECT_EQ(saved[0].TxID, "tx-1");

  const auto points = PlyPoints(tarvo::testing::ReadFile(path));
  ASSERT_TRUE(points.has_value());
  // Two points of kFront followed by one of kBack make three, compared exactly and in order.
  Points expected = kFront;
  expected.insert(expected.end(), kBack.begin(), kBack.end());
  EXPECT_EQ(*points, expected);

  // One request for the one source, nothing else set.
  const auto calls = robot_->Calls(kGetPointCloud);
  // A count of one shows that both clouds came as responses within a single answer, not through a
  // request for each.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authority, spotapi::AuthorityOf("bosdyn.api.PointCloudService"));
  bosdyn::api::GetPointCloudRequest request;
  ASSERT_TRUE(calls[0].Request(request));
  ASSERT_EQ(request.point_cloud_requests_size(), 1);
  EXPECT_EQ(request.point_cloud_requests(0).point_cloud_source_name(), "velodyne");
  // Unset proto3 scalars read as zero, so these two checks show that the client asks for neither a
  // cloud type nor downsampling.
  EXPECT_EQ(request.point_cloud_requests(0).cloud_type(), 0);
  EXPECT_EQ(request.point_cloud_requests(0).downsample_rate(), 0.0);
}

TEST_F(PointCloudClientTest, AnAnswerThatCannotBeWrittenLeavesNoFileAtThePath) {
  PointCloudResponse failed;
  failed.set_status(PointCloudResponse::STATUS_SOURCE_DATA_ERROR);
  // The status is good but the other kind of cloud is set, so has_point_cloud() is false and the
  // client hands the writer a null pointer.
  PointCloudResponse lidar;
  lidar.set_status(PointCloudResponse::STATUS_OK);
  lidar.mutable_lidar_cloud();
  auto negative = XyzCloud("velodyne", kBack);
  negative.set_num_points(-1);
  // The data holds two points of three 4-byte floats, 24 bytes, while the count claims three
  // points, which need 36.
  auto short_data = XyzCloud("velodyne", kFront);
  short_data.set_num_points(3);
  auto huge = XyzCloud("velodyne", {});
  // 1,800,000 points of 12 bytes are 21,600,000 bytes, so count and data agree and the size of the
  // message is what makes the call fail.
  huge.set_num_points(1'800'000);
  huge.set_data(std::string(21'600'000, '\0'));

  // The error is compared as a prefix, which leaves room for details that follow it.
  struct Case {
    const char* what;
    std::vector<PointCloudResponse> responses;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a failed status after a good cloud",
       {CloudResponse(XyzCloud("velodyne", kFront)), failed},
       "error getting point cloud; status: STATUS_SOURCE_DATA_ERROR"},
      {"a lidar cloud", {lidar}, "unsupported pointcloud encoding format: ENCODING_UNKNOWN for point cloud source: "},
      {"a negative point count",
       {CloudResponse(negative)},
       "invalid point cloud length; negative number of points: -1 for point cloud source: velodyne"},
      {"fewer bytes than points", {CloudResponse(short_data)}, "unable to decode xyz from bytes: "},
      {"an answer above the receive limit", {CloudResponse(huge)}, "rpc error: code = ResourceExhausted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the robot's answers for this case, while the path stays the same for all of them.
    perception_->PointClouds({"velodyne"}, c.responses);
    const std::string path = dir_ / "scan.ply";
    auto saved = client_->SavePointCloudToDisk(Context::Background(), "velodyne", path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().what().starts_with(c.error)) << saved.error().what();
    EXPECT_FALSE(std::filesystem::exists(path));
    // Looks at the whole directory, since a partial file under another name would slip past the
    // check of the path.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "no temporary file is left";
  }
  // Among the five cases only the first carries a failed status, and the client returns at the
  // first one it meets, hence a single entry.
  EXPECT_EQ(LogEntriesWith(*log_out_, "not ok status received getting point cloud").size(), 1u);
}

TEST_F(PointCloudClientTest, TheSaveServiceChecksItsRequestInOrderBeforeAskingTheRobot) {
  struct Case {
    std::string payload;
    std::string message;
  };
  // The cases follow the order of the checks: empty payload, broken JSON, JSON of the wrong kind,
  // then filePath before pointCloudSource. Both null and {} lack the two keys, and the message
  // names filePath because it is looked up first.
  const std::vector<Case> cases = {
      {"", "invalid request"},
      {"{\"filePath\":", "failed to unmarshal request: err: "},
      {"[\"a\"]", "failed to unmarshal request: err: "},
      {"null", "missing filePath parameter"},
      {"{}", "missing filePath parameter"},
      {R"({"filePath":5,"pointCloudSource":"velodyne"})", "missing filePath parameter"},
      {R"({"filePath":"/tmp/x.ply"})", "missing pointCloudSource parameter"},
      {R"({"filePath":"/tmp/x.ply","pointCloudSource":["velodyne"]})", "missing pointCloudSource parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto answers = services_.Call("pointcloud/savePointCloudToDisk", c.payload);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(services_.closed);
    EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
    EXPECT_TRUE(answers[0].Msg.starts_with(c.message)) << answers[0].Msg;
    // An expected text ending in ": " is a prefix that the decoder's own words must follow, so the
    // message has to be longer than it. For the others it is enough that the message is not empty.
    EXPECT_GT(answers[0].Msg.size(), c.message.ends_with(": ") ? c.message.size() : 0u) << "the decoder's text";
  }
  // None of the refused requests reached the robot.
  EXPECT_TRUE(robot_->Calls(kGetPointCloud).empty());

  // Empty texts pass the checks; the robot's failure is named.
  robot_->Answer(kGetPointCloud, RobotDouble::Reply::Error(5, "no such source"));
  auto answers = services_.Call("pointcloud/savePointCloudToDisk", R"({"filePath":"","pointCloudSource":""})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Msg,
            "error saving point cloud to disk; err: rpc error: code = NotFound desc = no such source");
  // The one call comes from the empty texts, as the refused requests above sent none.
  EXPECT_EQ(robot_->Calls(kGetPointCloud).size(), 1u);
}

TEST_F(PointCloudClientTest, TheSourcesServiceAnswersTheListOrNullOrTheRobotsError) {
  // The order is compared as well as the names, so OfferServices must keep offering the save
  // service first.
  EXPECT_EQ(services_.order,
            (std::vector<std::string>{"pointcloud/savePointCloudToDisk", "pointcloud/listPointCloudSources"}));
  struct Case {
    std::vector<std::string> sources;
    std::string payload;
  };
  // Two sources come back as a JSON array in the robot's order; no sources give the text null, not
  // an empty array.
  for (const auto& c : {Case{{"velodyne", "front"}, R"([{"name":"velodyne"},{"name":"front"}])"}, Case{{}, "null"}}) {
    perception_->PointClouds(c.sources, {});
    auto answers = services_.Call("pointcloud/listPointCloudSources", "");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Status, types::CallableStatusSuccess) << answers[0].Msg;
    EXPECT_EQ(answers[0].Payload, c.payload);
  }
  // A robot without a point-cloud service: both services name the error.
  robot_->Answer(kListPointCloudSources, RobotDouble::Reply::Error(12, "no lidar"));
  robot_->Answer(kGetPointCloud, RobotDouble::Reply::Error(12, "no lidar"));
  auto listed = services_.Call("pointcloud/listPointCloudSources", "");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Msg, "error listing point cloud sources; err: rpc error: code = Unimplemented desc = no lidar");
  auto saved = services_.Call("pointcloud/savePointCloudToDisk",
                              R"({"filePath":")" + std::string(dir_ / "x.ply") + R"(","pointCloudSource":"velodyne"})");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Msg, "error saving point cloud to disk; err: rpc error: code = Unimplemented desc = no lidar");
}

TEST_F(PointCloudClientTest, AnUnauthenticatedAnswerOfEitherCallAsksForARedial) {
  // Atomic because the redial may run on another thread, which is also why the checks below wait
  // with Eventually.
  std::atomic<int> redials{0};
  client_->SetRedialClient(NewRedialClient([&redials] { ++redials; }, log_));
  // Code 16 is gRPC's Unauthenticated, the answer that asks for a redial.
  robot_->Answer(kListPointCloudSources, RobotDouble::Reply::Error(16, "token expired"));
  robot_->Answer(kGetPointCloud, RobotDouble::Reply::Error(16, "token expired"));
  EXPECT_FALSE(client_->ListPointCloudSources(Context::Background()).has_value());
  // Waiting for the first redial before the second call ties each count to its own call: one after
  // the listing, two after the save.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return redials.load() == 1; }));
  const std::string path = dir_ / "x.ply";
  EXPECT_FALSE(client_->SavePointCloudToDisk(Context::Background(), "velodyne", path).has_value());
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return redials.load() == 2; })) << redials.load();
  // The RPC error returns before the writer is reached, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tarvo::spot
