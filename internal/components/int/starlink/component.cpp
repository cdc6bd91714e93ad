/*
 * Run dials the dish, stores the client behind a lock, and then offers three polled topics and
 * five services through one advertising face before it waits for its context to end. Topic polls
 * go through produce, service calls through runAction or runJSON, and each of these takes its own
 * shared reference to the client for the length of one request. The stored client is thus the
 * state that ties the parts together: it is set before anything is offered and cleared when the
 * run ends. From then on a poll yields no message and a service call is answered with errStopped.
 */
#include "internal/components/int/starlink/component.h"

#include <chrono>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "internal/shared/integration/robot.h"
#include "corelib-shared/v2/types/payload.h"
#include "internal/starlink/settings.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/telemetryhelpers/telemetryhelpers.h"

namespace tarvo::kinds::starlink {

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be private to its source file.
const ErrorKind errStopped("starlink: component is not started");

namespace {

using namespace std::chrono_literals;

// Used twice: as the interval advertised for each topic, and as the floor between polls that yield
// nothing.
constexpr std::chrono::nanoseconds kDefaultInterval = 1s;
constexpr std::chrono::nanoseconds kMinInterval = 100ms;
// The levels of a failed poll's line: the first of a streak, then the rest.
constexpr logging::Level kFirstFailureLevel = 2;
constexpr logging::Level kRepeatFailureLevel = 5;

// This is the published shape only. The answer itself comes from dish::ToJSON and is not compared
// with it in runJSON, so a member added to one has to be added to the other by hand.
schema::JsonObject deviceInfoRoot() {
  return schema::JsonObject()
      .WithProperty("id", schema::JsonString())
      .WithProperty("hardwareVersion", schema::JsonString())
      .WithProperty("softwareVersion", schema::JsonString())
      .WithProperty("countryCode", schema::JsonString())
      .WithProperty("generationNumber", schema::JsonInt())
      .WithProperty("bootCount", schema::JsonInt());
}

schema::JsonObject diagnosticsRoot() {
  schema::JsonObject alerts;
  // The alerts are all plain flags, so a new one needs just its name in this list. The component's
  // test counts them.
  for (const char* name : {"dishIsHeating", "dishThermalThrottle", "dishThermalShutdown", "powerSupplyThermalThrottle",
                           "motorsStuck", "mastNotNearVertical", "slowEthernetSpeeds", "softwareInstallPending",
                           "obstructed"}) {
    alerts = alerts.WithProperty(name, schema::JsonBool());
  }
  const auto location = schema::JsonObject()
                            .WithProperty("enabled", schema::JsonBool())
                            .WithProperty("latitude", schema::JsonNum())
                            .WithProperty("longitude", schema::JsonNum())
                            .WithProperty("altitudeM", schema::JsonNum())
                            .WithProperty("uncertaintyMetersValid", schema::JsonBool())
                            .WithProperty("uncertaintyMeters", schema::JsonNum())
                            .WithProperty("gpsTimeS", schema::JsonNum());
  const auto alignment = schema::JsonObject()
                             .WithProperty("boresightAzimuthDeg", schema::JsonNum())
                             .WithProperty("boresightElevationDeg", schema::JsonNum())
                             .WithProperty("desiredBoresightAzimuthDeg", schema::JsonNum())
                             .WithProperty("desiredBoresightElevationDeg", schema::JsonNum());
  return schema::JsonObject()
      .WithProperty("id", schema::JsonString())
      .WithProperty("hardwareVersion", schema::JsonString())
      .WithProperty("softwareVersion", schema::JsonString())
      .WithProperty("stowed", schema::JsonBool())
      .WithProperty("alerts", alerts)
      .WithProperty("location", location)
      .WithProperty("alignment", alignment);
}

}  // namespace

C::~C() = default;

// Before Run has set instance_ the answer is the kind, "starlink". The ids of the published
// documents are built from this name.
std::string C::InstanceName() const { return instance_.empty() ? std::string(kKind) : instance_; }

// Hands out a copy of the pointer and drops the lock at once, so a dish request never runs under
// clientLock_. The copy also keeps the client object alive for a request in progress when the run
// clears client_.
std::shared_ptr<dish::Client> C::dishClient() const {
  const core::MutexLock lock(clientLock_);
  return client_;
}

// The previous client is released inside the lock. If this was its last reference its destructor
// runs here, and so must not come back for clientLock_.
void C::setClient(std::shared_ptr<dish::Client> client) {
  const core::MutexLock lock(clientLock_);
  client_ = std::move(client);
}

Status C::Run(const Context& ctx) {
  log_ = *dependency::Get<logging::Logger>(ctx);
  const auto config = dependency::Get<types::ComponentConfig>(ctx);
  const Settings settings = SettingsSpec().Read(config->Settings, log_);
  address_ = settings.Address;
  suppress_ = types::NewSuppression();
  // The name in the settings wins: {"name": "dishy"} publishes "/dishy/status", while an empty
  // name falls back to the component name in the context. This has to be settled before face_ is
  // made, which takes it for the documents.
  instance_ = settings.Name.empty() ? dependency::Get<types::ComponentName>(ctx)->Name() : settings.Name;
  log_.debug("starting starlink source", {{"address", address_}});

  auto client = dish::Dial(address_);
  if (!client) {
    // Nothing has been offered at this point, so a failed dial leaves no topic or service behind.
    return Fail(types::NewRecoverableError(client.error()));
  }
  // Stored before the topics and services exist, because a call may arrive as soon as they do and
  // would be refused if it found no client.
  setClient(std::shared_ptr<dish::Client>(std::move(*client)));
  const integration::Robot robot = integration::RobotOf(ctx);
  // Both bootstrapTelemetry and addCallableDefinitions dereference face_, so it has to be filled
  // before either runs.
  face_.emplace(*this, robot.project, robot.callsign,
                integration::Documents{.form = integration::DocumentForm::kDomain, .instance = InstanceName()});
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  bootstrapTelemetry(ctx);
  addCallableDefinitions(ctx);

  ctx.wait();
  // Close works on a copy of the pointer, outside clientLock_, so a slow close does not hold up
  // calls that fetch the client. A call that arrives between the close and the clearing below
  // still gets the closed client, and its outcome is then whatever the client reports.
  if (auto held = dishClient(); held != nullptr) {
    (void)held->Close();
  }
  setClient(nullptr);
  return Ok();
}

namespace {

// Their documents are the open object: the records' members are not listed.
inline constexpr integration::Topic kStatusTopic{.name = "status"};
inline constexpr integration::Topic kHistoryTopic{.name = "history"};
inline constexpr integration::Topic kLocationTopic{.name = "location"};

}  // namespace

// Each line ties a topic to its record type and the client method that fetches it. The topics are
// advertised in this order, which the component's test relies on.
void C::bootstrapTelemetry(const Context& ctx) {
  advertise<dish::Status>(ctx, kStatusTopic,
                          [](const Context& c, dish::Client& client) { return client.GetStatus(c); });
  advertise<dish::History>(ctx, kHistoryTopic,
                           [](const Context& c, dish::Client& client) { return client.GetHistory(c); });
  advertise<dish::Location>(ctx, kLocationTopic,
                            [](const Context& c, dish::Client& client) { return client.GetLocation(c); });
}

template <typename Record>
void C::advertise(const Context& ctx, const integration::Topic& declared, Fetch<Record> fetch) {
  // The callback outlives this function, so it captures its own copies of the topic and the fetch
  // function. It works with the subscription's context, sub, rather than the run's.
  const std::string topic(declared.name);
  face_->Advertise(
      this, ctx, declared, kDefaultInterval, kMinInterval,
      [this, topic, fetch = std::move(fetch)](const Context& sub, const types::TarvoURI&,
                                              types::TelemetryEmitCallback emit) {
        // The floor: a dish that fails at once is not polled again at once.
        telemetryhelpers::EmitTelemetryFromProducer(
            sub, emit, [&] { return produce(sub, topic, fetch); },
            {telemetryhelpers::WithSkipFloor(kDefaultInterval)});
      });
}

// One poll. A null result means there is no message this time: either the run has ended, which is
// not logged, or the dish request failed, which is.
template <typename Record>
types::TelemetryMessagePtr C::produce(const Context& ctx, const std::string& topic, const Fetch<Record>& fetch) {
  const std::shared_ptr<dish::Client> client = dishClient();
  if (client == nullptr) {
    return nullptr;
  }
  auto record = fetch(ctx, *client);
  // The key holds the topic, so a failing "history" does not quieten the first failure of
  // "status".
  const std::string key = "poll:" + topic;
  if (!record) {
    suppress_->DoLogAtLevel(log_, key, kFirstFailureLevel, kRepeatFailureLevel)
        .Msg("starlink poll failed", {{"error", record.error()}, {"topic", topic}});
    return nullptr;
  }
  // A success ends the streak. Fail, fail, success, fail is logged at levels 2, 5, nothing and 2.
  suppress_->Reset(key);
  return types::NewTelemetryMessage(types::NewValuePayload(types::PayloadValue(dish::NewRecordValue(dish::ToJSON(*record)))));
}

// The two helpers capture by reference and are used only within this function. The handlers they
// register run long after it has returned, so those hold their functions by value.
void C::addCallableDefinitions(const Context& /*ctx*/) {
  // The requests are not read: each service takes whatever body it is given.
  const auto open = [] { return std::make_shared<const schema::JsonObject>(); };
  const auto service = [&](const std::string& name, std::shared_ptr<const schema::JsonType> response,
                           std::function<void(const integration::ServiceCall&)> run) {
    face_->AddService(this, name, false, open(), std::move(response),
                      [run = std::move(run)](const Context& c, std::shared_ptr<types::CallableRequest> request,
                                             types::CallableResponseQueue queue) {
                        // The call object lives on this handler's stack, so run has to finish its
                        // work with it before returning.
                        const integration::ServiceCall call(c, request, std::move(queue));
                        run(call);
                      });
  };
  // An action has no record to return, so its response document is the open object and runAction
  // reports an empty text.
  const auto action = [&](const std::string& name, std::function<tarvo::Status(dish::Client&, const Context&)> op) {
    service(name, open(), [this, op = std::move(op)](const integration::ServiceCall& call) { runAction(call, op); });
  };
  action("reboot", [](dish::Client& d, const Context& c) { return d.Reboot(c); });
  action("stow", [](dish::Client& d, const Context& c) { return d.Stow(c); });
  action("unstow", [](dish::Client& d, const Context& c) { return d.Unstow(c); });
  service("deviceInfo", std::make_shared<const schema::JsonObject>(deviceInfoRoot()),
          [this](const integration::ServiceCall& call) {
            runJSON<dish::DeviceInfo>(call, [](const Context& c, dish::Client& d) { return d.GetDeviceInfo(c); });
          });
  service("getDiagnostics", std::make_shared<const schema::JsonObject>(diagnosticsRoot()),
          [this](const integration::ServiceCall& call) {
            runJSON<dish::Diagnostics>(call, [](const Context& c, dish::Client& d) { return d.GetDiagnostics(c); });
          });
}

// Exactly one of the three branches reports. The local pointer keeps the client alive until the
// dish has answered, even if the run ends meanwhile.
void C::runAction(const integration::ServiceCall& call,
                  const std::function<tarvo::Status(dish::Client&, const Context&)>& action) {
  auto helper = call.Reporter();
  const std::shared_ptr<dish::Client> client = dishClient();
  if (client == nullptr) {
    helper->ReportError(Error(errStopped));
  } else if (auto status = action(*client, call.Ctx()); !status) {
    helper->ReportError(status.error());
  } else {
    helper->StopProgress().ReportResult("");
  }
}

// As runAction, but with two places to fail after the client check: the fetch and the encoding of
// its record. A variable declared in an else-if condition stays in scope in the branches after it,
// which is how the encoding can use record and the last branch text.
template <typename Record>
void C::runJSON(const integration::ServiceCall& call, const Fetch<Record>& fetch) {
  auto helper = call.Reporter();
  const std::shared_ptr<dish::Client> client = dishClient();
  if (client == nullptr) {
    helper->ReportError(Error(errStopped));
  } else if (auto record = fetch(call.Ctx(), *client); !record) {
    helper->ReportError(record.error());
  } else if (auto text = dish::EncodeJSON(dish::ToJSON(*record)); !text) {
    helper->ReportError(text.error());
  } else {
    helper->StopProgress().ReportResult(std::move(*text));
  }
}

}  // namespace tarvo::kinds::starlink
