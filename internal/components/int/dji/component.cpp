#include "internal/components/int/dji/component.h"

#include <chrono>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/timer.h"
#include "corelib-shared/v2/types/uri.h"
#include "internal/components/int/dji/face.h"
#include "internal/config/helpers/credentials.h"
#include "internal/dji/functions/airsense/airsense.h"
#include "internal/dji/functions/areas/areas.h"
#include "internal/dji/functions/firmware/dock/ota.h"
#include "internal/dji/functions/firmware/firmware.h"
#include "internal/dji/functions/firmware/registry/registry.h"
#include "internal/dji/functions/flight/dock/client.h"
#include "internal/dji/functions/hms/hms.h"
#include "internal/dji/functions/maintenance/maintenance.h"
#include "internal/dji/functions/network/network.h"
#include "internal/dji/functions/raw/raw.h"
#include "internal/dji/functions/wayline/wayline.h"
#include "internal/dji/functions/weather/weather.h"
#include "internal/dji/messaging/named/helpers/helpers.h"
#include "internal/dji/messaging/v1/router/router.h"

namespace tarvo::kinds::dji {

using Credentials = config::helpers::Credentials;

struct Run {
  // The run's context carries the registry of the start's context but ends
  // only with the stop: when the start's context ends, the platform calls
  // end first, and a flight call's stop request still goes out through the
  // running socket; the stop that follows ends the rest.
  explicit Run(const Context& parent) {
    std::tie(ctx, cancel) = WithCancel(dependency::Share(Context::Background(), parent));
    std::tie(calls, cancelCalls) = WithCancel(ctx);
    startEnded = parent.on_cancel(cancelCalls);
  }

  Context ctx;
  CancelFunc cancel;
  // The platform calls' context, ended first in a stop.
  Context calls;
  CancelFunc cancelCalls;
  CancelCallback startEnded;

  // The settings, as applied from the configuration and the credentials.
  std::shared_ptr<Credentials> mqttCreds;
  std::shared_ptr<Credentials> rtmpCreds;
  std::shared_ptr<Credentials> sharedCreds;
  std::shared_ptr<Credentials> privateCreds;
  nlohmann::json settings;
  std::shared_ptr<const layer::mqtt::Config> mqttConfig;
  std::shared_ptr<const layer::objectstorage::Config> objectstorageConfig;
  layer::org::Config orgConfig;
  layer::system::Config systemConfig;
  layer::flight::Config flightConfig;
  layer::logs::Config logsConfig;
  std::optional<layer::media::Config> mediaConfig;
  std::optional<layer::cameras::Config> camerasConfig;
  std::optional<layer::simulation::Config> simConfig;
  layer::wayline::Config waylineConfig;
  std::optional<layer::drc::Config> drcConfig;

  // What was built, in the order of building; released in reverse.
  std::shared_ptr<layer::mqtt::Socket> socket;
  std::shared_ptr<layer::objectstorage::Client> store;
  std::shared_ptr<layer::firmware::registry::Registry> registry;
  std::shared_ptr<layer::raw::Manager> raw;
  std::shared_ptr<layer::router::Router> router;
  std::shared_ptr<layer::system::Manager> system;
  std::shared_ptr<layer::media::Manager> media;
  std::shared_ptr<layer::maintenance::Manager> maintenance;
  std::unique_ptr<layer::firmware::Manager> firmware;
  std::shared_ptr<layer::weather::Manager> weather;
  std::shared_ptr<layer::cameras::Manager> cameras;
  std::shared_ptr<layer::simulation::Manager> simulation;
  std::shared_ptr<layer::areas::Manager> areas;
  std::unique_ptr<layer::flight::Manager> flight;
  std::unique_ptr<layer::wayline::Manager> wayline;
  std::shared_ptr<layer::airsense::Manager> airsense;
  std::shared_ptr<layer::hms::Manager> hms;
  std::unique_ptr<layer::logs::Manager> logs;
  std::shared_ptr<layer::network::Manager> network;
  std::shared_ptr<layer::drc::Manager> drc;

