/*
 * Runs the connection to one Spot robot as a lifecycle component, with one Run object per start.
 * OnConfigure stores the settings; OnStart copies them into a new Run and spawns the upkeep and
 * main tasks. On the main task, eventLoop builds the client set, goes through startUp and then
 * waits for its context to end. OnStop, and failStartUp once control was asked for, go through
 * completeShutdown, which gives the E-Stop endpoint and the lease back. mu_ guards the component's
 * own facts, subsMu_ the subscriptions and run->mu what the run's tasks share.
 */
#include "internal/components/int/spot/component.h"

#include <atomic>
#include <typeindex>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bosdyn/api/robot_id.pb.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/config/group/config_manager.h"
#include "internal/config/helpers/credentials.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/estop/estop_client.h"
#include "internal/spot/client/graphnav/graphnav_client.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/missions/mission_client.h"
#include "internal/spot/client/payload/payload_client.h"
#include "internal/spot/client/remote-mission-servers/remote_missions.h"
#include "internal/spot/client/robot-state/robot_state_client.h"
#include "internal/spot/client/set/client_set.h"
#include "internal/spot/client/set/upkeep.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "internal/spot/client/spotcheck/spotcheck_client.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/common/spot_json.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/randomid/randomid.h"
#include "internal/components/int/spot/run_internal.h"

namespace tarvo::kinds::spot {

using nlohmann::json;

namespace {

// Both changes are conditional, so a component in any other state, such as one already stopped,
// keeps that state.
void SetFailedIfRunning(types::v1::DefaultComponent& component) {
  if (!component.SetStateIf(types::v1::ComponentStarted, types::v1::ComponentFailed)) {
    (void)component.SetStateIf(types::v1::ComponentStarting, types::v1::ComponentFailed);
  }
}

// The value of the context's registry for T, or null (without a log line)
// when the context carries no registry or no such value.
template <class T>
std::shared_ptr<T> Lookup(const Context& ctx) {
  // The registry hands back an untyped pointer, so the cast holds only while the value filed under
  // typeid(T) really is a T. A null result stays null through the cast.
  const auto registry = dependency::FromContext(ctx);
  return registry == nullptr ? nullptr : std::static_pointer_cast<T>(registry->Find(std::type_index(typeid(T))));
}

// A fact of the tenant the context's registry serves; empty without one.
std::string TenantOf(const Context& ctx, std::string (types::Tenant::*fact)() const) {
  const auto tenant = Lookup<types::Tenant>(ctx);
  return tenant == nullptr ? std::string() : ((*tenant).*fact)();
}

core::Mutex test_root_mu;
// The returned reference may be used only while test_root_mu is held; copying the text out under
// the lock is what clientConfig does.
std::string& TestRobotRoot() TARVO_REQUIRES(test_root_mu) {
  static std::string root;
  return root;
}

}  // namespace

// The root is read when a run builds its client configuration, so it has to be set before the
// component starts; a client set that already exists does not pick it up.
void SetRobotRootForTests(std::string pem) {
  const core::MutexLock held(test_root_mu);
  TestRobotRoot() = std::move(pem);
}

// The face reads the tenant from creation_, because ctx has been moved from by then. This relies
// on creation_ being declared before face_ in the class.
C::C(Context ctx, Hooks hooks)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions()
                                    .StartedByKind()
                                    .Logs("starting spot controller", "", "stopping spot component...",
                                          "stopped spot component")),
      creation_(std::move(ctx)),
      hooks_(std::move(hooks)),
      face_(*this, this, TenantOf(creation_, &types::Tenant::Project), TenantOf(creation_, &types::Tenant::Callsign)) {}

// The run is taken out under mu_ but ended after the lock is released: the run's tasks lock mu_
// themselves, for one through Model(), so waiting for them with it held could deadlock.
C::~C() {
  std::shared_ptr<Run> run;
  {
    const core::MutexLock held(mu_);
    run = std::move(run_);
  }
  if (run != nullptr) {
    run->End();
    run->EndClients();
  }
}

// Returns a share of the run, so the caller can go on using it even if a new start or the
// destructor takes run_ away meanwhile.
std::shared_ptr<C::Run> C::currentRun() const {
  const core::MutexLock held(mu_);
  return run_;
}

