// The log hook of the diagnostics component: the log lines of the tenant
// logger's root, at every enabled level, buffered for "host/logs", with
// one-shot wake-up signals and a back-off between batches.
//
//   auto hook = std::make_shared<LogHook>(run_ctx);
//   AttachRunHook(*tenant_logger, hook);     // one root hook per tenant logger, for the process
//   notified.wait() ...                      // hook->NotifyAvailable() ends when a batch may be taken
//   auto batch = hook->PopAvailable();       // {"entries": [...]}: at most 10,000
//   hook->InhibitNotification(backoff);     // no wake-up for entries during the back-off
//
// The tenant logger never drops a hook, so a hook per run would pile up:
// AttachRunHook adds one root hook per tenant logger for the life of the
// process and points it at the current run's LogHook; between runs, and once
// a run's context has ended, lines go nowhere.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/log_entry.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "internal/shared/agent-status/log_buffer.h"
#include "internal/shared/tenant-logger/tenant_logger.h"

namespace tarvo::agent_status {

// {"entries": [...]}: the payload of one batch.
struct LogBatch {
  std::vector<std::shared_ptr<const logging::LogEntry>> entries;
};
void to_json(nlohmann::json& j, const LogBatch& batch);

class LogHook : public std::enable_shared_from_this<LogHook> {
 public:
  // run is the component run's context: the hook collects while it lasts.
  explicit LogHook(const Context& run);
  ~LogHook();
  LogHook(const LogHook&) = delete;
  LogHook& operator=(const LogHook&) = delete;

  // The hook operation; nothing once the run has ended.
  void Run(const logging::Event& event, logging::Severity severity, std::string_view message);
  // A signal (a context that ends when it fires) telling when a batch may be
  // taken: fired already when entries wait and no back-off runs; during a
  // back-off, its end; otherwise the next entry.
  Context NotifyAvailable();
  // The whole buffered batch, possibly empty; the buffer is left empty.
  LogBatch PopAvailable();
  // Starts, or starts again, a back-off of d from now; 0 or less ends any
  // back-off at once and wakes its waiters.
  void InhibitNotification(std::chrono::nanoseconds d);

 private:
  struct Signal {
    Context ctx;
    CancelFunc fire;
  };
  static Signal NewSignal();
  static Context Fired();
  void endBackoff(std::vector<std::unique_ptr<core::Timer>>& gone) TARVO_REQUIRES(entriesLock_);
  void armTimer(core::Timer::Clock::duration left) TARVO_REQUIRES(entriesLock_);

  const Context run_;
  // The lines; their own lock keeps the logging call short.
  const std::shared_ptr<LogBuffer> buffer_ = std::make_shared<LogBuffer>();
  // Set while a consumer waits for the next entry: the logging call takes the
  // lock below only then.
  std::atomic<bool> waiting_{false};

  core::Mutex entriesLock_;
  std::optional<Signal> entriesAvailable_ TARVO_GUARDED_BY(entriesLock_);
  core::Timer::Clock::time_point inhibitUntil_ TARVO_GUARDED_BY(entriesLock_){};
  std::optional<Signal> inhibitCh_ TARVO_GUARDED_BY(entriesLock_);
  // A timer is never stopped under the lock (its callback takes the lock):
  // a replaced one is let go of after the lock, and a late firing of one that
  // is no longer current does nothing.
  std::unique_ptr<core::Timer> inhibitTimer_ TARVO_GUARDED_BY(entriesLock_);
};

// Points the tenant logger's one diagnostics root hook at hook, adding that
// root hook on the first call for this tenant logger.
void AttachRunHook(const std::shared_ptr<tenant_logger::TenantLogger>& logger, const std::shared_ptr<LogHook>& hook);

// The number of root hooks AttachRunHook has added to the tenant logger.
std::size_t AttachedRootHooks(const std::shared_ptr<tenant_logger::TenantLogger>& logger);

// The telemetry schema of the "host/logs" payload for the component.
std::string LogEntriesSchema(const types::ComponentName& component, std::string_view topic);

}  // namespace tarvo::agent_status
