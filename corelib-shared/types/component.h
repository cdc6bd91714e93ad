#pragma once
// The first-generation component contract and its base.
//
// A first-generation component is started and stopped explicitly, reports a
// state and tells registered callbacks about every state change. Components
// inherit LifecycleComponent, which keeps the kind, the instance name, the
// logger, the state and the callbacks, and runs SetConfig, Start and Stop by
// the state rules below, returning the shared lifecycle errors; a kind writes
// only its own part of each, in the hooks OnConfigure, OnStart and OnStop:
//
//   SetConfig: unless stopped or failed, Fail(ErrConfigWhileStarted).
//   Start:     starting: success, nothing done; started: Fail(ErrAlreadyStarted);
//              not configured: SetState(ComponentFailed), Fail(ErrStartWithoutConfig);
//              otherwise ComponentStarting, then ComponentStarted once running
//              (ComponentFailed when a start-up step fails).
//   Stop:      stopping: Fail(ErrAlreadyStopping); neither starting nor started:
//              Fail(ErrStopWhenNotStarted); otherwise ComponentStopping, end the
//              work, ComponentStopped.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::types::v1 {

enum ComponentState : std::uint32_t {
  ComponentStopped = 0,   // not running: the initial state, and after a stop
  ComponentStarting = 1,  // start in progress
  ComponentStarted = 2,   // running
  ComponentStopping = 3,  // stop in progress
  ComponentFailed = 4,    // start failed or configuration missing
};

// The kind and instance name of a component.
struct ComponentUID {
  std::string Type;
  std::string Instance;

  // "type:instance".
  std::string Str() const { return Type + ":" + Instance; }
  // "/instance".
  std::string Addr() const { return "/" + Instance; }

  bool operator==(const ComponentUID&) const = default;
};

// Called with the component's UID and its new state after every change.
using StateCallback = std::function<void(const ComponentUID&, ComponentState)>;

// One component instance's configuration.
struct ComponentConfig {
  std::string ID;                                  // the component kind
  bool Enabled = false;                            // whether the instance is to run
  std::shared_ptr<const nlohmann::json> Settings;  // the kind's settings object; null reads as {}
  std::string AgentVersion;                        // filled in by the component manager
  std::uint64_t Hash = 0;                          // filled in by the component manager

  // The kind and the instance name: the setting "name" when it is text,
  // otherwise the kind.
  std::pair<std::string, std::string> ConfigName() const;
};

class Component {
 public:
  virtual ~Component() = default;

  virtual std::string ComponentID() = 0;
  // A copy of the component's logger.
  virtual logging::Logger GetLog() = 0;
  virtual std::string InstanceName() = 0;
  virtual void RegisterStateCB(const std::string& key, StateCallback cb) = 0;
  virtual void SetLog(logging::Logger log) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual ComponentState State() = 0;
  virtual Status Stop() = 0;
};

// Implemented by components that take their configuration.
class Configurable {
 public:
  virtual ~Configurable() = default;
  virtual Status SetConfig(const ComponentConfig& config) = 0;
};

// {ComponentID(), InstanceName()} of the component.
ComponentUID UID(Component& component);

// The five lifecycle errors; the error of each kind is Error(kind), whose text
// is the kind's name.
extern const ErrorKind ErrAlreadyStarted;      // "attempted to start component which is already started"
extern const ErrorKind ErrStartWithoutConfig;  // "attempted to start component without configuration loaded"
extern const ErrorKind ErrConfigWhileStarted;  // "attempted to load configuration while started"
extern const ErrorKind ErrAlreadyStopping;     // "attempted to stop component which is already stopping"
extern const ErrorKind ErrStopWhenNotStarted;  // "attempted to stop component which is not started"

// The base of first-generation components: everything of Component except
// Start and Stop. Virtual inheritance lets a component also implement other
// interfaces that extend Component (senders, out-of-process components) with
// these implementations.
class DefaultComponent : public virtual Component {
 public:
  DefaultComponent() = default;
  DefaultComponent(const DefaultComponent&) = delete;
  DefaultComponent& operator=(const DefaultComponent&) = delete;

  std::string ComponentID() override;
  // The instance name; when none is set, the kind is stored as the instance
  // name and returned.
  std::string InstanceName() override;
  // {kind, instance name}, with the defaulting of InstanceName.
  ComponentUID GetUID();

