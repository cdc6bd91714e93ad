/*
 * Builds the clients that talk to one robot, wires them together and takes them down again. New
 * checks the address and makes the login client; Create then makes the other clients step by step,
 * each constructor borrowing plain pointers to clients made earlier. Calls that must run against
 * that order go through weak handles kept in Lenders. All dialling passes through one shared
 * DialHolder, and mu_ guards the fields that getters, redials and teardown share. Drop undoes
 * Create in reverse, once the remote-mission servers and running redials have ended.
 */
#include "internal/spot/client/set/client_set.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bosdyn/api/robot_id.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/weak.h"
#include "internal/spot/client/autoreturn/autoreturn_client.h"
#include "internal/spot/client/autowalk-compiler/autowalk_compiler.h"
#include "internal/spot/client/autowalk/autowalk_client.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/control/control_client.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/docking/docking_client.h"
#include "internal/spot/client/estop/estop_client.h"
#include "internal/spot/client/faults/fault_client.h"
#include "internal/spot/client/http/http_client.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/keepalive/keepalive_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/missions/mission_client.h"
#include "internal/spot/client/payload/payload_client.h"
#include "internal/spot/client/pointcloud/pointcloud_client.h"
#include "internal/spot/client/robot-state/robot_state_client.h"
#include "internal/spot/client/set/client_set_testing.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "internal/spot/client/spotcheck/spotcheck_client.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/client/world/world_client.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;

// The period of the control and Autowalk publishers and the fault poll.
constexpr auto kPublishPeriod = 1s;

// A sub-client seen through the contract the set dials, wires and verifies
// it by. It borrows the sub-client: the set's redials, its only users, end
// before the set releases any sub-client.
template <class C>
class SubclientOf final : public Subclient {
 public:
  // Holds a reference, not ownership: a wrapper kept alive by a running redial does not keep its
  // sub-client alive. That is why Drop waits for the redials before it releases anything they use.
  explicit SubclientOf(C& client) : client_(client) {}
  Status Dial() override { return client_.Dial(); }
  void SetRedialClient(std::shared_ptr<RedialClient> redial) override { client_.SetRedialClient(std::move(redial)); }
  Status VerifyCallbacks() override { return client_.VerifyCallbacks(); }

 private:
  C& client_;
};

template <class C>
std::shared_ptr<Subclient> AsSubclient(C* client) {
  // A missing sub-client becomes an empty entry instead of a wrapper around null, so
  // SetRedialClientsAndVerify can report it by name.
  if (client == nullptr) {
    return nullptr;
  }
  return std::make_shared<SubclientOf<C>>(*client);
}

// The host and port of a robot URL: "https://" and a host with an optional
// port, nothing after it.
Result<std::string> HostAndPort(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) {
    return Fail(Error("invalid spot address \"" + std::string(address) + "\": the scheme must be https"));
  }
  const std::string_view rest = address.substr(kScheme.size());
  if (rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return Fail(Error("invalid spot address \"" + std::string(address) + "\": only a host and a port are allowed"));
  }
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 host has colons of its own, so it must stand in brackets and the port is looked for
  // only after the closing one. "[::1]:443" gives host "[::1]" and port "443". Without brackets,
  // "fe80::1" would split at its first colon into host "fe80" and port ":1", which the digit check
  // below refuses.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return Fail(Error("invalid spot address \"" + std::string(address) + "\": unclosed IPv6 host"));
    }
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return Fail(Error("invalid spot address \"" + std::string(address) + "\": only a host and a port are allowed"));
    }
    port = after.empty() ? after : after.substr(1);
    // Tells "[::1]:" from "[::1]": a colon promises a port, while no colon at all leaves port
    // empty and is accepted.
    if (after.starts_with(':') && port.empty()) {
      return Fail(Error("invalid spot address \"" + std::string(address) + "\": empty port"));
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) {
      return Fail(Error("invalid spot address \"" + std::string(address) + "\": empty port"));
    }
  }
  if (host.empty() || host == "[]") {
    return Fail(Error("invalid spot address \"" + std::string(address) + "\": no host"));
  }
  // An empty port passes, since all_of holds for an empty range. By this point that means the
  // address had no colon after its host, because a bare colon was refused above.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5) {
    return Fail(Error("invalid spot address \"" + std::string(address) + "\": bad port"));
  }
  return std::string(rest);
}