Settings C::CurrentSettings() const {
  const core::MutexLock held(mu_);
  return settings_;
}

ts::SpotModel C::Model() const {
  const core::MutexLock held(mu_);
  return model_;
}

// mu_ is already released by currentRun when run->mu is taken, so the two locks are not nested
// here.
std::vector<std::string> C::PollingTasks() const {
  const auto run = currentRun();
  if (run == nullptr) {
    return {};
  }
  const core::MutexLock held(run->mu);
  return run->pollNames;
}

std::map<std::string, std::string> C::SubscribedImageSources() const {
  const core::ReaderLock held(subsMu_);
  return subbedImageSources_;
}

std::set<std::string> C::SpotcamStreamSubscribers() const {
  const core::ReaderLock held(subsMu_);
  return spotcamWebrtcSubscribers_;
}

std::string C::ClientName() const {
  const auto run = currentRun();
  return run == nullptr ? std::string() : run->clientName;
}


// ---------------------------------------------------------------------------
// Settings

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  // The login hook wins over the credentials group, which is asked only when the registry holds a
  // ConfigManager. With neither, ReadSettings gets an empty stored login.
  StoredLogin stored;
  if (hooks_.stored_login) {
    stored = hooks_.stored_login();
  } else if (Lookup<config::ConfigManager>(creation_) != nullptr) {
    // A read that fails leaves the settings' login to be used.
    const auto read = config::helpers::ReadCredentials(creation_, "spot");
    if (read.credentials != nullptr) {
      stored = {read.credentials->ID(), read.credentials->Key()};
    }
  }
  // A configuration without settings is read like an empty JSON object; the static gives the
  // reference something that outlives this call.
  static const json kEmpty = json::object();
  const json& settings = config.Settings != nullptr ? *config.Settings : kEmpty;
  Settings read;
  Status status = ReadSettings(settings, stored, Log, read);
  if (status && read.tabletServices != nullptr) {
    // The remote mission servers' own check of their settings.
    ts::remote_mission_servers::RemoteMissions missions(Log, Lookup<types::TarvoURIBuilder>(creation_));
    // This object serves only to validate and is dropped afterwards; startRemoteMissionServers
    // builds the run's own from the stored settings.
    status = missions.ConfigureFromSettings(settings);
  }
  if (!read.name.empty()) {
    SetInstanceName(read.name);
  }
  // The settings are stored even when the status is a failure. The model starts over without a
  // robot id, so the software version reads as 0.0.0 until the next start-up has fetched it, and
  // the cleared set lets image topics be advertised anew.
  const core::MutexLock held(mu_);
  settings_ = std::move(read);
  model_ = ts::SpotModel{};
  model_.IsEnterprise = settings_.enterpriseModel;
  advertisedImageSources_.clear();
  return status;
}

// ---------------------------------------------------------------------------
// Start and the main loop

