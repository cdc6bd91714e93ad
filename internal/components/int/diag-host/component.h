// The host diagnostics component: the diagnostics base with what only makes
// sense once per process. The control and service "host/quit" end the agent
// (an error line, 2 s, the fatal line: exit status 1); "clock/sync/resync"
// and "clock/sync/resetFilter" work the agent clock; "network/selfTest" runs
// the networking self-test; the topics "host/logs" (the log lines of the
// tenant logger, in batches no closer than "minLogBackoff"),
// "host/diagnostics/numGoRoutines" (the process's threads),
// "host/diagnostics/heapAlloc" (the allocator's bytes in use) and
// "host/diagnostics/proc" (pid, processor share, resident bytes). The
// capture services dump every thread's stack ("captureStackTrace"), profile
// the CPU over a requested time ("captureCPUProfile", one at a time) or the
// heap ("captureHeapProfile"), and give the panic report that the previous
// run left behind ("getLastPanicTrace", hidden).
//
// At idle it holds no thread besides Run: the topics' loops run on the
// subscription manager's tasks, the services on the callable part's pool,
// the bandwidth task is a ticker and the robot status keeps no task.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/diag/base/base.h"
#include "internal/diag/robot-status/robot_status.h"
#include "internal/shared/agent-status/log_hook.h"

namespace tarvo::kinds::diag_host {

inline constexpr std::chrono::seconds kQuitDelay{2};

struct Settings {
  std::chrono::nanoseconds minLogBackoff{0};
  diag::StatusConfig status;
};
// The settings object: "minLogBackoff" in the shared duration form and
// "status"; a value of the wrong form fails "failed to unmarshal settings: …".
Result<Settings> ReadSettings(const nlohmann::json& settings);
// The settings schema document ("$id" "diag-host").
nlohmann::json SettingsSchema();

// The process's thread count.
std::size_t ThreadCount();

// "host/diagnostics/captureStackTrace": the progress "processing %d bytes
// (max 524288)", then every thread's stack as one JSON string each.
void CaptureStackTrace(const logging::Logger& log, const Context& ctx,
                       const std::shared_ptr<types::CallableRequest>& request,
                       const types::CallableResponseQueue& responses);

class C final : public types::Component, public diag::BaseComponent, public diag::ComponentBehavior {
 public:
  explicit C(const Context& ctx) : diag::BaseComponent(ctx) {}
  ~C() override;

  Status Run(const Context& ctx) override;

  void BootstrapControls(diag::BaseComponent& base) override;
  void BootstrapInstrumentation(diag::BaseComponent& base) override;
  void BootstrapServices(diag::BaseComponent& base) override;
  void BootstrapTelemetry(diag::BaseComponent& base) override;

  // The log hook of the current run (for tests).
  std::shared_ptr<agent_status::LogHook> LogHook() const { return logHook_; }

 private:
  [[noreturn]] void quit();
  void addCaptureServices();
  void captureStackTrace(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                         const types::CallableResponseQueue& responses);
  void captureCPUProfile(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                         const types::CallableResponseQueue& responses);
  void profileCPU(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                  const types::CallableResponseQueue& responses) TARVO_REQUIRES(profileLock_);
  void captureHeapProfile(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                          const types::CallableResponseQueue& responses);
  void getLastPanicTrace(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                         const types::CallableResponseQueue& responses);

  Settings settings_;
  std::shared_ptr<types::Suppression> suppression_ = types::NewSuppression();
  std::shared_ptr<agent_status::LogHook> logHook_;
  Context run_;
  // Held by the CPU profile in progress; tried, never waited for.
  core::Mutex profileLock_;
};

}  // namespace tarvo::kinds::diag_host
