// The robot the Spot component's tests run against: the robot double with
// every service the component's start-up and polls reach, answering as a
// robot of release 3.minor, with the models the tests look into.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "bosdyn/api/time_sync.pb.h"
#include "internal/spot/client/estop/estop_client.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_acquisition.h"
#include "testing/spot/robot_double_estop.h"
#include "testing/spot/robot_double_graphnav.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_mission_runner.h"
#include "testing/spot/robot_double_payload.h"
#include "testing/spot/robot_double_perception.h"
#include "testing/spot/robot_double_robot_state.h"
#include "testing/spot/robot_double_spotcam.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::spot::testutil {

inline constexpr const char* kUser = "operator";
// The serial number the double's robot id gives.
inline constexpr std::string_view kRobotSerialNumber = "spot-double-0042";
inline constexpr const char* kPassword = "pw-s3cret-7";
inline constexpr const char* kGetAuthToken = "/bosdyn.api.AuthService/GetAuthToken";

struct Robot {
  std::unique_ptr<::tarvo::testing::RobotDouble> robot;
  std::shared_ptr<::tarvo::testing::LeaseModel> lease;
  std::shared_ptr<::tarvo::testing::EstopModel> estop;
  std::shared_ptr<::tarvo::testing::RobotStateModel> state;
  std::shared_ptr<::tarvo::testing::GraphNavModel> map;
  std::shared_ptr<::tarvo::testing::MissionRunnerModel> runner;
  std::shared_ptr<::tarvo::testing::AcquisitionModel> daq;
  std::shared_ptr<::tarvo::testing::PayloadModel> payloads;
  std::unique_ptr<::tarvo::testing::RobotSpotCam> cam;
  std::unique_ptr<::tarvo::testing::RobotPerception> perception;
};

// A payload as the robot lists it.
inline bosdyn::api::Payload Attached(const std::string& name) {
  bosdyn::api::Payload payload;
  payload.set_guid("guid-" + name);
  payload.set_name(name);
  payload.set_is_authorized(true);
  payload.set_is_enabled(true);
  return payload;
}

