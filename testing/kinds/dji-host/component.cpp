/*
 * Runs the DJI messaging layer as an agent component. HostParts adapts the DJI layer's calls to
 * the DjiHost, so that managers define services, send telemetry and look up subscribers through
 * the agent's own parts. Run builds the chain of configuration, socket and router, makes the
 * managers the settings ask for on top of it, starts them as tasks and takes things down once its
 * context ends. The construction order matters, since later managers receive the earlier ones,
 * some of which may be null. A probe call goes from the service callback through RunProbe to the
 * router, and the dock's events come back as JobProgress values. Subscribe and Unsubscribe pass
 * subscriber changes on to the callbacks that managers registered through HostParts.
 */
#include "testing/kinds/dji-host/component.h"

#include <memory>
#include <utility>
#include <fmt/format.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/task.h"
#include "internal/config/helpers/credentials.h"
#include "internal/dji/functions/airsense/airsense.h"
#include "internal/dji/functions/drc/drc.h"
#include "internal/dji/functions/flight/flight.h"
#include "internal/dji/functions/simulation/simulation.h"
#include "internal/dji/functions/wayline/wayline.h"
#include "internal/dji/functions/firmware/firmware.h"
#include "internal/dji/functions/hms/hms.h"
#include "internal/dji/functions/network/network.h"
#include "internal/dji/functions/org/org.h"
#include "internal/dji/functions/raw/raw.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/messaging/v2/helpers/helpers.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/service_callback.h"
#include "internal/dji/shared/service_callback_json.h"
#include "internal/dji/thirdparty/mqtt/socket.h"
#include "internal/shared/schema/json_type.h"
#include "testing/kinds/dji-host/logs_host.h"
#include "testing/kinds/dji-host/areas_host.h"
#include "testing/kinds/dji-host/store_client.h"
#include "testing/kinds/dji-host/media_host.h"
#include "testing/kinds/dji-host/probe.h"

namespace tarvo::kinds::dji_host {

// A missing key becomes an empty string, so {"service":"cover_open"} gives service "cover_open"
// and an empty event. nlohmann's value() throws when j is not an object or a present member is not
// a string.
void from_json(const nlohmann::json& j, ProbeArgs& a) {
  a.service = j.value("service", "");
  // Left empty here on purpose of the fallback in RunProbe, which then follows the service's own
  // name.
  a.event = j.value("event", "");
}

namespace {

constexpr const char* kProbeService = "probe/call";
// Answers the simulation block of the dock's flight requests.
constexpr const char* kSimulationProbeService = "probe/simulation/params";

// The DJI layer's view of the host: its topics and services through the
// host's own parts, and its logger and identity.
class HostParts final : public dji::shared::Component {
 public:
  // Keeps a plain reference to the host, so the host must outlive this object and whatever still
  // calls through it. The tenant may be null; the identity getters then answer with empty strings.
  HostParts(DjiHost& host, logging::Logger log, std::shared_ptr<types::Tenant> tenant)
      : host_(host), log_(std::move(log)), tenant_(std::move(tenant)) {}

