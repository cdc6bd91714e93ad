/*
 * Hosts Spot sub-clients inside one component, either the whole client set or just the named ones.
 * ReadSettings turns JSON into Settings; Run logs in, builds the clients in the order of their
 * dependencies, checks their callbacks, starts their publishers as tasks, registers their services
 * and waits for its context to end, after which it shuts down in a fixed order. Clients publish
 * back through the host's Send and IsSubscribed methods. One worker receives redial requests over
 * a channel. The robot-state reader is process-wide and guarded by its own mutex.
 */
#include "testing/kinds/spot-host/component.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "bosdyn/api/robot_command.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/duration/duration.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/autowalk-compiler/autowalk_compiler.h"
#include "internal/spot/client/autowalk/autowalk_client.h"
#include "internal/spot/client/autoreturn/autoreturn_client.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/docking/docking_client.h"
#include "internal/spot/client/control/control_client.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/estop/estop_client.h"
#include "internal/spot/client/faults/fault_client.h"
#include "internal/spot/client/graphnav/graphnav_client.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/keepalive/keepalive_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/missions/mission_client.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/payload/payload_client.h"
#include "internal/spot/client/pointcloud/pointcloud_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/robot-state/robot_state_client.h"
#include "internal/spot/client/set/client_set.h"
#include "internal/spot/client/http/http_client.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "internal/spot/client/spotcheck/spotcheck_client.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/client/world/world_client.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/spot_json.h"
#include "testing/kinds/spot-host/gates.h"

namespace tarvo::kinds::spot_host {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRedialRequiredTopic = "diagnostics/redialRequired";
// The budget of the directory removals when the host stops.
constexpr auto kUnregisterBudget = 5s;

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// from "" in the JSON.
std::string Text(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The default time-to-live of a control message's command.
constexpr auto kDefaultControlTTL = 1s;
// The budget of the motors' power-off when the host stops.
constexpr auto kPowerOffBudget = 5s;

// Guards the one reader that the hosts of this process share. Reader() returns a reference, so the
// lock must be held for as long as that reference is used, not only for the call; a host holds it
// just long enough to copy the functions out.
core::Mutex reader_mu;
RobotStateReader& Reader() TARVO_REQUIRES(reader_mu) {
  static RobotStateReader reader;
  return reader;
}

// One hosted sub-client as the redial sees it.
struct Hosted {
  std::string name;
  std::function<Status()> dial;
};

// The client set's configuration from the host's settings, as the Spot
// component builds it from its own: the robot URL, the E-Stop endpoint, the
// capture directory, the camera mount, the default dock and the redial,
// which goes to the host's redial worker.
spot::Config SetConfig(const Settings& s, const std::shared_ptr<core::Channel<std::monostate>>& redial_requests,
                       spot::SpotSourcer* sourcer, const std::shared_ptr<bosdyn::api::SoftwareVersion>& version,
                       const logging::Logger& log) {
  spot::Config config;
  config.Address = "https://" + s.address;
  config.ClientName = std::string(spot::kClientName);
  config.EstopEndpointRole = s.estop_role;
  config.EnableSettingEstopConfig = s.estop_edit_config;
  config.AutoClearBehaviorFaults = s.auto_clear_behavior_faults;
  config.DataAcquisitionUploadDirectory = s.daq_directory;
  // Captures the channel and not the host: a request from a sub-client only goes to the worker in
  // Run and does not redial on the caller's thread.
  config.RedialFunc = [redial_requests] { (void)redial_requests->send(std::monostate{}); };
  config.PanOffset = s.spotcam_pan_offset;
  config.TiltOffset = s.spotcam_tilt_offset;
  // The sub-clients publish through the host, which outlives the set.
  config.Sourcer = std::shared_ptr<spot::SpotSourcer>(std::shared_ptr<void>(), sourcer);
  config.DockingStationId = s.default_dock_id;
  config.Log = log;
  config.ThermalImagesTypes = s.thermal_image_types;
  // Reads through the shared pointer at each call, because this configuration is made before the
  // login and Run fills in the version once it has the robot's ID. A copy taken here would stay
  // empty.
  config.GetSpotSoftwareVersion = [version] { return *version; };
  config.RobotRootPEM = s.root_ca;
  return config;
}

}  // namespace

// Affects hosts that build their clients afterwards: Run copies the functions when it makes the
// command and GraphNav clients, so a host already past that point keeps the former ones.
void SetRobotStateReader(RobotStateReader reader) {
  const core::MutexLock held(reader_mu);
  Reader() = std::move(reader);
}

// Starts from the defaults in Settings. Keys looked up with find and a type check leave the
// default in place when they are missing or of another type; keys read through Text are set to an
// empty string instead. Anything but an object gives plain defaults.
Settings ReadSettings(const nlohmann::json& j) {
  Settings s;
  if (!j.is_object()) {
    return s;
  }
  s.address = Text(j, "address");
  if (const auto it = j.find("spotcamStream"); it != j.end() && it->is_boolean()) {
    s.spotcam_stream = it->get<bool>();
  }
  if (const auto it = j.find("spotcamPanOffset"); it != j.end() && it->is_number()) {
    s.spotcam_pan_offset = it->get<float>();
  }
  if (const auto it = j.find("spotcamTiltOffset"); it != j.end() && it->is_number()) {
    s.spotcam_tilt_offset = it->get<float>();
  }
  s.root_ca = Text(j, "rootCA");
  s.username = Text(j, "username");
  s.password = Text(j, "password");
  if (const auto it = j.find("clients"); it != j.end() && it->is_array()) {
    // An array replaces the default list instead of adding to it: ["time", 5] gives just "time",
    // and an empty array gives a host with no sub-clients.
    s.clients.clear();
    for (const auto& name : *it) {
      if (name.is_string()) {
        s.clients.push_back(name.get<std::string>());
      }
    }
  }
  if (const auto it = j.find("estop"); it != j.end() && it->is_object()) {
    s.estop_role = Text(*it, "role");
    if (const auto edit = it->find("editConfig"); edit != it->end() && edit->is_boolean()) {
      s.estop_edit_config = edit->get<bool>();
    }
  }
  // Zero is accepted and negative values are not: 0 sets a back-off of 0 ms, while -5 leaves the
  // default. The download period further down must be above zero, so there 0 leaves the default.
  if (const auto it = j.find("redialBackoffMs"); it != j.end() && it->is_number_integer() && it->get<int>() >= 0) {
    s.redial_backoff = std::chrono::milliseconds(it->get<int>());
  }
  s.daq_directory = Text(j, "dataAcquisitionUploadDirectory");
  if (const auto it = j.find("thermalImageTypes"); it != j.end() && it->is_array()) {
    s.thermal_image_types.clear();
    for (const auto& t : *it) {
      if (t.is_string()) {
        s.thermal_image_types.push_back(t.get<std::string>());
      }
    }
  }
  s.daq_download = j.value("automaticallyDownloadNewData", false);
  if (const auto it = j.find("downloadNewDataPeriod"); it != j.end() && it->is_number_integer() && it->get<int>() > 0) {
    s.daq_period = std::chrono::milliseconds(it->get<int>());
  }
  if (const auto it = j.find("automaticDownloadFileAttributes"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) {
        s.daq_attributes[k] = v.get<std::string>();
      }
    }
  }
  for (const auto& [key, flag] : {std::pair{"armAttached", &s.arm_attached}, std::pair{"enterprise", &s.enterprise},
                                   std::pair{"autoClearBehaviorFaults", &s.auto_clear_behavior_faults}}) {
    if (const auto it = j.find(key); it != j.end() && it->is_boolean()) {
      *flag = it->get<bool>();
    }
  }
  // An ID that cannot be read becomes 0 here, whereas graphNavDockId keeps an empty optional. Run
  // needs that difference: its scripted dock search reports an error when there is no ID.
  if (const auto it = j.find("defaultDockingStationId"); it != j.end()) {
    s.default_dock_id = spot::DockIdFromJSON(*it).value_or(0);
  }
  if (const auto it = j.find("graphNavDockId"); it != j.end()) {
    s.graph_nav_dock_id = spot::DockIdFromJSON(*it);
  }
  s.graph_nav_navigation = Text(j, "graphNavNavigation");
  if (const auto it = j.find("downloadGraphInterval"); it != j.end() && it->is_number()) {
    // Milliseconds, with any fraction cut off: 1500.7 becomes 1500 ms.
    s.download_graph_interval = std::chrono::milliseconds(static_cast<std::int64_t>(it->get<double>()));
  }
  for (const auto& [key, streams] : {std::pair{"dataStreams", &s.data_streams},
                                     std::pair{"metadataStreams", &s.metadata_streams}}) {
    if (const auto it = j.find(key); it != j.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (!item.is_object()) {
          continue;
        }
        spot::DataStream stream{Text(item, "serviceName"), {}};
        // Text gives an empty string for a missing interval; when parsing fails, PollInterval
        // keeps its initial value and the stream is still added.
        if (auto interval = duration::Parse(Text(item, "pollInterval")); interval) {
          stream.PollInterval = *interval;
        }
        streams->push_back(std::move(stream));
      }
    }
  }
  if (const auto it = j.find("registerServices"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_object()) {
        s.registrations.push_back({Text(r, "name"), Text(r, "ip"), r.value("port", 0)});
      }
    }
  }
  return s;
}