Status C::OnStart(const Context& ctx) {
  // What an earlier run left (a failed start-up) is joined first.
  std::shared_ptr<Run> previous;
  {
    const core::MutexLock held(mu_);
    previous = std::move(run_);
  }
  if (previous != nullptr) {
    previous->End();
    previous->EndClients();
  }
  {
    const core::MutexLock held(mu_);
    offeredServices_.clear();
  }
  {
    const core::WriterLock held(subsMu_);
    subbedImageSources_.clear();
    spotcamWebrtcSubscribers_.clear();
  }
  auto run = std::make_shared<Run>();
  run->log = Log;
  // The run works on its own copy, so a later OnConfigure takes effect with the next start and
  // does not change a run halfway.
  run->settings = CurrentSettings();
  std::string callsign;
  // The tenant of the start's context takes precedence over the one of the creation context.
  if (const auto tenant = Lookup<types::Tenant>(ctx); tenant != nullptr) {
    callsign = tenant->Callsign();
  } else if (const auto created = Lookup<types::Tenant>(creation_); created != nullptr) {
    callsign = created->Callsign();
  }
  // With callsign "rex" and component id "spot" the name is "tarvo-agent.rex.spot"; without a
  // tenant the middle part is empty, giving "tarvo-agent..spot".
  run->clientName = "tarvo-agent." + callsign + "." + GetComponentID();
  Log.trace("created client name", {{"name", run->clientName}});
  run->startCtx = ctx;
  run->connection = std::make_unique<ts::ConnectionUpkeep>(
      ts::ConnectionUpkeep::Login{run->settings.username, run->settings.password}, kRedialBackoff, run->log,
      [this] { sourcer_.SendPlainValue(kRedialRequiredTopic, json(true)); });
  {
    // The run is made current before its tasks are spawned, so that whatever they trigger finds
    // this run and not a missing one.
    const core::MutexLock held(mu_);
    run_ = run;
  }

  Log.info("starting main spot loop...");
  // The loop and the upkeep get sibling contexts, so that either can be cancelled without ending
  // the other.
  std::tie(run->loopCtx, run->loopCancel) = WithCancel(ctx);
  std::tie(run->upkeepCtx, run->upkeepCancel) = WithCancel(ctx);
  // The manager ends Start's context (and the instance's) before it calls
  // Stop: the sub-clients' context carries the instance's registry but ends
  // only with the run, after the hand-back.
  const auto registry = dependency::FromContext(ctx) != nullptr ? dependency::FromContext(ctx) : dependency::FromContext(creation_);
  std::tie(run->clientsCtx, run->clientsCancel) =
      WithCancel(registry != nullptr ? dependency::WithRegistry(Context::Background(), registry) : Context::Background());
  run->polls = std::make_unique<core::TaskGroup>(run->loopCtx, "spot-poll");
  run->upkeep = std::make_unique<core::TaskGroup>(run->upkeepCtx, "spot-upkeep");
  // The task holds a share of the run and so keeps it alive. The client set is fetched through a
  // function because it does not exist yet; eventLoop makes it later.
  run->upkeep->spawn([run](const Context& c) { run->connection->Run(c, run->loopCtx, [&run] { return run->Set(); }); });
  run->main = std::make_unique<core::TaskGroup>(run->loopCtx, "spot-main");
  run->main->spawn([this, run](const Context& c) { eventLoop(run, c); });
  Log.info("successfully started main spot loop");

  SetDefaultControlHandler([this](std::shared_ptr<types::ControlMessage> message) { return handleControl(message); });
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  // Success means only that the tasks are running. A robot that cannot be reached or refuses the
  // login shows up later, as the failed state.
  return Ok();
}

ts::Config C::clientConfig(const std::shared_ptr<Run>& run) {
  const Settings& s = run->settings;
  ts::Config config;
  config.Address = "https://" + s.address;
  config.ClientName = run->clientName;
  config.EstopEndpointRole = s.estopEndpointRole;
  config.EnableSettingEstopConfig = s.estopConfigWritingEnabled;
  config.AutoClearBehaviorFaults = s.autoClearBehaviorFaults;
  config.DataAcquisitionUploadDirectory = s.dataAcquisitionUploadDirectory;
  // A sub-client that needs a redial posts a job to the connection's upkeep through this function
  // instead of redialling by itself.
  config.RedialFunc = run->connection->Poster(ts::ConnectionUpkeep::Job::kRedial);
  config.PanOffset = s.spotcamPanOffset;
  config.TiltOffset = s.spotcamTiltOffset;
  config.SpotcamBitrate = s.spotcamBitrate;
  config.SpotcamPollDataInterval = s.pubIntervalSpotcamData;
  config.SpotcamCalibratedValues = s.spotcamCalibratedValues;
  // The sub-clients publish through the component, which outlives the set:
  // the run's end drops the set before the component goes.
  config.Sourcer = std::shared_ptr<ts::SpotSourcer>(std::shared_ptr<void>(), &sourcer_);
  config.DockingStationId = s.defaultDockingStationId;
  config.Log = run->log;
  config.ThermalImagesTypes = s.thermalImageTypes;
  // The robot's software version; an empty one (0.0.0) while the robot's
  // id or its release is unknown.
  config.GetSpotSoftwareVersion = [this]() -> bosdyn::api::SoftwareVersion {
    // The model is looked up at each call, not when the configuration is made, since the robot's
    // id becomes known only after login. The function holds the bare component pointer and must
    // not outlive it.
    const ts::SpotModel model = Model();
    if (model.RobotID == nullptr || !model.RobotID->has_software_release()) {
      return {};
    }
    return model.RobotID->software_release().version();
  };
  // The hook's root comes first, then the one set for tests; if both are empty the field stays
  // empty.
  config.RobotRootPEM = hooks_.robot_root_pem;
  if (config.RobotRootPEM.empty()) {
    const core::MutexLock held(test_root_mu);
    config.RobotRootPEM = TestRobotRoot();
  }
  return config;
}