  bool CheckForTopicSubscribers(std::string_view topic) override {
    return host_.CheckForTopicSubscribers(std::string(topic));
  }
  bool CheckSubscriber(std::string_view source) override { return host_.CheckSubscriber(std::string(source)); }
  // Wraps a callback that returns a Status into a handler that returns a ControllableResult. A
  // failed callback yields the error and no ack. The message is passed on without being moved,
  // because its transaction id is still needed for the ack below.
  void DefineControl(const std::string& topic, dji::shared::ControlCallback callback) override {
    host_.SetControlHandler(topic, [callback = std::move(callback)](std::shared_ptr<types::ControlMessage> message) {
      embedded_types::ControllableResult result;
      if (auto s = callback(message); !s) {
        result.error = s.error();
        return result;
      }
      // Success is acknowledged in one go: the ack repeats the message's TxID and already carries
      // the final stage.
      result.ack = std::make_shared<types::ControlAck>(
          types::ControlAck{message->TxID(), "", true, std::string(types::kControlAckStageFinal)});
      return result;
    });
  }
  // Builds the callable's definition from the two schemas and registers it under the bare name,
  // while the schema id also has the host's root. With a root of "dji-host" and the name
  // "probe/call" the id is "/dji-host/probe/call". Both schemas may be null.
  void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                     std::shared_ptr<const schema::JsonType> response,
                     dji::shared::ServiceCallback callback) override {
    const std::string id = fmt::format("/{}/{}", host_.Root(), name);
    const schema::JsonNil nil;
    auto definition = std::make_shared<types::CallableDefinition>();
    // A null schema is described as JsonNil. The cast gives both branches the same type, so the
    // conditional refers to the schema object in place instead of copying it.
    definition->Schema = {(request ? *request : static_cast<const schema::JsonType&>(nil)).GenerateSchema(id, hidden),
                          (response ? *response : static_cast<const schema::JsonType&>(nil)).GenerateSchema(id, hidden)};
    host_.AddCallableDefinition(name, types::CallableImp{std::move(definition), std::move(callback)});
  }
  // The flag is ignored here, and the topic is registered with the fixed definition "{}".
  void DefineTelemetry(const std::string& topic, bool) override { host_.AddSourceDefinition(topic, "{}"); }
  std::string GetCallsign() override { return tenant_ ? tenant_->Callsign() : std::string(); }
  // An empty name gives the base logger, which Run uses for its own error lines; another name is
  // added as the "sub-component" field.
  logging::Logger GetLogger(std::string_view name) override {
    return name.empty() ? log_ : log_.with({{"sub-component", name}});
  }
  std::string GetProjectID() override { return tenant_ ? tenant_->Project() : std::string(); }
  std::vector<std::string> GetSubscribers() override { return host_.GetSubscribers(); }
  std::optional<types::QueryMap> QueryFromSource(std::string_view source) override {
    return host_.QueryFromSource(std::string(source));
  }
  void RegisterSubscribersCallback(const std::string& name, dji::shared::SubscriberCallback callback) override {
    host_.subscriber_callbacks().Register(name, std::move(callback));
  }
  // Removal is done by setting a null handler for the topic.
  void RemoveControl(const std::string& topic) override { host_.SetControlHandler(topic, nullptr); }
  void RemoveService(const std::string& name) override { host_.RemoveCallableDefinition(name); }
  void RemoveTelemetry(const std::string& topic) override { host_.RemoveSourceDefinition(topic); }
  // Without a subscriber on the topic the value is dropped before a payload is built, so callers
  // may send freely.
  void SendTelemetry(const std::string& topic, const nlohmann::json& value) override {
    if (!CheckForTopicSubscribers(topic)) {
      return;
    }
    host_.SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewValuePayload(value)));
  }
  // The same check for shared payload objects; a null object is dropped too, so nothing is ever
  // sent for it.
  void SendTelemetryObject(const std::string& topic, std::shared_ptr<const types::PayloadObject> value) override {
    if (!value || !CheckForTopicSubscribers(topic)) {
      return;
    }
    host_.SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewValuePayload(std::move(value))));
  }
  std::optional<std::string> TopicFromSource(std::string_view source) override {
    return host_.TopicFromSource(std::string(source));
  }

 private:
  DjiHost& host_;
  logging::Logger log_;
  std::shared_ptr<types::Tenant> tenant_;
};