// The set's dial function, shared with the function every sub-client holds,
// so that a replacement reaches them all.
class DialHolder {
 public:
  void Set(DialFunc dial) {
    const core::MutexLock held(mu_);
    dial_ = std::move(dial);
  }
  Result<Channel> Dial(std::string_view authority) const {
    // The function is copied under the lock and called outside it. A slow dial therefore blocks
    // neither Set nor other dials, and a dial already under way finishes with the function it
    // started with.
    DialFunc dial;
    {
      const core::MutexLock held(mu_);
      dial = dial_;
    }
    // An empty function reaches this point if Set was given one; calling it would throw, so the
    // dial fails with an error instead.
    if (!dial) {
      return Fail("nil dialFunc");
    }
    return dial(authority);
  }

 private:
  mutable core::Mutex mu_;
  DialFunc dial_ TARVO_GUARDED_BY(mu_);
};

// These names must match the keys of Clients::Dialled. HttpClient, ControlClient, AutowalkClient
// and FaultClient are absent because the set does not redial them. The order is that of making,
// unlike the map's, which is sorted by name.
const std::vector<std::string_view> kSubclientNames = {
    "TimeClient",    "DirectoryClient",  "ImageClient",           "LeaseClient",     "CommandClient",
    "DockingClient", "GraphNavClient",   "MissionClient",         "RobotStateClient", "EstopClient",
    "WorldClient",   "PayloadClient",    "SpotcamClient",         "AutowalkCompilerClient",
    "DataAcquisitionClient", "SpotCheckClient", "PointCloudClient", "KeepAliveClient", "AutoreturnClient"};

// One name for each TARVO_STEP in Create, in the same order, including the four clients that are
// not dialled. A step added, moved or renamed there must be changed here too, or StepNames no
// longer describes what the step hook sees.
const std::vector<std::string_view> kStepNames = {
    "HttpClient",     "TimeClient",    "DirectoryClient", "ImageClient",          "LeaseClient",
    "CommandClient",  "DockingClient", "GraphNavClient",  "MissionClient",        "RobotStateClient",
    "EstopClient",    "ControlClient", "WorldClient",     "PayloadClient",        "SpotcamClient",
    "AutowalkClient", "AutowalkCompilerClient", "DataAcquisitionClient", "SpotCheckClient", "PointCloudClient",
    "KeepAliveClient", "FaultClient",  "AutoreturnClient"};

}  // namespace

// Holds all state behind Client. Fields without a guard are set while New runs or before Create
// starts, and redial_ is next changed at the end of Drop; what changes while other threads may
// look is guarded by mu_.
class Client::Impl {
 public:
  // log_ is initialised from config_, not from the parameter, which has been moved from by then.
  // This relies on config_ being declared before log_, since members are initialised in
  // declaration order.
  explicit Impl(Config config) : config_(std::move(config)), log_(config_.Log) {}

  // Every sub-client, by its field.
  struct Clients {
    // The order of these fields carries no meaning, because Drop releases them one by one. A new
    // sub-client needs a field here, a step in Create, a release at the matching place in Drop and
    // an accessor; a dialled one also needs an entry in Dialled and in kSubclientNames.
    std::unique_ptr<EstopClient> estop;
    std::unique_ptr<RobotStateClient> robot_state;
    std::unique_ptr<LeaseClient> lease;
    std::unique_ptr<CommandClient> command;
    std::unique_ptr<GraphNavClient> graphnav;
    std::unique_ptr<ImageClient> image;
    std::unique_ptr<MissionClient> mission;
    std::unique_ptr<TimeClient> time;
    std::unique_ptr<DockingClient> docking;
    std::unique_ptr<WorldClient> world;
    std::unique_ptr<PayloadClient> payload;
    std::unique_ptr<SpotcamClient> spotcam;
    std::unique_ptr<AutowalkClient> autowalk;
    std::unique_ptr<AutowalkCompilerClient> autowalk_compiler;
    std::unique_ptr<HttpClient> http;
    std::unique_ptr<DirectoryClient> directory;
    std::unique_ptr<DataAcquisitionClient> data_acquisition;
    std::unique_ptr<SpotCheckClient> spotcheck;
    std::unique_ptr<PointCloudClient> pointcloud;
    std::unique_ptr<KeepAliveClient> keepalive;
    std::unique_ptr<ControlClient> control;
    std::unique_ptr<FaultClient> fault;
    std::unique_ptr<AutoreturnClient> autoreturn;