void C::eventLoop(const std::shared_ptr<Run>& run, const Context& loop) {
  run->connection->MarkStart();
  run->log.debug("started worker thread");
  auto made = ts::New(clientConfig(run));
  if (!made) {
    // Without a client set there is nothing to hand back to the robot, so this path skips
    // failStartUp and just marks the component failed and ends the upkeep and client contexts.
    run->log.error(kErrCreateClient, {{"err", made.error()}});
    SetFailedIfRunning(*this);
    run->upkeepCancel();
    run->clientsCancel();
    return;
  }
  {
    // Other tasks read the set through the run, hence the lock; from here on the upkeep can see
    // it.
    const core::MutexLock held(run->mu);
    run->set = std::shared_ptr<ts::Client>(std::move(*made));
  }
  if (auto started = startUp(run, loop); !started) {
    failStartUp(run);
    return;
  }
  // A started run spends its life here. The polls are stopped before the mission servers are
  // waited for; run->servers needs no lock because startUp wrote it on this same task.
  loop.wait();
  run->StopPolls();
  if (run->servers != nullptr) {
    run->servers->WaitForRemoteMissionServersShutdown();
  }
}

// Runs the steps in order and returns at the first failure, leaving the clean-up to failStartUp.
// The state turns to started before the first robot call, so Subscribe already accepts topics
// while the later steps run, and a failure here usually has to leave the started state.
Status C::startUp(const std::shared_ptr<Run>& run, const Context& loop) {
  const logging::Logger& log = run->log;
  const Settings& s = run->settings;
  const auto set = run->Set();
  // Logs the cause and returns it wrapped in the step's fixed text.
  const auto fail = [&log](const char* text, const Error& error) {
    log.error(text, {{"err", error}});
    return Fail(error, "{}", text);
  };
  (void)SetStateIf(types::v1::ComponentStarting, types::v1::ComponentStarted);

  if (auto in = set->Auth()->Authenticate(loop, s.username, s.password); !in) {
    return fail(kErrAuthenticate, in.error());
  }
  auto id = set->Auth()->ID(loop);
  if (!id) {
    log.warn(kErrRobotID, {{"err", id.error()}});
    return Fail(id.error(), "{}", kErrRobotID);
  }
  {
    // The id is shared as a const object, so the copies Model() hands out point at one message
    // instead of duplicating it.
    const core::MutexLock held(mu_);
    model_.RobotID = std::make_shared<const bosdyn::api::RobotId>(std::move(*id));
  }
  // The sub-clients get the clients' context, not the loop's: they must still work for the
  // hand-back after the loop has ended.
  if (auto created = set->CreateSpotClients(run->clientsCtx); !created) {
    return fail(kErrCreateClients, created.error());
  }
  if (auto synced = set->Time()->TimeSync(loop); !synced) {
    return fail(kErrTimeSync, synced.error());
  }
  {
    // The key comes from the run's address, which lets failStartUp remove this run's callback
    // without touching that of another run.
    auto added = time::Default().AddOnTimeSyncCallback(Run::TimeSyncKeyOf(run.get()),
                                                       run->connection->Poster(ts::ConnectionUpkeep::Job::kTimeSync));
    if (!added) {
      return fail(kErrTimeSyncCallback, added.error());
    }
    const core::MutexLock held(run->mu);
    run->timeCallback = true;
  }
  if (auto initialised = set->DataAcquisition()->Initialize(loop); !initialised) {
    return fail(kErrDataAcquisition, initialised.error());
  }
  {
    // Both detections finish before the model is written, so mu_ is not held during robot calls
    // and no reader sees only one of the two flags updated.
    auto arm = set->RobotState()->IsArmAttached(loop);
    if (!arm) {
      log.error("error detecting arm", {{"err", arm.error()}});
      return fail(kErrPayloads, arm.error());
    }
    auto cam = set->Payload()->IsSpotCAMAttached(loop);
    if (!cam) {
      log.error("error detecting spot cam", {{"err", cam.error()}});
      return fail(kErrPayloads, cam.error());
    }
    const core::MutexLock held(mu_);
    model_.IsArmAttached = *arm;
    model_.IsSpotCamAttached = *cam;
  }
  if (Model().IsSpotCamAttached) {
    if (auto initialised = initialiseSpotcam(run, loop); !initialised) {
      return fail(kErrInitialisePayloads, initialised.error());
    }
  }
  // Comes after the detection, so the model passed on already has the robot's id and both payload
  // flags.
  set->Mission()->SetSpotModel(Model());
  if (auto advertised = advertiseTelemetrySources(run, loop); !advertised) {
    return fail(kErrAdvertise, advertised.error());
  }
  if (auto served = startRemoteMissionServers(run, loop); !served) {
    return fail("error registering remote mission service servers", served.error());
  }
  pollSpotData(run);
  if (s.takeControlAtStartUp) {
    {
      // Set before the registration is tried, not after it succeeds: a call that reports an error
      // may still have registered the endpoint on the robot, and failStartUp hands back only when
      // this flag is set.
      const core::MutexLock held(run->mu);
      run->tookControl = true;
    }
    if (auto registered = set->Estop()->RegisterEndpointAtStartup(loop); !registered) {
      return fail(kErrRegisterEndpoint, registered.error());
    }
    if (auto taken = set->Lease()->TakeLease(loop); !taken) {
      return fail(kErrTakeLease, taken.error());
    }
  }
  advertiseSpotServices(run);
  if (s.automaticallyRecordMap) {
    log.info("attempting to automatically start recording graphnav map...");
    // Recording runs beside the start-up and its result is dropped, so a failure to record does
    // not fail the component.
    run->polls->spawn([graphnav = set->GraphNav()](const Context& c) { (void)graphnav->AutomaticallyStartRecordingMap(c); });
  }
  if (s.automaticallyDownloadNewData) {
    log.info("automatically polling and downloading new spot data");
    run->polls->spawn([daq = set->DataAcquisition(), attributes = s.automaticDownloadFileAttributes,
                       period = s.downloadNewDataPeriod](const Context& c) {
      daq->PollAndAutomaticallyDownloadNewData(c, attributes, period);
    });
  }
  // Picks up stream subscriptions that arrived during the earlier steps, which Subscribe permits
  // once the state is started and the topics are advertised.
  startSpotcamWebrtcStreamAtStartUp(run, loop);
  {
    const core::MutexLock held(run->mu);
    run->relogin = std::make_unique<core::Ticker>(hooks_.relogin_period,
                                                  run->connection->Poster(ts::ConnectionUpkeep::Job::kRelogin));
  }
  // Once everything of the start is in place, the re-login period counted
  // from here included: whoever waits for this line may rely on it.
  log.info("spot is ready");
  return Ok();
}

