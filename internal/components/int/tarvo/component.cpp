#include "internal/components/int/tarvo/component.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/auth/auth.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "corelib/diagnostics/profile.h"
#include "corelib/diagnostics/stacks.h"
#include "internal/auth/robot_auth.h"
#include "internal/components/int/tarvo/records.h"
#include "internal/instrumentation/hub.h"
#include "internal/shared/networker/networker.h"
#include "internal/shared/networker/networker_json.h"
#include "internal/shared/panicwatcher/panicwatcher.h"
#include "internal/shared/settings/settings.h"
#include "internal/shared/tenant-logger/tenant_logger.h"

namespace tarvo::kinds::tarvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kQuitDelay = 2s;

core::Mutex& FatalMu() {
  static core::Mutex mu;
  return mu;
}
FatalExit& TheFatalExit() {
  static FatalExit exit;
  return exit;
}

// Writes a panic record with the text to standard error, where the panic
// watcher finds it, then ends the process with status 1.
[[noreturn]] void DefaultFatalExit(const std::string& text) {
  const std::string record = panicwatcher::internal::FormatPanic(text, diagnostics::CurrentStack());
  std::size_t written = 0;
  while (written < record.size()) {
    const ssize_t n = ::write(STDERR_FILENO, record.data() + written, record.size() - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  logging::Root().fatal(text);
}

void Fatal(const std::string& text) {
  FatalExit exit;
  {
    const core::MutexLock lock(FatalMu());
    exit = TheFatalExit();
  }
  if (exit) {
    exit(text);
    return;
  }
  DefaultFatalExit(text);
}

// The quit sequences: each its own task, on a group that lives until the
// process ends (the sequence ends the process; a stop of the component does
// not call it off).
TaskGroup& QuitTasks() {
  static auto* tasks = new TaskGroup(Context::Background());
  return *tasks;
}

void DoQuit(const logging::Logger& log, const std::string& reason) {
  QuitTasks().spawn([log, reason](const Context& ctx) {
    log.error(fmt::format("handling quit {}; the agent will exit in {}...", reason, "2s"));
    (void)ctx.wait_for(kQuitDelay);
    // A requested exit, not a fault: no panic record.
    log.fatal(fmt::format("handling quit {}; exiting", reason));
  });
}

// The settings as declared. The periods are milliseconds, truncated: a
// period under a millisecond cannot drive a tick, so such a value (and any
// unusable one) leaves the default, without a line. The filter's numbers are
// truncated too, and must fit a signed 64-bit integer; which debug line a
// refused one gives depends on the kind of value given, so every setting is
// silent here and ReadSettings writes the lines.
struct DeclaredFilter {
  std::vector<double> numerators;
  double divider = 0;
  double sampleSize = 0;
  double maxSyncRetry = 0;
};

struct Declared {
  double heartbeatPeriod = 0;
  double diagnosticsPeriod = 0;
  double stackTracePeriod = 0;
  double logPeriod = 0;
  DeclaredFilter timeSyncFilterParams;
};

template <class B>
B Quiet(B builder) {
  return std::move(builder.OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kSilent));
}

settings::NumberSetting<Declared> PeriodOf(const char* name, double Declared::*member) {
  // The largest value that truncates to 9.2e12 ms.
  static const double kMax = std::nextafter(9.2e12 + 1, 0.0);
  return Quiet(settings::Number(name, member).Range(1, kMax).Describe("Milliseconds, truncated."));
}

// The numbers of the filter, truncated, fit a signed 64-bit integer.
constexpr double kFilterLimit = 9.2e18;

settings::NumberSetting<DeclaredFilter> FilterNumber(const char* name, double DeclaredFilter::*member) {
  return Quiet(settings::Number(name, member).Range(-kFilterLimit, kFilterLimit).Describe("Truncated."));
}

const settings::Spec<DeclaredFilter>& FilterSpec() {
  static const settings::Spec<DeclaredFilter> spec{
      Quiet(settings::NumberList("numerators", &DeclaredFilter::numerators)
                .Range(-kFilterLimit, kFilterLimit)
                .Describe("The second stage's numerators, truncated.")),
      FilterNumber("divider", &DeclaredFilter::divider),
      FilterNumber("sampleSize", &DeclaredFilter::sampleSize),
      FilterNumber("maxSyncRetry", &DeclaredFilter::maxSyncRetry),
  };
  return spec;
}

const settings::Spec<Declared>& DeclaredSpec() {
  static const settings::Spec<Declared> spec{
      PeriodOf("heartbeatPeriod", &Declared::heartbeatPeriod),
      PeriodOf("diagnosticsPeriod", &Declared::diagnosticsPeriod),
      PeriodOf("stackTracePeriod", &Declared::stackTracePeriod),
      PeriodOf("logPeriod", &Declared::logPeriod),
      Quiet(settings::Object("timeSyncFilterParams", &Declared::timeSyncFilterParams, FilterSpec())),
  };
  return spec;
}

// A number of the filter, inside the declared limits, truncated.
std::int64_t Truncated(double value) { return static_cast<std::int64_t>(std::trunc(value)); }

types::Metadata Mime(const std::string& mimetype) {
  if (mimetype.empty()) {
    return {};
  }
  return {{"mimetype", mimetype}};
}

}  // namespace