    // The 19 dialled sub-clients by their stored names; an empty field gives
    // an empty entry.
    std::map<std::string, std::shared_ptr<Subclient>> Dialled() const {
      // Each call makes new wrappers around the current fields. The map sorts by name, so wiring,
      // verification and redials start with "AutoreturnClient" whatever the order of making;
      // nothing in those passes may count on dependency order.
      return {{"EstopClient", AsSubclient(estop.get())},
              {"RobotStateClient", AsSubclient(robot_state.get())},
              {"LeaseClient", AsSubclient(lease.get())},
              {"CommandClient", AsSubclient(command.get())},
              {"GraphNavClient", AsSubclient(graphnav.get())},
              {"ImageClient", AsSubclient(image.get())},
              {"MissionClient", AsSubclient(mission.get())},
              {"TimeClient", AsSubclient(time.get())},
              {"DockingClient", AsSubclient(docking.get())},
              {"WorldClient", AsSubclient(world.get())},
              {"PayloadClient", AsSubclient(payload.get())},
              {"SpotcamClient", AsSubclient(spotcam.get())},
              {"DataAcquisitionClient", AsSubclient(data_acquisition.get())},
              {"DirectoryClient", AsSubclient(directory.get())},
              {"PointCloudClient", AsSubclient(pointcloud.get())},
              {"KeepAliveClient", AsSubclient(keepalive.get())},
              {"AutowalkCompilerClient", AsSubclient(autowalk_compiler.get())},
              {"SpotCheckClient", AsSubclient(spotcheck.get())},
              {"AutoreturnClient", AsSubclient(autoreturn.get())}};
    }
  };

  // The weak handles of the sub-clients that lend functions to others: each
  // is invalidated before its client goes, so that a lent function finds it
  // gone instead of freed.
  struct Lenders {
    // Only clients that are called by a client made before them, or through a function handed to
    // another, have a factory here. A factory stays null until Create first lends from it.
    std::unique_ptr<core::WeakFactory<RobotStateClient>> robot_state;
    std::unique_ptr<core::WeakFactory<GraphNavClient>> graphnav;
    std::unique_ptr<core::WeakFactory<CommandClient>> command;
    std::unique_ptr<core::WeakFactory<DockingClient>> docking;

    template <class C>
    static void Invalidate(const std::unique_ptr<core::WeakFactory<C>>& factory) {
      // The factory is null when Create stopped before that lender's first loan, and Drop still
      // runs then.
      if (factory != nullptr) {
        factory->Invalidate();
      }
    }
  };

  Status Create(const Context& ctx, std::atomic<bool>& created);
  Status SetRedialClientsAndVerify();
  void DialAll();
  void Drop();

  const Config config_;
  const logging::Logger log_;
  // Shared, so the dial function given to the sub-clients holds the holder itself and needs no
  // pointer back to Impl.
  const std::shared_ptr<DialHolder> dial_holder_ = std::make_shared<DialHolder>();
  std::shared_ptr<RedialClient> redial_;
  // Its one owner: the set's dial function and the HTTP client's token
  // borrow it.
  std::unique_ptr<AuthClient> auth_;
  ClientSetTesting::StepHook step_hook_;

  mutable core::Mutex mu_;
  Clients clients_ TARVO_GUARDED_BY(mu_);
  Lenders lenders_ TARVO_GUARDED_BY(mu_);
  // Empty until Create reaches SetRedialClientsAndVerify, so a DialAll before that point starts
  // nothing. The wrappers refer to the objects in clients_ and must not be used after those are
  // released.
  std::map<std::string, std::shared_ptr<Subclient>> all_ TARVO_GUARDED_BY(mu_);
  // The remote-mission servers, made with the directory client.
  std::shared_ptr<remote_mission_servers::RemoteMissionServers> servers_ TARVO_GUARDED_BY(mu_);
  // Set when the set is being dropped: no more redials start.
  bool closing_ TARVO_GUARDED_BY(mu_) = false;
  // The redials of DialAllSpotClients; last, so that it is joined first.
  TaskGroup dials_{Context::Background(), "spot-redial"};
};

