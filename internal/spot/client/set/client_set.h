// The Spot client set: every client the Spot component uses to talk to one
// robot, built, wired and checked in one place.
//
//   auto set = spot::New(config);             // the login client only
//   (*set)->Auth()->Authenticate(ctx, user, password);
//   (*set)->Auth()->ID(ctx);
//   (*set)->CreateSpotClients(main_ctx);      // every sub-client
//   ...
//   (*set)->DialAllSpotClients();             // after each new login
//
// CreateSpotClients builds the sub-clients in dependency order, lends the
// functions some of them borrow from others (the robot-state client's state,
// idleness, motor power and metrics; the GraphNav client's dock finder and
// navigation; the command client's go-to and the docking client's undock
// check for the camera), gives every dialled sub-client the set's redial
// client and checks that each has what it needs. Its first failure ends it;
// the sub-clients made before stay in the set and SpotClientsCreated stays
// false.
//
// Every sub-client dials through the set: the dial function they hold reads
// the set's DialFunc at every dial, so SetDialFunc takes effect at the next
// dial of each. A lent function calls its lender when it is called and holds
// it weakly, so lenders made later serve the clients made before them.
//
// Ownership: the set alone owns every sub-client. A getter lends it (a plain
// pointer, null before CreateSpotClients made it); nobody else owns one. A
// sub-client holds the sub-clients it uses as plain pointers too, which it
// may, since it is made after them and released before them. Whoever keeps
// a lent sub-client (a poll, a task, a feature of the kind, a test) must end
// before the set is dropped; the kind's stop order ends its polls, tasks
// and remote-mission servers first. A caller that needs a sub-client past
// the set's own lifetime holds the set (the kind shares it with its calls)
// and reaches the sub-client through it. Service handlers and lent
// functions hold their client weakly (core::WeakRef): a call under way pins
// it, and releasing the client waits for that call and fails the later
// ones with the client's "gone" answer.
//
// The set has no close operation: the sub-clients end their background work
// when the component's main context ends. Dropping the set after that joins
// every task it started (the remote-mission servers, the redials of
// DialAllSpotClients) and then releases the sub-clients, the last made
// first, each of which joins its own (lease retention, E-Stop check-ins,
// directory keep-alives, publishers).
//
// Thread-safe, except that CreateSpotClients runs once, on the component's
// start-up task, before anything else uses the sub-clients.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/graphnav/graphnav_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/remote-mission-servers/remote_mission_servers.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/client/spotcam/zoom-converter/zoom_converter.h"
#include "internal/spot/common/common.h"