void SetFatalExitForTests(FatalExit exit) {
  const core::MutexLock lock(FatalMu());
  TheFatalExit() = std::move(exit);
}

Settings ReadSettings(const json& settings, const logging::Logger& log) {
  Settings s;
  if (!settings.is_object()) {
    return s;
  }
  const auto read = DeclaredSpec().Decode(settings);
  const Declared& v = read.value;
  const std::array<std::pair<double Declared::*, std::chrono::nanoseconds Settings::*>, 4> kPeriods = {{
      {&Declared::heartbeatPeriod, &Settings::heartbeatPeriod},
      {&Declared::diagnosticsPeriod, &Settings::diagnosticsPeriod},
      {&Declared::stackTracePeriod, &Settings::stackTracePeriod},
      {&Declared::logPeriod, &Settings::logPeriod},
  }};
  for (const auto& [declared, period] : kPeriods) {
    const double ms = std::trunc(v.*declared);
    if (std::isfinite(ms) && ms >= 1) {  // a missing or unusable value read as 0
      s.*period = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    }
  }
  if (!read.given("timeSyncFilterParams")) {  // absent, or not an object
    return s;
  }
  const DeclaredFilter& params = v.timeSyncFilterParams;
  time::FilterParams filter;
  filter.Stage2.Numerators = {3, 3, 3, 3};
  filter.Stage2.Divider = 1000;
  bool given = false;
  if (const auto* p = read.problem("timeSyncFilterParams.numerators"); p == nullptr) {
    filter.Stage2.Numerators.clear();
    for (const double n : params.numerators) {
      filter.Stage2.Numerators.push_back(Truncated(n));
    }
    given = true;
  } else if (p->given == settings::ValueKind::kArray) {
    log.debug("failed to set timeSyncFilterParams numerators, using default values",
              {{logging::kErrorFieldName, "numerators should be integers"}});
  } else {
    log.debug("timeSyncFilterParams numerators not found, using default values");
  }
  if (const auto* p = read.problem("timeSyncFilterParams.divider"); p == nullptr || p->given == settings::ValueKind::kNumber) {
    if (p == nullptr && Truncated(params.divider) != 0) {
      filter.Stage2.Divider = Truncated(params.divider);
      given = true;
    } else {
      log.debug("timeSyncFilterParams divider is zero, using default value");
    }
  } else {
    log.debug("timeSyncFilterParams divider not found, using default value");
  }
  const auto clamped = [](double n) { return static_cast<int>(std::clamp<std::int64_t>(Truncated(n), INT32_MIN, INT32_MAX)); };
  if (read.given("timeSyncFilterParams.sampleSize")) {
    filter.Stage1.SampleSize = clamped(params.sampleSize);
    given = true;
  }
  if (read.given("timeSyncFilterParams.maxSyncRetry")) {
    filter.Stage1.MaxSyncRetries = clamped(params.maxSyncRetry);
    given = true;
  }
  if (given) {
    s.filter = std::move(filter);
  }
  return s;
}

C::C()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Serialized().StartedByKind().Logs(
                                    "starting tarvo internals source", "", "stopping tarvo internals source...",
                                    "stopped tarvo internals source")) {}