// Each step consults the hook, builds a client and stores it; the first error returns at once and
// leaves the earlier clients in place for Drop. It must run only once: a second run would
// overwrite the fields and free clients that others still hold by plain pointer.
Status Client::Impl::Create(const Context& ctx, std::atomic<bool>& created) {
  const DialFunc dial = [holder = dial_holder_](std::string_view authority) { return holder->Dial(authority); };
  const auto& sourcer = config_.Sourcer;
  const auto& log = log_;
  const auto step = [this](std::string_view name) -> Status {
    // With no hook set, each step passes. A hook that fails at "TimeClient" ends Create with only
    // the HTTP client made, because the hook is asked before the client is built.
    return step_hook_ ? step_hook_(name) : Status(Ok());
  };
  // Stores a made sub-client in its field, or gives the constructor's error.
  const auto keep = [this](auto made, auto Clients::*field) -> Status {
    if (!made) {
      return Fail(std::move(made.error()));
    }
    // The constructor ran while the arguments of keep were evaluated, so it never runs under mu_.
    // The same holds for get calls among those arguments: each has let go of the lock before it is
    // taken here.
    const core::MutexLock held(mu_);
    clients_.*field = std::move(*made);
    return Ok();
  };
  // A sub-client made so far, borrowed from the set.
  const auto get = [this](auto Clients::*field) {
    const core::MutexLock held(mu_);
    // The pointer stays valid after the lock is released, because after a client is stored only
    // Drop empties its field.
    return (clients_.*field).get();
  };
  // A weak handle to a lender, its factory made at its first loan.
  const auto lend = [this](auto Lenders::*field, auto* lender) {
    const core::MutexLock held(mu_);
    auto& factory = lenders_.*field;
    // One factory serves all loans from a lender. The command client is lent to both the camera
    // and the fault client, and a single Invalidate in Drop ends both loans.
    if (factory == nullptr) {
      // The type is read off the chosen field: for &Lenders::command, factory is a reference to a
      // unique_ptr whose element_type is core::WeakFactory<CommandClient>.
      factory = std::make_unique<typename std::remove_reference_t<decltype(factory)>::element_type>(lender);
    }
    return factory->GetWeak();
  };
#define TARVO_STEP(name)       \
  if (auto s = step(name); !s) { \
    return s;                  \
  }

  TARVO_STEP("HttpClient");
  {
    // The token is asked for at call time, so the HTTP client can be made once and still send the
    // login client's current one. The borrowed auth_ pointer stays valid because Drop releases
    // this client before Impl's members are destroyed.
    auto http = NewHttpClient([auth = auth_.get()] { return auth->GetToken(); }, config_.Address, log,
                              config_.RobotRootPEM.empty() ? std::string(EmbeddedRobotCA()) : config_.RobotRootPEM);
    const core::MutexLock held(mu_);
    clients_.http = std::move(http);
  }
  TARVO_STEP("TimeClient");
  if (auto s = keep(NewTimeClient(dial, log), &Clients::time); !s) {
    return s;
  }
  const auto time = get(&Clients::time);
  TARVO_STEP("DirectoryClient");
  if (auto s = keep(NewDirectoryClient(time, dial, log), &Clients::directory); !s) {
    return s;
  }
  const auto directory = get(&Clients::directory);
  {
    const core::MutexLock held(mu_);
    // From here on RegisterRemoteMissionServiceServer no longer answers "spot clients not
    // created", even if a later step fails. The servers use the directory client by plain pointer,
    // so they have to end before it does.
    servers_ = std::make_shared<remote_mission_servers::RemoteMissionServers>(directory, log);
  }
  TARVO_STEP("ImageClient");
  if (auto s = keep(NewImageClient(directory, dial, log), &Clients::image); !s) {
    return s;
  }
  TARVO_STEP("LeaseClient");
  if (auto s = keep(NewLeaseClient(ctx, time, dial, sourcer, log), &Clients::lease); !s) {
    return s;
  }
  const auto lease = get(&Clients::lease);
  TARVO_STEP("CommandClient");
  if (auto s = keep(NewCommandClient(time, lease, get(&Clients::image), dial, log), &Clients::command); !s) {
    return s;
  }
  const auto command = get(&Clients::command);
  TARVO_STEP("DockingClient");
  if (auto s = keep(NewDockingClient(lease, time, command, dial, sourcer, config_.DockingStationId, log),
                    &Clients::docking);
      !s) {
    return s;
  }
  const auto docking = get(&Clients::docking);
  TARVO_STEP("GraphNavClient");
  SoftwareVersionFunc version = config_.GetSpotSoftwareVersion;
  // Without a configured function, the GraphNav client is given one that returns a default
  // SoftwareVersion message, so it has something to call either way.
  if (!version) {
    version = [] { return bosdyn::api::SoftwareVersion(); };
  }
  if (auto s = keep(NewGraphNavClient(ctx, config_.ClientName, lease, time, command, docking, dial, sourcer,
                                      config_.DockingStationId, std::move(version), log),
                    &Clients::graphnav);
      !s) {
    return s;
  }
  const auto graphnav = get(&Clients::graphnav);
  TARVO_STEP("MissionClient");
  {
    auto made = NewMissionClient(ctx, lease, time, command, dial, sourcer, log);
    // Logged before keep is called, because keep moves the error out of made.
    if (!made) {
      log.error("failed to create mission client", {{"err", made.error()}});
    }
    if (auto s = keep(std::move(made), &Clients::mission); !s) {
      return s;
    }
  }
  const auto mission = get(&Clients::mission);
  TARVO_STEP("RobotStateClient");
  if (auto s = keep(NewRobotStateClient(graphnav, mission, time, get(&Clients::http), dial, sourcer, log),
                    &Clients::robot_state);
      !s) {
    return s;
  }
  const auto robot_state = get(&Clients::robot_state);

  // The lent functions call their lender when they are called, holding it
  // weakly: the robot-state client holds the GraphNav and mission clients,
  // which hold the command client.
  {
    const auto weak = lend(&Lenders::robot_state, robot_state);
    const auto is_idle = [weak] {
      const auto c = weak.lock();
      // A yes-or-no function has no way to report an error, so a robot-state client that is gone
      // reads as "not idle", and below as "motor power off". The functions that return a Result
      // say that the client stopped instead.
      return c && c->IsSpotIdle();
    };
    command->SetRobotStateFunc([weak](const Context& c) -> Result<bosdyn::api::RobotState> {
      const auto client = weak.lock();
      if (!client) {
        return Fail("robot state client stopped");
      }
      return client->GetRobotState(c);
    });
    command->SetIsIdleFunc(is_idle);
    command->SetIsMotorPowerOnFunc([weak] {
      const auto c = weak.lock();
      return c && c->IsMotorPowerOn();
    });
    graphnav->SetIsIdleFunc(is_idle);
    mission->SetGetMetresTravelledFunc([weak](const Context& c) -> Result<double> {
      const auto client = weak.lock();
      if (!client) {
        return Fail("robot state client stopped");
      }
      return client->GetMetresTravelled(c);
    });
    mission->SetGetDurationInMotionFunc([weak](const Context& c) -> Result<std::chrono::nanoseconds> {
      const auto client = weak.lock();
      if (!client) {
        return Fail("robot state client stopped");
      }
      return client->GetDurationInMotion(c);
    });
    const auto nav = lend(&Lenders::graphnav, graphnav);
    // The GraphNav client was given the docking client in its constructor, so the docking client
    // can only get its way back afterwards. The weak handle keeps this loop of two from deciding
    // which may be released first.
    docking->SetNavigateNextToDockFunc([nav](const Context& c, DockId dock_id) -> Status {
      const auto client = nav.lock();
      if (!client) {
        return Fail("graphnav client stopped");
      }
      return client->NavigateNextToDock(c, dock_id);
    });
    docking->SetFindDockingStationIdFunc([nav]() -> Result<DockId> {
      const auto client = nav.lock();
      if (!client) {
        return Fail("graphnav client stopped");
      }
      return client->FindDockingStationId();
    });
  }

  TARVO_STEP("EstopClient");
  if (auto s = keep(NewEstopClient(ctx, config_.ClientName, config_.EstopEndpointRole,
                                   config_.EnableSettingEstopConfig, dial, sourcer, log),
                    &Clients::estop);
      !s) {
    return s;
  }
  TARVO_STEP("ControlClient");
  {
    // This constructor returns the client directly, not a Result, so there is no error for keep to
    // pass on and the field is set by hand. The HTTP, Autowalk and fault clients are stored the
    // same way.
    auto control = NewControlClient(get(&Clients::estop), lease, kPublishPeriod, sourcer, log);
    const core::MutexLock held(mu_);
    clients_.control = std::move(control);
  }
  TARVO_STEP("WorldClient");
  if (auto s = keep(NewWorldClient(dial, log), &Clients::world); !s) {
    return s;
  }
  TARVO_STEP("PayloadClient");
  if (auto s = keep(NewPayloadClient(dial, log), &Clients::payload); !s) {
    return s;
  }
  TARVO_STEP("SpotcamClient");
  {
    SpotcamClientSettings cam;
    cam.httpClient = get(&Clients::http);
    cam.dial = dial;
    cam.sourcer = sourcer;
    cam.log = log;
    cam.panOffset = config_.PanOffset;
    cam.tiltOffset = config_.TiltOffset;
    cam.defaultBitrate = config_.SpotcamBitrate;
    cam.pollDataInterval = config_.SpotcamPollDataInterval;
    cam.calibratedValues = config_.SpotcamCalibratedValues;
    if (auto s = keep(NewSpotcamClient(ctx, std::move(cam)), &Clients::spotcam); !s) {
      return s;
    }
    const auto spotcam = get(&Clients::spotcam);
    const auto commands = lend(&Lenders::command, command);
    // The strong handle lives until GoTo_Blocking returns, so the command client cannot be
    // released in the middle of a move; its release waits for the call to end.
    spotcam->SetGoToFunc([commands](const Context& c, const std::string& frame, const bosdyn::api::SE2Pose& pose,
                                    std::chrono::nanoseconds timeout) -> Status {
      const auto client = commands.lock();
      if (!client) {
        return Fail("command client stopped");
      }
      return client->GoTo_Blocking(c, frame, pose, timeout);
    });
    const auto dock = lend(&Lenders::docking, docking);
    spotcam->SetIsUndockedFunc([dock](const Context& c) -> Result<bool> {
      const auto client = dock.lock();
      if (!client) {
        return Fail("docking client stopped");
      }
      return client->IsUndocked(c);
    });
  }
  TARVO_STEP("AutowalkClient");
  {
    // Borrows the mission and GraphNav clients by plain pointer, which is why Drop releases it
    // before both.
    auto autowalk = NewAutowalkClient(mission, graphnav, sourcer, kPublishPeriod, log);
    const core::MutexLock held(mu_);
    clients_.autowalk = std::move(autowalk);
  }
  TARVO_STEP("AutowalkCompilerClient");
  if (auto s = keep(NewAutowalkCompilerClient(lease, dial, log), &Clients::autowalk_compiler); !s) {
    return s;
  }
  TARVO_STEP("DataAcquisitionClient");
  // The client writes every download into one target directory: the upload
  // directory of the component's settings.
  if (auto s = keep(NewDataAcquisitionClient(ctx, time, sourcer, dial, config_.DataAcquisitionUploadDirectory,
                                             config_.ThermalImagesTypes, log),
                    &Clients::data_acquisition);
      !s) {
    return s;
  }
  TARVO_STEP("SpotCheckClient");
  if (auto s = keep(NewSpotCheckClient(lease, dial, log), &Clients::spotcheck); !s) {
    return s;
  }
  TARVO_STEP("PointCloudClient");
  if (auto s = keep(NewPointCloudClient(dial, sourcer, log), &Clients::pointcloud); !s) {
    return s;
  }
  TARVO_STEP("KeepAliveClient");
  if (auto s = keep(NewKeepAliveClient(sourcer, dial, log), &Clients::keepalive); !s) {
    return s;
  }
  TARVO_STEP("FaultClient");
  {
    const auto commands = lend(&Lenders::command, command);
    // The fault client reads faults from the robot-state client it borrows but clears them through
    // the command client, reached weakly. A clear asked for after that client is gone fails with
    // "command client stopped".
    auto fault = NewFaultClient(
        robot_state,
        [commands](const Context& c, std::uint32_t fault_id) -> Status {
          const auto client = commands.lock();
          if (!client) {
            return Fail("command client stopped");
          }
          return client->ClearBehaviorFault(c, fault_id);
        },
        config_.AutoClearBehaviorFaults, sourcer, log, kPublishPeriod);
    const core::MutexLock held(mu_);
    clients_.fault = std::move(fault);
  }
  TARVO_STEP("AutoreturnClient");
  if (auto s = keep(NewAutoreturnClient(lease, docking, dial, log), &Clients::autoreturn); !s) {
    return s;
  }
#undef TARVO_STEP

  if (auto s = SetRedialClientsAndVerify(); !s) {
    log.error("error setting all redial clients", {{"err", s.error()}});
    return s;
  }
  // Set last, so a reader who sees true knows that all steps, the redial wiring and the
  // verification have succeeded.
  created = true;
  return Ok();
}