// Returns early with the error when the login, the robot's ID, a client, a callback check, the
// time sync or the data-acquisition start fails; up to there no task has been spawned, so a plain
// return is enough. From the TaskGroup on, a failure has to stop the tasks first, as the
// registration loop does. The local client pointers tell what is hosted: null means not hosted,
// and the later blocks test just that.
Status SpotHost::Run(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  const auto base_log = dependency::Get<logging::Logger>(ctx);
  const logging::Logger log = base_log ? *base_log : logging::Nop();
  const auto hosts = [&](std::string_view name) {
    return std::find(settings_.clients.begin(), settings_.clients.end(), name) != settings_.clients.end();
  };

  // Redial requests go to one worker, which applies the rule.
  auto redial_requests = std::make_shared<core::Channel<std::monostate>>();
  // Clients made one by one ask for a redial through this object, the client set through
  // RedialFunc; both end in the same channel and so in the same worker.
  const auto redial =
      spot::NewRedialClient([redial_requests] { (void)redial_requests->send(std::monostate{}); }, log);

  // With "all" the host is the Spot component's client set: New makes the
  // login client, CreateSpotClients every sub-client, DialAllSpotClients
  // redials them. Otherwise it hosts the named sub-clients one by one.
  const bool whole_set = hosts("all");
  // Shared with the set's GetSpotSoftwareVersion function. It stays an empty message until the
  // robot's ID has been read.
  const auto robot_version = std::make_shared<bosdyn::api::SoftwareVersion>();
  std::unique_ptr<spot::Client> set;
  // A placeholder error that both branches overwrite, so the one check after them covers both ways
  // of making the login client.
  Result<std::shared_ptr<spot::AuthClient>> auth = Fail("no login client");
  if (whole_set) {
    auto made = spot::New(SetConfig(settings_, redial_requests, this, robot_version, log));
    if (!made) {
      log.error("error creating spot client", {{"err", made.error()}});
      return Fail(made.error(), "error creating spot client");
    }
    set = std::move(*made);
    auth = set->Auth();
  } else {
    auth = spot::NewAuthClient(settings_.address, log,
                               settings_.root_ca.empty() ? std::string(spot::EmbeddedRobotCA()) : settings_.root_ca);
  }
  if (!auth) {
    log.error("error creating spot client", {{"err", auth.error()}});
    return Fail(auth.error(), "error creating spot client");
  }
  // A failed first login ends Run, unlike a failed login in the redial worker, which is logged and
  // leaves the host running.
  if (auto in = (*auth)->Authenticate(ctx, settings_.username, settings_.password); !in) {
    log.error("failed to authenticate with spot with fatal error; exiting", {{"err", in.error()}});
    return in;
  }
  // The ID supplies the software version that GraphNav gets and the service filter compares with,
  // so Run does not go on without it.
  auto id = (*auth)->ID(ctx);
  if (!id) {
    log.warn("could not get spot robot ID", {{"err", id.error()}});
    return Fail(std::move(id.error()));
  }
  if (id->software_release().has_version()) {
    *robot_version = id->software_release().version();
  }
  // Copies the login client's shared pointer, so the function stays valid in the clients that keep
  // it; each of their dials goes through that one login client.
  const spot::DialFunc dial = [auth = *auth](std::string_view authority) { return auth->Dial(authority); };
  // The sub-clients publish through this component, which outlives them:
  // they are released before Run returns.
  const std::shared_ptr<spot::SpotSourcer> sourcer(std::shared_ptr<void>(), static_cast<spot::SpotSourcer*>(this));

  // Grows in step with verify: made appends to both, so index i stands for the same client in
  // each, which the error log of the verify loop relies on. Clients that come from the set are in
  // neither list.
  std::vector<Hosted> hosted;
  std::vector<std::function<Status()>> verify;
  std::shared_ptr<spot::TimeClient> time;
  std::shared_ptr<spot::DirectoryClient> directory;
  std::shared_ptr<spot::KeepAliveClient> keepalive;
  std::shared_ptr<spot::ImageClient> images;
  std::shared_ptr<spot::WorldClient> world;
  std::shared_ptr<spot::PointCloudClient> pointcloud;
  std::shared_ptr<spot::DataAcquisitionClient> daq;
  std::shared_ptr<spot::LeaseClient> lease;
  std::shared_ptr<spot::EstopClient> estop;
  std::shared_ptr<spot::ControlClient> control;
  std::shared_ptr<spot::SpotcamClient> spotcam;
  std::shared_ptr<spot::CommandClient> commands;
  std::shared_ptr<spot::DockingClient> docking;
  std::shared_ptr<spot::AutoreturnClient> autoreturn;
  std::shared_ptr<spot::GraphNavClient> graphnav;
  std::shared_ptr<spot::MissionClient> mission_client;
  std::shared_ptr<spot::AutowalkClient> autowalk;
  std::shared_ptr<spot::AutowalkCompilerClient> autowalk_compiler;
  std::shared_ptr<spot::PayloadClient> payload;
  std::shared_ptr<spot::SpotCheckClient> spotcheck;
  // With Spot Check hosted, the lease is kept past the main loop until the
  // running checks are stopped (their aborts need a sublease), as the
  // component stops them before it ends its event loop.
  auto [lease_loop, end_lease_loop] = WithCancel(hosts("spotcheck") ? Context::Background() : ctx);
  // Cancels the lease loop on every way out of Run, early returns included. Declared after the
  // client pointers, it is destroyed before them, so the loop's context ends while the lease
  // client still exists.
  struct EndOnReturn {
    CancelFunc end;
    ~EndOnReturn() { end(); }
  } const lease_loop_ends{end_lease_loop};
  // Common last step for a client made by name: it reports a failed creation, or else attaches the
  // redial object and enrols the client for redialling and for the callback check. It takes the
  // result by copy, so the caller can still read *client after a good return.
  const auto made = [&](const char* name, auto client) -> Status {
    if (!client) {
      log.error("error creating spot clients", {{"err", client.error()}, {"client", name}});
      return Fail(client.error(), "error creating spot clients");
    }
    auto c = *client;
    c->SetRedialClient(redial);
    hosted.push_back({name, [c] { return c->Dial(); }});
    verify.push_back([c] { return c->VerifyCallbacks(); });
    return Ok();
  };
  std::shared_ptr<spot::RobotStateClient> robot_state;
  std::shared_ptr<spot::FaultClient> faults;
  if (whole_set) {
    if (settings_.estop_role.empty()) {
      log.warn(
          "no E-Stop role specified in configuration; agent will attempt to assume PDB_rooted role if register "
          "endpoint is requested");
    }
    if (settings_.estop_edit_config) {
      log.warn("edit estop config permissions provided");
    }
    if (auto created = set->CreateSpotClients(ctx); !created) {
      log.error("error creating spot clients", {{"err", created.error()}});
      return Fail(created.error(), "error creating spot clients");
    }
    // Puts the set's clients into the same local pointers that the named branches fill, so tasks,
    // services and shutdown need no second version for the set. The branches below look for single
    // names, so they are skipped when the list holds just "all".
    time = set->Time();
    directory = set->Directory();
    keepalive = set->KeepAlive();
    images = set->Image();
    world = set->World();
    pointcloud = set->PointCloud();
    daq = set->DataAcquisition();
    lease = set->Lease();
    estop = set->Estop();
    control = set->Control();
    spotcam = set->Spotcam();
    commands = set->Command();
    docking = set->Docking();
    autoreturn = set->Autoreturn();
    graphnav = set->GraphNav();
    mission_client = set->Mission();
    autowalk = set->Autowalk();
    autowalk_compiler = set->AutowalkCompiler();
    payload = set->Payload();
    spotcheck = set->SpotCheck();
    robot_state = set->RobotState();
    faults = set->Fault();
    // What the component sets after the set is made: the command client's
    // default velocity limits for missions and the robot's model.
    if (!commands->GetVelocityLimits()) {
      bosdyn::api::SE2VelocityLimit limits;
      for (auto* v : {limits.mutable_max_vel(), limits.mutable_min_vel()}) {
        v->mutable_linear()->set_x(spot::kDefaultMaxLinearVelocity);
        v->mutable_linear()->set_y(spot::kDefaultMaxLinearVelocity);
        v->set_angular(spot::kDefaultMaxAngularVelocity);
      }
      (void)commands->SetVelocityLimits(&limits);
    }
    spot::SpotModel model;
    model.IsArmAttached = settings_.arm_attached;
    model.IsEnterprise = settings_.enterprise;
    mission_client->SetSpotModel(model);
  }
  // Order matters from here on: each client takes those it depends on as pointers, so they have to
  // exist already. Time comes first because directory, data acquisition and lease take it; images
  // takes directory; commands takes lease and images. Branches that test for a dependency, such as
  // missions, skip their client without an error when it is not hosted.
  if (hosts("time")) {
    auto client = spot::NewTimeClient(dial, log);
    if (auto s = made("time", client); !s) {
      return s;
    }
    time = *client;
  }
  if (hosts("directory")) {
    auto client = spot::NewDirectoryClient(time, dial, log);
    if (auto s = made("directory", client); !s) {
      return s;
    }
    directory = *client;
  }
  if (hosts("keepalive")) {
    auto client = spot::NewKeepAliveClient(sourcer, dial, log);
    if (auto s = made("keepalive", client); !s) {
      return s;
    }
    keepalive = *client;
  }
  if (hosts("images")) {
    auto client = spot::NewImageClient(directory, dial, log);
    if (auto s = made("images", client); !s) {
      return s;
    }
    images = *client;
  }
  if (hosts("world")) {
    auto client = spot::NewWorldClient(dial, log);
    if (auto s = made("world", client); !s) {
      return s;
    }
    world = *client;
  }
  if (hosts("pointcloud")) {
    auto client = spot::NewPointCloudClient(dial, sourcer, log);
    if (auto s = made("pointcloud", client); !s) {
      return s;
    }
    pointcloud = *client;
  }
  if (hosts("dataAcquisition")) {
    auto client = spot::NewDataAcquisitionClient(ctx, time, sourcer, dial, settings_.daq_directory,
                                                 settings_.thermal_image_types, log);
    if (auto s = made("dataAcquisition", client); !s) {
      return s;
    }
    daq = *client;
  }
  // Control and Spot Check take a lease, so either name brings the lease client in. It runs on
  // lease_loop instead of ctx, which with Spot Check hosted goes on after ctx has ended.
  if (hosts("lease") || hosts("control") || hosts("spotcheck")) {
    auto client = spot::NewLeaseClient(lease_loop, time, dial, sourcer, log);
    if (auto s = made("lease", client); !s) {
      return s;
    }
    lease = *client;
  }
  // Hosting "control" alone thus gives three clients: lease from the branch above, estop from this
  // one and control from the next.
  if (hosts("estop") || hosts("control")) {
    if (settings_.estop_role.empty()) {
      log.warn(
          "no E-Stop role specified in configuration; agent will attempt to assume PDB_rooted role if register "
          "endpoint is requested");
    }
    if (settings_.estop_edit_config) {
      log.warn("edit estop config permissions provided");
    }
    auto client = spot::NewEstopClient(ctx, std::string(spot::kClientName), settings_.estop_role,
                                       settings_.estop_edit_config, dial, sourcer, log);
    if (auto s = made("estop", client); !s) {
      return s;
    }
    estop = *client;
  }
  if (hosts("control")) {
    // Built from two existing clients without a dial of its own, so it does not pass through made
    // and is in neither the redial nor the verify list.
    control = spot::NewControlClient(estop, lease, spot::kControlPublishPeriod, sourcer, log);
  }
  if (hosts("commands")) {
    auto client = spot::NewCommandClient(time, lease, images, dial, log);
    // Setup is done only on a client that was made; a failed result falls through to made below,
    // which logs it and ends Run. The docking, GraphNav, mission and camera branches follow the
    // same pattern.
    if (client) {
      RobotStateReader reader;
      {
        const core::MutexLock held(reader_mu);
        // Copied under the lock and used after its release, so a slow reader function does not
        // block SetRobotStateReader. Functions left empty are not installed.
        reader = Reader();
      }
      if (reader.state) {
        (*client)->SetRobotStateFunc([state = reader.state](const Context&) -> Result<bosdyn::api::RobotState> {
          // The reader hands over serialized bytes. Bytes that do not parse become an error, not a
          // half-filled state.
          bosdyn::api::RobotState robot_state;
          if (!robot_state.ParseFromString(state())) {
            return Fail("robot state does not parse");
          }
          return robot_state;
        });
      }
      if (reader.idle) {
        (*client)->SetIsIdleFunc(reader.idle);
      }
      if (reader.motors_on) {
        (*client)->SetIsMotorPowerOnFunc(reader.motors_on);
      }
    }
    if (auto s = made("commands", client); !s) {
      return s;
    }
    commands = *client;
  }
  // Docking moves the robot through the command client and its lease.
  if ((hosts("docking") || hosts("autoreturn")) && commands && lease) {
    // "autoreturn" alone also leads here, since that client takes the docking client. Without
    // commands and lease this branch is skipped, and autoreturn with it.
    auto client = spot::NewDockingClient(lease, time, commands, dial, sourcer, settings_.default_dock_id, log);
    if (client) {
      // Test functions while GraphNav is not hosted (it replaces them): the
      // scripted dock and navigation outcome.
      (*client)->SetFindDockingStationIdFunc([found = settings_.graph_nav_dock_id]() -> Result<spot::DockId> {
        if (!found) {
          return Fail("no dock in the graphnav graph");
        }
        return *found;
      });
      (*client)->SetNavigateNextToDockFunc([error = settings_.graph_nav_navigation](const Context&, spot::DockId) {
        // An empty text means the scripted walk succeeds; any other text becomes the error it
        // fails with.
        return error.empty() ? Status(Ok()) : Status(Fail(Error(error)));
      });
    }
    if (auto s = made("docking", client); !s) {
      return s;
    }
    docking = *client;
  }
  // GraphNav: the robot's software version from its id; the idle check
  // the robot-state reader's until a robot-state client is hosted (idle
  // when none is set).
  if (hosts("graphnav") && lease) {
    bosdyn::api::SoftwareVersion version = id->software_release().version();
    // Only the lease is required; commands and docking are passed as null pointers when they are
    // not hosted.
    auto client = spot::NewGraphNavClient(ctx, "tarvo-agent", lease, time, commands, docking, dial, sourcer,
                                          settings_.default_dock_id, [version] { return version; }, log);
    if (client) {
      std::function<bool()> idle;
      {
        const core::MutexLock held(reader_mu);
        idle = Reader().idle;
      }
      (*client)->SetIsIdleFunc(idle ? idle : [] { return true; });
    }
    if (auto s = made("graphnav", client); !s) {
      return s;
    }
    graphnav = *client;
    // The docking client finds docks and walks to them on the map.
    if (docking) {
      // Installed only now because the two clients refer to each other: GraphNav takes docking
      // when it is made, so docking has to get its map functions afterwards. They replace the
      // scripted ones set above.
      docking->SetFindDockingStationIdFunc([graphnav] { return graphnav->FindDockingStationId(); });
      docking->SetNavigateNextToDockFunc(
          [graphnav](const Context& c, spot::DockId dock_id) { return graphnav->NavigateNextToDock(c, dock_id); });
    }
  }
  // Missions play through the command client, which needs velocity limits
  // (its defaults when none are set). Until a robot-state client is hosted
  // the metric functions are the host's own: no distance, no time in motion.
  if (hosts("missions") && lease && commands) {
    if (!commands->GetVelocityLimits()) {
      bosdyn::api::SE2VelocityLimit limits;
      for (auto* v : {limits.mutable_max_vel(), limits.mutable_min_vel()}) {
        v->mutable_linear()->set_x(spot::kDefaultMaxLinearVelocity);
        v->mutable_linear()->set_y(spot::kDefaultMaxLinearVelocity);
        v->set_angular(spot::kDefaultMaxAngularVelocity);
      }
      (void)commands->SetVelocityLimits(&limits);
    }
    auto client = spot::NewMissionClient(ctx, lease, time, commands, dial, sourcer, log);
    if (client) {
      (*client)->SetGetMetresTravelledFunc([](const Context&) -> Result<double> { return 0.0; });
      (*client)->SetGetDurationInMotionFunc(
          [](const Context&) -> Result<std::chrono::nanoseconds> { return std::chrono::nanoseconds(0); });
      spot::SpotModel model;
      model.IsArmAttached = settings_.arm_attached;
      model.IsEnterprise = settings_.enterprise;
      (*client)->SetSpotModel(model);
    }
    if (auto s = made("missions", client); !s) {
      return s;
    }
    mission_client = *client;
  }
  // The robot state comes after GraphNav and missions, whose activity its
  // idle test asks; its getters replace the stand-ins above. The functions
  // handed out hold the client weakly: it holds those clients itself.
  if (hosts("robotState") && time) {
    // The token is handed over as a function, so the HTTP client can ask the login client again
    // after a redial instead of keeping an old token. An empty root CA setting falls back to the
    // embedded one.
    auto http = spot::NewHttpClient([auth = *auth] { return auth->GetToken(); }, "https://" + settings_.address, log,
                                    settings_.root_ca.empty() ? std::string(spot::EmbeddedRobotCA())
                                                              : settings_.root_ca);
    auto client = spot::NewRobotStateClient(graphnav, mission_client, time, http, dial, sourcer, log);
    if (auto s = made("robotState", client); !s) {
      return s;
    }
    robot_state = *client;
    const std::weak_ptr<spot::RobotStateClient> weak = robot_state;
    // Once the robot-state client is gone this answers false, and so does the motor-power test
    // below, while the getters that return data give an error.
    const auto is_idle = [weak] {
      const auto c = weak.lock();
      return c != nullptr && c->IsSpotIdle();
    };
    if (commands) {
      commands->SetRobotStateFunc([weak](const Context& c) -> Result<bosdyn::api::RobotState> {
        const auto client = weak.lock();
        if (client == nullptr) {
          return Fail("robot state client stopped");
        }
        return client->GetRobotState(c);
      });
      commands->SetIsIdleFunc(is_idle);
      commands->SetIsMotorPowerOnFunc([weak] {
        const auto c = weak.lock();
        return c != nullptr && c->IsMotorPowerOn();
      });
    }
    if (graphnav) {
      graphnav->SetIsIdleFunc(is_idle);
    }
    if (mission_client) {
      mission_client->SetGetMetresTravelledFunc([weak](const Context& c) -> Result<double> {
        const auto client = weak.lock();
        if (client == nullptr) {
          return Fail("robot state client stopped");
        }
        return client->GetMetresTravelled(c);
      });
      mission_client->SetGetDurationInMotionFunc([weak](const Context& c) -> Result<std::chrono::nanoseconds> {
        const auto client = weak.lock();
        if (client == nullptr) {
          return Fail("robot state client stopped");
        }
        return client->GetDurationInMotion(c);
      });
    }
    if (hosts("faults")) {
      spot::ClearBehaviorFaultFunc clear;
      if (commands) {
        clear = [commands](const Context& c, std::uint32_t id) { return commands->ClearBehaviorFault(c, id); };
      }
      // Sits inside the robot-state branch because the fault client takes that client: "faults"
      // without "robotState" hosts nothing. The clear function is empty when no command client is
      // hosted.
      faults = spot::NewFaultClient(robot_state, std::move(clear), settings_.auto_clear_behavior_faults, sourcer, log);
    }
  }
  // Without both the mission and the GraphNav client the name is ignored. Like control, this
  // client takes no dial function and is not enrolled through made.
  if (hosts("autowalk") && mission_client && graphnav) {
    autowalk = spot::NewAutowalkClient(mission_client, graphnav, sourcer, spot::kSavedAutowalksPublishPeriod, log);
  }
  if (hosts("autowalkCompiler") && lease) {
    auto client = spot::NewAutowalkCompilerClient(lease, dial, log);
    if (auto s = made("autowalkCompiler", client); !s) {
      return s;
    }
    autowalk_compiler = *client;
  }
  if (hosts("autoreturn") && docking) {
    auto client = spot::NewAutoreturnClient(lease, docking, dial, log);
    if (auto s = made("autoreturn", client); !s) {
      return s;
    }
    autoreturn = *client;
  }
  if (hosts("spotcam")) {
    spot::SpotcamClientSettings cam;
    cam.dial = dial;
    cam.sourcer = sourcer;
    cam.log = log;
    cam.panOffset = settings_.spotcam_pan_offset;
    cam.tiltOffset = settings_.spotcam_tilt_offset;
    cam.httpClient = spot::NewHttpClient([auth = *auth] { return auth->GetToken(); }, "https://" + settings_.address, log,
                                         settings_.root_ca.empty() ? std::string(spot::EmbeddedRobotCA())
                                                                   : settings_.root_ca);
    auto client = spot::NewSpotcamClient(ctx, std::move(cam));
    if (client) {
      // Without the command and docking clients: functions that refuse to
      // move the robot.
      (*client)->SetGoToFunc([](const Context&, const std::string&, const bosdyn::api::SE2Pose&,
                                std::chrono::nanoseconds) { return Status(Fail("no command client hosted")); });
      (*client)->SetIsUndockedFunc([](const Context&) { return Result<bool>(Fail("no docking client hosted")); });
      // Each refusal is replaced on its own: with commands but no docking, the go-to function
      // reaches the command client while the undocked test still gives an error.
      if (commands) {
        (*client)->SetGoToFunc([commands](const Context& c, const std::string& frame, const bosdyn::api::SE2Pose& pose,
                                          std::chrono::nanoseconds ttl) {
          return commands->GoTo_Blocking(c, frame, pose, ttl);
        });
      }
      if (docking) {
        (*client)->SetIsUndockedFunc([docking](const Context& c) { return docking->IsUndocked(c); });
      }
    }
    if (auto s = made("spotcam", client); !s) {
      return s;
    }
    spotcam = *client;
  }
  if (hosts("payload")) {
    auto client = spot::NewPayloadClient(dial, log);
    if (auto s = made("payload", client); !s) {
      return s;
    }
    payload = *client;
  }
  if (hosts("spotcheck")) {
    auto client = spot::NewSpotCheckClient(lease, dial, log);
    if (auto s = made("spotcheck", client); !s) {
      return s;
    }
    spotcheck = *client;
  }
  // Runs after the last callback has been set, since checking a client straight after it was made
  // would miss functions that later branches install. The first failure ends Run.
  for (std::size_t i = 0; i < verify.size(); ++i) {
    if (auto s = verify[i](); !s) {
      log.error("error verifying subclient", {{"err", s.error()}, {"subClientName", hosted[i].name}});
      return s;
    }
  }
  // Done before any task or service of the host starts, so that none of them runs ahead of the
  // first time sync.
  if (time) {
    if (auto s = time->TimeSync(ctx); !s) {
      log.error("error on time sync", {{"err", s.error()}});
      return s;
    }
  }
  if (daq) {
    if (auto s = daq->Initialize(ctx); !s) {
      return s;
    }
  }
  if (spotcam && payload) {
    // The camera's mount in the body's plane, from the payload list, for
    // turning the body about it.
    auto listed = payload->ListAttachedPayloads(ctx);
    // Not fatal: the loop below then runs over an empty list and no mount is set on the camera.
    if (!listed) {
      log.error("error listing attached payloads to calculate spotcam to body transform", {{"err", listed.error()}});
    }
    for (const auto& attached : listed ? *listed : std::vector<bosdyn::api::Payload>{}) {
      if (attached.name().find(spot::kSpotCamPayloadName) != std::string::npos) {
        bosdyn::api::SE3Pose mount;
        // Only x and y are taken. Height stays 0 and w = 1 makes the rotation the identity: a
        // camera mounted at (0.2, 0, 0.1) gives the transform (0.2, 0, 0) without a turn.
        mount.mutable_position()->set_x(attached.body_tform_payload().position().x());
        mount.mutable_position()->set_y(attached.body_tform_payload().position().y());
        mount.mutable_rotation()->set_w(1);
        spotcam->SetBodyTformSpotCAM(mount);
        break;
      }
    }
  }

  // Declared after the clients and the channel, since its tasks refer to them; tasks.stop() has to
  // come before those go out of scope.
  TaskGroup tasks(ctx);
  // The one receiver of the channel. The gate lives in the task's own state, so Accept needs no
  // lock, and requests are handled one after another, which keeps two redials from overlapping.
  tasks.spawn([&, gate = RedialGate(time::Now(), settings_.redial_backoff)](const Context& c) mutable {
    while (redial_requests->receive(c)) {
      // A refused request is dropped, not postponed: the next redial needs a further request that
      // the gate accepts.
      if (!gate.Accept(time::Now())) {
        log.debug("redial back off not yet complete; ignoring redial request");
        continue;
      }
      log.warn("redialling...");
      SendTelemetryMessage(kRedialRequiredTopic, types::NewTelemetryMessage(types::NewValuePayload(nlohmann::json(true))));
      log.info("reauthenticating with spot...");
      // The dials come after the login because they go through the login client. A failed login
      // skips them, and the worker waits for the next request.
      if (auto in = (*auth)->Authenticate(ctx, settings_.username, settings_.password); !in) {
        log.error("failed to reauthenticate with spot", {{"err", in.error()}});
      } else {
        // The set redials its own clients; the loop below covers those made by name. With only
        // "all" configured, hosted is empty.
        if (set) {
          set->DialAllSpotClients();
        }
        // Dials make no connection: each returns at once.
        for (const auto& client : hosted) {
          if (auto s = client.dial(); !s) {
            log.error("error dialing spot client", {{"err", s.error()}, {"client", client.name}});
          }
        }
        log.info("successfully reauthenticated with spot");
      }
      log.info("redial complete");
    }
  });
  // The pattern of the blocks that follow: a client's topics are declared before the task that
  // publishes on them is spawned, and the task holds its own share of the client, so the pointer
  // stays valid while it runs.
  if (keepalive) {
    AddSourceDefinition(std::string(spot::kKeepaliveStatusTopic), "{}");
    tasks.spawn([keepalive](const Context& c) { keepalive->PollStatus(c); });
  }
  if (spotcam) {
    AddSourceDefinition(std::string(spot::kLedBrightnessTopic), "{}");
    AddSourceDefinition(std::string(spot::kPtzPoseTopic), "{}");
    tasks.spawn([spotcam](const Context& c) { spotcam->SetStreamingToDefaultBitrateAtStartup(c); });
    tasks.spawn([spotcam](const Context& c) { spotcam->PollLEDBrightness(c); });
    tasks.spawn([spotcam](const Context& c) { spotcam->PollPtzPose(c); });
    if (settings_.spotcam_stream) {
      AddSourceDefinition("spotcam/streams/video", "{}");
      AddSourceDefinition("spotcam/streams/audio", "{}");
      // Keeps the stream up for the life of the task: it waits for its context even after a failed
      // start, and then stops the stream.
      tasks.spawn([spotcam, log](const Context& c) {
        if (auto started = spotcam->StartWebrtcStream(c); !started) {
          log.error("error starting spotcam webrtc stream", {{"err", started.error()}});
        }
        c.wait();
        (void)spotcam->StopWebrtcStream();
      });
    }
  }

  if (daq) {
    AddSourceDefinition(std::string(spot::kAlertTopic), "{}");
    for (const auto& stream : settings_.data_streams) {
      AddSourceDefinition(std::string(spot::kDataStreamTopicPrefix) + stream.ServiceName, "{}");
    }
    for (const auto& stream : settings_.metadata_streams) {
      AddSourceDefinition(std::string(spot::kMetadataStreamTopicPrefix) + stream.ServiceName, "{}");
    }
    tasks.spawn([daq, this](const Context& c) { daq->StreamData(c, settings_.data_streams); });
    tasks.spawn([daq, this](const Context& c) { daq->StreamMetadata(c, settings_.metadata_streams); });
    if (settings_.daq_download) {
      tasks.spawn([daq, this](const Context& c) {
        daq->PollAndAutomaticallyDownloadNewData(c, settings_.daq_attributes, settings_.daq_period);
      });
    }
  }
  if (lease) {
    AddSourceDefinition(std::string(spot::kLeaseHeldTopic), "{}");
    AddSourceDefinition(std::string(spot::kLeaseLastAcquisitionTopic), "{}");
    tasks.spawn([lease](const Context& c) { lease->PublishLeaseStatus(c); });
  }
  if (estop) {
    for (auto topic : {spot::kEstopConfigTopic, spot::kEstopStatusTopic, spot::kEstopLastRegistrationTopic,
                       spot::kEstopRegisteredTopic}) {
      AddSourceDefinition(std::string(topic), "{}");
    }
    tasks.spawn([estop](const Context& c) { estop->PublishEstopInfo(c); });
  }
  if (graphnav) {
    AddSourceDefinition(std::string(spot::kGraphsSavedToDiskTopic), "{}");
    tasks.spawn([graphnav](const Context& c) { graphnav->PublishStoredGraphNames(c); });
    for (auto topic : {spot::kGraphTopic, spot::kGraphGeojsonTopic, spot::kWorldObjectAnchoringsGeojsonTopic,
                       spot::kIsRecordingMapTopic, spot::kWaypointsTopic, spot::kLocalizationStatusTopic,
                       spot::kIsSpotLostTopic, spot::kRosAnchorTopic, spot::kNavigationFeedbackTopic,
                       spot::kNavigationInProgressTopic, spot::kNavigationStatusTopic,
                       spot::kRemainingRouteGeojsonTopic, spot::kCurrentAnchoringTopic}) {
      AddSourceDefinition(std::string(topic), "{}");
    }
    tasks.spawn([graphnav, this](const Context& c) { graphnav->PublishGraphInfo(c, settings_.download_graph_interval); });
  }
  if (mission_client) {
    for (auto topic : {spot::kQuestionsToAnswerTopic, spot::kMissionStartTopic, spot::kMissionSuccessTopic,
                       spot::kMissionFailedTopic, spot::kMissionInfoTopic, spot::kLiveMissionReportTopic,
                       spot::kFinalMissionReportTopic, spot::kMissionsSavedToDiskTopic}) {
      AddSourceDefinition(std::string(topic), "{}");
    }
    tasks.spawn([mission_client](const Context& c) { mission_client->PublishMissionInfo(c); });
    tasks.spawn([mission_client](const Context& c) { mission_client->PublishStoredMissions(c); });
  }
  if (autowalk) {
    AddSourceDefinition(std::string(spot::kSavedAutowalksTopic), "{}");
    tasks.spawn([autowalk](const Context& c) { autowalk->PublishListOfSavedAutowalks(c); });
  }
  // The docking state is published only when the settings say enterprise; the docking services
  // further down are registered either way.
  if (docking && settings_.enterprise) {
    AddSourceDefinition(std::string(spot::kDockingStateTopic), "{}");
    tasks.spawn([docking](const Context& c) { docking->PollDockingState(c); });
  }
  if (robot_state) {
    for (auto topic : {spot::kPowerStateTopic, spot::kBatteryStatesTopic, spot::kCommsStatesTopic,
                       spot::kEstopStatesTopic, spot::kKinematicStateTopic, spot::kFootStateTopic,
                       spot::kManipulatorStateTopic, spot::kWifiStatsTopic, spot::kIdleTopic, spot::kRosOdomTopic,
                       spot::kRosVisionTopic, spot::kAllMetricsTopic, spot::kMetresTravelledTopic,
                       spot::kSecondsInMotionTopic}) {
      AddSourceDefinition(std::string(topic), "{}");
    }
    tasks.spawn([robot_state](const Context& c) { robot_state->PollRobotState(c); });
    tasks.spawn([robot_state](const Context& c) { robot_state->PollRobotMetrics(c); });
  }
  if (faults) {
    for (auto topic : {spot::kSystemFaultStateTopic, spot::kBehaviorFaultStateTopic, spot::kServiceFaultStateTopic,
                       spot::kCriticalFaultsTopic}) {
      AddSourceDefinition(std::string(topic), "{}");
    }
    tasks.spawn([faults](const Context& c) { faults->PollFaults(c); });
  }
  if (control) {
    AddSourceDefinition(std::string(spot::kControlHeldTopic), "{}");
    tasks.spawn([control](const Context& c) { control->PublishControlStatus(c); });
  }

  // Points into id, a local of Run, and is null when the robot reported no version. The add
  // function carries this pointer and a reference to log, so it must not be called once Run has
  // returned.
  const bosdyn::api::SoftwareVersion* version =
      id->software_release().has_version() ? &id->software_release().version() : nullptr;
  const spot::UIDFunc uid = [this] { return spot::ComponentUID{"spot-host", Root()}; };
  // Stands in front of each client's registration: a service that does not pass the version test
  // is left out, and the client gets no error for it.
  const spot::AddServiceFunc add = [this, version, &log](const std::string& name, types::CallableImp imp) {
    if (ServiceMeetsMinimumVersion(name, version, log)) {
      AddCallableDefinition(name, std::move(imp));
    }
  };
  if (commands) {
    commands->BootstrapCommandServiceDefinitions(uid, add);
    // Each control message is a robot command in protobuf's JSON form, sent
    // with the time-to-live of its "spot.ttl" (1 s when absent).
    SetDefaultControlHandler([commands, ctx, log](std::shared_ptr<types::ControlMessage> message) {
      embedded_types::ControllableResult result;
      bosdyn::api::RobotCommandRequest request;
      if (auto decoded = spot::UnmarshalProtoJSON(message->Payload(), request); !decoded) {
        log.error("error unmarshalling robot command request", {{"err", decoded.error()}});
        result.error = decoded.error().wrap("error unmarshalling robot command request");
        return result;
      }
      std::chrono::nanoseconds ttl = kDefaultControlTTL;
      const auto meta = message->Meta();
      if (const auto it = meta.find("spot.ttl"); it != meta.end()) {
        auto parsed = types::ParseDuration(it->second);
        // A value that cannot be parsed refuses the message; it does not fall back to the 1 s
        // default, which holds only when the key is absent.
        if (!parsed) {
          log.error("error parsing spot.ttl", {{"err", parsed.error()}});
          result.error = parsed.error().wrap("error parsing spot.ttl");
          return result;
        }
        ttl = *parsed;
      }
      // Uses the host's context, captured by copy, so the sending is tied to the host's run and
      // not to the message.
      if (auto sent = commands->SendCommand(ctx, &request, ttl); !sent) {
        log.error("error sending robot command", {{"err", sent.error()}});
        result.error = sent.error();
        return result;
      }
      result.ack = std::make_shared<types::ControlAck>(types::ControlAck{message->TxID(), "sent", true, "final"});
      return result;
    });
  }
  if (commands && settings_.arm_attached) {
    commands->BootstrapArmServiceDefinitions(uid, add);
  }
  if (docking) {
    docking->BootstrapDockingServiceDefinitions(uid, add);
  }
  if (graphnav) {
    graphnav->BootstrapGraphNavServiceDefinitions(uid, add);
  }
  if (autoreturn) {
    autoreturn->BootstrapServiceDefinitions(uid, add);
  }
  if (time) {
    time->BootstrapTimeServiceDefinitions(uid, add);
  }
  if (images) {
    images->BootstrapServiceDefinitions(uid, add);
  }
  if (world) {
    world->BootstrapWorldServiceDefinitions(uid, add);
  }
  if (pointcloud) {
    pointcloud->BootstrapPointCloudServiceDefinitions(uid, add);
  }
  if (lease) {
    lease->BootstrapLeaseServiceDefinitions(uid, add);
  }
  if (estop) {
    estop->BootstrapEstopServiceDefinitions(uid, add);
  }
  if (control) {
    control->BootstrapServiceDefinitions(uid, add);
  }
  if (spotcam) {
    spotcam->BootstrapSpotcamServiceDefinitions(uid, add);
  }
  if (daq) {
    daq->BootstrapDataAcquisitionServiceDefinitions(uid, add);
    // This task gets copies of uid and add, so it can register services while the host runs,
    // through the same version filter. It is one reason why the tasks must be stopped before Run
    // returns.
    tasks.spawn([daq, uid, add](const Context& c) { daq->PollAndBootstrapDynamicServices(c, uid, add); });
  }
  if (payload) {
    payload->BootstrapPayloadServiceDefinitions(uid, add);
  }
  if (spotcheck) {
    spotcheck->BootstrapServiceDefinitions(uid, add);
  }
  if (mission_client) {
    mission_client->BootstrapMissionServiceDefinitions(uid, add);
  }
  if (autowalk) {
    autowalk->BootstrapAutowalkServiceDefinitions(uid, add);
  }
  if (autowalk_compiler) {
    autowalk_compiler->BootstrapServiceDefinitions(uid, add);
  }
  if (directory) {
    directory->BootstrapDirectoryServiceDefinitions(uid, add);
    for (const auto& r : settings_.registrations) {
      // Tasks are running by now, so a failure stops them before returning, which the earlier
      // error paths did not need.
      if (auto s = directory->RegisterServiceWithSpot(ctx, r.name, {r.ip, r.port}); !s) {
        log.error("error registering remote mission service servers", {{"err", s.error()}});
        tasks.stop();
        return s;
      }
    }
  }
  log.info("spot is ready");
  // Run stays here while the host serves. When it goes on, ctx has ended, so the calls to the
  // robot below need contexts of their own.
  ctx.wait();
  if (commands) {
    // Comes first, so no new robot command arrives through a control message while the motors are
    // being switched off.
    ClearControlHandlers();
  }
  if (spotcheck) {
    // Has to come before Run returns, which ends lease_loop: the aborts of running checks still
    // need the lease.
    spotcheck->WaitForChecksCancellation();
  }
  // Ends the redial worker and the publishers before the final robot calls, so no new login cuts
  // in between them.
  tasks.stop();
  // A deadline derived from ctx would already be over, so the budget starts from the background
  // context and ends 5 s from now. The power-off comes before the E-Stop endpoint is removed.
  if (commands) {
    // Motors that are on are switched off, on a budget of their own.
    auto [budget, cancel] = WithDeadline(Context::Background(), core::SteadyClock::now() + kPowerOffBudget);
    // Motors that are off already count as done; another error is logged and the shutdown goes on.
    if (auto off = commands->MotorPowerOff(budget); !off && !off.error().is(spot::ErrAlreadyPoweredOff)) {
      log.error("error attempting power off", {{"err", off.error()}});
    }
    cancel();
  }
  if (estop) {
    // The main loop has ended: the endpoint is removed on a budget of its
    // own, so the robot keeps no dead endpoint that holds its motors stopped.
    auto [budget, cancel] = WithDeadline(Context::Background(), core::SteadyClock::now() + kUnregisterBudget);
    (void)estop->DeregisterEndpoint(budget);
    cancel();
  }
  if (directory) {
    // Each name has 5 s of its own, so one that hangs does not use up the time of the next. With
    // three names that do not answer, these budgets add up to 15 s, on top of 5 s each for the
    // power-off and the endpoint: 25 s in all.
    for (const auto& r : settings_.registrations) {
      auto [budget, cancel] = WithDeadline(Context::Background(), core::SteadyClock::now() + kUnregisterBudget);
      (void)directory->UnregisterServiceWithSpot(budget, r.name);
      cancel();
    }
  }
  // The context's own status: errors during the shutdown were logged or dropped and do not change
  // it.
  return ctx.status();
}