C::~C() {
  if (eventLoop_) {
    eventLoop_->stop();
  }
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  settings_ = ReadSettings(config.Settings ? *config.Settings : json::object(), Log);
  if (settings_.filter) {
    time::Default().SetFilterParameters(*settings_.filter);
  }
  return Ok();
}

Status C::PrepareStart(const Context& ctx) {
  {
    // A new buffer for this run; the previous run's hook stops collecting.
    auto hook = std::make_shared<TarvoLogHook>();
    const core::MutexLock hook_lock(logHookMu_);
    if (logHook_) {
      logHook_->Detach();
    }
    logHook_ = hook;
    dependency::Get<tenant_logger::TenantLogger>(ctx)->AddRootHook(hook->AsHook());
  }
  agentStartSteady_ = SteadyClock::now().time_since_epoch().count();
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  {
    const core::WriterLock topics(grpcTopicsLock_);
    grpcTopics_.clear();
  }
  {
    const core::WriterLock ctx_lock(ctxMu_);
    ctx_ = ctx;
  }
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  bootstrapServiceDefinitions();
  BootstrapTimeSyncServiceDefinitions();
  BootstrapResetFilterServiceDefinitions();

  SetControlHandler("agent/ping", [](const std::shared_ptr<types::ControlMessage>&) {
    auto ack = std::make_shared<types::ControlAck>();
    ack->Stage = "final";
    ack->Success = true;
    ack->Message = json{{"timestamp", static_cast<std::uint64_t>(UnixNanos(time::Now()))}}.dump();
    return embedded_types::ControllableResult{ack, std::nullopt};
  });
  auto test = [this](const std::shared_ptr<types::ControlMessage>& message) {
    auto ack = std::make_shared<types::ControlAck>();
    ack->Stage = "final";
    auto local = message->Endpoint()->ToLocal();
    if (!local) {
      Error error("failed to parse control message local endpoint", local.error());
      ack->Message = error.what();
      return embedded_types::ControllableResult{ack, error};
    }
    Log.info("control message at test endpoint", {{"endpoint", *local}, {"payload", message->Payload()}});
    ack->Success = true;
    ack->Message = message->Payload();
    return embedded_types::ControllableResult{ack, std::nullopt};
  };
  for (const char* topic : {"agent/test", "agent/echo", "test", "echo"}) {
    SetControlHandler(topic, test);
  }
  SetControlHandler("agent/quit", [this](const std::shared_ptr<types::ControlMessage>&) {
    auto ack = std::make_shared<types::ControlAck>();
    ack->Stage = "final";
    ack->Success = true;
    ack->Message = "ok";
    DoQuit(Log, "control message");
    return embedded_types::ControllableResult{ack, std::nullopt};
  });
  // Last: the loop reports the component started, and a service call or
  // control message sent once it is started must find its definition and
  // handler.
  eventLoop_ = std::make_unique<TaskGroup>(ctx);
  eventLoop_->spawn([this](const Context& loop) { eventLoop(loop); });
  return Ok();
}

void C::OnStop() {
  if (eventLoop_) {
    eventLoop_->stop();
    eventLoop_.reset();
  }
  ClearSourceDefinitions();
  ClearSubscribers();
  ClearControlHandlers();
  ClearCallableDefinitions();
  {
    const core::MutexLock hook_lock(logHookMu_);
    if (logHook_) {
      logHook_->Detach();  // the tenant logger keeps the hook; it stops collecting
    }
  }
  {
    const core::WriterLock ctx_lock(ctxMu_);
    ctx_ = Context();
  }
}

void C::Quit(const std::string& reason) { DoQuit(Log, reason); }

std::shared_ptr<TarvoLogHook> C::LogHook() {
  const core::MutexLock lock(logHookMu_);
  return logHook_;
}

Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log);
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

void C::PublishInstrumentation(const instrumentation::EndpointPtr& endpoint, const instrumentation::Value& value) {
  checkAndCreateSchema(endpoint, "");
  sendValueMessage("agent/" + endpoint->Topic(), value);
}

Context C::Ctx() {
  const core::ReaderLock lock(ctxMu_);
  return ctx_;
}

std::string C::registeredName() {
  if (auto registry = dependency::FromContext(Ctx())) {
    if (auto name = dependency::GetFromRegistry<types::ComponentName>(*registry)) {
      return name->Name();
    }
  }
  return kKind;
}