// Works in two passes so that every dialled sub-client has its redial client before the first
// check runs; with one pass, a check could run while later sub-clients were still unwired. The
// first failure ends it and leaves the wiring done so far in place.
Status Client::Impl::SetRedialClientsAndVerify() {
  std::map<std::string, std::shared_ptr<Subclient>> all;
  {
    const core::MutexLock held(mu_);
    all_ = clients_.Dialled();
    // The loops work on a copy, so mu_ is not held while sub-client code runs. The copy shares the
    // wrappers with all_.
    all = all_;
  }
  for (const auto& [name, client] : all) {
    log_.trace("setting redial client...", {{"subClientName", name}});
    if (client == nullptr) {
      return Fail(Error("subclient is nil, unable to set redial client: " + name));
    }
    client->SetRedialClient(redial_);
    log_.trace("successfully set redial client", {{"subClientName", name}});
  }
  for (const auto& [name, client] : all) {
    log_.trace("verifying subclient...", {{"subClientName", name}});
    if (client == nullptr) {
      return Fail(Error("subclient is nil, unable to verify: " + name));
    }
    if (auto s = client->VerifyCallbacks(); !s) {
      log_.error("error verifying subclient", {{"err", s.error()}, {"subClientName", name}});
      return s;
    }
  }
  log_.trace("successfully verified all subclients");
  return Ok();
}

