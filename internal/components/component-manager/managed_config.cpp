#include "internal/components/component-manager/managed_config.h"

#include <nlohmann/json.hpp>
#include <mutex>
#include <tuple>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/tenant-logger/tenant_logger.h"

namespace tarvo::component_manager {

ManagedConfigOption WithRetryCooldownPeriod(std::chrono::nanoseconds period) {
  return [period](Timing& t) { t.retryCooldownPeriod = period; };
}

ManagedConfigOption WithStopTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Timing& t) { t.stopTimeout = timeout; };
}

Result<std::shared_ptr<ManagedConfig>> ManagedConfig::New(const Context& manager_ctx,
                                                          std::shared_ptr<const types::ComponentConfig> config,
                                                          const logging::Logger& manager_log,
                                                          factory::RegistryPtr factory,
                                                          const std::vector<ManagedConfigOption>& options) {
  if (config == nullptr || factory == nullptr) {
    return Fail("component configuration and definition are required");
  }
  if (!config->Enabled) {
    return Fail("attempting to manage disabled component {}", config->ConfigName()->String());
  }
  Timing timing;
  for (const auto& option : options) {
    option(timing);
  }
  // The registry keeps the record under its own (non-const) type.
  auto own = std::make_shared<types::ComponentConfig>(*config);
  return std::make_shared<ManagedConfig>(Private{}, manager_ctx, std::move(own), manager_log, std::move(factory),
                                         timing);
}

ManagedConfig::ManagedConfig(Private, const Context& manager_ctx, std::shared_ptr<types::ComponentConfig> config,
                             const logging::Logger& manager_log, factory::RegistryPtr factory, Timing timing)
    : log_(manager_log.with({{"component", config->ConfigName()->String()}})),
      factory_(std::move(factory)),
      config_(std::move(config)),
      name_(factory_->Name(*config_)),
      key_(name_->String()),
      timing_(timing) {
  std::tie(ctx_, cancel_) = WithCancel(dependency::Inherit(manager_ctx));
  std::tie(done_, closeDone_) = WithCancel(Context::Background());

  auto component_log = dependency::Get<tenant_logger::TenantLogger>(ctx_)->Root().with({{"component", key_}});
  if (config_->Settings != nullptr && config_->Settings->is_object()) {
    if (auto level = config_->Settings->find("logLevel"); level != config_->Settings->end() && level->is_number()) {
      component_log = component_log.with_level(logging::ConvertFloat64ToLoggerLevel(level->get<double>()));
    }
  }
  // The component scope of the instance: the factory, the adaptor and the
  // component find these three there.
  registry::Register(ctx_, std::make_shared<logging::Logger>(std::move(component_log)));
  registry::Register(ctx_, config_);
  registry::Register(ctx_, name_);
}

ManagedConfig::~ManagedConfig() {
  cancel_();
  // A run still going here was abandoned after its stop limit (or never
  // stopped, when the instance goes without Cancel and Start): it may never
  // return, and this destructor runs wherever the last reference drops,
  // which must not hang.
  runs_.abandon();
}

types::ManagedConfigDiagnosticInfo ManagedConfig::DiagInfo() {
  core::MutexLock lock(state_->lock);
  return {state_->state, state_->retries, state_->lastError};
}

void ManagedConfig::Cancel() {
  log_.info("stopping component", {{"id", key_}});
  cancel_();
}

Status ManagedConfig::Launch(EndFunc on_end) {
  // The end may come before this returns; the caller's reference may be the
  // one the instance holds on itself.
  const auto keep = shared_from_this();
  {
    core::MutexLock lock(lock_);
    if (phase_ != Phase::kIdle) {
      return Fail("managed config can only be started once");
    }
    self_ = keep;
    onEnd_ = std::move(on_end);
    StartAttemptLocked();
  }
  // At once, here, when the instance was stopped before it was launched.
  stopWatch_.Watch(ctx_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->Stopped();
    }
  });
  return Ok();
}

Status ManagedConfig::Start() {
  if (auto launched = Launch(nullptr); !launched) {
    return launched;
  }
  done_.wait();
  core::MutexLock lock(lock_);
  return endResult_;
}

