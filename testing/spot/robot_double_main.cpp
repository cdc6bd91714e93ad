// tarvo-robot-double: the robot double as a program of its own, for running
// the agent's Spot component by hand against it. It serves the robot's API
// on 127.0.0.1 at a port the system chooses, over TLS from a root made for
// the run, with the robot's usual models behind it: login, robot id (release
// 3.3), time sync, lease, E-Stop, motion and power (a stand powers nothing
// by itself: the motors come on with a power command), robot state
// following the motors, a GraphNav map of two waypoints joined by one edge,
// missions, data acquisition, payloads, the camera payload's services and
// two image sources.
//
//   tarvo-robot-double --login-file FILE [--root-cert PEM --root-key PEM]
//
// With --root-cert and --root-key the server's certificate is signed by that
// root (the one an agent build trusts: the demonstration root of a tree
// configured with TARVO_SPOT_DEMO_ROOT) instead of one made for the run.
//
// The double accepts one login: the user "operator" with a password made
// for the run. It writes the address, the user, the password and the root
// the agent must trust to FILE, readable by its user only, as JSON:
//
//   {"address": "127.0.0.1:40125", "username": "operator",
//    "password": "...", "root_pem": "-----BEGIN CERTIFICATE-----..."}
//
// then prints "address=127.0.0.1:40125" and "ready", and serves until SIGINT
// or SIGTERM.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "bosdyn/api/time_sync.pb.h"
#include "corelib/platform/platform.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_acquisition.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_estop.h"
#include "testing/spot/robot_double_graphnav.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_mission_runner.h"
#include "testing/spot/robot_double_payload.h"
#include "testing/spot/robot_double_perception.h"
#include "testing/spot/robot_double_robot_state.h"
#include "testing/spot/robot_double_spotcam.h"

namespace {

using tarvo::testing::RobotDouble;

constexpr const char* kUser = "operator";

// 128 random bits in hex; std::random_device reads the kernel's random
// source here.
std::string RandomPassword() {
  std::random_device random;
  std::string text;
  for (int i = 0; i < 4; ++i) {
    text += fmt::format("{:08x}", random());
  }
  return text;
}

// Writes the login file anew, readable and writable by its owner only: an
// earlier file (or a link in its place) is removed first, and the new one
// is made under a mask that leaves the group and others nothing.
bool WriteLoginFile(const std::string& path, const std::string& text) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  const mode_t mask = ::umask(077);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ::umask(mask);
  return static_cast<bool>(out);
}

// Two waypoints and the edge between them.
bosdyn::api::graph_nav::Graph SmallGraph() {
  bosdyn::api::graph_nav::Graph graph;
  for (const char* id : {"wp-dock", "wp-door"}) {
    auto* waypoint = graph.add_waypoints();
    waypoint->set_id(id);
    waypoint->mutable_annotations()->set_name(std::string(id).substr(3));
    waypoint->mutable_waypoint_tform_ko()->mutable_rotation()->set_w(1);
  }
  auto* edge = graph.add_edges();
  edge->mutable_id()->set_from_waypoint("wp-dock");
  edge->mutable_id()->set_to_waypoint("wp-door");
  return graph;
}

// The robot's models, held for as long as the double serves.
struct Models {
  std::shared_ptr<tarvo::testing::LeaseModel> lease;
  std::shared_ptr<tarvo::testing::EstopModel> estop;
  std::shared_ptr<tarvo::testing::CommandModel> commands;
  std::shared_ptr<tarvo::testing::GraphNavModel> map;
  std::shared_ptr<tarvo::testing::MissionRunnerModel> runner;
  std::shared_ptr<tarvo::testing::AcquisitionModel> daq;
  std::shared_ptr<tarvo::testing::PayloadModel> payloads;
  std::unique_ptr<tarvo::testing::RobotSpotCam> cam;
  std::unique_ptr<tarvo::testing::RobotPerception> perception;
};