// A dock progress event: {"result", "output": {"status", "progress": {"percent"}}}.
class JobProgress final : public dji::shared::Progress {
 public:
  JobProgress(dji::jobs::Result result, dji::jobs::Status status, int percent)
      : result_(result), status_(status), percent_(percent) {}
  // The result code is looked at before the status: a non-zero result is an error even when the
  // status reads as in progress. With result 0 the status decides, and only a failure status gives
  // an error.
  Status Error() const override {
    if (result_ != 0) {
      return dji::jobs::ResultToError(result_);
    }
    if (dji::jobs::IsFailure(status_)) {
      return Fail("job ended as {}", dji::jobs::String(status_));
    }
    return Ok();
  }
  // A non-zero result ends the job whatever its status says. Result 314000 with "in_progress" is
  // therefore the last event, while result 0 with "in_progress" is not.
  bool IsLast() const override { return result_ != 0 || dji::jobs::IsDone(status_); }
  std::string Print() const override {
    return fmt::format("{} {}%", dji::jobs::String(status_), percent_);
  }

 private:
  dji::jobs::Result result_;
  dji::jobs::Status status_;
  int percent_;
};

// Turns the event's data into a JobProgress.
// {"result":0,"output":{"status":"in_progress","progress":{"percent":30}}} prints as "in_progress
// 30%".
Result<dji::shared::ProgressPtr> ParseJobProgress(const std::string& data) {
  // Exceptions are switched off, so malformed text gives a discarded value; that is no object
  // either, and the check below refuses both cases.
  const nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) {
    return Fail("progress event data is not an object");
  }
  // A missing output counts as an empty object. An output of another type is tolerated as well:
  // the status is then looked up from an empty string and the percentage stays 0.
  const nlohmann::json output = j.value("output", nlohmann::json::object());
  const auto status = dji::jobs::StatusFromString(output.is_object() ? output.value("status", "") : "");
  int percent = 0;
  if (output.is_object() && output.contains("progress") && output["progress"].is_object()) {
    percent = output["progress"].value("percent", 0);
  }
  // A missing result counts as 0, which leaves the verdict to the status.
  return dji::shared::ProgressPtr(std::make_shared<JobProgress>(j.value("result", 0), status, percent));
}

// Monitors the event, calls the service, and passes the events on as
// progress until the last one.
Status RunProbe(dji::router::Router& router, const Context& ctx, const ProbeArgs& args,
                const dji::shared::ProgressQueue& progress) {
  const auto service = dji::types::ServiceTypeFromString(args.service);
  // An empty event falls back to the service name: {"service":"cover_open"} calls cover_open and
  // follows the cover_open events.
  const auto event = dji::types::EventTypeFromString(args.event.empty() ? args.service : args.event);
  auto prg = std::make_shared<Channel<dji::shared::ProgressPtr>>(16);
  auto res = std::make_shared<Channel<Status>>(1);
  // Monitoring starts before the service is called; the other way round, an event the dock sends
  // right after accepting the call could be missed. Parsed events arrive on prg and the final
  // outcome on res.
  auto stop = router.MonitorDockProgressUpdate(
      ctx, {.Timeout = std::chrono::steady_clock::duration::zero(), .Method = event, .Parse = ParseJobProgress,
            .PrgCh = prg, .ResCh = res});
  if (!stop) {
    return Fail(std::move(stop.error()));
  }
  // Stops the monitor on each way out of the function below this point, the early return after a
  // failed call included. The relay is declared later and so is destroyed before the monitor is
  // stopped.
  struct StopMonitor {
    dji::router::StopFunc& stop;
    ~StopMonitor() { stop(); }
  } stop_monitor{*stop};

  // A refused call ends the probe at once with the router's error; no outcome is waited for.
  if (auto called = router.CallService(ctx, service, ""); !called) {
    return Fail(std::move(called.error()));
  }
  // Progress goes on to the caller until the monitor reports the outcome.
  TaskGroup relay(ctx);
  // The task refers to prg and progress by reference, which holds because the relay is stopped
  // before this function returns. It ends when receive gives nothing or the caller's queue no
  // longer takes a value.
  relay.spawn([&](const Context& c) {
    while (auto p = prg->receive(c)) {
      if (!progress->send(c, *p)) {
        return;
      }
    }
  });
  // The outcome is awaited here while the relay forwards progress beside it. Once it is in, or the
  // wait has ended without one, the relay has to stop before the locals go away.
  auto outcome = res->receive(ctx);
  relay.stop();
  // No value means that the wait ended without an outcome, so the context's own error is reported.
  if (!outcome) {
    return Fail(ctx.status().error());
  }
  return *outcome;
}