namespace {

// The platform call of a remote mission server's action: a request with a
// new transaction id, the payload, a copy of the metadata and the agent
// clock's now, through the outward service router of the component's
// registry, until its final answer (the action's context ends it).
ts::remote_mission_servers::CallServiceFunc CallService(const Context& component) {
  // The caller is made once, when the function is built, and shared by its calls; the transaction
  // id and the time are taken anew for each one.
  return [caller = types::NewCaller(component)](const Context& ctx, const types::TarvoURI& target, std::string payload,
                                                const std::map<std::string, std::string>& metadata) -> Status {
    auto tx = randomid::GenerateRandomID();
    if (!tx) {
      return Fail(tx.error(), "error generating txid");
    }
    auto request = std::make_shared<types::DefaultCallableRequest>(
        std::make_shared<types::TarvoURI>(target.Copy()), std::move(payload), std::move(*tx), metadata, time::Now());
    auto answer = caller->CallAndHandleResponses(ctx, std::move(request));
    // Only the outcome goes back to the mission server's action; the content of a successful
    // answer is dropped.
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    return Ok();
  };
}

}  // namespace

Status C::startRemoteMissionServers(const std::shared_ptr<Run>& run, const Context& loop) {
  const Settings& s = run->settings;
  const auto set = run->Set();
  run->missions = std::make_unique<ts::remote_mission_servers::RemoteMissions>(
      run->log, Lookup<types::TarvoURIBuilder>(run->clientsCtx));
  // ConfigureFromSettings reads JSON, so the two stored settings are put back under their keys.
  // Without tablet services nothing is configured and the check below ends the step.
  if (s.tabletServices != nullptr) {
    if (auto configured = run->missions->ConfigureFromSettings(
            json{{"tabletServiceIP", s.tabletServiceIP}, {"tabletServices", *s.tabletServices}});
        !configured) {
      return configured;
    }
  }
  // Having no servers is a success, not a failure. run->servers stays null, which is what
  // eventLoop tests before it waits for their shutdown.
  if (!run->missions->RemoteMissionsAvailable()) {
    run->log.debug("no remote mission servers configured");
    return Ok();
  }
  run->servers = std::make_unique<ts::remote_mission_servers::RemoteMissionServers>(set->Directory(), run->log);
  if (auto registered = run->missions->RegisterRemoteMissionServiceServers(
          loop, *run->servers, {set->Lease(), CallService(run->startCtx)});
      !registered) {
    return registered;
  }
  run->missions->AdvertiseMissionServerSources(
      InstanceName(), [this](const std::string& topic, std::string schema) { AddSourceDefinition(topic, schema); });
  // The task borrows the missions object by bare pointer while the run owns it, so the polls have
  // to end before the run is destroyed.
  run->polls->spawn([missions = run->missions.get(), this](const Context& c) {
    missions->PublishActiveMissionServers(c, sourcer_);
  });
  return Ok();
}