// Starts the double into out: logins with kUser and kPassword only (any
// other login is STATUS_INVALID_LOGIN), the robot id of release 3.minor,
// time syncs, the lease, E-Stop, robot state (its motors following the
// E-Stop), map, missions (played with the current lease only), captures,
// the camera, and the image service "image" with the sources "frontleft"
// (colour) and "back". With spotcam the payload "Spot CAM+IR" is attached.
// skew is the robot's clock minus the agent's, as the double keeps it and
// its time syncs report it. Call it inside ASSERT_NO_FATAL_FAILURE.
inline void StartRobot(Robot& out, bool spotcam = false, int minor = 3,
                       std::chrono::nanoseconds skew = std::chrono::nanoseconds::zero()) {
  using ::tarvo::testing::RobotDouble;
  RobotDouble::Options options;
  options.clock_skew = skew;
  auto started = RobotDouble::Start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error().what();
  out.robot = std::move(*started);
  RobotDouble& robot = *out.robot;
  robot.Handle(kGetAuthToken, [&robot](const RobotDouble::Call& call) {
    bosdyn::api::GetAuthTokenRequest request;
    bosdyn::api::GetAuthTokenResponse login;
    if (call.Request(request) && request.username() == kUser && request.password() == kPassword) {
      login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_OK);
      login.set_token(robot.IssueToken(std::chrono::hours(24)));
    } else {
      login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_INVALID_LOGIN);
    }
    return RobotDouble::Reply::Of(login);
  });
  bosdyn::api::RobotIdResponse id;
  id.mutable_robot_id()->set_serial_number(std::string(kRobotSerialNumber));
  id.mutable_robot_id()->set_species("spot");
  id.mutable_robot_id()->set_version("2.0.2");
  id.mutable_robot_id()->set_nickname("double");
  id.mutable_robot_id()->set_computer_serial_number("double-computer-1");
  auto* version = id.mutable_robot_id()->mutable_software_release()->mutable_version();
  version->set_major_version(3);
  version->set_minor_version(minor);
  robot.Answer("/bosdyn.api.RobotIdService/GetRobotId", id);
  robot.Handle("/bosdyn.api.TimeSyncService/TimeSyncUpdate", [skew](const RobotDouble::Call& call) {
    bosdyn::api::TimeSyncUpdateRequest request;
    (void)call.Request(request);
    bosdyn::api::TimeSyncUpdateResponse response;
    *response.mutable_header()->mutable_request_header() = request.header();
    response.mutable_state()->set_status(bosdyn::api::TimeSyncState::STATUS_OK);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(skew);
    auto* estimate = response.mutable_state()->mutable_best_estimate()->mutable_clock_skew();
    estimate->set_seconds(seconds.count());
    estimate->set_nanos(static_cast<std::int32_t>((skew - seconds).count()));
    response.set_clock_identifier("clk");
    return RobotDouble::Reply::Of(response);
  });
  out.lease = ::tarvo::testing::LeaseModel::Install(robot);
  out.estop = ::tarvo::testing::EstopModel::Install(robot);
  out.estop->SetConfig({{.role = "PDB_rooted"}});
  out.state = ::tarvo::testing::RobotStateModel::Install(robot);
  // The motors the robot state reports are off while the E-Stop cuts power.
  out.state->FollowEstop([estop = out.estop] { return estop->MotorsMayRun(); });
  {
    bosdyn::api::RobotState state;
    state.mutable_power_state()->set_motor_power_state(bosdyn::api::PowerState::STATE_OFF);
    state.mutable_power_state()->set_shore_power_state(bosdyn::api::PowerState::STATE_OFF_SHORE_POWER);
    out.state->SetState(state);
  }
  out.map = ::tarvo::testing::GraphNavModel::Install(robot);
  out.runner = ::tarvo::testing::MissionRunnerModel::Install(robot);
  // Missions are played only with the holder's current lease.
  out.runner->FollowLease([lease = out.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
  out.daq = ::tarvo::testing::AcquisitionModel::Install(robot);
  out.payloads = ::tarvo::testing::PayloadModel::Install(robot);
  if (spotcam) {
    out.payloads->SetPayloads({Attached("Spot CAM+IR")});
  }
  out.cam = std::make_unique<::tarvo::testing::RobotSpotCam>(robot);
  out.cam->Defaults();
  out.perception = std::make_unique<::tarvo::testing::RobotPerception>(robot);
  out.perception->ImageServices(
      {{std::string(spotapi::kImageServiceName), std::string(spotapi::kImageAuthority),
        {::tarvo::testing::VisualSource("frontleft", true), ::tarvo::testing::VisualSource("back", false)}}});
}

// The component's settings for the robot.
inline nlohmann::json SettingsFor(const ::tarvo::testing::RobotDouble& robot, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json settings = {{"address", robot.address()},
                             {"username", kUser},
                             {"password", kPassword},
                             {"tabletServiceIP", "127.0.0.1"}};
  for (const auto& [key, value] : extra.items()) {
    settings[key] = value;
  }
  return settings;
}

// The threads of this process but gRPC's pools (the client's event engine,
// the robot double's server), which grow with the machine's load and shrink
// when they please: what a run of the component starts of its own.
inline std::size_t OwnThreads() {
  return ::tarvo::testing::ThreadsNamed([](std::string_view name) {
    return !::tarvo::testing::IsGrpcPoolThread(name) && !name.starts_with("grpcpp_sync_ser");
  });
}

// The longest the component's start may take, from its instance running to
// "spot is ready". The start waits for nothing but its own work: a dozen
// calls to the robot double on loopback, one after another, and about 0.6 s
// of the start task's own processor time (building the telemetry and service
// schemas, in the sanitised build); about 1 s on an idle machine. With the
// whole suite at twice the cores, the task spends most of its start waiting
// to run, and the start has taken 12 s: the limit is twice that. A start that
// takes control of the robot also waits, on the agent clock, for its E-Stop
// endpoint's second check-in, which comes two check-in intervals after the
// registration; these tests leave that clock to real time.
inline constexpr std::chrono::seconds kSpotStartWait =
    std::chrono::seconds(24) + 2 * ::tarvo::spot::kEstopCheckInInterval;

// Waits in real time (up to 20 s) until done() holds.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(20)) {
  return ::tarvo::testing::Eventually(done, within);
}

}  // namespace tarvo::kinds::spot::testutil