  std::string GetComponentID();
  void SetComponentID(std::string id);
  // The stored instance name, without defaulting.
  std::string GetInstanceName();
  void SetInstanceName(std::string name);

  logging::Logger GetLog() override { return Log; }
  void SetLog(logging::Logger log) override { Log = std::move(log); }

  ComponentState State() override;
  // Stores the state and, when it changed, calls every callback with the UID
  // {kind, stored instance name} and the new state. The callbacks run under
  // the state lock: they must not call State, SetState or RegisterStateCB of
  // this component.
  void SetState(ComponentState state);
  // Stores cb under key, replacing a callback already stored there.
  void RegisterStateCB(const std::string& key, StateCallback cb) override;

  // The lifecycle rules of first-generation components, checked (and the
  // state changed) under the state lock at the start of SetConfig, Start and
  // Stop.
  //
  // ErrConfigWhileStarted unless stopped or failed.
  Status CheckConfigurable();
  // false while a start is under way (Start then answers Ok and does nothing
  // more); ErrAlreadyStarted once started; ErrStartWithoutConfig, with the
  // state set to unconfigured_state, when not configured; otherwise the state
  // becomes starting and the answer is true. For components that write their
  // own Start; LifecycleComponent runs it for its kinds.
  Result<bool> BeginStart(bool configured, ComponentState unconfigured_state = ComponentFailed);
  // ErrAlreadyStopping while stopping; ErrStopWhenNotStarted unless starting
  // or started; otherwise the state becomes stopping.
  Status BeginStop();
  // Sets state, as SetState does, only when the current state is expected;
  // true when it did.
  bool SetStateIf(ComponentState expected, ComponentState state);

  // The component logger. Set during configuration, before the component
  // starts, and read without a lock afterwards.
  logging::Logger Log;

 private:
  core::Mutex names_mu_;  // taken after state_mu_ when both are held
  std::string id_ TARVO_GUARDED_BY(names_mu_);
  std::string name_ TARVO_GUARDED_BY(names_mu_);

  void setStateLocked(ComponentState state) TARVO_REQUIRES(state_mu_) TARVO_EXCLUDES(names_mu_);

  core::SharedMutex state_mu_;
  ComponentState state_ TARVO_GUARDED_BY(state_mu_) = ComponentStopped;
  std::map<std::string, StateCallback> state_cbs_ TARVO_GUARDED_BY(state_mu_);
};

// Who reports a component on LifecycleComponent started.
enum class StartedBy {
  kStart,  // Start, once OnStart has succeeded
  kKind,   // the kind itself, from OnStart or from the work it started (on connecting, say)
};

// Where the lifecycle of a kind differs from the common one. The defaults are
// the common lifecycle; a kind changes them with the setters:
//
//   LifecycleOptions().Logs("starting x...", "", "stopping x...", "stopped x").StartedByKind()
struct LifecycleOptions {
  // SetConfig is taken while stopped or failed; false: only while stopped.
  bool configurable_when_failed = true;
  // The state a start without configuration leaves (ComponentStopped for a
  // kind that takes a configuration only while stopped).
  ComponentState unconfigured_start_state = ComponentFailed;
  // PrepareStart runs before the state checks (every Start call runs it),
  // rather than after them, just before the configuration check.
  bool prepare_before_state_checks = false;
  StartedBy started_by = StartedBy::kStart;
  // The state a failed OnStart leaves when it left the component starting;
  // none: it stays starting (a later Start answers Ok at once, Stop stops it).
  std::optional<ComponentState> failed_start_state = ComponentFailed;
  // SetConfig, Start and Stop, hooks included, run one at a time (under one
  // lock: a hook must then not call them on its own component).
  bool serialized = false;
  // Debug lines, each left out when empty: starting_log once the state is
  // starting, before OnStart; started_log once Start has set the state
  // started; stopping_log once the state is stopping, before OnStop;
  // stopped_log once the state is stopped.
  std::string starting_log;
  std::string started_log;
  std::string stopping_log;
  std::string stopped_log;

  LifecycleOptions& OnlyConfigurableWhenStopped() { configurable_when_failed = false; return *this; }
  LifecycleOptions& UnconfiguredStartLeaves(ComponentState state) { unconfigured_start_state = state; return *this; }
  LifecycleOptions& PrepareFirst() { prepare_before_state_checks = true; return *this; }
  LifecycleOptions& StartedByKind() { started_by = StartedBy::kKind; return *this; }
  LifecycleOptions& FailedStartLeaves(std::optional<ComponentState> state) { failed_start_state = state; return *this; }
  LifecycleOptions& Serialized() { serialized = true; return *this; }
  LifecycleOptions& Logs(std::string starting, std::string started, std::string stopping, std::string stopped) {
    starting_log = std::move(starting);
    started_log = std::move(started);
    stopping_log = std::move(stopping);
    stopped_log = std::move(stopped);
    return *this;
  }
};