namespace tarvo::spot {

class AutoreturnClient;
class AutowalkClient;
class AutowalkCompilerClient;
class CommandClient;
class ControlClient;
class DataAcquisitionClient;
class DirectoryClient;
class DockingClient;
class EstopClient;
class FaultClient;
class HttpClient;
class ImageClient;
class KeepAliveClient;
class LeaseClient;
class MissionClient;
class PayloadClient;
class PointCloudClient;
class RobotStateClient;
class SpotCheckClient;
class SpotcamClient;
class TimeClient;
class WorldClient;

// What every dialled sub-client offers the set: a redial of its services, its
// redial client and the check that it has every collaborator it needs.
class Subclient {
 public:
  virtual ~Subclient() = default;
  virtual Status Dial() = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual Status VerifyCallbacks() = 0;
};

// What the component hands New.
struct Config {
  // The robot URL: scheme "https", the robot's host and an optional port, no
  // path ("https://192.168.80.3", "https://robot:8443").
  std::string Address;
  // The agent's client name: the E-Stop endpoint's name and the GraphNav
  // client's id.
  std::string ClientName;
  // The E-Stop endpoint's role ("" gives the E-Stop client's default).
  std::string EstopEndpointRole;
  // Whether the E-Stop client may replace the robot's E-Stop configuration.
  bool EnableSettingEstopConfig = false;
  // For the fault client: clear clearable behaviour faults as they are seen.
  bool AutoClearBehaviorFaults = false;
  // Kept for the component's settings; the data-acquisition client writes
  // every download into its one target directory, the upload directory.
  std::string DataAcquisitionDownloadDirectory;
  // The data-acquisition client's target directory.
  std::string DataAcquisitionUploadDirectory;
  // The component's redial function: a new login, then DialAllSpotClients.
  std::function<void()> RedialFunc;
  // Kept for the component's settings; the camera client does not bunch RTP
  // packets and takes no such period.
  std::chrono::nanoseconds RtpPacketBunchingPeriod{0};
  // The camera mount's offsets (degrees), its default bitrate and its poll
  // interval (zero or less: the camera client's defaults) and the zoom
  // calibrations that replace the built-in ones, by camera name.
  float PanOffset = 0;
  float TiltOffset = 0;
  std::int64_t SpotcamBitrate = 0;
  std::chrono::nanoseconds SpotcamPollDataInterval{0};
  std::map<std::string, zoom::CalibratedValues> SpotcamCalibratedValues;
  // Where the sub-clients publish: the component itself.
  std::shared_ptr<SpotSourcer> Sourcer;
  // The default dock (0: none).
  DockId DockingStationId = 0;
  logging::Logger Log = logging::Nop();
  // The data-acquisition client's thermal image formats.
  std::vector<std::string> ThermalImagesTypes;
  // The robot's software version, for the GraphNav client.
  SoftwareVersionFunc GetSpotSoftwareVersion;
  // The only root every connection to the robot trusts, gRPC and HTTPS: the
  // CA built into the program when empty.
  std::string RobotRootPEM;
};

class Client;

// Makes the set and its login client for the host and port of
// config.Address. An address that is no "https" URL with a host, or a
// failed login-client construction, is returned and makes no set; nothing
// connects to the robot before the first login.
Result<std::unique_ptr<Client>> New(Config config);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Builds every sub-client, wires them and verifies them. ctx is the
  // component's main context: the lease, E-Stop, GraphNav, mission, camera
  // and data-acquisition clients run their background work until it ends.
  Status CreateSpotClients(const Context& ctx);
  // Redials every dialled sub-client, each on a task of its own, and
  // returns at once; failures are logged, never returned.
  void DialAllSpotClients();

  // Starts a remote-mission server registered in the robot's directory,
  // counted until it has stopped (remote_mission_servers.h). Fails with
  // "spot clients not created" before CreateSpotClients made the directory
  // client.
  Result<int> RegisterRemoteMissionServiceServer(const Context& ctx, const std::string& name,
                                                 const remote_mission_servers::MissionAddress& address,
                                                 remote_mission_servers::MissionActionFunc action);
  // Returns once every remote-mission server started so far has stopped and
  // left the directory.
  void WaitForRemoteMissionServersShutdown();

  // True once CreateSpotClients has succeeded.
  bool SpotClientsCreated() const { return created_.load(); }

  // The function every sub-client dials with; the login client's Dial until
  // replaced. A replacement takes effect at each sub-client's next dial.
  void SetDialFunc(DialFunc dial);
  Result<Channel> Dial(std::string_view authority) const;

  // The login client, made with the set, and the sub-clients, lent (see
  // Ownership above); the sub-clients are null until CreateSpotClients made
  // them.
  AuthClient* Auth() const;
  EstopClient* Estop() const;
  RobotStateClient* RobotState() const;
  LeaseClient* Lease() const;
  CommandClient* Command() const;
  GraphNavClient* GraphNav() const;
  ImageClient* Image() const;
  MissionClient* Mission() const;
  TimeClient* Time() const;
  DockingClient* Docking() const;
  WorldClient* World() const;
  PayloadClient* Payload() const;
  SpotcamClient* Spotcam() const;
  AutowalkClient* Autowalk() const;
  AutowalkCompilerClient* AutowalkCompiler() const;
  HttpClient* Http() const;
  DirectoryClient* Directory() const;
  DataAcquisitionClient* DataAcquisition() const;
  SpotCheckClient* SpotCheck() const;
  PointCloudClient* PointCloud() const;
  KeepAliveClient* KeepAlive() const;
  ControlClient* Control() const;
  FaultClient* Fault() const;
  AutoreturnClient* Autoreturn() const;

  // The names of the dialled sub-clients, in the order they are made.
  static const std::vector<std::string_view>& SubclientNames();

  class Impl;

 private:
  friend Result<std::unique_ptr<Client>> New(Config config);
  // Tests reach the construction steps through it (client_set_testing.h).
  friend struct ClientSetTesting;
  explicit Client(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> created_{false};
};

}  // namespace tarvo::spot