// Takes any topic and reports success, even for one with no source definition: whether a client
// publishes on it is not checked here.
Status SpotHost::Subscribe(const std::string& source) {
  AddSubscriber(source);
  return Ok();
}

void SpotHost::Unsubscribe(const std::string& source) { RemoveSubscriber(source); }

// Stops at the first topic that has a subscriber; an empty list gives false. A caller with several
// related topics can thus ask once before it gathers data for them.
bool SpotHost::IsSubscribed(std::initializer_list<std::string_view> topics) {
  for (std::string_view topic : topics) {
    if (CheckForTopicSubscribers(std::string(topic))) {
      return true;
    }
  }
  return false;
}

// A null value is still sent, as a payload without content but with the metadata, so subscribers
// get a message rather than silence. Otherwise the payload is made from the protobuf message.
void SpotHost::SendValueMessage(std::string_view topic, std::shared_ptr<const google::protobuf::Message> value,
                                const std::map<std::string, std::string>& metadata) {
  types::PayloadPtr payload = value ? spot::NewMessagePayload(*value) : types::NewValuePayload(std::monostate{});
  SendTelemetryMessage(std::string(topic), types::NewTelemetryMessage(std::move(payload), metadata));
}

void SpotHost::SendPlainValue(std::string_view topic, const nlohmann::json& value) {
  SendTelemetryMessage(std::string(topic), types::NewTelemetryMessage(types::NewValuePayload(value)));
}

}  // namespace tarvo::kinds::spot_host
