// The whole Spot client set in the whole agent: the Spot component makes
// every sub-client through the set's New and CreateSpotClients, run by the
// component manager against the robot double with a Spot CAM attached; the platform double calls one service of
// each area and each answers from the double.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "bosdyn/api/spot_cam/health.pb.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "spotapi/authorities.h"
#include "testing/agent_harness.h"
#include "testing/spot/robot_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::spot::client_set_e2e {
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

class SpotClientSet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The payload "Spot CAM+IR" is attached.
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_, true));
    robot_ = spot_.robot.get();
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  json Items() const {
    return json::array({testutil::SpotEntry(*robot_, {{"dataAcquisitionUploadDirectory", dir_.path()}}),
                        testutil::ReceiverEntry()});
  }

  testutil::Robot spot_;
  RobotDouble* robot_ = nullptr;
  td::TempDir dir_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotClientSet, EveryAreaAnswersThePlatformThroughTheWholeSet) {
  robot_->Answer(kListServiceEntries, Directory());
  ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, Items()));

  for (const auto& [tx, service] : std::vector<std::pair<std::string, std::string>>{
           {"time-1", "time/syncTime"},
           // Clearing the map needs the body lease.
           {"lease-1", "lease/acquire"},
           {"graph-1", "graphnav/clearGraph"},
           {"state-1", "missions/getState"},
           {"payloads-1", "payload/listAttachedPayloads"},
           {"temp-1", "spotcam/health/getTemperature"},
           {"dir-1", "directory/listServices"},
           {"daq-1", "data/getTargetDirectory"},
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
// fails the component's start, which never becomes ready.
TEST_F(SpotClientSet, AConstructorThatFailsFailsTheStartWithTheSetsError) {
  robot_->Answer(kListServiceEntries, RobotDouble::Reply::Error(14, "directory down"));
  ASSERT_TRUE(agent_->PushSettings(Items(), "1").has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"error creating spot clients", "error listing image service entries"}));
  EXPECT_EQ(agent_->Logged({"spot is ready"}), 0u);
  // Nothing after the image client was made.
  EXPECT_TRUE(robot_->Calls("/bosdyn.api.TimeSyncService/TimeSyncUpdate").empty());
}

}  // namespace
}  // namespace tarvo::kinds::spot::client_set_e2e
