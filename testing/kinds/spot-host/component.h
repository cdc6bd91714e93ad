// The "spot-host" component: the Spot sub-clients a test names, hosted the
// way the Spot component will host them. It logs in to the robot at the
// "address" setting, reads the robot's id, makes the sub-clients with the
// login's dial function and one redial client, runs the first time sync,
// publishes through its telemetry-source part (as their SpotSourcer), offers
// their services through the component's version gate and redials under the
// component's rule: at most one accepted redial per 60 s, counted from the
// start and from the last accepted one, each a new login followed by a dial
// of every hosted sub-client. With "lease", "estop" and "control" it also
// holds the body lease, the E-Stop endpoint and control, publishes their
// status and deregisters the endpoint when it stops. With "payload" and
// "spotcheck" it offers the payload register's and Spot Check's services
// and, when it stops, stops the running checks before anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/v2/types/component.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"

namespace tarvo::kinds::spot_host {

// A service the host registers in the robot's directory at start-up (a
// remote-mission server's name and address), to run the directory's
// keep-alive task.
struct Registration {
  std::string name;
  std::string ip;
  int port = 0;
};

// Read from the "settings" map; a missing or mistyped value takes its default.
struct Settings {
  std::string address;                 // "address": the robot's host and port
  std::string root_ca;                 // "rootCA": the robot root (PEM); the built-in CA when empty
  std::string username;                // "username"
  std::string password;                // "password"
  // "clients": the sub-clients to host; ["all"] hosts the Spot component's
  // whole client set instead, made through its New and CreateSpotClients.
  std::vector<std::string> clients{"time", "directory", "keepalive"};
  // "estop": {"role", "editConfig"}: the E-Stop endpoint's role ("" when
  // missing: the client's default) and whether the agent may replace the
  // robot's E-Stop configuration.
  std::string estop_role;
  bool estop_edit_config = false;
  std::vector<Registration> registrations;                             // "registerServices"
  // "redialBackoffMs": the component's 60 s between accepted redials,
  // shortened by end-to-end tests that cannot move the agent's clock.
  std::chrono::milliseconds redial_backoff = std::chrono::seconds(60);
  // With "dataAcquisition" among the clients: the component's own settings
  // of the capture download ("dataAcquisitionUploadDirectory",
  // "thermalImageTypes", "automaticallyDownloadNewData",
  // "downloadNewDataPeriod" in ms, "automaticDownloadFileAttributes").
  std::string daq_directory;
  // "spotcamStream": with "spotcam" among the clients, the camera's WebRTC
  // stream runs from start-up to the stop (the component starts and stops it
  // on demand).
  bool spotcam_stream = false;
  // The camera mount's pan and tilt offsets, degrees ("spotcamPanOffset",
  // "spotcamTiltOffset").
  float spotcam_pan_offset = 144;
  float spotcam_tilt_offset = 0;
  std::vector<std::string> thermal_image_types{"csv"};
  bool daq_download = false;
  std::chrono::milliseconds daq_period = std::chrono::seconds(60);
  std::map<std::string, std::string> daq_attributes;
  // "dataStreams", "metadataStreams": [{"serviceName", "pollInterval" (a
  // duration text)}], the component's live streams.
  std::vector<spot::DataStream> data_streams;
  std::vector<spot::DataStream> metadata_streams;
  // Until the component reads the robot's model: "armAttached" offers the
  // arm services, "enterprise" runs the dock-state publication.
  bool arm_attached = false;
  bool enterprise = false;
  // "defaultDockingStationId": the docking client's default dock (0: none).
  std::uint32_t default_dock_id = 0;
  // While GraphNav is not hosted, the docking client's GraphNav functions are
  // test functions: "graphNavDockId" is the dock the map names (absent: the
  // finder fails with "no dock in the graphnav graph"), "graphNavNavigation"
  // the error text of every navigation next to a dock ("" or absent: it
  // succeeds).
  std::optional<std::uint32_t> graph_nav_dock_id;
  std::string graph_nav_navigation;
  // "downloadGraphInterval" in milliseconds: the period of the map's
  // download (0, the default, means 10 s).
  std::chrono::milliseconds download_graph_interval{0};
  // "autoClearBehaviorFaults": with "faults" among the clients, clearable
  // behaviour faults are cleared through the command client as they are seen.
  bool auto_clear_behavior_faults = false;
};

Settings ReadSettings(const nlohmann::json& settings);

// Without "robotState" among the clients, what the command client's
// robot-state functions read ("commands" among the clients): the robot state
// (a serialised bosdyn.api.RobotState), idleness and motor power. Tests point
// it at the robot double's model before the host starts; without it the
// command client fails its check and the host does not start. With
// "robotState" the robot-state client's own functions serve every client.
struct RobotStateReader {
  std::function<std::string()> state;
  std::function<bool()> idle;
  std::function<bool()> motors_on;
};
void SetRobotStateReader(RobotStateReader reader);

class SpotHost : public types::Component,
                 public embedded_types::DefaultSourcer,
                 public embedded_types::DefaultControllable,
                 public spot::SpotSourcer {
 public:
  explicit SpotHost(Settings settings) : settings_(std::move(settings)) {}

  // Starts up as the component does, serves until ctx ends, then removes the
  // directory registrations it made. A start-up failure is returned.
  Status Run(const Context& ctx) override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  // SpotSourcer, on the telemetry-source part.
  bool IsSubscribed(std::initializer_list<std::string_view> topics) override;
  void SendValueMessage(std::string_view topic, std::shared_ptr<const google::protobuf::Message> value,
                        const std::map<std::string, std::string>& metadata) override;
  void SendPlainValue(std::string_view topic, const nlohmann::json& value) override;
  void SendTelemetryMessage(const std::string& topic, const types::TelemetryMessagePtr& message) override {
    DefaultSourcer::SendTelemetryMessage(topic, message);
  }

  std::string Root() override { return DefaultSourcer::Root(); }

 private:
  const Settings settings_;
};

}  // namespace tarvo::kinds::spot_host