Models Install(RobotDouble& robot, const std::string& password) {
  robot.Handle("/bosdyn.api.AuthService/GetAuthToken", [&robot, password](const RobotDouble::Call& call) {
    bosdyn::api::GetAuthTokenRequest request;
    bosdyn::api::GetAuthTokenResponse login;
    if (call.Request(request) && request.username() == kUser && request.password() == password) {
      login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_OK);
      login.set_token(robot.IssueToken(std::chrono::hours(24)));
    } else {
      login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_INVALID_LOGIN);
    }
    return RobotDouble::Reply::Of(login);
  });
  bosdyn::api::RobotIdResponse id;
  id.mutable_robot_id()->set_serial_number("spot-double-0001");
  id.mutable_robot_id()->set_species("spot");
  id.mutable_robot_id()->set_version("2.0.2");
  id.mutable_robot_id()->set_nickname("double");
  id.mutable_robot_id()->set_computer_serial_number("double-computer-1");
  auto* version = id.mutable_robot_id()->mutable_software_release()->mutable_version();
  version->set_major_version(3);
  version->set_minor_version(3);
  robot.Answer("/bosdyn.api.RobotIdService/GetRobotId", id);
  // The robot's clock is the host's: no skew.
  robot.Handle("/bosdyn.api.TimeSyncService/TimeSyncUpdate", [](const RobotDouble::Call& call) {
    bosdyn::api::TimeSyncUpdateRequest request;
    (void)call.Request(request);
    bosdyn::api::TimeSyncUpdateResponse response;
    *response.mutable_header()->mutable_request_header() = request.header();
    response.mutable_state()->set_status(bosdyn::api::TimeSyncState::STATUS_OK);
    (void)response.mutable_state()->mutable_best_estimate()->mutable_clock_skew();
    response.set_clock_identifier("clk");
    return RobotDouble::Reply::Of(response);
  });
  Models m;
  m.lease = tarvo::testing::LeaseModel::Install(robot);
  m.estop = tarvo::testing::EstopModel::Install(robot);
  m.estop->SetConfig({{.role = "PDB_rooted"}});
  // Commands need the holder's current lease and the E-Stop's consent; the
  // robot state reports the motors and the pose the commands leave.
  m.commands = tarvo::testing::CommandModel::Install(robot);
  m.commands->FollowLease([lease = m.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
  m.commands->FollowEstop([estop = m.estop] { return estop->MotorsMayRun(); });
  robot.Handle(tarvo::testing::kGetRobotState, [commands = m.commands](const RobotDouble::Call&) {
    bosdyn::api::RobotStateResponse response;
    (void)response.mutable_robot_state()->ParseFromString(commands->RobotState());
    return RobotDouble::Reply::Of(response);
  });
  m.map = tarvo::testing::GraphNavModel::Install(robot);
  // The graph transfers of the release the robot id names (3.3: not streamed).
  m.map->SetSoftwareVersion(3, 3, 0);
  m.map->SetGraph(SmallGraph());
  m.runner = tarvo::testing::MissionRunnerModel::Install(robot);
  m.runner->FollowLease([lease = m.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
  m.daq = tarvo::testing::AcquisitionModel::Install(robot);
  m.payloads = tarvo::testing::PayloadModel::Install(robot);
  m.cam = std::make_unique<tarvo::testing::RobotSpotCam>(robot);
  m.cam->Defaults();
  m.perception = std::make_unique<tarvo::testing::RobotPerception>(robot);
  m.perception->ImageServices({{std::string(tarvo::spotapi::kImageServiceName), std::string(tarvo::spotapi::kImageAuthority),
                                {tarvo::testing::VisualSource("frontleft", true),
                                 tarvo::testing::VisualSource("back", false)}}});
  return m;
}

// The whole of a file, or nothing when it does not read.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string login_file;
  std::string root_cert;
  std::string root_key;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      usage = true;
      break;
    }
    if (arg == "--login-file") {
      login_file = argv[++i];
    } else if (arg == "--root-cert") {
      root_cert = argv[++i];
    } else if (arg == "--root-key") {
      root_key = argv[++i];
    } else {
      usage = true;
      break;
    }
  }
  if (usage || login_file.empty() || root_cert.empty() != root_key.empty()) {
    std::cerr << "usage: " << argv[0] << " --login-file FILE [--root-cert PEM --root-key PEM]\n";
    return 2;
  }
  RobotDouble::Options options;
  if (!root_cert.empty()) {
    auto cert = ReadWhole(root_cert);
    auto key = ReadWhole(root_key);
    if (!cert || !key) {
      std::cerr << "failed to read the root " << root_cert << " or its key " << root_key << "\n";
      return 1;
    }
    options.root_cert_pem = std::move(*cert);
    options.root_key_pem = std::move(*key);
  }
  // Taken over before the server starts, so that a stop signal never finds
  // it half made.
  auto signals = tarvo::platform::SetupSignals();
  const std::string password = RandomPassword();
  auto robot = RobotDouble::Start(std::move(options));
  if (!robot) {
    std::cerr << "failed to start the robot double: " << robot.error().what() << "\n";
    return 1;
  }
  const Models models = Install(**robot, password);
  const nlohmann::json login = {
      {"address", (*robot)->address()}, {"username", kUser}, {"password", password}, {"root_pem", (*robot)->root_pem()}};
  if (!WriteLoginFile(login_file, login.dump() + "\n")) {
    std::cerr << "failed to write the login file " << login_file << "\n";
    return 1;
  }
  std::cout << "address=" << (*robot)->address() << "\n"
            << "ready" << std::endl;
  (void)signals->receive();
  return 0;
}