void C::checkAndCreateSchema(const instrumentation::EndpointPtr& endpoint, const std::string& fallback_schema) {
  const std::string topic = "agent/" + endpoint->Topic();
  if (GetSourceDefinition(topic) != nullptr) {
    return;
  }
  std::string schema = endpoint->Schema("/" + registeredName() + "/agent");
  if (schema.empty()) {
    // The registry's instrumentation keeps no schemas (no hub): the
    // component's own document of the expected value serves.
    schema = fallback_schema;
  }
  if (schema.empty()) {
    return;
  }
  AddSourceDefinition(topic, schema);
  Log.debug("created schema", {{"topic", topic}});
}

void C::sendValueMessage(const std::string& topic, const json& value, types::Metadata meta) {
  SendTelemetryMessage(topic, [&] { return types::NewTelemetryMessage(types::NewValuePayload(value), std::move(meta)); });
}

void C::createSchemas() {
  auto instr = Instrumentation();
  const std::string prefix = "/" + registeredName() + "/agent";
  auto expect_record = [&](const std::string& topic, std::shared_ptr<const instrumentation::Schemable> record) {
    auto endpoint = instr->Endpoint(topic)->Expect(record);
    checkAndCreateSchema(endpoint, record->Schema(instrumentation::CleanJoin(prefix, topic)));
  };
  auto expect_kind = [&](const std::string& topic, const json& zero, const char* kind) {
    auto endpoint = instr->Endpoint(topic)->Expect(zero);
    checkAndCreateSchema(endpoint, instrumentation::KindSchema(instrumentation::CleanJoin(prefix, topic), kind));
  };
  expect_record("telemetry/heartbeat", std::make_shared<Heartbeat>());
  expect_kind("diagnostics/numGoRoutines", 0, "integer");
  expect_kind("diagnostics/heapAlloc", 0, "integer");
  expect_kind("diagnostics/stackTrace", "", "string");
  expect_record("version", std::make_shared<VersionInfo>());
  expect_record("logs", std::make_shared<LogEntries>());
  expect_record("proc", std::make_shared<ProcessInfo>());
  expect_kind("clock/timezone", "", "string");
  expect_kind("clock/upTime", 0, "integer");
  expect_kind("clock/systemTime", 0, "integer");
  expect_kind("clock/realTime", 0, "integer");
  expect_kind("clock/sync/statusOk", false, "boolean");
  expect_kind("clock/wallClockLastChanged", 0, "integer");
  expect_kind("clock/wallClockChangedDifference", 0, "integer");
  expect_kind("clock/sync/last", 0, "integer");
  expect_kind("clock/sync/next", 0, "integer");
  expect_kind("clock/offset", 0, "integer");
  expect_kind("token/expiry", 0, "integer");
  addNetworkerSchemas();
}

void C::guard(const char* prefix, const std::function<void()>& work) {
  types::MustComplete(work, kGuardLimit, [prefix] {
    Fatal(std::string(prefix) + diagnostics::StackTraceText(diagnostics::AllStacks()) + " }}");
  });
}