// What a probe call uses, released router first, then socket, then
// configuration.
struct Held {
  // Members are destroyed in reverse order of declaration, which is what gives the release order
  // above. The socket was made with a raw pointer to the configuration and the router with a
  // reference to the socket, so reordering these would leave them dangling. Run also fills the
  // members by position.
  std::shared_ptr<const dji::mqtt::Config> config;
  std::shared_ptr<dji::mqtt::Socket> socket;
  std::shared_ptr<dji::router::Router> router;
};

}  // namespace

// Works in three phases: build the managers, start them as tasks, then wait for the context and
// tear down. A failure while building returns before a task has been started. A failure of a
// running manager does not end the run.
Status DjiHost::Run(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  const auto base_log = dependency::Get<logging::Logger>(ctx);
  logging::Logger log = base_log ? *base_log : logging::Nop();
  // Tests that look for what must never be logged read every line.
  if (auto it = settings_.find("traceLogs"); it != settings_.end() && it->is_boolean() && it->get<bool>()) {
    log = log.with_level(logging::Severity::kTrace);
  }
  auto parts = std::make_shared<HostParts>(*this, log, dependency::Get<types::Tenant>(ctx));

  auto creds = dji::mqtt::GetCredentials(ctx, *parts, settings_);
  if (!creds) {
    return Fail(creds.error().wrap("failed to configure dji host"));
  }
  // A probe call still running when the host stops keeps the router, the
  // socket and its configuration alive until it returns.
  auto config = std::make_shared<const dji::mqtt::Config>(dji::mqtt::Configure(*parts, settings_, **creds));
  dji::mqtt::Options options;
  if (auto it = settings_.find("reconnectMs"); it != settings_.end() && it->is_number_integer()) {
    // An absent or non-integer "reconnectMs" keeps the default delay of Options; 200 means 200 ms.
    options.ReconnectDelay = std::chrono::milliseconds(it->get<int>());
  }
  // The socket gets a raw pointer, so the configuration must live longer. Here the declaration
  // order sees to that, and in a probe call Held does.
  auto made = dji::mqtt::New(parts, config.get(), options);
  if (!made) {
    return Fail(made.error(), "failed to create mqtt socket");
  }
  std::shared_ptr<dji::mqtt::Socket> socket = std::move(*made);
  const dji::org::Config org_config = dji::org::Configure(*parts, settings_);
  // The raw pass-through is the router's forwarder, so it comes first; the
  // organisation binding answers through the router, so it comes after.
  auto raw = dji::raw::New(parts->GetLogger("raw"), parts);
  auto router = dji::router::New(parts, *socket, raw);
  if (!router) {
    return Fail(router.error(), "failed to create message router");
  }
  std::shared_ptr<dji::router::Router> r = *router;
  if (auto s = dji::org::New(*r, org_config); !s) {
    return Fail(s.error(), "failed to create organization binding");
  }
  std::unique_ptr<Probe> probe;
  // Without a "probe" object the pointer stays null and no probe task is started below.
  if (auto it = settings_.find("probe"); it != settings_.end() && it->is_object()) {
    probe = NewProbe(parts, r, *it);
  }
  parts->DefineService(kProbeService, false, nullptr, nullptr,
                       dji::shared::NewServiceCallback(parts->GetLogger("probe"), "probe call")
                           .WithParam(dji::shared::JsonDecoder<ProbeArgs>())
                           .WithProgress()
                           .Build([held = std::make_shared<Held>(config, socket, r)](const Context& c, const ProbeArgs& args,
                                                                     const dji::shared::ProgressQueue& q) {
                             // The callback owns its Held and refers to no local of Run, so it
                             // does not depend on this function's frame.
                             return RunProbe(*held->router, c, args, q);
                           }));

  // The health managers, in the DJI component's order.
  auto airsense = dji::airsense::New(parts, r);
  auto hms = dji::hms::New(parts, r);
  auto network = dji::network::New(parts->GetLogger("network"), parts, r);

  // The system manager, when the settings have its section.
  std::shared_ptr<dji::system::Manager> system;
  if (auto it = settings_.find("system"); it != settings_.end() && it->is_object()) {
    system = dji::system::New(dji::system::Configure(*parts, settings_), parts, r);
    // Told only of a manager made from the "system" section; one that a later branch makes for its
    // own use is not announced.
    if (observer_) {
      observer_(system);
    }
  }
  // The dock's reports; the weather needs the system manager's docked flag.
  auto maintenance = dji::maintenance::New(parts, r);
  std::shared_ptr<dji::weather::Manager> weather;
  // Decided by the system manager as it stands here. One made further down, for example for
  // "media", comes too late, and the weather manager stays null.
  if (system) {
    weather = dji::weather::New(parts, r, system);
  }
  if (reports_) {
    reports_(maintenance, weather);
  }

  // The firmware manager, when the settings have its section beside the
  // system's; its store's addresses come from the static configuration.
  std::shared_ptr<dji::firmware::registry::Registry> registry;
  std::shared_ptr<dji::firmware::Manager> firmware;
  // Needs the system manager from above: settings with "firmware" and "media" but no "system"
  // section get no firmware manager, although a system manager is made later.
  if (auto it = settings_.find("firmware"); system && it != settings_.end() && it->is_object()) {
    auto made_registry = dji::firmware::registry::New(ctx, dji::firmware::registry::OptionsFromContext(ctx));
    if (!made_registry) {
      return Fail(made_registry.error(), "failed to create firmware registry client");
    }
    registry = *made_registry;
    firmware = dji::firmware::New(parts, r, dji::firmware::dji::New(dji::v2::helpers::WrapRouter(r)), registry, system);
  }

  // The camera manager, when the settings have its member.
  std::shared_ptr<dji::cameras::Manager> cameras;
  // The member's mere presence counts, so even "cameras": null takes this branch, unlike "system"
  // and "firmware", which must be objects.
  if (settings_.contains("cameras")) {
    auto rtmp = dji::cameras::GetCredentials(ctx, *parts, settings_);
    if (!rtmp) {
      return Fail(rtmp.error().wrap("failed to configure dji host"));
    }
    auto cameras_config = dji::cameras::Configure(*parts, settings_, **rtmp);
    if (!cameras_config) {
      return Fail(cameras_config.error().wrap("failed to configure dji host"));
    }
    // The system manager may still be null at this point.
    cameras = dji::cameras::New(*cameras_config, parts, r, system);
    if (cameras_observer_) {
      cameras_observer_(cameras);
    }
  }

  // The media manager, when the settings have its section; it reads the
  // dock's position from the system manager.
  std::shared_ptr<dji::media::Manager> media;
  if (settings_.contains("media")) {
    // Makes the system manager on demand when no section did. It is kept in the shared variable,
    // so later branches reuse it and the task list below starts it once.
    if (!system) {
      system = dji::system::New(dji::system::Configure(*parts, settings_), parts, r);
    }
    auto made_media = NewMediaManager(ctx, parts, r, system, settings_);
    if (!made_media) {
      return Fail(std::move(made_media.error()));
    }
    media = std::move(*made_media);
  }

  // The log manager, when the settings have its section.
  std::shared_ptr<dji::logs::Manager> logs;
  if (settings_.contains("logs")) {
    auto made_logs = NewLogsManager(ctx, parts, r, settings_);
    if (!made_logs) {
      return Fail(std::move(made_logs.error()));
    }
    logs = std::move(*made_logs);
  }
  // The simulation switch, the custom flight areas and direct control, when
  // the settings have their members; the simulation reads the dock's
  // position from the system manager.
  std::shared_ptr<dji::simulation::Manager> simulation;
  if (settings_.contains("simulation")) {
    auto sim_cfg = dji::simulation::Configure(*parts, settings_);
    if (!sim_cfg) {
      return Fail(sim_cfg.error().wrap("failed to configure dji host"));
    }
    if (!system) {
      system = dji::system::New(dji::system::Configure(*parts, settings_), parts, r);
    }
    simulation = dji::simulation::New(*sim_cfg, parts, system, std::chrono::steady_clock::duration::zero());
    // What take-off and mission start will put into their dock requests.
    parts->DefineService(kSimulationProbeService, false, nullptr, nullptr,
                         dji::shared::NewServiceCallback(parts->GetLogger("probe"), "read simulation parameters")
                             .WithResponse()
                             .Build([simulation](const Context&) -> Result<std::string> {
                               // The parameters are read anew for each call, and the captured
                               // pointer keeps the manager alive as long as the service callback
                               // exists.
                               return nlohmann::json(simulation->ServiceParams()).dump();
                             }));
  }
  std::shared_ptr<dji::areas::Manager> areas;
  if (settings_.contains("areas")) {
    auto made_areas = NewAreasManager(ctx, parts, r, settings_);
    if (!made_areas) {
      return Fail(std::move(made_areas.error()));
    }
    areas = std::move(*made_areas);
    DefineAreasProbe(*parts, areas);
  }
  std::shared_ptr<dji::drc::Manager> drc;
  if (settings_.contains("drc")) {
    // Direct control is configured with the same credentials as the broker socket.
    drc = dji::drc::New(dji::drc::Configure(*parts, settings_, **creds), parts, r);
  }

  // The flight manager, when the settings have its member; its client goes
  // over the narrowed router.
  std::shared_ptr<dji::flight::Manager> flight;
  if (settings_.contains("flight")) {
    if (!system) {
      system = dji::system::New(dji::system::Configure(*parts, settings_), parts, r);
    }
    auto client = std::make_shared<dji::flight::dji::client>();
    client->router = dji::v2::helpers::WrapRouter(r);
    // The simulation and areas managers are null when their members are absent. They have to be
    // made before this point, or the flight manager would be handed null despite the settings.
    flight = dji::flight::New(dji::flight::Configure(*parts, settings_), parts, r, client, system, simulation, areas);
  }

  // The wayline manager, when the settings have its member.
  std::shared_ptr<dji::wayline::Manager> wayline;
  if (settings_.contains("wayline")) {
    if (!system) {
      system = dji::system::New(dji::system::Configure(*parts, settings_), parts, r);
    }
    auto client = NewStoreClient(ctx, *parts, settings_);
    if (!client) {
      return Fail(std::move(client.error()));
    }
    // Takes the most managers and so comes last; simulation, cameras and areas may each be null.
    wayline = dji::wayline::New(dji::wayline::Configure(*parts, settings_), parts, r, std::move(*client), simulation,
                                system, cameras, areas);
  }

  // Declared after what the tasks refer to by reference, so that it is destroyed before them.
  TaskGroup tasks(ctx);
  tasks.spawn([&](const Context& c) {
    // A socket error is only logged: Run goes on waiting for its context, and the other managers
    // keep running.
    if (auto s = socket->Start(c); !s) {
      parts->GetLogger("").error("error running mqtt socket", {{"err", s.error()}});
    }
  });
  // The router is handed over here because the pass-through had to exist before the router was
  // made.
  tasks.spawn([&](const Context& c) { raw->Start(c, r); });
  if (probe) {
    tasks.spawn([&](const Context& c) { probe->Start(c); });
  }
  tasks.spawn("dji-hms", [&](const Context& c) {
    if (auto s = hms->Start(c); !s) {
      parts->GetLogger("").error("error running HMS manager", {{"err", s.error()}});
    }
  });
  tasks.spawn("dji-airsense", [&](const Context& c) {
    if (auto s = airsense->Start(c); !s) {
      parts->GetLogger("").error("error running airsense manager", {{"err", s.error()}});
    }
  });
  tasks.spawn("dji-network", [&](const Context& c) { network->Start(c); });
  // Also true for a system manager that the media, simulation, flight or wayline branch made.
  if (system) {
    tasks.spawn("system", [&](const Context& c) {
      if (auto s = system->Start(c); !s) {
        parts->GetLogger("").error("error running system manager", {{"err", s.error()}});
      }
    });
  }
  // The status is dropped without a log line, as it is for the weather, cameras, simulation and
  // flight tasks.
  tasks.spawn("maintenance", [&](const Context& c) { (void)maintenance->Start(c); });
  if (weather) {
    tasks.spawn("weather", [&](const Context& c) { (void)weather->Start(c); });
  }
  if (firmware) {
    tasks.spawn("dji-firmware", [&](const Context& c) {
      if (auto s = firmware->Start(c); !s) {
        parts->GetLogger("").error("error running firmware manager", {{"err", s.error()}});
      }
    });
  }
  if (cameras) {
    tasks.spawn("cameras", [&](const Context& c) { (void)cameras->Start(c); });
  }
  if (media) {
    tasks.spawn("dji-media", [&](const Context& c) {
      if (auto s = media->Start(c); !s) {
        parts->GetLogger("").error("error running media manager", {{"err", s.error()}});
      }
    });
  }
  if (logs) {
    tasks.spawn("dji-logs", [&](const Context& c) {
      if (auto s = logs->Start(c); !s) {
        parts->GetLogger("").error("error running logs manager", {{"err", s.error()}});
      }
    });
  }
  if (simulation) {
    tasks.spawn("dji-simulation", [&](const Context& c) { (void)simulation->Start(c); });
  }
  if (areas) {
    tasks.spawn("dji-areas", [&](const Context& c) {
      if (auto s = areas->Start(c); !s) {
        parts->GetLogger("").error("error running areas manager", {{"err", s.error()}});
      }
    });
  }
  if (flight) {
    tasks.spawn("dji-flight", [&](const Context& c) { (void)flight->Start(c); });
  }
  if (wayline) {
    tasks.spawn("dji-wayline", [&](const Context& c) {
      if (auto s = wayline->Start(c); !s) {
        parts->GetLogger("").error("error running wayline manager", {{"err", s.error()}});
      }
    });
  }
  if (drc) {
    tasks.spawn("dji-drc", [&](const Context& c) {
      if (auto s = drc->Start(c); !s) {
        parts->GetLogger("").error("error running drc manager", {{"err", s.error()}});
      }
    });
  }
  // Blocks until the context ends. The tasks are stopped before the services are removed and the
  // registry is closed, since the firmware manager was built on that registry.
  ctx.wait();
  tasks.stop();
  // The conditions mirror those under which the services were defined, so just the ones that exist
  // are removed.
  if (areas) {
    parts->RemoveService(kAreasProbeService);
  }
  if (simulation) {
    parts->RemoveService(kSimulationProbeService);
  }
  if (registry) {
    (void)registry->Close();
  }
  parts->RemoveService(kProbeService);
  return ctx.status();
}

// Adds first and asks afterwards, so the callbacks hear of the source only if it really counts as
// subscribed. A repeated subscription notifies them again.
Status DjiHost::Subscribe(const std::string& source) {
  AddSubscriber(source);
  if (CheckSubscriber(source)) {
    subscriber_callbacks_.Notify(source, true);
  }
  return Ok();
}

void DjiHost::Unsubscribe(const std::string& source) {
  // Must be read before the removal, which would otherwise hide that the source was subscribed. An
  // unknown source thus causes no notification.
  const bool was = CheckSubscriber(source);
  RemoveSubscriber(source);
  if (was) {
    subscriber_callbacks_.Notify(source, false);
  }
}

}  // namespace tarvo::kinds::dji_host