void Client::Impl::DialAll() {
  // Spawned under the lock, so that no redial starts after Drop has waited
  // for them.
  const core::MutexLock held(mu_);
  // Drop sets closing_ under this same lock. A call therefore either spawns its redials before
  // Drop begins to wait, or sees the flag and spawns none.
  if (closing_) {
    return;
  }
  for (const auto& [name, client] : all_) {
    // Name, client and logger are captured by value because the task may still run after this loop
    // has ended and Drop has cleared all_. Each entry has its own task, so one slow or failing
    // dial does not hold up the others.
    dials_.spawn([name, client, log = log_](const Context&) {
      if (client == nullptr) {
        log.error("subclient is nil; skipping redial", {{"subClientName", name}});
        return;
      }
      if (auto s = client->Dial(); !s) {
        log.error("error dialing spot client", {{"err", s.error()}, {"client", name}});
      }
    });
  }
}

// Moves everything out under the lock and releases it outside. Getters return null from that
// moment, and no destructor joins its tasks while mu_ is held, which could block a task that needs
// the lock to finish. It also copes with a Create that stopped early, since resetting an empty
// field does nothing.
void Client::Impl::Drop() {
  std::shared_ptr<remote_mission_servers::RemoteMissionServers> servers;
  Clients clients;
  Lenders lenders;
  std::map<std::string, std::shared_ptr<Subclient>> all;
  {
    const core::MutexLock held(mu_);
    closing_ = true;
    servers = std::move(servers_);
    clients = std::move(clients_);
    clients_ = Clients{};
    lenders = std::move(lenders_);
    lenders_ = Lenders{};
    all = std::move(all_);
    all_.clear();
  }
  // The servers first: their stops unregister through the directory client.
  servers.reset();
  // Gives up only the set's own references to the wrappers; redials still running hold theirs
  // until they finish.
  all.clear();
  // A redial still running uses sub-clients: wait for it before any goes.
  dials_.wait();
  // Then the sub-clients, the last made first, so that each goes before
  // those it uses: each joins its own tasks.
  clients.autoreturn.reset();
  clients.fault.reset();
  clients.keepalive.reset();
  clients.pointcloud.reset();
  clients.spotcheck.reset();
  clients.data_acquisition.reset();
  clients.autowalk_compiler.reset();
  clients.autowalk.reset();
  clients.spotcam.reset();
  clients.payload.reset();
  clients.world.reset();
  clients.control.reset();
  clients.estop.reset();
  // Handles are cut just before the client goes. The command and mission clients are still alive
  // here with functions lent by this one, and from now on those answer "robot state client
  // stopped".
  Lenders::Invalidate(lenders.robot_state);
  clients.robot_state.reset();
  clients.mission.reset();
  // The docking client outlives the GraphNav client, which borrows it, so its navigation and
  // dock-finder functions must start failing before the GraphNav client is released.
  Lenders::Invalidate(lenders.graphnav);
  clients.graphnav.reset();
  Lenders::Invalidate(lenders.docking);
  clients.docking.reset();
  Lenders::Invalidate(lenders.command);
  clients.command.reset();
  clients.lease.reset();
  clients.image.reset();
  clients.directory.reset();
  clients.time.reset();
  clients.http.reset();
  // The sub-clients shared this object and have gone by now, so the set's reference can go too.
  redial_.reset();
}

