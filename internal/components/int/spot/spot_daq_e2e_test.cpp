// Captures stored at the robot, in the whole agent: the Spot component with
// its periodic download of captures against the robot double, a stand-in for the map's position service, and the platform double
// subscribed to the alert topic through the telemetry sender.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bosdyn/api/alerts.pb.h"
#include "bosdyn/api/data_acquisition_store.pb.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "internal/shared/embedded-types/callable.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/kinds/map-standin/component.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_acquisition.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::spot::daq_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

// The stream the telemetry sender opens at the platform double. RunSpot waits for it, so that a
// subscription pushed afterwards has an open stream to travel on.
constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kAlertTopic = "data/alert";

// Runs Spot with its periodic download on. SetUp pushes no settings: each test starts the
// component through RunSpot, which lets a test start and stop it repeatedly within one agent.
class SpotDataAcquisition : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(robot_));
    daq_ = robot_.daq;
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_.robot, {kinds::map_standin::Definition()}));
    target_ = dir_.path() + "/captures";
  }

  // Members are destroyed in reverse order, which would take dir_ away before agent_. Resetting
  // the agent first ends the downloads while their target directory still exists.
  void TearDown() override { testutil::ResetAgent(agent_); }

  // The flag reaches the Spot entry alone. The map and the telemetry sender stay enabled in both
  // forms, so pushing Items(false) stops Spot and leaves the rest of the agent running.
  json Items(bool enabled) const {
    return json::array({testutil::SpotEntry(*robot_.robot,
                                            {{"dataAcquisitionUploadDirectory", target_},
                                             {"automaticallyDownloadNewData", true},
                                             {"downloadNewDataPeriod", 100},
                                             {"automaticDownloadFileAttributes", {{"site", "north"}}}},
                                            enabled),
                        {{"id", "map-standin"}, {"enabled", true}, {"settings", {{"name", "map"}}}},
                        testutil::TelemetrySenderEntry(*agent_)});
  }

  // Returns once the whole path works: components running, Spot ready, telemetry stream open and
  // map answering. A caller that runs Spot again in the same agent passes a new settings version
  // and a ready count one higher than before.
  void RunSpot(const std::string& version = "1", std::size_t ready = 1) {
    ASSERT_TRUE(agent_->PushSettings(Items(true), version).has_value());
    ASSERT_TRUE(agent_->WaitForState("map-standin:map", "running"));
    ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForSpotReady(*agent_, ready));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    // The capture test expects the map's pose in the file attributes, so the position service must
    // already answer with success before anything is stored. The emptiness check comes before
    // back(), which needs at least one response.
    ASSERT_TRUE(Eventually([&] {
      auto position = agent_->Call("map", "position/get", "null");
      return position && !position->empty() && position->back().Status == types::CallableStatusSuccess;
    }));
  }

  std::vector<json> Alerts() {
    return ::tarvo::testing::ReceivedOn(agent_->platform(), kKind, kAlertTopic);
  }

  testutil::Robot robot_;
  std::shared_ptr<::tarvo::testing::AcquisitionModel> daq_;
  std::unique_ptr<AgentHarness> agent_;
  ::tarvo::testing::TempDir dir_;
  std::string target_;
};