  // The managers' tasks, each on a thread of its own, on ctx.
  std::unique_ptr<TaskGroup> tasks;
  // Publishes how far the agent falls behind the dock (see startTasks).
  std::unique_ptr<Ticker> backlog;

  // Joins the tasks, then lets go of what was built, the router before the
  // socket it is the receiver of.
  void Release() {
    startEnded.reset();
    backlog.reset();
    cancelCalls();
    cancel();
    tasks.reset();
    if (registry) {
      (void)registry->Close();  // what closing reports changes nothing
    }
    drc.reset();
    network.reset();
    logs.reset();
    hms.reset();
    airsense.reset();
    wayline.reset();
    flight.reset();
    areas.reset();
    simulation.reset();
    cameras.reset();
    weather.reset();
    firmware.reset();
    maintenance.reset();
    media.reset();
    system.reset();
    router.reset();
    raw.reset();
    registry.reset();
    store.reset();
    socket.reset();
  }
};

C::C(std::string project, std::string callsign)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Serialized().StartedByKind().Logs(
                                    "", "", "stopping dji...", "stopped dji")),
      project_(std::move(project)),
      callsign_(std::move(callsign)),
      face_(std::make_shared<FaceImp>(*this)) {
  SetComponentID(kKind);
}

C::~C() {
  std::shared_ptr<Run> run;
  {
    const core::MutexLock lock(runMu_);
    run = std::move(run_);
  }
  if (run) {
    run->Release();
  }
  subscriberCBs_.Clear();
}

std::shared_ptr<layer::shared::Component> C::Face() const { return face_; }

std::shared_ptr<layer::system::Manager> C::SystemManager() {
  const core::MutexLock lock(runMu_);
  return run_ && State() == types::v1::ComponentStarted ? run_->system : nullptr;
}

std::shared_ptr<layer::cameras::Manager> C::CamerasManager() {
  const core::MutexLock lock(runMu_);
  return run_ && State() == types::v1::ComponentStarted ? run_->cameras : nullptr;
}

std::shared_ptr<layer::maintenance::Manager> C::MaintenanceManager() {
  const core::MutexLock lock(runMu_);
  return run_ && State() == types::v1::ComponentStarted ? run_->maintenance : nullptr;
}

std::shared_ptr<layer::weather::Manager> C::WeatherManager() {
  const core::MutexLock lock(runMu_);
  return run_ && State() == types::v1::ComponentStarted ? run_->weather : nullptr;
}

std::shared_ptr<layer::simulation::Manager> C::SimulationManager() {
  const core::MutexLock lock(runMu_);
  return run_ && State() == types::v1::ComponentStarted ? run_->simulation : nullptr;
}

std::shared_ptr<layer::areas::Manager> C::AreasManager() {
  const core::MutexLock lock(runMu_);
  return run_ && State() == types::v1::ComponentStarted ? run_->areas : nullptr;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  cfg_ = config;
  return Ok();
}

Status C::PrepareStart(const Context& ctx) {
  Log.debug("starting dji...");
  subscriberCBs_.SetLogger(Log);
  SetComponentID(kKind);
  // Topic strings read without a component name this component.
  if (auto registry = dependency::FromContext(ctx)) {
    if (auto builder = dependency::GetFromRegistry<types::TarvoURIBuilder>(*registry)) {
      builder->SetDefaultComponent(kKind);
    }
  }
  if (!cfg_) {
    return Ok();  // the lifecycle refuses a start without configuration
  }
  // The credentials follow their group for as long as the run's context
  // lasts, so the run's context is made before they are read.
  auto run = std::make_shared<Run>(ctx);
  run->settings = cfg_->Settings && cfg_->Settings->is_object() ? *cfg_->Settings : nlohmann::json::object();
  if (auto it = run->settings.find("name"); it != run->settings.end() && it->is_string() &&
                                            !it->get<std::string>().empty()) {
    SetInstanceName(it->get<std::string>());
  }
  if (auto applied = applySettings(*run); !applied) {
    run->Release();
    return Fail(applied.error(), "applying config failed");
  }
  const core::MutexLock lock(runMu_);
  run_ = std::move(run);
  return Ok();
}