void C::eventLoop(const Context& ctx) {
  Log.debug("started worker thread");
  // The tickers exist before the state says started, so that every period
  // from then on is counted. The definitions come after it: each one created
  // lets the subscription manager complete the subscriptions it deferred,
  // which it can do only once the component is started (one that arrived
  // between the last definition and the start would never be completed).
  enum class Tick { kHeartbeat, kDiagnostics, kStackTrace, kLog };
  Channel<Tick> inbox(8);
  std::array<std::atomic<bool>, 4> pending{};
  // Ticks of equal periods share one ticker (heartbeat, diagnostics and logs
  // are all 1 s by default): they fall due together anyway, and one timer
  // wakes the timer thread and this loop once per period instead of once per
  // tick. Each tick is still posted, in this order, at every period. The
  // tickers keep the agent's shared phase, so that the timer thread wakes
  // for them together with the agent's other once-a-period work instead of
  // once more in a phase of their own; a tick that comes less than a whole
  // period after this start is left out, so that the first heartbeat comes
  // after at least one of the subscription rounds, which complete the
  // platform's first subscriptions: it is sent and not dropped for want of a
  // subscriber.
  std::vector<std::pair<std::chrono::nanoseconds, std::vector<Tick>>> series;
  for (const auto& [period, tick] : {std::pair{settings_.heartbeatPeriod, Tick::kHeartbeat},
                                     std::pair{settings_.diagnosticsPeriod, Tick::kDiagnostics},
                                     std::pair{settings_.stackTracePeriod, Tick::kStackTrace},
                                     std::pair{settings_.logPeriod, Tick::kLog}}) {
    auto same = std::find_if(series.begin(), series.end(), [&](const auto& s) { return s.first == period; });
    if (same == series.end()) {
      series.emplace_back(period, std::vector<Tick>{tick});
    } else {
      same->second.push_back(tick);
    }
  }
  std::vector<std::unique_ptr<Ticker>> tickers;
  const Ticker::Clock::time_point started = Ticker::Clock::now();
  for (const auto& [period, ticks] : series) {
    const auto every = std::chrono::duration_cast<Ticker::Clock::duration>(period);
    tickers.push_back(std::make_unique<Ticker>(
        every,
        [&pending, &inbox, ticks, started, every] {
          if (Ticker::Clock::now() - started < every) {
            return;  // the shared phase's first moment, sooner than a period
          }
          for (const Tick tick : ticks) {
            // A tick not taken in time is dropped, not queued.
            if (!pending[static_cast<std::size_t>(tick)].exchange(true)) {
              (void)inbox.try_send(tick);
            }
          }
        },
        Ticker::Phase::kShared));
  }
  time::Time& clock = time::Default();
  (void)clock.AddOnWallClockChangeCallback(std::string("wallClockChange"),
                                           [this] { publishWallClockChangeDiagnostics(); });
  SetState(types::v1::ComponentStarted);
  createSchemas();

  while (auto tick = inbox.receive(ctx)) {
    pending[static_cast<std::size_t>(*tick)] = false;
    switch (*tick) {
      case Tick::kHeartbeat:
        // A diagnostics tick due with this one has its process figures read
        // first (the /proc reads are its slow part): the heartbeat and the
        // period's figures then leave together, and the telemetry path
        // behind them wakes once a period instead of twice.
        if (pending[static_cast<std::size_t>(Tick::kDiagnostics)]) {
          guard("failed to send diagnostic data in a timely fashion: {{ ", [this] { sampleProcAhead(); });
        }
        publishHeartbeat();
        break;
      case Tick::kDiagnostics:
        guard("failed to send diagnostic data in a timely fashion: {{ ", [this] { publishAgentDiagnostics(); });
        publishTimeSyncDiagnostics();
        guard("failed to send time sync diagnostics in a timely fashion: {{ ",
              [this] { publishTimeSyncDiagnostics(); });
        guard("failed to send networker stats in a timely fashion + {{ ",
              [this] { publishAgentNetworkDiagnostics(); });
        break;
      case Tick::kStackTrace:
        guard("failed to send stack trace in a timely fashion + {{ ", [this] { publishStackTrace(); });
        break;
      case Tick::kLog:
        guard("failed to send logs in a timely fashion {{ ", [this] { publishLogs(); });
        break;
    }
  }
  clock.RemoveOnWallClockChangeCallback(std::string("wallClockChange"));
  tickers.clear();
  Log.debug("stopped worker thread");
}

void C::publishHeartbeat() {
  Heartbeat h;
  h.Timestamp = UnixNanos(time::Now());
  sendValueMessage("agent/telemetry/heartbeat", h);
}

