// The whole Spot client set in the whole agent: the host kind with the
// clients ["all"] makes every sub-client through the set's New and
// CreateSpotClients, as the Spot component does, run by the component
// manager against the robot double; the platform double calls one service of
// each area and each answers from the double.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "bosdyn/api/spot_cam/health.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/spot-host/definition.h"
#include "testing/kinds/spot-host/e2e_setup.h"
#include "testing/kinds/spot-host/platform_calls.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_acquisition.h"
#include "testing/spot/robot_double_graphnav.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_mission_runner.h"
#include "testing/spot/robot_double_payload.h"
#include "testing/spot/robot_double_spotcam.h"
#include "testing/support/temp_dir.h"
#include "spotapi/authorities.h"

namespace tarvo::kinds::spot_host::client_set_e2e {
namespace {

using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::RobotDouble;
namespace td = ::tarvo::testing;

constexpr char kListServiceEntries[] = "/bosdyn.api.DirectoryService/ListServiceEntries";

// The robot's directory as the image client reads it at its dial: the
// robot's own image service.
bosdyn::api::ListServiceEntriesResponse Directory() {
  bosdyn::api::ListServiceEntriesResponse entries;
  auto* image = entries.add_service_entries();
  image->set_name(std::string(spotapi::kImageServiceName));
  image->set_type("bosdyn.api.ImageService");
  image->set_authority(std::string(spotapi::kImageAuthority));
  return entries;
}

bosdyn::api::Payload Attached(const std::string& name) {
  bosdyn::api::Payload payload;
  payload.set_guid("guid-" + name);
  payload.set_name(name);
  payload.set_is_authorized(true);
  payload.set_is_enabled(true);
  return payload;
}

class SpotHostClientSet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(robot_));
    lease_ = td::LeaseModel::Install(*robot_);
    map_ = td::GraphNavModel::Install(*robot_);
    runner_ = td::MissionRunnerModel::Install(*robot_);
    daq_ = td::AcquisitionModel::Install(*robot_);
    payloads_ = td::PayloadModel::Install(*robot_);
    payloads_->SetPayloads({Attached("Spot CAM+IR")});
    cam_ = std::make_unique<td::RobotSpotCam>(*robot_);
    cam_->Defaults();
    ASSERT_NO_FATAL_FAILURE(testutil::StartHostAgent(agent_));
    agent_->RegisterIdentity("token-1");
  }

  json Items() const {
    return json::array({testutil::HostEntry(*robot_, json::array({"all"}), {{"dataAcquisitionUploadDirectory", dir_.path()}}),
                        testutil::ReceiverEntry()});
  }

  std::unique_ptr<RobotDouble> robot_;
  std::shared_ptr<td::LeaseModel> lease_;
  std::shared_ptr<td::GraphNavModel> map_;
  std::shared_ptr<td::MissionRunnerModel> runner_;
  std::shared_ptr<td::AcquisitionModel> daq_;
  std::shared_ptr<td::PayloadModel> payloads_;
  std::unique_ptr<td::RobotSpotCam> cam_;
  td::TempDir dir_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotHostClientSet, EveryAreaAnswersThePlatformThroughTheWholeSet) {
  robot_->Answer(kListServiceEntries, Directory());
  ASSERT_NO_FATAL_FAILURE(testutil::PushHostSettings(*agent_, Items()));

  for (const auto& [tx, service] : std::vector<std::pair<std::string, std::string>>{
           {"time-1", "time/syncTime"},
           // Clearing the map needs the body lease.
           {"lease-1", "lease/acquire"},
           {"graph-1", "graphnav/clearGraph"},
           {"state-1", "missions/getState"},
           {"payloads-1", "payload/listAttachedPayloads"},
           {"temp-1", "spotcam/health/getTemperature"},
           {"dir-1", "directory/listServices"},
       }) {
    SCOPED_TRACE(service);
    const auto [last, payload] = testutil::PlatformCall(*agent_, tx, service, "");
    EXPECT_EQ(last, "result COMPLETE_SUCCESS") << payload;
  }
  const auto [last, listed] = testutil::PlatformCall(*agent_, "payloads-2", "payload/listAttachedPayloads", "");
  ASSERT_EQ(last, "result COMPLETE_SUCCESS");
  const json payloads = json::parse(listed, nullptr, false);
  ASSERT_TRUE(payloads.is_array()) << listed;
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["name"], "Spot CAM+IR");
  // Each reached the robot at its own authority.
  for (const std::string method :
       {"/bosdyn.api.TimeSyncService/TimeSyncUpdate", "/bosdyn.api.graph_nav.GraphNavService/ClearGraph",
        "/bosdyn.api.mission.MissionService/GetState", "/bosdyn.api.PayloadService/ListPayloads",
        "/bosdyn.api.spot_cam.HealthService/GetTemperature"}) {
    const auto calls = robot_->Calls(method);
    ASSERT_FALSE(calls.empty()) << method;
    EXPECT_EQ(calls.back().answered_code, 0) << method;
  }
}

// The image client cannot read the directory when it dials: the set's error
// fails the host's start, which never becomes ready.
TEST_F(SpotHostClientSet, AConstructorThatFailsFailsTheStartWithTheSetsError) {
  robot_->Answer(kListServiceEntries, RobotDouble::Reply::Error(14, "directory down"));
  ASSERT_TRUE(agent_->PushSettings(Items(), "1").has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"error creating spot clients", "error listing image service entries"}));
  EXPECT_EQ(agent_->Logged({"spot is ready"}), 0u);
  // Nothing after the image client was made.
  EXPECT_TRUE(robot_->Calls("/bosdyn.api.TimeSyncService/TimeSyncUpdate").empty());
}

}  // namespace
}  // namespace tarvo::kinds::spot_host::client_set_e2e