// Runs on the run's own main task. It therefore cancels the contexts and stops the polls itself
// and leaves Run::End to the next start, the stop or the destructor.
void C::failStartUp(const std::shared_ptr<Run>& run) {
  {
    // A stream subscription may have come once the camera's topics were
    // advertised; its start task ends here.
    const core::MutexLock order(run->spotcamMu);
    // The flag is set under the same lock that orders the stream's starts and stops, together with
    // ending the start tasks already there.
    run->spotcamClosed = true;
    run->EndSpotcamStarts();
  }
  bool handBack = false;
  {
    // The flag is copied out so that run->mu is free during the robot calls of the hand-back.
    const core::MutexLock held(run->mu);
    handBack = run->tookControl;
  }
  if (handBack) {
    // The endpoint may be registered: left there, it would keep the robot
    // stopped for every other operator, and a failed component is never
    // stopped. The hand-back gets a budget of its own.
    auto [budget, cancel] = WithTimeout(Context::Background(), kStopBudget);
    completeShutdown(run, budget);
    cancel();
  }
  time::Default().RemoveOnTimeSyncCallback(Run::TimeSyncKeyOf(run.get()));
  // Comes after the hand-back, so the attempt to return endpoint and lease is over by the time
  // this path reports the failed state.
  SetFailedIfRunning(*this);
  run->upkeepCancel();
  run->loopCancel();
  run->StopPolls();
  // The clients go last because the hand-back and the polls above still use them.
  run->EndClients();
}

// ---------------------------------------------------------------------------
// Stop

void C::OnStop() {
  const auto run = currentRun();
  if (run != nullptr) {
    run->log.info("stopping main spot loop...");
    auto [budget, cancel] = WithTimeout(Context::Background(), kStopBudget);
    if (const auto set = run->Set(); set != nullptr) {
      // Running checks are waited for before the motors lose power. The sub-clients may be null
      // when the stop comes early in the start-up, hence the tests.
      if (const auto checks = set->SpotCheck()) {
        checks->WaitForChecksCancellation();
      }
      if (const auto commands = set->Command()) {
        // Motors that are already off count as success; other errors are logged and the stop goes
        // on.
        if (auto off = commands->MotorPowerOff(budget); !off && !off.error().is(ts::ErrAlreadyPoweredOff)) {
          run->log.error("error attempting power off", {{"err", off.error()}});
        }
      }
    }
    // The loop ends before the hand-back, so no start-up step can register the endpoint or take
    // the lease again after they were given back. The clients stay usable until EndClients below.
    run->End();
    completeShutdown(run, budget);
    run->log.info("successfully stopped main spot loop");
    cancel();
    run->EndClients();
  }
  // Done even without a run, so definitions, subscribers and handlers do not carry over into the
  // next start.
  ClearSourceDefinitions();
  ClearSubscribers();
  ClearControlHandlers();
}

