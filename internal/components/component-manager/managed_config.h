// One supervised component instance.
//
// A ManagedConfig gives the instance its own context with a child
// dependency-registry scope holding its logger, its ComponentConfig and its
// ComponentName, creates the component through the factory registry, runs it,
// and restarts it after a recoverable failure once the cooldown (60 s) has
// passed. A stop (Cancel) gives the component 10 s to return from Run; a run
// that takes longer is abandoned: the component is disposed of anyway and
// the run's thread goes to the process-wide reaper, which joins it whenever
// Run returns. Nothing that owns an instance ever waits for such a run: the
// run holds only the component and the instance's state record, never the
// instance itself.
//
// States: "initializing" when made, "running" while an attempt's component
// runs, "stopped" once its Run returned, "retrying" through the cooldown after
// a recoverable failure, "unrecoverable" when supervision ended without a
// retry (also after a requested stop).
//
// Recoverable are only a creation failure of the kind
// factory::ErrRecoverableInstantiation and a Run error of the kind
// types::ErrRecoverable returned while the instance was not being stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/task.h"
#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::component_manager {

// The state of an instance, as shown in the status view.
using RetryState = std::string;

inline const RetryState kStateInitializing = "initializing";
inline const RetryState kStateRunning = "running";
inline const RetryState kStateStopped = "stopped";
inline const RetryState kStateRetrying = "retrying";
inline const RetryState kStateUnrecoverable = "unrecoverable";

// The waits of supervision. The built-in values are the agent's; only tests
// set others (through ManagedConfigOption).
struct Timing {
  std::chrono::nanoseconds retryCooldownPeriod = std::chrono::seconds(60);
  // How long a stopping component has to return from Run.
  std::chrono::nanoseconds stopTimeout = std::chrono::seconds(10);
};

using ManagedConfigOption = std::function<void(Timing& timing)>;

// Test seams: shorter waits than the agent's.
ManagedConfigOption WithRetryCooldownPeriod(std::chrono::nanoseconds period);
ManagedConfigOption WithStopTimeout(std::chrono::nanoseconds timeout);

class ManagedConfig {
  struct Private {
    explicit Private() = default;
  };

 public:
  // The instance of an enabled configuration, made in a child of the
  // manager's context. Fails with "component configuration and definition
  // are required" without a configuration and with "attempting to manage
  // disabled component <kind:name>" for one that is not enabled.
  static Result<std::shared_ptr<ManagedConfig>> New(const Context& manager_ctx,
                                                    std::shared_ptr<const types::ComponentConfig> config,
                                                    const logging::Logger& manager_log,
                                                    factory::RegistryPtr factory,
                                                    const std::vector<ManagedConfigOption>& options = {});

  ManagedConfig(Private, const Context& manager_ctx, std::shared_ptr<types::ComponentConfig> config,
                const logging::Logger& manager_log, factory::RegistryPtr factory, Timing timing);
  ~ManagedConfig();
  ManagedConfig(const ManagedConfig&) = delete;
  ManagedConfig& operator=(const ManagedConfig&) = delete;

  // Supervises the instance until it ends for good; returns the last
  // attempt's error (none after a requested stop). Only once: a second call
  // fails with "managed config can only be started once".
  Status Start();
  // Logs "stopping component" and ends the instance's context.
  void Cancel();
  // Ends when Start has returned.
  Context Done() const { return done_; }
  // The kind and the instance name (fixed names applied).
  std::shared_ptr<types::ComponentName> Name() const { return name_; }
  // The configuration registered in the instance's context.
  std::shared_ptr<const types::ComponentConfig> Config() const { return config_; }
  // State, restart count and the last error's text (empty when none).
  types::ManagedConfigDiagnosticInfo DiagInfo();

 private:
  struct Attempt {
    bool retry = false;
    Status result;
  };
  // The state, the restart count and the last error, shared with the runs
  // of the attempts, which may outlive the instance.
  struct Supervision {
    std::mutex lock;
    RetryState state = kStateInitializing;
    std::uint32_t retries = 0;
    std::string lastError;
    void Set(const RetryState& to) {
      std::lock_guard guard(lock);
      state = to;
    }
  };

  Attempt RunAttempt();
  // Runs the component on the attempt's context and reports what it returned.
  static Status RunAndJudge(const logging::Logger& log, const std::string& key, Supervision& state,
                            types::Component& component, const Context& attempt_ctx);

  logging::Logger log_;
  factory::RegistryPtr factory_;
  std::shared_ptr<types::ComponentConfig> config_;
  std::shared_ptr<types::ComponentName> name_;
  std::string key_;
  Context ctx_;
  CancelFunc cancel_;
  Context done_;
  CancelFunc closeDone_;
  const Timing timing_;

  const std::shared_ptr<Supervision> state_ = std::make_shared<Supervision>();

  // The runs of the attempts; last, so that they are handed over first.
  TaskGroup runs_;
};

}  // namespace tarvo::component_manager
