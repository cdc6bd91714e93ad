// The "events" component: telemetry of this robot turned into events.
//
// The platform pushes event definitions in the configuration group
// "event-definitions" ({"profile", "configitems": {key: definition}}). Each
// names a local topic ("trigger.source", "/" + component + "/" + topic), a
// JavaScript condition over every message ("trigger.condition", with the
// message's payload as `$msg` and its metadata as `$meta`), a trigger mode
// ("rising", "falling", "both"; anything else is level), a minimum interval
// between dispatches ("minDispatchInterval", a duration text), a JavaScript
// expression for the event's payload ("payload"; "($msg)" republishes the
// message's payload) and actions (actions.h).
//
// Whenever a message makes an event fire and the interval since its last
// dispatch has passed (strictly), the event is published on the component's
// topic named after its id, with the message's metadata plus "event.id",
// "event.profileid", "cid" (kept, or a new random id) and, for a message
// that was itself an event, "event.<id>.parent"; then its local actions run
// in order on a task of the event's handler. A control message to any topic
// T of the component is published on T as well, marked
// "event.trigger.control".
//
// Conditions and payloads are code the platform configures; the message
// enters them only as the imported values `$msg` and `$meta`, never as source
// text, and each evaluation is interrupted after 250 ms. A failed evaluation
// disables the event (shown with the failure in the status) and keeps its
// subscription until the definition is replaced; the event's interpreter is
// dropped then, and its memory with it.
//
// One manager task reads the definitions again after every change of the
// group and, every second, starts the handlers of enabled events that have
// none and writes the status text to the instrumentation endpoint "events".
// A handler owns its subscription and the tasks of its local actions:
// stopping it (removal, change, component stop) ends the subscription,
// cancels the action in flight and joins those tasks.
//
// An older-generation component: the manager drives it through its adaptor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/int/events/actions.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::config {
class ConfigGroup;
}  // namespace tarvo::config

namespace tarvo::js {
class JSHelper;
}  // namespace tarvo::js

namespace tarvo::kinds::events {

inline constexpr const char* kKind = "events";
inline constexpr const char* kGroup = "event-definitions";
inline constexpr const char* kStatusEndpoint = "events";
inline constexpr const char* kDefaultPayload = "($msg)";
inline constexpr std::chrono::milliseconds kEvaluationLimit{250};

// Settings: "name", the instance name (the kind when absent or empty).
struct Settings {
  std::string name;
};

const settings::Spec<Settings>& SettingsSpec();

// How the component subscribes to telemetry: (context of the subscription,
// subscription name, address, callback).
using SubscribeFunction = std::function<Status(const Context& ctx, const std::string& name,
                                               const types::TarvoURI& address, types::TelemetryCallback cb)>;
// Lets go of every subscription made under the name.
using UnsubscribeFunction = std::function<void(const std::string& name)>;
// How the component makes its actioner at each start.
using ActionerFactory = std::function<std::shared_ptr<types::Actioner>(const Context& ctx)>;

struct Trigger {
  std::string source;     // "source"; "?int=" and the sample interval appended when read
  std::string condition;  // "condition"
  std::string mode;       // "mode"
};

// One event definition as read, and the state that goes with it.
struct EventConfig {
  std::string ID;
  bool Enabled = false;
  std::string Description;
  Trigger trigger;
  std::string Payload;
  std::chrono::nanoseconds DispatchInterval{0};
  ActionList Actions;
  std::string actionsText;  // the canonical text of "actions", for the hash

  time::TimePoint lastDispatch{};
  bool subscribed = false;
  std::string profileID;
  std::string Debug;
  std::uint64_t hash = 0;
  bool isFirstStateReceived = false;
  bool lastState = false;
};

// Reads one definition; the failure is the decoder's.
Result<EventConfig> DecodeEventConfig(const nlohmann::json& item);

// A structural hash of the definition's keyed fields (id to actions).
Result<std::uint64_t> HashEventConfig(const EventConfig& config);

// The metadata of an event made from a message with the metadata meta: meta,
// "event.<id>.parent" when meta has an "event.id", then "event.id" = id,
// "event.profileid" = profile and "cid" (kept, else a new random id).
Result<types::Metadata> EventMeta(const std::string& id, const std::string& profile, types::Metadata meta);

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultInstrumented,
                public embedded_types::DefaultControllable {
 public:
  C();
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultControllable::Root(); }

  // For tests and benchmarks; set before Start.
  void SetSubscribeFunction(SubscribeFunction subscribe, UnsubscribeFunction unsubscribe = nullptr);
  void SetActionerFactory(ActionerFactory factory);

  // The last status text written to the instrumentation.
  std::string StatusText();

 private:
  struct Event;
  using EventPtr = std::shared_ptr<Event>;

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // Started is reported by the worker, once it runs.
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  void manage(const Context& ctx);
  void updateConfig();
  void startHandlers(const Context& ctx);
  void startHandler(const EventPtr& event, const Context& ctx, const Context& subscription);
  std::string subscriptionName(const std::string& id);
  void stopIfRunning(const EventPtr& event);
  void onMessage(const EventPtr& event, std::shared_ptr<js::JSHelper>& helper,
                 const types::TelemetryMessagePtr& message);
  void dispatch(const EventPtr& event, js::JSHelper& helper, const types::TelemetryMessagePtr& message,
                const nlohmann::json& payload, const types::Metadata& meta);
  void executeLocalActions(const EventPtr& event);
  void addEventSourceDefinition(const std::string& id,
                                const std::vector<embedded_types::SourceDefinitionOption>& options = {});
  embedded_types::ControllableResult handleControl(const std::shared_ptr<types::ControlMessage>& message);
  std::string schemaOf(const std::string& id);

  std::shared_ptr<config::ConfigGroup> cg_;
  core::SharedMutex eventsLock_;
  std::map<std::string, EventPtr> events_ TARVO_GUARDED_BY(eventsLock_);
  std::atomic<bool> pendingConfigChange_{false};
  std::shared_ptr<Channel<int>> inbox_;  // wakes the manager: ticks and changes
  CancelFunc cancel_;
  std::unique_ptr<TaskGroup> workerWG_;  // the manager task
  std::chrono::nanoseconds pollEventHandlersPeriod_ = std::chrono::seconds(1);
  SubscribeFunction subscribeOverride_;  // set by tests
  UnsubscribeFunction unsubscribeOverride_;
  SubscribeFunction subscribeToFunction_;
  UnsubscribeFunction unsubscribeFunction_;
  ActionerFactory actionerFactory_;

  // The actioner of the current run, shared with the compiled actions.
  struct ActionerSlot {
    core::Mutex mu;
    std::shared_ptr<types::Actioner> actioner TARVO_GUARDED_BY(mu);
  };
  std::shared_ptr<ActionerSlot> actioner_ = std::make_shared<ActionerSlot>();

  core::Mutex statusMu_;
  std::string status_ TARVO_GUARDED_BY(statusMu_);
};

}  // namespace tarvo::kinds::events
