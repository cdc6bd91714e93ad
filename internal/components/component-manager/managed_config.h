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
// run holds only the component, the instance's state record and its own
// attempt record, never the instance itself.
//
// Supervision costs no thread of its own. Each attempt has one thread, which
// creates the component, runs it and hands the outcome to the instance (an
// older-generation component holds a thread only for its Start and, after
// the stop, for its Stop: it runs in between without one); the
// cooldown and the stop limit are timers on the process's scheduler, and a
// stop is seen through a watch on the instance's context. Whichever of these
// ends supervision (the attempt's thread, the timer thread or the thread
// that stopped the instance) runs the end callback. Until then the instance
// keeps itself alive.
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
#include "corelib/core/done_watchers.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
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

class ManagedConfig : public std::enable_shared_from_this<ManagedConfig> {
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

  // Called once when supervision has ended for good, with the last attempt's
  // error (none after a requested stop), on the thread that ended it. It
  // must be short: it may run on the timer thread.
  using EndFunc = std::function<void(const Status& result)>;

  // Starts supervising the instance and returns at once. Only once: a second
  // call (of Launch or Start) fails with "managed config can only be started
  // once".
  Status Launch(EndFunc on_end);
  // Launch, then waits until supervision has ended for good and returns
  // what the end callback would have been given.
  Status Start();
  // Logs "stopping component" and ends the instance's context.
  void Cancel();
  // Ends when supervision has ended for good (just before the end callback).
  Context Done() const { return done_; }
  // The kind and the instance name (fixed names applied).
  std::shared_ptr<types::ComponentName> Name() const { return name_; }
  // The configuration registered in the instance's context.
  std::shared_ptr<const types::ComponentConfig> Config() const { return config_; }
  // State, restart count and the last error's text (empty when none).
  types::ManagedConfigDiagnosticInfo DiagInfo();
  // Joins the threads of attempts and stops that have returned. An
  // older-generation component's start returns once the component runs,
  // and its thread would keep its stack until the instance's next attempt
  // or stop; the manager calls this at each status tick.
  void JoinReturnedRuns() { runs_.reap(); }
  // The threads of attempts and stops held: running, or returned and not
  // joined yet.
  std::size_t RunThreads() const { return runs_.held(); }

 private:
  // The state, the restart count and the last error, shared with the runs
  // of the attempts, which may outlive the instance.
  struct Supervision {
    core::Mutex lock;
    RetryState state TARVO_GUARDED_BY(lock) = kStateInitializing;
    std::uint32_t retries TARVO_GUARDED_BY(lock) = 0;
    std::string lastError TARVO_GUARDED_BY(lock);
    void Set(const RetryState& to) {
      core::MutexLock guard(lock);
      state = to;
    }
  };
  // One attempt: its context and the component once made. Shared with the
  // attempt's thread; whoever ends the attempt (its outcome or the stop
  // limit) takes the component out to dispose of it, exactly once.
  struct Attempt {
    Context ctx;
    CancelFunc cancel;
    core::Mutex lock;
    factory::ComponentPtr component TARVO_GUARDED_BY(lock);
    // The stop limit ran out: the thread disposes of a late component itself.
    bool givenUp TARVO_GUARDED_BY(lock) = false;
    // An older-generation component's stop, which starts its Stop.
    core::DoneWatchers stopWatch;
  };
  // What an attempt's thread hands over.
  struct Outcome {
    bool created = false;
    Status result;
  };
  enum class Phase {
    kIdle,       // not launched
    kAttempt,    // an attempt's thread creates or runs the component
    kStopping,   // a stop came during the attempt: the stop limit runs
    kFinishing,  // the attempt is being disposed of and judged
    kCooldown,   // waiting to restart
    kEnded,
  };

  // Starts the next attempt's thread; with lock_ held.
  void StartAttemptLocked() TARVO_REQUIRES(lock_);
  // Starts an older-generation component on the attempt's thread and
  // leaves it running without one; its stop starts a thread that calls Stop.
  static void RunOlder(const std::weak_ptr<ManagedConfig>& owner, const logging::Logger& log, const std::string& key,
                       Supervision& state, const std::shared_ptr<Attempt>& attempt,
                       const factory::V1ComponentPtr& older);
  // Hands an attempt's outcome to the instance (when it is still there).
  static void HandOver(const std::weak_ptr<ManagedConfig>& owner, const std::shared_ptr<Attempt>& attempt,
                       Outcome outcome);
  // The attempt's outcome, on its thread.
  void AttemptEnded(const std::shared_ptr<Attempt>& attempt, Outcome outcome);
  // The instance's context ended.
  void Stopped();
  // The cooldown and the stop limit ran out (on the timer thread).
  void CooldownOver();
  void StopLimitReached();
  // Disposes of the attempt's component (when it has one) and ends the
  // attempt's context; without lock_.
  void Dispose(const std::shared_ptr<Attempt>& attempt, factory::ComponentPtr component);
  // Ends supervision: releases lock, then closes Done, runs the end
  // callback and lets go of the instance's hold on itself.
  void End(core::UniqueLock& lock, Status result, bool retrying) TARVO_REQUIRES(lock_);
  // Logs how a run ended and gives its result: a run that ends by itself
  // without error is a failure.
  static Status Judge(const logging::Logger& log, const std::string& key, Supervision& state, Status ran,
                      const Context& attempt_ctx);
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

  core::Mutex lock_;
  Phase phase_ TARVO_GUARDED_BY(lock_) = Phase::kIdle;
  std::shared_ptr<Attempt> current_ TARVO_GUARDED_BY(lock_);
  EndFunc onEnd_ TARVO_GUARDED_BY(lock_);
  Status endResult_ TARVO_GUARDED_BY(lock_);
  // Held from Launch to the end of supervision.
  std::shared_ptr<ManagedConfig> self_ TARVO_GUARDED_BY(lock_);

  Timer cooldown_;
  Timer stopLimit_;
  core::DoneWatchers stopWatch_;
  // The attempts' threads; last, so that they are handed over first.
  TaskGroup runs_;
};

}  // namespace tarvo::component_manager