void ManagedConfig::StartAttemptLocked() {
  auto attempt = std::make_shared<Attempt>();
  std::tie(attempt->ctx, attempt->cancel) = WithCancel(ctx_);
  current_ = attempt;
  phase_ = Phase::kAttempt;
  // The thread keeps what it uses by value or shared, and the instance only
  // weakly: it may outlive this instance when it is abandoned. It carries
  // the kind's name, as it runs the kind's component.
  runs_.spawn(config_->ID, [owner = weak_from_this(), log = log_, key = key_, id = config_->ID, factory = factory_, state = state_,
               attempt](const Context&) {
    auto made = factory->Create(attempt->ctx);
    if (!made) {
      if (auto self = owner.lock()) {
        self->AttemptEnded(attempt, Outcome{false, Fail(made.error())});
      }
      return;
    }
    factory::ComponentPtr component = std::move(*made);
    bool given_up = false;
    {
      core::MutexLock guard(attempt->lock);
      given_up = attempt->givenUp;
      if (!given_up) {
        attempt->component = component;
      }
    }
    if (given_up) {
      // Made after the stop limit ran out: nobody else will dispose of it.
      if (auto disposed = factory->Dispose(id, component); !disposed) {
        log.error("could not dispose of component", {{"id", key}, {"err", disposed.error()}});
      }
      return;
    }
    log.info("starting component", {{"id", key}});
    if (auto older = std::dynamic_pointer_cast<factory::Adaptor>(component)) {
      // An older-generation component runs between its Start and its Stop
      // and only waits in between: no thread waits with it.
      component.reset();
      RunOlder(owner, log, key, *state, attempt, older->Unwrap());
      return;
    }
    Status ran = RunAndJudge(log, key, *state, *component, attempt->ctx);
    component.reset();
    HandOver(owner, attempt, Outcome{true, std::move(ran)});
  });
}

void ManagedConfig::RunOlder(const std::weak_ptr<ManagedConfig>& owner, const logging::Logger& log,
                             const std::string& key, Supervision& state, const std::shared_ptr<Attempt>& attempt,
                             const factory::V1ComponentPtr& older) {
  state.Set(kStateRunning);
  if (auto started = older->Start(attempt->ctx); !started) {
    HandOver(owner, attempt, Outcome{true, Judge(log, key, state, std::move(started), attempt->ctx)});
    return;
  }
  // The stop gets a thread of its own, as Stop may take its time (the stop
  // limit gives up on it like on a run). At once when already stopped.
  attempt->stopWatch.Watch(attempt->ctx, [owner, weak = std::weak_ptr<Attempt>(attempt), log, key] {
    auto stopping = weak.lock();
    if (stopping == nullptr) {
      return;
    }
    auto stop = [owner, stopping, log, key](Supervision& record) {
      factory::ComponentPtr component;
      {
        core::MutexLock guard(stopping->lock);
        component = stopping->component;
      }
      if (auto adapted = std::dynamic_pointer_cast<factory::Adaptor>(component)) {
        (void)adapted->Unwrap()->Stop();  // the run ended with its context; how the stop went changes nothing
      }
      component.reset();
      HandOver(owner, stopping, Outcome{true, Judge(log, key, record, Ok(), stopping->ctx)});
    };
    if (auto self = owner.lock()) {
      self->runs_.spawn(self->config_->ID, [stop, record = self->state_](const Context&) { stop(*record); });
    } else {
      // Given up on and gone while it started: stopped here all the same.
      Supervision record;
      stop(record);
    }
  });
}

void ManagedConfig::HandOver(const std::weak_ptr<ManagedConfig>& owner, const std::shared_ptr<Attempt>& attempt,
                             Outcome outcome) {
  if (auto self = owner.lock()) {
    self->AttemptEnded(attempt, std::move(outcome));
  }
  // An attempt given up on left its component here: its last reference
  // goes on this thread, now that the component has returned.
  factory::ComponentPtr left;
  {
    core::MutexLock guard(attempt->lock);
    left = std::move(attempt->component);
  }
}

void ManagedConfig::AttemptEnded(const std::shared_ptr<Attempt>& attempt, Outcome outcome) {
  core::UniqueLock lock(lock_);
  if (attempt != current_ || (phase_ != Phase::kAttempt && phase_ != Phase::kStopping)) {
    return;  // given up on after the stop limit
  }
  phase_ = Phase::kFinishing;
  // Judged before the attempt's context is ended below: a run that ended
  // while the instance was being stopped stopped as asked.
  const bool stopping = attempt->ctx.done();
  factory::ComponentPtr component;
  {
    core::MutexLock guard(attempt->lock);
    component = std::move(attempt->component);
  }
  lock.Unlock();
  stopLimit_.stop();

  bool retry = false;
  Status result = Ok();
  if (!outcome.created) {
    retry = outcome.result.error().is(factory::ErrRecoverableInstantiation);
    result = retry ? std::move(outcome.result) : Fail(outcome.result.error(), "unable to create component");
  } else if (!stopping) {
    retry = !outcome.result && outcome.result.error().is(types::ErrRecoverable);
    result = std::move(outcome.result);
  }
  // Disposed of (and let go) before anything can start in its place.
  Dispose(attempt, std::move(component));
  {
    core::MutexLock guard(state_->lock);
    state_->lastError = result ? std::string() : result.error().what();
  }

  lock.Lock();
  if (!retry) {
    End(lock, std::move(result), false);
    return;
  }
  state_->Set(kStateRetrying);
  log_.info("backing off before restart", {{"id", key_}});
  if (ctx_.done()) {
    End(lock, Ok(), true);  // stopped meanwhile: as a stop during the cooldown
    return;
  }
  phase_ = Phase::kCooldown;
  cooldown_.reset(timing_.retryCooldownPeriod, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->CooldownOver();
    }
  });
}