void C::StartRefused() {
  std::shared_ptr<Run> run;
  {
    const core::MutexLock lock(runMu_);
    run = std::move(run_);
  }
  if (run) {
    run->Release();
  }
}

Status C::applySettings(Run& run) {
  layer::shared::Component& face = *face_;
  const nlohmann::json& settings = run.settings;
  const Context& ctx = run.ctx;

  // The four credential sets, each by its device name.
  auto mqtt = layer::mqtt::GetCredentials(ctx, face, settings);
  if (!mqtt) {
    return Fail(std::move(mqtt.error()));
  }
  run.mqttCreds = std::move(*mqtt);
  auto rtmp = layer::cameras::GetCredentials(ctx, face, settings);
  if (!rtmp) {
    return Fail(std::move(rtmp.error()));
  }
  run.rtmpCreds = std::move(*rtmp);
  auto shared_creds = layer::objectstorage::GetSharedCredentials(ctx, face, settings);
  if (!shared_creds) {
    return Fail(std::move(shared_creds.error()));
  }
  run.sharedCreds = std::move(*shared_creds);
  auto private_creds = layer::objectstorage::GetPrivateCredentials(ctx, face, settings);
  if (!private_creds) {
    return Fail(std::move(private_creds.error()));
  }
  run.privateCreds = std::move(*private_creds);

  // The sections whose owners fall back on their defaults.
  run.mqttConfig = std::make_shared<const layer::mqtt::Config>(layer::mqtt::Configure(face, settings, *run.mqttCreds));
  run.objectstorageConfig = std::make_shared<const layer::objectstorage::Config>(
      layer::objectstorage::Configure(face, settings, run.sharedCreds, run.privateCreds));
  run.orgConfig = layer::org::Configure(face, settings);
  run.systemConfig = layer::system::Configure(face, settings);
  run.flightConfig = layer::flight::Configure(face, settings);
  run.logsConfig = layer::logs::Configure(ctx, face, settings);

  // The sections that can fail: each result is kept before its error is
  // looked at.
  auto media = layer::media::Configure(ctx, face, settings);
  if (media) {
    run.mediaConfig = std::move(*media);
  }
  if (!media) {
    return Fail(std::move(media.error()));
  }
  auto cameras = layer::cameras::Configure(face, settings, *run.rtmpCreds);
  if (cameras) {
    run.camerasConfig = std::move(*cameras);
  }
  if (!cameras) {
    return Fail(std::move(cameras.error()));
  }
  auto simulation = layer::simulation::Configure(face, settings);
  if (simulation) {
    run.simConfig = std::move(*simulation);
  }
  if (!simulation) {
    return Fail(std::move(simulation.error()));
  }
  // Every bad value of "wayline" keeps its default.
  run.waylineConfig = layer::wayline::Configure(face, settings);

  run.drcConfig = layer::drc::Configure(face, settings, *run.mqttCreds);
  return Ok();
}

Status C::OnStart(const Context&) {
  std::shared_ptr<Run> run;
  {
    const core::MutexLock lock(runMu_);
    run = run_;
  }
  if (!run) {
    SetState(types::v1::ComponentFailed);
    return Fail(types::v1::ErrStartWithoutConfig);
  }
  if (auto built = build(*run); !built) {
    // Nothing of a failed start stays behind: its tasks are joined and what
    // it built is closed before the failure is answered.
    {
      const core::MutexLock lock(runMu_);
      run_.reset();
    }
    run->Release();
    SetState(types::v1::ComponentFailed);
    return built;
  }
  {
    const core::MutexLock lock(runMu_);
    callsCtx_ = run->calls;
  }
  SetState(types::v1::ComponentStarted);
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  startTasks(*run);
  Log.debug("started dji");
  return Ok();
}