void C::publishAgentDiagnostics() {
  if (CheckForTopicSubscribers("agent/version")) {
    auto host = dependency::Get<types::Host>(Ctx());
    auto version = host->Version();
    VersionInfo info;
    info.Version = version->Version();
    info.Build = version->Build();
    info.Release = version->Release();
    sendValueMessage("agent/version", info);
  }
  if (CheckForTopicSubscribers("agent/diagnostics/numGoRoutines")) {
    sendValueMessage("agent/diagnostics/numGoRoutines", diagnostics::ThreadCount());
  }
  if (CheckForTopicSubscribers("agent/diagnostics/heapAlloc")) {
    sendValueMessage("agent/diagnostics/heapAlloc", diagnostics::ReadHeapFigures().in_use);
  }
  auto ahead = std::exchange(procAhead_, std::nullopt);
  if (CheckForTopicSubscribers("agent/proc")) {
    auto info = ahead ? *std::move(ahead) : sampleProc();
    if (!info) {
      Log.warn("failed to get proc info", {{logging::kErrorFieldName, info.error()}});
    } else {
      sendValueMessage("agent/proc", *info);
    }
  }
  if (CheckForTopicSubscribers("agent/token/expiry")) {
    std::int64_t expiry = auth::kNoTokenExpiry;
    if (auto registry = dependency::FromContext(Ctx())) {
      if (auto robot = std::dynamic_pointer_cast<auth::RobotAuth>(dependency::GetFromRegistry<auth::Auther>(*registry))) {
        expiry = robot->GetTokenExpiry();
      }
    }
    sendValueMessage("agent/token/expiry", expiry, Mime("time.local"));
  }
}

Result<ProcessInfo> C::sampleProc() {
  auto sample = sampler_.Sample(static_cast<std::uint64_t>(::getpid()), procLog_);
  if (!sample) {
    return std::unexpected(std::move(sample).error());
  }
  ProcessInfo info;
  info.PID = sample->pid;
  info.CPU = sample->cpu;
  info.Mem = sample->mem;
  info.NetUp = sample->netUp;
  info.NetDn = sample->netDn;
  return info;
}

void C::sampleProcAhead() {
  if (CheckForTopicSubscribers("agent/proc")) {
    procAhead_ = sampleProc();
  }
}

void C::publishStackTrace() {
  if (!CheckForTopicSubscribers("agent/diagnostics/stackTrace")) {
    return;
  }
  sendValueMessage("agent/diagnostics/stackTrace", diagnostics::StackTraceText(diagnostics::AllStacks()));
}

void C::publishLogs() {
  auto hook = LogHook();
  if (!hook) {
    return;
  }
  hook->RotateEntries();
  if (!CheckForTopicSubscribers("agent/logs")) {
    return;
  }
  LogEntries batch;
  batch.Entries = hook->PopEntries();
  if (batch.Entries.empty()) {
    return;
  }
  Log.trace("sending log entries", {{"count", batch.Entries.size()}});
  sendValueMessage("agent/logs", batch);
}

std::chrono::nanoseconds C::upTime() {
  // On the steady clock: a jump of the wall clock, or a new offset of the
  // agent clock, changes neither end of the span.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      SteadyClock::now() - SteadyClock::time_point(SteadyClock::duration(agentStartSteady_.load())));
}

void C::addDiagnostics(const std::string& topic, const char* fatal_text, const json& value,
                       const std::string& mimetype) {
  types::MustComplete(
      [&] {
        if (CheckForTopicSubscribers(topic)) {
          sendValueMessage(topic, value, Mime(mimetype));
        }
      },
      kGuardLimit, [fatal_text] { Fatal(fatal_text); });
}

void C::publishTimeSyncDiagnostics() {
  time::Time& clock = time::Default();
  const auto now = time::Now();
  addDiagnostics("agent/clock/timezone", "failed to send timezone in a timely fashion", clock.GetFormattedTimeZone(),
                 "");
  addDiagnostics("agent/clock/upTime", "failed to send uptime in a timely fashion",
                 upTime().count(), "duration");
  addDiagnostics("agent/clock/systemTime", "failed to send system time in a timely fashion",
                 UnixNanos(WallClock::now()), "time.local");
  addDiagnostics("agent/clock/realTime", "failed to send real time in a timely fashion", UnixNanos(now), "time.local");
  addDiagnostics("agent/clock/sync/statusOk", "failed to send sync status in a timely fashion",
                 clock.GetClockSyncOk(), "");
  addDiagnostics("agent/clock/sync/last", "failed to send last sync time in a timely fashion",
                 UnixNanos(clock.GetLastSyncTime()), "time.local");
  addDiagnostics("agent/clock/sync/next", "failed to send next sync time in a timely fashion",
                 UnixNanos(clock.GetNextSyncTime()), "time.local");
  addDiagnostics("agent/clock/offset", "failed to send clock offset in a timely fashion",
                 clock.GetClockOffset().count(), "duration");
}

