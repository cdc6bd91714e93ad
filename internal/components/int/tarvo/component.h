// The "tarvo" component: the agent's report on itself. It publishes the
// agent's status topics under "agent/" (heartbeat, version, diagnostics,
// process and network figures, clock state, log lines), republishes every
// instrumentation value as the topic "agent/" + topic, and answers the
// control endpoints "agent/ping", "agent/test", "agent/echo", "test", "echo"
// and "agent/quit".
//
// One task, the event loop, runs four ticks (heartbeat, diagnostics, stack
// trace, logs; 1 s, 1 s, 5 s and 1 s unless set). Everything but the
// heartbeat is computed only for topics with subscribers. A publication that
// does not return within 10 s is a fatal fault: the process ends with the
// guard's text, the stacks of all threads and " }}".
//
// Services (services.cpp, profiling.cpp): "getCallables", "agent/ping",
// "agent/test", "agent/quit", "agent/token/refresh",
// "agent/diagnostics/captureStackTrace", "agent/panic/lastRunPanicked",
// "agent/selfTest", "agent/diagnostics/captureCPUProfile",
// "agent/diagnostics/captureHeapProfile", "agent/panic",
// "agent/component-manager/reset", "agent/clock/sync/resync" and
// "agent/clock/sync/resetFilter", besides the built-in "getServices" and
// "getTelemetry".
//
// An older-generation component on the lifecycle base: the manager drives it
// through its adaptor (SetConfig, Start, Stop).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "corelib-shared/time/sync.h"
#include "corelib-shared/types/component.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/int/tarvo/loghook.h"
#include "internal/components/int/tarvo/records.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/agent-status/proc_info.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::kinds::tarvo {

inline constexpr const char* kKind = "tarvo";
inline constexpr std::chrono::seconds kGuardLimit{10};

// The periods and the clock's filter parameters from the settings.
struct Settings {
  std::chrono::nanoseconds heartbeatPeriod = std::chrono::seconds(1);
  std::chrono::nanoseconds diagnosticsPeriod = std::chrono::seconds(1);
  std::chrono::nanoseconds stackTracePeriod = std::chrono::seconds(5);
  std::chrono::nanoseconds logPeriod = std::chrono::seconds(1);
  // Set when "timeSyncFilterParams" gave anything usable.
  std::optional<time::FilterParams> filter;
};
// Reads the settings; what cannot be used gives the default (the filter's
// refusals are logged at debug level).
Settings ReadSettings(const nlohmann::json& settings, const logging::Logger& log);

// How a fatal guard ends the process: writes the text where the panic
// watcher records it and exits with status 1. Tests replace it.
using FatalExit = std::function<void(const std::string& text)>;
void SetFatalExitForTests(FatalExit exit);

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultInstrumented,
                public embedded_types::DefaultControllable,
                public instrumentation::Publisher {
 public:
  C();
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultControllable::Root(); }

  void PublishInstrumentation(const instrumentation::EndpointPtr& endpoint,
                              const instrumentation::Value& value) override;

  // The log buffer of the current run (for tests).
  std::shared_ptr<TarvoLogHook> LogHook();

 private:
  struct Loop;
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // A new log buffer and the start time, for every start not refused as
  // under way or done; kept when the configuration check then refuses.
  Status PrepareStart(const Context& ctx) override;
  // Started is reported by the event loop.
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  void eventLoop(const Context& ctx);
  void createSchemas();
  void checkAndCreateSchema(const instrumentation::EndpointPtr& endpoint, const std::string& fallback_schema);
  void sendValueMessage(const std::string& topic, const nlohmann::json& value, types::Metadata meta = {});
  void publishHeartbeat();
  void publishAgentDiagnostics();
  // Reads the process figures of "agent/proc" ahead of the diagnostics tick
  // (when the topic has a subscriber), for publishAgentDiagnostics to send.
  void sampleProcAhead();
  // A sample of the agent process for "agent/proc".
  Result<ProcessInfo> sampleProc();
  void publishStackTrace();
  void publishLogs();
  void publishTimeSyncDiagnostics();
  void publishWallClockChangeDiagnostics();
  void addDiagnostics(const std::string& topic, const char* fatal_text, const nlohmann::json& value,
                      const std::string& mimetype);
  void addNetworkerSchemas();
  void publishAgentNetworkDiagnostics();
  void publishGRPCNetworkerStats(time::TimePoint now);
  // The time since the last Start.
  std::chrono::nanoseconds upTime();
  std::string registeredName();
  Context Ctx();
  void guard(const char* prefix, const std::function<void()>& work);

  using Handler = void (C::*)(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void addService(const std::string& name, const std::string& request, const std::string& response, Handler handler);
  void bootstrapServiceDefinitions();
  void BootstrapTimeSyncServiceDefinitions();
  void BootstrapResetFilterServiceDefinitions();
  void Quit(const std::string& reason);
  void cbGetCallablesList(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbPing(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbTest(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbQuit(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbRefreshToken(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbRunStackTrace(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbRunPanicStackTrace(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbRunSelfTest(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbProfileCPU(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbProfileHeap(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbPanic(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbComponentReset(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbCheckTimeSync(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);
  void cbResetFilter(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue);

  Settings settings_;
  core::SharedMutex ctxMu_;
  Context ctx_ TARVO_GUARDED_BY(ctxMu_);  // the context of the run; its registry serves every lookup
  std::unique_ptr<TaskGroup> eventLoop_;
  std::atomic<SteadyClock::rep> agentStartSteady_{0};         // the steady clock at Start
  core::SharedMutex grpcTopicsLock_;
  std::set<std::string> grpcTopics_ TARVO_GUARDED_BY(grpcTopicsLock_);
  core::Mutex logHookMu_;
  std::shared_ptr<TarvoLogHook> logHook_ TARVO_GUARDED_BY(logHookMu_);
  // The component's own sampler, with the traffic: "agent/proc" reports
  // what changed since the component's own previous sample.
  agent_status::ProcInfoSampler sampler_{[] {
    auto system = agent_status::ProcInfoSampler::HostSystem();
    system.network = true;
    return system;
  }()};
  logging::Logger procLog_ = logging::Root().with({{"utility", "proc-linux"}});
  // The figures sampleProcAhead read, until the diagnostics tick sends them
  // (the event loop's only).
  std::optional<Result<ProcessInfo>> procAhead_;
};

}  // namespace tarvo::kinds::tarvo