Status C::build(Run& run) {
  const std::shared_ptr<layer::shared::Component> face = face_;
  const Context& ctx = run.ctx;

  auto socket = layer::mqtt::New(face, run.mqttConfig.get());
  if (!socket) {
    return Fail(socket.error(), "failed to create mqtt socket");
  }
  run.socket = std::move(*socket);
  auto store = layer::objectstorage::New(*face, run.objectstorageConfig);
  if (!store) {
    return Fail(store.error(), "failed to create object storage client");
  }
  run.store = std::move(*store);
  auto registry = layer::firmware::registry::New(ctx, layer::firmware::registry::OptionsFromContext(ctx));
  if (!registry) {
    return Fail(registry.error(), "failed to create firmware registry client");
  }
  run.registry = std::move(*registry);
  run.raw = layer::raw::New(face->GetLogger("raw"), face);
  auto router = layer::router::New(face, *run.socket, run.raw);
  if (!router) {
    return Fail(router.error(), "failed to create message router");
  }
  run.router = std::move(*router);
  if (auto bound = layer::org::New(*run.router, run.orgConfig); !bound) {
    return Fail(bound.error(), "failed to create organization binding");
  }
  const auto& r = run.router;
  run.system = layer::system::New(run.systemConfig, face, r);
  run.media = layer::media::New(face, r, run.store, run.system, *run.mediaConfig);
  run.maintenance = layer::maintenance::New(face, r);
  run.firmware = layer::firmware::New(face, r, layer::firmware::dock::New(layer::named::helpers::WrapRouter(r)),
                                      run.registry, run.system);
  run.weather = layer::weather::New(face, r, run.system);
  run.cameras = layer::cameras::New(*run.camerasConfig, face, r, run.system);
  run.simulation = layer::simulation::New(*run.simConfig, face, run.system, std::chrono::steady_clock::duration::zero());
  run.areas = layer::areas::New(face, r, run.store, run.settings);
  auto flight_client = std::make_shared<layer::flight::dock::client>();
  flight_client->router = layer::named::helpers::WrapRouter(r);
  run.flight = layer::flight::New(run.flightConfig, face, r, flight_client, run.system, run.simulation, run.areas);
  run.wayline = layer::wayline::New(run.waylineConfig, face, r, run.store, run.simulation, run.system, run.cameras,
                                    run.areas);
  run.airsense = layer::airsense::New(face, r);
  run.hms = layer::hms::New(face, r);
  run.logs = layer::logs::New(face, r, run.store, run.logsConfig);
  run.network = layer::network::New(face->GetLogger("network"), face, r);
  run.drc = layer::drc::New(*run.drcConfig, face, r);
  if (builtCheck_) {
    return builtCheck_();
  }
  return Ok();
}

void C::SetBuiltCheckForTest(std::function<Status()> check) { builtCheck_ = std::move(check); }

namespace {

// A manager's run on its task: a failure is logged and ends that task only.
// The run joins its tasks before it lets go of the managers.
template <class M>
std::function<void(const Context&)> Logged(const logging::Logger& log, M& m, const char* failure) {
  return [log, manager = &m, failure](const Context& ctx) {
    if (auto s = manager->Start(ctx); !s) {
      log.error(failure, {{"err", s.error()}});
    }
  };
}

}  // namespace