// The address is checked first, so a bad one fails before anything is built. After config has
// moved into Impl, only impl->config_ may be read.
Result<std::unique_ptr<Client>> New(Config config) {
  auto host = HostAndPort(config.Address);
  if (!host) {
    config.Log.error("error creating spot client", {{"err", host.error()}});
    return Fail(std::move(host.error()));
  }
  auto impl = std::make_unique<Client::Impl>(std::move(config));
  impl->redial_ = NewRedialClient(impl->config_.RedialFunc, impl->log_);
  impl->redial_->SetRedialFunc(impl->config_.RedialFunc);
  auto auth = NewAuthClient(*host, impl->log_,
                            impl->config_.RobotRootPEM.empty() ? std::string(EmbeddedRobotCA())
                                                               : impl->config_.RobotRootPEM);
  if (!auth) {
    // Impl is destroyed here without Drop, which is enough because no sub-client, server or redial
    // exists yet.
    return Fail(std::move(auth.error()));
  }
  impl->auth_ = std::move(*auth);
  // This is the default dial function until SetDialFunc replaces it. It borrows the login client,
  // which outlives the sub-clients that dial through it, since Drop ends them while auth_ still
  // exists.
  impl->dial_holder_->Set([auth = impl->auth_.get()](std::string_view authority) { return auth->Dial(authority); });
  // The constructor is private and New is a friend, so the object is made with new here;
  // std::make_unique could not reach the constructor.
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drop runs while all of Impl's members are intact, so clients that are shutting down can still
// dial and ask for tokens. The destructor is defined here because deleting Impl needs its full
// definition.
Client::~Client() { impl_->Drop(); }

Status Client::CreateSpotClients(const Context& ctx) { return impl_->Create(ctx, created_); }

void Client::DialAllSpotClients() { impl_->DialAll(); }

Result<int> Client::RegisterRemoteMissionServiceServer(const Context& ctx, const std::string& name,
                                                      const remote_mission_servers::MissionAddress& address,
                                                      remote_mission_servers::MissionActionFunc action) {
  std::shared_ptr<remote_mission_servers::RemoteMissionServers> servers;
  {
    const core::MutexLock held(impl_->mu_);
    // Takes a shared reference under the lock and registers outside it, so a slow registration
    // does not block the getters. The reference also keeps the servers object alive for the length
    // of the call.
    servers = impl_->servers_;
  }
  if (servers == nullptr) {
    return Fail("spot clients not created");
  }
  return servers->RegisterRemoteMissionServiceServer(ctx, name, address, std::move(action));
}

void Client::WaitForRemoteMissionServersShutdown() {
  std::shared_ptr<remote_mission_servers::RemoteMissionServers> servers;
  {
    const core::MutexLock held(impl_->mu_);
    servers = impl_->servers_;
  }
  // With no servers object there is nothing to wait for, and the call returns at once. The wait
  // itself runs without mu_, so other calls on the set carry on meanwhile.
  if (servers != nullptr) {
    servers->WaitForRemoteMissionServersShutdown();
  }
}

void Client::SetDialFunc(DialFunc dial) { impl_->dial_holder_->Set(std::move(dial)); }

Result<Channel> Client::Dial(std::string_view authority) const { return impl_->dial_holder_->Dial(authority); }

// Needs no lock: auth_ is set in New before the set is handed out and does not change afterwards.
AuthClient* Client::Auth() const { return impl_->auth_.get(); }

// Name forms both the return type and the method, so (Estop, estop) defines EstopClient*
// Client::Estop() const. The lock covers only the reading of the field; the pointer is used
// without it, so callers must be done with it before the set is dropped.
#define TARVO_ACCESSOR(Name, field)          \
  Name##Client* Client::Name() const {             \
    const core::MutexLock held(impl_->mu_);        \
    return impl_->clients_.field.get();            \
  }