void C::publishWallClockChangeDiagnostics() {
  const auto [changed, difference] = time::Default().HasWallClockChanged();
  if (!changed) {
    return;
  }
  addDiagnostics("agent/clock/wallClockLastChanged", "failed to send wc changed time in a timely fashion",
                 UnixNanos(time::Now()), "time.local");
  addDiagnostics("agent/clock/wallClockChangedDifference", "failed to send wc change diff in a timely fashion",
                 difference.count(), "duration");
}

void C::addNetworkerSchemas() {
  auto instr = Instrumentation();
  const std::string prefix = "/" + registeredName() + "/agent";
  auto bandwidth = std::make_shared<NetworkBandwidth>();
  checkAndCreateSchema(instr->Endpoint("network/bandwidth")->Expect(bandwidth),
                       bandwidth->Schema(instrumentation::CleanJoin(prefix, "network/bandwidth")));
  checkAndCreateSchema(
      instr->Endpoint("network/bandwidthSummary")->Expect(json("")),
      instrumentation::KindSchema(instrumentation::CleanJoin(prefix, "network/bandwidthSummary"), "string"));
}

namespace {

NetworkBandwidth GenerateNetworkBandwidthData(const Context& ctx) {
  NetworkBandwidth record;
  const auto now = WallClock::now();
  dependency::group::GetAll<networker::Networker>(ctx)([&](const std::shared_ptr<networker::Networker>& member) {
    const auto stats = member->Stats(now);
    BandwidthStats entry;
    entry.Rate = {stats.Sent.Rate, stats.Received.Rate};
    entry.Transferred = {stats.Sent.Total, stats.Received.Total};
    record.Components[member->ComponentName()->String()] = entry;
    return true;
  });
  for (const auto& [key, entry] : record.Components) {
    record.Aggregate.Rate.Up += entry.Rate.Up;
    record.Aggregate.Rate.Down += entry.Rate.Down;
    record.Aggregate.Transferred.Up += entry.Transferred.Up;
    record.Aggregate.Transferred.Down += entry.Transferred.Down;
  }
  return record;
}

}  // namespace

void C::publishAgentNetworkDiagnostics() {
  std::optional<NetworkBandwidth> record;
  if (CheckForTopicSubscribers("agent/network/bandwidth")) {
    record = GenerateNetworkBandwidthData(Ctx());
    sendValueMessage("agent/network/bandwidth", *record);
  }
  if (CheckForTopicSubscribers("agent/network/bandwidthSummary")) {
    if (!record) {
      record = GenerateNetworkBandwidthData(Ctx());
    }
    sendValueMessage("agent/network/bandwidthSummary", record->Summary());
  }
  publishGRPCNetworkerStats(WallClock::now());
}

void C::publishGRPCNetworkerStats(time::TimePoint now) {
  std::set<std::string> seen;
  auto instr = Instrumentation();
  const std::string prefix = "/" + registeredName() + "/agent";
  dependency::group::GetAll<networker::GRPCNetworker>(Ctx())(
      [&](const std::shared_ptr<networker::GRPCNetworker>& member) {
        auto name = member->ComponentName();
        const std::string topic = "network/grpc/" + name->ID() + "_" + name->Name();
        seen.insert(topic);
        bool fresh = false;
        {
          const core::WriterLock lock(grpcTopicsLock_);
          fresh = grpcTopics_.insert(topic).second;
        }
        if (fresh) {
          auto record = std::make_shared<GRPCStatsRecord>();
          checkAndCreateSchema(instr->Endpoint(topic)->Expect(record),
                               record->Schema(instrumentation::CleanJoin(prefix, topic)));
        }
        if (CheckForTopicSubscribers("agent/" + topic)) {
          sendValueMessage("agent/" + topic, member->GRPCStats(now));
        }
        return true;
      });
  std::vector<std::string> gone;
  {
    const core::WriterLock lock(grpcTopicsLock_);
    for (auto it = grpcTopics_.begin(); it != grpcTopics_.end();) {
      if (!seen.contains(*it)) {
        gone.push_back(*it);
        it = grpcTopics_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& topic : gone) {
    RemoveSourceDefinition("agent/" + topic);
  }
}

}  // namespace tarvo::kinds::tarvo