// Follows one capture from the robot's store to a file with extended attributes, and its alert on
// to the platform.
TEST_F(SpotDataAcquisition, StoredCaptureBecomesFilesAndItsAlertReachesThePlatform) {
  ASSERT_NO_FATAL_FAILURE(RunSpot());
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/spot/" + std::string(kAlertTopic) + "?dqp=FIFO&ttl=1m"}).has_value());

  // A capture without position data: an image, its metadata and an alert.
  const auto piece = [](const std::string& channel, const std::string& name) {
    // All three pieces carry the same action name, group name and timestamp and differ only in
    // channel and data name. That shared action id is what ties the metadata and the alert to the
    // image.
    bosdyn::api::QueryStoredCaptureResult r;
    auto* id = r.mutable_data_id();
    id->mutable_action_id()->set_action_name("inspect");
    id->mutable_action_id()->set_group_name("round");
    id->mutable_action_id()->mutable_timestamp()->set_seconds(1700000000);
    id->set_channel(channel);
    id->set_data_name(name);
    return r;
  };
  // The image is the piece that becomes the file; FORMAT_JPEG shows up as the .jpg ending of the
  // expected name.
  auto image = piece("cam", "ptz");
  image.mutable_image()->mutable_image()->set_format(bosdyn::api::Image::FORMAT_JPEG);
  image.mutable_image()->mutable_image()->set_data("JPEG");
  auto metadata = piece("metadata", "metadata");
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                  R"({"gauge": 4.5})", metadata.mutable_metadata()->mutable_metadata()->mutable_data())
                  .ok());
  auto alert = piece("alerts", "alert");
  auto* data = alert.mutable_alert_data()->mutable_alert_data();
  data->set_source("S");
  data->set_title("hot");
  data->set_severity(bosdyn::api::AlertData::SEVERITY_LEVEL_ERROR);
  // The subscription reaches the component before the capture is stored.
  ASSERT_TRUE(Eventually([&] {
    const auto spot = testutil::FindSpot(*agent_);
    return spot != nullptr && spot->CheckForTopicSubscribers("data/alert");
  }, kTestWait));
  daq_->Store(image);
  daq_->Store(metadata);
  daq_->Store(alert);

  // Built from the action id and the data id: action "inspect", group "round", 1700000000 s
  // written as 1700000000000000000 ns, channel "cam", data name "ptz".
  const std::string name = "inspect_round_1700000000000000000_cam_ptz_1.jpg";
  const std::string path = target_ + "/" + name;
  // The attributes below are read once, without retrying, so both the file and the alert have to
  // be there first.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }, kTestWait));
  ASSERT_TRUE(Eventually([&] { return !Alerts().empty(); }, kTestWait));

  auto attrs = files::ExtendedAttributeList(path);
  ASSERT_TRUE(attrs.status.has_value());
  // Each attribute has a different source: "site" comes from the configured
  // automaticDownloadFileAttributes, "spot-gauge" from the metadata's gauge field, the severity
  // from the alert piece and the timestamp from the action id.
  EXPECT_EQ(attrs.values["site"], "north");
  EXPECT_EQ(attrs.values["spot-gauge"], "4.5");
  EXPECT_EQ(attrs.values["spot-alert-severity"], "SEVERITY_LEVEL_ERROR");
  EXPECT_EQ(attrs.values["timestamp"], "1700000000000000000");
  // No pose came with the capture: the position is the map's.
  const std::map<std::string, std::string> pose = {{"frame-id", "odom"}, {"x", "1"},  {"y", "2"},  {"z", "0.5"},
                                                   {"qx", "0"},          {"qy", "0"}, {"qz", "0"}, {"qw", "1"}};
  for (const auto& [k, v] : pose) {
    EXPECT_EQ(attrs.values[k], v) << k;
  }

  const auto alerts = Alerts();
  // The download keeps running after the capture was fetched, so a count of one also shows that no
  // later pass had published the alert again by then.
  ASSERT_EQ(alerts.size(), 1U);
  // The alert names its image by file name only, without the directory. It was given no additional
  // data, which arrives as an empty object and not as a missing key.
  EXPECT_EQ(alerts[0], (json{{"source", "S"},
                             {"title", "hot"},
                             {"additional_data", json::object()},
                             {"severity", "SEVERITY_LEVEL_ERROR"},
                             {"filename", name}}));
}

TEST_F(SpotDataAcquisition, PeriodicDownloadLeavesNothingBehindWhenTheComponentStops) {
  // Both counters live outside the lambda, so they go on across its calls. The first run uses
  // settings versions 1 and 2, the second 3 and 4, while the ready count goes 1, 2.
  int version = 0;
  std::size_t runs = 0;
  const auto run_once = [&] {
    ++version;
    RunSpot(std::to_string(version), ++runs);
    // The robot double outlives the runs and its query count keeps growing, so each run measures
    // from its own start. With 4 queries seen, the wait ends at 7, which shows the download
    // repeating before the component is stopped.
    const std::size_t queried = daq_->Queries().size();
    ASSERT_TRUE(Eventually([&] { return daq_->Queries().size() >= queried + 3; }, kTestWait));
    ASSERT_NO_FATAL_FAILURE(testutil::StopSpot(*agent_, Items(false), std::to_string(++version), runs));
  };
  ASSERT_NO_FATAL_FAILURE(testutil::ExpectRunsGiveBackThreadsAndDescriptors(run_once));
}

}  // namespace
}  // namespace tarvo::kinds::spot::daq_e2e
