/*
 * Applies the shared configure, start and stop rules and leaves each kind's own work to hooks.
 * Start and Stop first claim their transition through BeginStart or BeginStop, then run the hook,
 * then report the final state. State changes go through setStateLocked, which calls the registered
 * callbacks while the state lock is held. The lifecycle hooks run without that lock, so the state
 * can move on while one is working, and the steps after OnStart check for this. Where both locks
 * are needed, the state lock is taken before the names lock.
 */
#include "corelib-shared/types/component.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace tarvo::types::v1 {

const ErrorKind ErrAlreadyStarted("attempted to start component which is already started");
const ErrorKind ErrStartWithoutConfig("attempted to start component without configuration loaded");
const ErrorKind ErrConfigWhileStarted("attempted to load configuration while started");
const ErrorKind ErrAlreadyStopping("attempted to stop component which is already stopping");
const ErrorKind ErrStopWhenNotStarted("attempted to stop component which is not started");

std::pair<std::string, std::string> ComponentConfig::ConfigName() const {
  if (Settings != nullptr && Settings->is_object()) {
    auto it = Settings->find("name");
    // A setting such as {"name": 7} falls back to the kind, while an empty string counts as text
    // and is returned as it stands.
    if (it != Settings->end() && it->is_string()) {
      return {ID, it->get<std::string>()};
    }
  }
  return {ID, ID};
}

ComponentUID UID(Component& component) { return {component.ComponentID(), component.InstanceName()}; }

std::string DefaultComponent::ComponentID() {
  core::MutexLock lock(names_mu_);
  return id_;
}

std::string DefaultComponent::InstanceName() {
  core::MutexLock lock(names_mu_);
  // The kind is stored, not just returned, so a later SetComponentID no longer changes the
  // instance name.
  if (name_.empty()) {
    name_ = id_;
  }
  return name_;
}

ComponentUID DefaultComponent::GetUID() {
  core::MutexLock lock(names_mu_);
  if (name_.empty()) {
    name_ = id_;
  }
  return {id_, name_};
}

std::string DefaultComponent::GetComponentID() {
  core::MutexLock lock(names_mu_);
  return id_;
}

void DefaultComponent::SetComponentID(std::string id) {
  core::MutexLock lock(names_mu_);
  id_ = std::move(id);
}

std::string DefaultComponent::GetInstanceName() {
  core::MutexLock lock(names_mu_);
  return name_;
}

void DefaultComponent::SetInstanceName(std::string name) {
  core::MutexLock lock(names_mu_);
  name_ = std::move(name);
}

// The answer is a snapshot that may be out of date once the lock is released. To act on a state,
// use SetStateIf, BeginStart or BeginStop, which check and change it in one step.
ComponentState DefaultComponent::State() {
  core::ReaderLock lock(state_mu_);
  return state_;
}

void DefaultComponent::SetState(ComponentState state) {
  core::WriterLock lock(state_mu_);
  setStateLocked(state);
}

Status DefaultComponent::CheckConfigurable() {
  core::ReaderLock lock(state_mu_);
  if (state_ != ComponentStopped && state_ != ComponentFailed) {
    return Fail(ErrConfigWhileStarted);
  }
  return Ok();
}

Result<bool> DefaultComponent::BeginStart(bool configured, ComponentState unconfigured_state) {
  // One writer lock covers the checks and the change, so of two simultaneous starts one gets true
  // and the other finds the state starting and gets false.
  core::WriterLock lock(state_mu_);
  if (state_ == ComponentStarting) {
    return false;
  }
  if (state_ == ComponentStarted) {
    return Fail(ErrAlreadyStarted);
  }
  if (!configured) {
    setStateLocked(unconfigured_state);
    return Fail(ErrStartWithoutConfig);
  }
  setStateLocked(ComponentStarting);
  return true;
}

Status DefaultComponent::BeginStop() {
  core::WriterLock lock(state_mu_);
  if (state_ == ComponentStopping) {
    return Fail(ErrAlreadyStopping);
  }
  // A failed component is refused here too, so OnStop does not run after a start that ended in
  // ComponentFailed.
  if (state_ != ComponentStarting && state_ != ComponentStarted) {
    return Fail(ErrStopWhenNotStarted);
  }
  setStateLocked(ComponentStopping);
  return Ok();
}

bool DefaultComponent::SetStateIf(ComponentState expected, ComponentState state) {
  core::WriterLock lock(state_mu_);
  if (state_ != expected) {
    return false;
  }
  setStateLocked(state);
  return true;
}