// The lifecycle base of first-generation kinds. SetConfig, Start and Stop run
// the state rules above once, and call the kind's hooks in between:
//
//   SetConfig: the configurable check; unconfigured; the kind id set; then
//              OnConfigure. Its success makes the component configured
//              (unless it called StayUnconfigured), its failure is the answer.
//   Start:     [PrepareStart, when options say first]; Ok at once while
//              starting, ErrAlreadyStarted once started; [PrepareStart];
//              the started and configured checks again with the change to
//              starting, as one step (StartRefused after a successful
//              PrepareStart when they refuse); starting_log; OnStart. Its
//              success sets started (StartedBy::kStart) unless the state has
//              moved on meanwhile; its failure is the answer, with the state
//              failed_start_state unless OnStart set one itself.
//   Stop:      the stop checks (StopRefused when they refuse) and the change
//              to stopping; stopping_log; OnStop; stopped; AfterStop;
//              stopped_log.
//
// A hook may set the state itself (started part-way through OnStart, or
// failed, or stopped, before answering a failure); the base only ever moves
// on from the state it set.
class LifecycleComponent : public DefaultComponent, public Configurable {
 public:
  Status SetConfig(const ComponentConfig& config) final;
  Status Start(const Context& ctx) final;
  Status Stop() final;

 protected:
  explicit LifecycleComponent(std::string kind, LifecycleOptions options = {});

  // The kind's own configuration: read the settings (the instance name among
  // them), keep what Start needs.
  virtual Status OnConfigure(const ComponentConfig& config) = 0;
  // The kind's own start, with the state starting.
  virtual Status OnStart(const Context& ctx) = 0;
  // The kind's own stop, with the state stopping: end the work and let go of
  // what the run holds.
  virtual void OnStop() = 0;

  // Checks or claims that come before the component starts; a failure is
  // Start's answer, with the state as the hook left it.
  virtual Status PrepareStart(const Context& ctx);
  // Called when the lifecycle refuses a start after PrepareStart succeeded.
  virtual void StartRefused();
  // Called when Stop is refused (not started, or already stopping).
  virtual void StopRefused();
  // Called once the state is stopped, before stopped_log.
  virtual void AfterStop();

  // From OnConfigure: a successful answer leaves the component unconfigured,
  // so that the next Start fails for want of a configuration.
  void StayUnconfigured() { stay_unconfigured_ = true; }
  // Whether the last SetConfig configured the component.
  bool Configured() const { return configured_.load(); }
  const LifecycleOptions& Options() const { return options_; }

 private:
  Status start(const Context& ctx);

  const std::string kind_;
  const LifecycleOptions options_;
  std::atomic<bool> configured_{false};
  bool stay_unconfigured_ = false;  // written only inside SetConfig
  // Held across SetConfig, Start and Stop when options_.serialized. It
  // guards no member, only the order of those calls, and is taken only when
  // the options say so: a std::unique_lock over it, which the analysis does
  // not follow (nothing it could check depends on it).
  core::Mutex serial_mu_;
};

// A label for logs: "kind:instance" for a first-generation component, the
// String() text of a value that has one, otherwise the empty text. Pointers
// (raw or smart) are followed; a null pointer gives the empty text.
template <class T>
std::string ExtractUIDLabel(const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    return value == nullptr ? std::string() : ExtractUIDLabel(*value);
  } else if constexpr (requires {
                         typename T::element_type;
                         value.get();
                       }) {
    return value.get() == nullptr ? std::string() : ExtractUIDLabel(*value.get());
  } else {
    auto& mutable_value = const_cast<T&>(value);  // the operations of the contracts are not const
    if constexpr (std::is_polymorphic_v<T>) {
      if (auto* component = dynamic_cast<Component*>(&mutable_value)) {
        return UID(*component).Str();
      }
    }
    if constexpr (requires {
                    { mutable_value.String() } -> std::convertible_to<std::string>;
                  }) {
      return mutable_value.String();
    } else {
      return std::string();
    }
  }
}

}  // namespace tarvo::types::v1