void C::completeShutdown(const std::shared_ptr<Run>& run, const Context& budget) {
  const logging::Logger& log = run->log;
  log.trace("completing spot component shutdown procedure...");
  const auto set = run->Set();
  // Before the sub-clients exist there is no endpoint or lease client to call, so there is nothing
  // to give back.
  if (set == nullptr || !set->SpotClientsCreated()) {
    log.debug("spot clients not yet created; skipping spot shutdown procedure");
    return;
  }
  {
    // Closing and stopping happen under one hold of the lock, so no new stream start can slip in
    // between them.
    const core::MutexLock order(run->spotcamMu);
    run->spotcamClosed = true;
    if (auto stopped = stopSpotcamWebrtcStream(*run); !stopped) {
      log.error("error stopping spotcam webrtc stream on shutdown procedure", {{"err", stopped.error()}});
    }
  }
  // A failure here is only logged: the lease must still be returned even when the endpoint could
  // not be removed.
  if (auto removed = set->Estop()->DeregisterEndpoint(budget); !removed) {
    log.error("error attempting to remove spot endpoint", {{"err", removed.error()}});
  }
  if (auto returned = set->Lease()->ReturnLease(budget); !returned) {
    log.error("error attempting to return lease", {{"err", returned.error()}});
  }
  log.trace("successfully completed spot component shutdown procedure");
}

// ---------------------------------------------------------------------------
// Subscriptions and publishing

Status C::Subscribe(const std::string& source) {
  if (State() != types::v1::ComponentStarted) {
    return Fail("can't subscribe; component not started: {}", kKind);
  }
  Log.debug("subscribe requested", {{"source", source}});
  // Cuts off the query: "spotcam/streams/video?a=1" is looked up as "spotcam/streams/video".
  // Without a '?' find gives npos and substr keeps the whole text.
  const std::string topic = source.substr(0, source.find('?'));
  if (GetSourceDefinition(topic) == nullptr) {
    Log.error("can't subscribe; no such topic", {{"source", source}});
    return Fail("can't subscribe; no such topic: {}", source);
  }
  // Only with a current run does the stream path take over; otherwise the source is added below
  // like a plain one.
  if (source.starts_with(kSpotcamStreamsPrefix)) {
    if (const auto run = currentRun(); run != nullptr) {
      // Adds the subscriber too, in the order of the stream's starts and
      // stops.
      subscribeToSpotcamWebrtcStream(run, source);
      return Ok();
    }
  }
  AddSubscriber(source);
  if (source.starts_with(ts::kImageSourcesTopicPrefix)) {
    Log.info("subscribed to image source", {{"source", source}});
    const core::WriterLock held(subsMu_);
    // The key is the full source, query included, so one image topic subscribed with two different
    // queries makes two entries that are removed separately.
    subbedImageSources_[source] = topic;
  }
  return Ok();
}

void C::Unsubscribe(const std::string& source) {
  if (State() != types::v1::ComponentStarted) {
    Log.debug("can't unsubscribe; component not started");
    return;
  }
  Log.debug("unsubscribe requested", {{"source", source}});
  // Unknown sources stop here, so the bookkeeping below is undone only for a source that was
  // really subscribed.
  if (!CheckSubscriber(source)) {
    Log.warn("can't unsubscribe; not subscribed", {{"source", source}});
    return;
  }
  // Erases by the full source text, so it must match the text given to Subscribe, query included.
  if (source.starts_with(ts::kImageSourcesTopicPrefix)) {
    const core::WriterLock held(subsMu_);
    subbedImageSources_.erase(source);
  } else if (source.starts_with(kSpotcamStreamsPrefix)) {
    if (const auto run = currentRun(); run != nullptr) {
      // Removes the subscriber too, in the order of the stream's starts and
      // stops.
      unsubscribeFromSpotcamWebrtcStream(run, source);
      return;
    }
  }
  RemoveSubscriber(source);
}


}  // namespace tarvo::kinds::spot