void C::startTasks(Run& run) {
  run.tasks = std::make_unique<TaskGroup>(run.ctx, "dji");
  TaskGroup& tasks = *run.tasks;
  const logging::Logger log = Log;
  tasks.spawn("dji-raw", [raw = run.raw, router = run.router](const Context& ctx) { raw->Start(ctx, router); });
  tasks.spawn("dji-mqtt", Logged(log, *run.socket, "error running mqtt socket"));
  tasks.spawn("dji-media", Logged(log, *run.media, "error running media manager"));
  tasks.spawn("dji-system", Logged(log, *run.system, "error running system manager"));
  tasks.spawn("dji-maint", Logged(log, *run.maintenance, "error running maintenance manager"));
  tasks.spawn("dji-firmware", Logged(log, *run.firmware, "error running firmware manager"));
  tasks.spawn("dji-weather", Logged(log, *run.weather, "error running weather manager"));
  tasks.spawn("dji-cameras", Logged(log, *run.cameras, "error running cameras manager"));
  tasks.spawn("dji-sim", [simulation = run.simulation](const Context& ctx) { (void)simulation->Start(ctx); });
  tasks.spawn("dji-flight", Logged(log, *run.flight, "error running flight manager"));
  tasks.spawn("dji-wayline", Logged(log, *run.wayline, "error running wayline manager"));
  tasks.spawn("dji-airsense", Logged(log, *run.airsense, "error running airsense manager"));
  tasks.spawn("dji-hms", Logged(log, *run.hms, "error running HMS manager"));
  tasks.spawn("dji-logs", Logged(log, *run.logs, "error running logs manager"));
  tasks.spawn("dji-areas", Logged(log, *run.areas, "error running areas manager"));
  tasks.spawn("dji-network", [network = run.network](const Context& ctx) { network->Start(ctx); });
  tasks.spawn("dji-drc", Logged(log, *run.drc, "error running drc manager"));

  // What the agent could not keep up with, for an operator who sees stale
  // or lost dock state: the dock's reports the receive queue dropped, and the
  // deliveries the router dropped from a subscriber's full queue. Totals of
  // the run, through the agent's instrumentation every second.
  const std::string prefix = "dji/" + InstanceName() + "/";
  auto instrumentation = Instrumentation();
  auto reports = instrumentation->Endpoint(prefix + "droppedReports");
  auto deliveries = instrumentation->Endpoint(prefix + "droppedDeliveries");
  run.backlog = std::make_unique<Ticker>(
      std::chrono::seconds(1),
      [socket = run.socket.get(), router = run.router.get(), reports, deliveries] {
        reports->Sync(layer::mqtt::Stats(*socket).Dropped);
        deliveries->Sync(layer::router::Stats(*router).Dropped);
      },
      Ticker::Phase::kShared);
}

void C::OnStop() {
  std::shared_ptr<Run> run;
  {
    const core::MutexLock lock(runMu_);
    run = std::move(run_);
    callsCtx_.reset();
  }
  if (run) {
    // The calls under way end first (a flight call then sends its stop
    // request through the socket, which still runs) and return before
    // anything is cancelled or released.
    run->cancelCalls();
    waitForCalls();
    run->Release();
  }
  // A subscriber callback still running is waited for too.
  subscriberCBs_.Clear();
  ClearSourceDefinitions();
  ClearSubscribers();
  ClearControlHandlers();
}

std::optional<Context> C::admitCall() {
  const core::MutexLock lock(runMu_);
  if (!callsCtx_) {
    return std::nullopt;
  }
  ++calls_;
  return callsCtx_;
}

void C::callDone() {
  {
    const core::MutexLock lock(runMu_);
    --calls_;
  }
  callsDone_.notify_all();
}

void C::waitForCalls() {
  core::UniqueLock lock(runMu_);
  while (calls_ > 0) {
    lock.Wait(callsDone_);
  }
}

Status C::Subscribe(const std::string& source) {
  if (State() != types::v1::ComponentStarted) {
    return Fail("component not started: {}", ComponentID());
  }
  Log.debug("subscribe requested", {{"source", source}});
  const auto topic = TopicFromSource(source);
  if (!topic) {
    return Fail("no topic found in source: {}", source);
  }
  if (GetSourceDefinition(*topic) == nullptr) {
    return Fail("no topic defined for source: {}", source);
  }
  AddSubscriber(source);
  // A source the sourcer refused (not a reference) is no subscriber.
  if (CheckSubscriber(source)) {
    subscriberCBs_.Notify(source, true);
  }
  return Ok();
}

void C::Unsubscribe(const std::string& source) {
  if (State() != types::v1::ComponentStarted) {
    Log.debug("cannot unsubscribe; component not started");
    return;
  }
  Log.debug("unsubscribe requested", {{"source", source}});
  if (!CheckSubscriber(source)) {
    Log.warn("cannot unsubscribe; not subscribed", {{"source", source}});
    return;
  }
  RemoveSubscriber(source);
  subscriberCBs_.Notify(source, false);
}

}  // namespace tarvo::kinds::dji