TARVO_ACCESSOR(Estop, estop)
TARVO_ACCESSOR(RobotState, robot_state)
TARVO_ACCESSOR(Lease, lease)
TARVO_ACCESSOR(Command, command)
TARVO_ACCESSOR(GraphNav, graphnav)
TARVO_ACCESSOR(Image, image)
TARVO_ACCESSOR(Mission, mission)
TARVO_ACCESSOR(Time, time)
TARVO_ACCESSOR(Docking, docking)
TARVO_ACCESSOR(World, world)
TARVO_ACCESSOR(Payload, payload)
TARVO_ACCESSOR(Spotcam, spotcam)
TARVO_ACCESSOR(Autowalk, autowalk)
TARVO_ACCESSOR(AutowalkCompiler, autowalk_compiler)
TARVO_ACCESSOR(Http, http)
TARVO_ACCESSOR(Directory, directory)
TARVO_ACCESSOR(DataAcquisition, data_acquisition)
TARVO_ACCESSOR(SpotCheck, spotcheck)
TARVO_ACCESSOR(PointCloud, pointcloud)
TARVO_ACCESSOR(KeepAlive, keepalive)
TARVO_ACCESSOR(Control, control)
TARVO_ACCESSOR(Fault, fault)
TARVO_ACCESSOR(Autoreturn, autoreturn)
#undef TARVO_ACCESSOR

const std::vector<std::string_view>& Client::SubclientNames() { return kSubclientNames; }

// Written without a lock, so the hook must be in place before CreateSpotClients starts; Create
// reads it at each step.
void ClientSetTesting::SetStepHook(Client& set, StepHook hook) { set.impl_->step_hook_ = std::move(hook); }

const std::vector<std::string_view>& ClientSetTesting::StepNames() { return kStepNames; }

}  // namespace tarvo::spot
