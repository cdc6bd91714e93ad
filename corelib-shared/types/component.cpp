#include "corelib-shared/types/component.h"

#include <nlohmann/json.hpp>

namespace tarvo::types::v1 {

const ErrorKind ErrAlreadyStarted("attempted to start component which is already started");
const ErrorKind ErrStartWithoutConfig("attempted to start component without configuration loaded");
const ErrorKind ErrConfigWhileStarted("attempted to load configuration while started");
const ErrorKind ErrAlreadyStopping("attempted to stop component which is already stopping");
const ErrorKind ErrStopWhenNotStarted("attempted to stop component which is not started");

std::pair<std::string, std::string> ComponentConfig::ConfigName() const {
  if (Settings != nullptr && Settings->is_object()) {
    auto it = Settings->find("name");
    if (it != Settings->end() && it->is_string()) {
      return {ID, it->get<std::string>()};
    }
  }
  return {ID, ID};
}

ComponentUID UID(Component& component) { return {component.ComponentID(), component.InstanceName()}; }

std::string DefaultComponent::ComponentID() {
  std::lock_guard lock(names_mu_);
  return id_;
}

std::string DefaultComponent::InstanceName() {
  std::lock_guard lock(names_mu_);
  if (name_.empty()) {
    name_ = id_;
  }
  return name_;
}

ComponentUID DefaultComponent::GetUID() {
  std::lock_guard lock(names_mu_);
  if (name_.empty()) {
    name_ = id_;
  }
  return {id_, name_};
}

std::string DefaultComponent::GetComponentID() {
  std::lock_guard lock(names_mu_);
  return id_;
}

void DefaultComponent::SetComponentID(std::string id) {
  std::lock_guard lock(names_mu_);
  id_ = std::move(id);
}

std::string DefaultComponent::GetInstanceName() {
  std::lock_guard lock(names_mu_);
  return name_;
}

void DefaultComponent::SetInstanceName(std::string name) {
  std::lock_guard lock(names_mu_);
  name_ = std::move(name);
}

ComponentState DefaultComponent::State() {
  std::shared_lock lock(state_mu_);
  return state_;
}

void DefaultComponent::SetState(ComponentState state) {
  std::unique_lock lock(state_mu_);
  setStateLocked(state);
}

Status DefaultComponent::CheckConfigurable() {
  std::shared_lock lock(state_mu_);
  if (state_ != ComponentStopped && state_ != ComponentFailed) {
    return Fail(ErrConfigWhileStarted);
  }
  return Ok();
}

Result<bool> DefaultComponent::BeginStart(bool configured) {
  std::unique_lock lock(state_mu_);
  if (state_ == ComponentStarting) {
    return false;
  }
  if (state_ == ComponentStarted) {
    return Fail(ErrAlreadyStarted);
  }
  if (!configured) {
    setStateLocked(ComponentFailed);
    return Fail(ErrStartWithoutConfig);
  }
  setStateLocked(ComponentStarting);
  return true;
}

Status DefaultComponent::BeginStop() {
  std::unique_lock lock(state_mu_);
  if (state_ == ComponentStopping) {
    return Fail(ErrAlreadyStopping);
  }
  if (state_ != ComponentStarting && state_ != ComponentStarted) {
    return Fail(ErrStopWhenNotStarted);
  }
  setStateLocked(ComponentStopping);
  return Ok();
}

void DefaultComponent::setStateLocked(ComponentState state) {
  if (state == state_) {
    return;
  }
  state_ = state;
  ComponentUID uid;
  {
    std::lock_guard names(names_mu_);
    uid = {id_, name_};
  }
  for (const auto& [key, cb] : state_cbs_) {
    if (cb) {
      cb(uid, state);
    }
  }
}

void DefaultComponent::RegisterStateCB(const std::string& key, StateCallback cb) {
  std::unique_lock lock(state_mu_);
  state_cbs_[key] = std::move(cb);
}

}  // namespace tarvo::types::v1