void ManagedConfig::Stopped() {
  core::UniqueLock lock(lock_);
  switch (phase_) {
    case Phase::kAttempt:
      // The component has a limited time to return.
      phase_ = Phase::kStopping;
      stopLimit_.reset(timing_.stopTimeout, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->StopLimitReached();
        }
      });
      return;
    case Phase::kCooldown:
      End(lock, Ok(), true);  // the state stays "retrying"
      return;
    default:
      return;  // not launched yet (Launch sees the stop), being judged, or over
  }
}

void ManagedConfig::CooldownOver() {
  core::UniqueLock lock(lock_);
  if (phase_ != Phase::kCooldown) {
    return;
  }
  if (ctx_.done()) {
    End(lock, Ok(), true);  // the stop is on its way here: start nothing
    return;
  }
  log_.info("attempting to start again", {{"id", key_}});
  {
    core::MutexLock guard(state_->lock);
    ++state_->retries;
  }
  StartAttemptLocked();
}

void ManagedConfig::StopLimitReached() {
  core::UniqueLock lock(lock_);
  if (phase_ != Phase::kStopping) {
    return;
  }
  phase_ = Phase::kFinishing;
  const auto attempt = current_;
  factory::ComponentPtr component;
  {
    // The component stays in the record: its last reference goes on the
    // attempt's thread once Run returns, never on the timer thread.
    core::MutexLock guard(attempt->lock);
    attempt->givenUp = true;
    component = attempt->component;
  }
  lock.Unlock();
  log_.error("timed out waiting for component to stop", {{"id", key_}});
  Dispose(attempt, std::move(component));
  Status result = Fail("component failed to stop");
  {
    core::MutexLock guard(state_->lock);
    state_->lastError = result.error().what();
  }
  lock.Lock();
  End(lock, std::move(result), false);
}

void ManagedConfig::Dispose(const std::shared_ptr<Attempt>& attempt, factory::ComponentPtr component) {
  if (component != nullptr) {
    if (auto disposed = factory_->Dispose(config_->ID, component); !disposed) {
      log_.error("could not dispose of component", {{"id", key_}, {"err", disposed.error()}});
    }
  }
  attempt->cancel();
}

// The analysis is off here alone: End lets go of lock_ through the caller's
// UniqueLock, passed by reference, which clang 16 does not follow (it would
// report releasing a lock not held). Its callers are checked to hold lock_
// (TARVO_REQUIRES on the declaration) and each returns right after it; the
// body touches lock_'s members only before the Unlock.
void ManagedConfig::End(core::UniqueLock& lock, Status result, bool retrying) TARVO_NO_THREAD_SAFETY_ANALYSIS {
  phase_ = Phase::kEnded;
  endResult_ = result;
  EndFunc on_end = std::move(onEnd_);
  // Released last: the callers hold a reference of their own, so this
  // instance outlives the call.
  const std::shared_ptr<ManagedConfig> self = std::move(self_);
  lock.Unlock();
  if (!retrying) {
    state_->Set(kStateUnrecoverable);
  }
  cooldown_.stop();
  stopLimit_.stop();
  closeDone_();
  if (on_end) {
    on_end(result);
  }
}

Status ManagedConfig::RunAndJudge(const logging::Logger& log, const std::string& key, Supervision& state,
                                  types::Component& component, const Context& attempt_ctx) {
  state.Set(kStateRunning);
  return Judge(log, key, state, component.Run(attempt_ctx), attempt_ctx);
}

Status ManagedConfig::Judge(const logging::Logger& log, const std::string& key, Supervision& state, Status ran,
                            const Context& attempt_ctx) {
  Status result = ran;
  if (attempt_ctx.done()) {
    if (ran || ran.error().is(core::ErrCanceled)) {
      log.debug("component stopped without error", {{"id", key}});
    } else {
      log.warn("component stopped as expected; but reported an error", {{"id", key}, {"err", ran.error()}});
    }
  } else if (!ran) {
    log.error("component stopped due to an error", {{"id", key}, {"err", ran.error()}});
  } else {
    log.error("component stopped unepectedly without error", {{"id", key}});
    result = Fail("component stopped unepectedly without error");
  }
  state.Set(kStateStopped);
  return result;
}

}  // namespace tarvo::component_manager