void DefaultComponent::setStateLocked(ComponentState state) {
  // Setting the current state again is silent: callbacks hear changes only.
  if (state == state_) {
    return;
  }
  state_ = state;
  ComponentUID uid;
  {
    // The names are copied and their lock released before the callbacks run, so a callback may
    // still ask for the component's names.
    core::MutexLock names(names_mu_);
    uid = {id_, name_};
  }
  for (const auto& [key, cb] : state_cbs_) {
    // An empty callback is skipped, so registering one under an existing key silences that key.
    if (cb) {
      cb(uid, state);
    }
  }
}

void DefaultComponent::RegisterStateCB(const std::string& key, StateCallback cb) {
  core::WriterLock lock(state_mu_);
  state_cbs_[key] = std::move(cb);
}

LifecycleComponent::LifecycleComponent(std::string kind, LifecycleOptions options)
    : kind_(std::move(kind)), options_(std::move(options)) {}

Status LifecycleComponent::PrepareStart(const Context& /*ctx*/) { return Ok(); }
void LifecycleComponent::StartRefused() {}
void LifecycleComponent::StopRefused() {}
void LifecycleComponent::AfterStop() {}

Status LifecycleComponent::SetConfig(const ComponentConfig& config) {
  // The lock object is created unlocked at function scope, so that once taken it is held until the
  // function returns, hooks included.
  std::unique_lock serial(serial_mu_, std::defer_lock);
  if (options_.serialized) {
    serial.lock();
  }
  if (options_.configurable_when_failed) {
    if (auto configurable = CheckConfigurable(); !configurable) {
      return configurable;
    }
  } else if (State() != ComponentStopped) {
    return Fail(ErrConfigWhileStarted);
  }
  // Cleared before the hook runs, so a failed reconfiguration leaves the component unconfigured
  // and the next Start answers ErrStartWithoutConfig instead of running on older settings.
  configured_ = false;
  SetComponentID(kind_);
  // Reset on each call, so that a StayUnconfigured from an earlier configuration does not carry
  // over.
  stay_unconfigured_ = false;
  if (auto configured = OnConfigure(config); !configured) {
    return configured;
  }
  configured_ = !stay_unconfigured_;
  return Ok();
}

Status LifecycleComponent::Start(const Context& ctx) {
  std::unique_lock serial(serial_mu_, std::defer_lock);
  if (options_.serialized) {
    serial.lock();
  }
  return start(ctx);
}

Status LifecycleComponent::start(const Context& ctx) {
  if (options_.prepare_before_state_checks) {
    if (auto prepared = PrepareStart(ctx); !prepared) {
      return prepared;
    }
  }
  // Checked before PrepareStart as well, so that its claims are not made for
  // a start that cannot happen; checked again below with the change of state.
  const ComponentState before = State();
  if (before == ComponentStarting) {
    return Ok();
  }
  if (before == ComponentStarted) {
    // Only in this mode has PrepareStart already run by now, so only then is there something for
    // StartRefused to undo.
    if (options_.prepare_before_state_checks) {
      StartRefused();
    }
    return Fail(ErrAlreadyStarted);
  }
  if (!options_.prepare_before_state_checks) {
    if (auto prepared = PrepareStart(ctx); !prepared) {
      return prepared;
    }
  }
  auto begin = BeginStart(configured_.load(), options_.unconfigured_start_state);
  if (!begin) {
    StartRefused();
    return Fail(std::move(begin.error()));
  }
  if (!*begin) {
    return Ok();  // another Start is under way
  }
  if (!options_.starting_log.empty()) {
    Log.debug(options_.starting_log);
  }
  if (auto started = OnStart(ctx); !started) {
    // The state changes only if it is still starting. If OnStart set ComponentStopped itself, or a
    // concurrent Stop moved the state on, that state is kept and only the error is returned.
    if (options_.failed_start_state) {
      SetStateIf(ComponentStarting, *options_.failed_start_state);
    }
    return started;
  }
  // The order of the conditions matters: the state is set only for kStart, and the line is logged
  // only if the state really changed. After a Stop during OnStart, neither happens, yet the answer
  // is still Ok.
  if (options_.started_by == StartedBy::kStart && SetStateIf(ComponentStarting, ComponentStarted) &&
      !options_.started_log.empty()) {
    Log.debug(options_.started_log);
  }
  return Ok();
}

Status LifecycleComponent::Stop() {
  std::unique_lock serial(serial_mu_, std::defer_lock);
  if (options_.serialized) {
    serial.lock();
  }
  if (auto begin = BeginStop(); !begin) {
    StopRefused();
    return begin;
  }
  if (!options_.stopping_log.empty()) {
    Log.debug(options_.stopping_log);
  }
  OnStop();
  // Unlike the changes in start, this one is unconditional: whatever state OnStop left, the
  // component ends stopped.
  SetState(ComponentStopped);
  AfterStop();
  if (!options_.stopped_log.empty()) {
    Log.debug(options_.stopped_log);
  }
  return Ok();
}

}  // namespace tarvo::types::v1
