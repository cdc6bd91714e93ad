#include "internal/components/int/events/component.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "corelib/duration/duration.h"
#include "corelib/js/host_json.h"
#include "corelib/js/js.h"
#include "corelib/randomid/randomid.h"
#include "internal/config/group/config_manager.h"
#include "nodeshim/vm/host_value.h"

namespace tarvo::kinds::events {

using nlohmann::json;

namespace {

enum Wake : int { kTick = 0, kChange = 1 };

vm::HostValue MetaToHost(const types::Metadata& meta) {
  vm::HostMap map;
  for (const auto& [k, v] : meta) {
    map.emplace(k, v);
  }
  return map;
}

// "rising", "falling", "both"; anything else is level.
bool Fires(const std::string& mode, bool result, bool last, bool first_received) {
  if (mode == "rising") return result && !last;
  if (mode == "falling") return !result && last;
  if (mode == "both") return first_received && result != last;
  return result;
}

// The last state a definition starts from: the old event's for "both", the
// mode's own for edges, the given one otherwise.
bool InitialLastState(const std::string& mode, bool given) {
  if (mode == "rising") return false;
  if (mode == "falling") return true;
  return given;
}

// FNV-1a over the bytes.
std::uint64_t Fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

Result<std::string> TextAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail("\"{}\" must be a text", key);
  }
  return it->get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------------------
// Definitions

Result<EventConfig> DecodeEventConfig(const json& item) {
  if (!item.is_object()) {
    return Fail("an event definition must be an object");
  }
  EventConfig cfg;
  for (auto [key, field] : {std::pair{"id", &cfg.ID}, std::pair{"description", &cfg.Description},
                            std::pair{"payload", &cfg.Payload}}) {
    auto text = TextAt(item, key);
    if (!text) return Fail(text.error());
    *field = std::move(*text);
  }
  if (auto it = item.find("enabled"); it != item.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("\"enabled\" must be a boolean");
    cfg.Enabled = it->get<bool>();
  }
  if (auto it = item.find("trigger"); it != item.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("\"trigger\" must be an object");
    for (auto [key, field] : {std::pair{"source", &cfg.trigger.source},
                              std::pair{"condition", &cfg.trigger.condition}, std::pair{"mode", &cfg.trigger.mode}}) {
      auto text = TextAt(*it, key);
      if (!text) return Fail(text.error(), "failed to read the trigger");
      *field = std::move(*text);
    }
    if (auto sample = TextAt(*it, "sampleInterval"); !sample) {
      return Fail(sample.error(), "failed to read the trigger");
    }
  }
  if (auto interval = TextAt(item, "minDispatchInterval"); !interval) {
    return Fail(interval.error());
  }
  const json actions = item.value("actions", json());
  auto decoded = DecodeActions(actions);
  if (!decoded) return Fail(decoded.error());
  cfg.Actions = std::move(*decoded);
  cfg.actionsText = canonical_json::LenientDump(actions);
  return cfg;
}

Result<std::uint64_t> HashEventConfig(const EventConfig& cfg) {
  const json keyed = {
      {"id", cfg.ID},
      {"enabled", cfg.Enabled},
      {"description", cfg.Description},
      {"trigger", {{"source", cfg.trigger.source}, {"condition", cfg.trigger.condition}, {"mode", cfg.trigger.mode}}},
      {"payload", cfg.Payload},
      {"dispatchInterval", cfg.DispatchInterval.count()},
      {"actions", cfg.actionsText},
  };
  auto text = canonical_json::Encode(keyed);
  if (!text) {
    return Fail(text.error());
  }
  return Fnv1a(*text);
}

Result<types::Metadata> EventMeta(const std::string& id, const std::string& profile, types::Metadata meta) {
  if (auto parent = meta.find("event.id"); parent != meta.end()) {
    meta["event." + id + ".parent"] = parent->second;
  }
  meta["event.id"] = id;
  meta["event.profileid"] = profile;
  if (meta.find("cid") == meta.end()) {
    auto cid = randomid::GenerateRandomID();
    if (!cid) {
      return Fail(cid.error());
    }
    meta["cid"] = std::move(*cid);
  }
  return meta;
}

// ---------------------------------------------------------------------------
// The component

struct C::Event {
  core::SharedMutex cfgLock;
  bool running TARVO_GUARDED_BY(cfgLock) = false;
  EventConfig cfg TARVO_GUARDED_BY(cfgLock);
  std::int64_t sendCount TARVO_GUARDED_BY(cfgLock) = 0;
  CancelFunc cancel TARVO_GUARDED_BY(cfgLock);
  CancelFunc subscriptionCancel;  // the subscription's own context, which carries no values
  core::Mutex subscriptionCBLock;  // one message callback at a time; held while a handler stops
  std::unique_ptr<TaskGroup> actions;  // the local-action tasks of the running handler
  logging::Logger Log;
};

C::C()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions()
                                    .Serialized()
                                    .StartedByKind()
                                    .Logs("starting events component", "", "stopping events component...",
                                          "stopped events component")) {}

C::~C() {
  if (workerWG_) {
    cancel_();
    workerWG_.reset();
  }
}

void C::SetSubscribeFunction(SubscribeFunction subscribe, UnsubscribeFunction unsubscribe) {
  subscribeOverride_ = std::move(subscribe);
  unsubscribeOverride_ = std::move(unsubscribe);
}

std::string C::subscriptionName(const std::string& id) { return "/" + InstanceName() + "::" + id; }
void C::SetActionerFactory(ActionerFactory factory) { actionerFactory_ = std::move(factory); }

std::string C::StatusText() {
  const core::MutexLock lock(statusMu_);
  return status_;
}

const settings::Spec<Settings>& SettingsSpec() {
  // Only a non-empty text names the instance; any other value is ignored.
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name).OnInvalid(settings::Policy::kSilent)};
  return spec;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  if (auto settings = SettingsSpec().Read(config.Settings, Log); !settings.name.empty()) {
    SetInstanceName(settings.name);
  }
  pollEventHandlersPeriod_ = std::chrono::seconds(1);
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  subscribeToFunction_ = subscribeOverride_;
  unsubscribeFunction_ = unsubscribeOverride_;
  if (!subscribeToFunction_) {
    auto subscriber = types::NewSubscriber(ctx);
    subscribeToFunction_ = [subscriber](const Context& sub_ctx, const std::string& name,
                                        const types::TarvoURI& address, types::TelemetryCallback cb) {
      return subscriber->Subscribe(sub_ctx, name, address, std::move(cb));
    };
    // The inward router's proxy keeps what it was given until it is told
    // to let go: a stopped handler's callback must not stay there.
    std::weak_ptr<dependency::Registry> weak = dependency::FromContext(ctx);
    unsubscribeFunction_ = [weak](const std::string& name) {
      if (auto registry = weak.lock()) {
        if (auto router = dependency::GetFromRegistry<types::InwardTelemetryRouter>(*registry)) {
          router->UnsubscribeAll(name);
        }
      }
    };
  }
  {
    auto actioner = actionerFactory_ ? actionerFactory_(ctx) : types::NewActioner(ctx);
    const core::MutexLock slot(actioner_->mu);
    actioner_->actioner = std::move(actioner);
  }

  auto [working, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  pendingConfigChange_ = false;
  inbox_ = std::make_shared<Channel<int>>(4);

  auto registry = dependency::FromContext(working);
  auto manager = registry ? dependency::GetFromRegistry<config::ConfigManager>(*registry) : nullptr;
  auto group =
      manager ? manager->NewConfigGroup(
                    working, kGroup,
                    {config::WithManagement(config::ManagementAuto),
                     config::WithCallback([this, inbox = inbox_](const Context&) {
                       // Several changes before the next read count once.
                       if (!pendingConfigChange_.exchange(true)) {
                         (void)inbox->try_send(kChange);
                       }
                     })})
              : Result<std::shared_ptr<config::ConfigGroup>>(Fail("no configuration manager"));
  if (!group) {
    Log.error("failed to create config group receiver", {{"error", group.error()}});
    cancel_();
    {
      const core::MutexLock slot(actioner_->mu);
      actioner_->actioner.reset();
    }
    return Fail("failed to create config group receiver");
  }
  cg_ = *group;

  updateConfig();
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  SetDefaultControlHandler(
      [this](const std::shared_ptr<types::ControlMessage>& message) { return handleControl(message); });
  workerWG_ = std::make_unique<TaskGroup>(working);
  workerWG_->spawn([this](const Context& task_ctx) { manage(task_ctx); });
  return Ok();
}

void C::OnStop() {
  ClearControlHandlers();
  cancel_();
  if (workerWG_) {
    workerWG_->wait();
    workerWG_.reset();
  }
  {
    const core::MutexLock slot(actioner_->mu);
    actioner_->actioner.reset();
  }
}

void C::manage(const Context& ctx) {
  SetState(types::v1::ComponentStarted);
  {
    const core::ReaderLock lock(eventsLock_);
    for (const auto& [key, event] : events_) {
      const core::ReaderLock cfg_lock(event->cfgLock);
      if (event->cfg.Enabled) {
        addEventSourceDefinition(event->cfg.ID);
      }
    }
  }
  startHandlers(ctx);
  {
    // A pass starts the handlers that are due and writes the status, whose
    // figures move with the clock ("LastSent"). With no event defined there
    // is neither: the status stays empty, so the loop then has no ticker and
    // waits for the next change of the definitions alone.
    auto inbox = inbox_;
    std::unique_ptr<Ticker> ticker;
    const auto follow_definitions = [&] {
      bool any = false;
      {
        const core::ReaderLock lock(eventsLock_);
        any = !events_.empty();
      }
      if (any && ticker == nullptr) {
        ticker = std::make_unique<Ticker>(pollEventHandlersPeriod_, [inbox] { (void)inbox->try_send(kTick); },
                                          Ticker::Phase::kShared);
      } else if (!any && ticker != nullptr) {
        ticker.reset();
        startHandlers(ctx);  // the last event has gone: the status is emptied once
      }
    };
    follow_definitions();
    while (auto wake = inbox->receive(ctx)) {
      if (pendingConfigChange_.exchange(false)) {
        updateConfig();
        follow_definitions();
      }
      if (*wake == kTick && ticker != nullptr) {
        startHandlers(ctx);
      }
    }
  }
  std::vector<EventPtr> all;
  {
    const core::ReaderLock lock(eventsLock_);
    for (const auto& [key, event] : events_) {
      all.push_back(event);
    }
  }
  for (const auto& event : all) {
    stopIfRunning(event);
  }
}

void C::updateConfig() {
  const core::WriterLock lock(eventsLock_);
  if (cg_ == nullptr) {
    return;
  }
  auto config = cg_->Config();
  const json items = config->Get("configitems");
  if (!items.is_object()) {
    Log.error("couldn't get items from config");
    return;
  }
  const json profile = config->Get("profile");
  if (!profile.is_string()) {
    Log.error("couldn't get profile id from config");
    return;
  }
  const std::string profile_id = profile.get<std::string>();

  for (auto it = events_.begin(); it != events_.end();) {
    if (items.contains(it->first)) {
      ++it;
      continue;
    }
    stopIfRunning(it->second);
    RemoveSourceDefinition(it->first);
    it = events_.erase(it);
  }

  const bool running = State() == types::v1::ComponentStarted;
  ActionerSource actioner = [slot = actioner_]() -> std::shared_ptr<types::Actioner> {
    const core::MutexLock lock(slot->mu);
    return slot->actioner;
  };
  for (const auto& [key, item] : items.items()) {
    auto decoded = DecodeEventConfig(item);
    if (!decoded) {
      Log.error("unable to unmarshal config key",
                {{"key", key}, {"value", canonical_json::LenientDump(item)}, {"error", decoded.error()}});
      return;
    }
    auto event = std::make_shared<Event>();
    // Uncontended: the event is published only below, into the table this
    // function holds write-locked.
    const core::WriterLock fresh(event->cfgLock);
    event->cfg = std::move(*decoded);
    event->Log = Log;
    EventConfig& cfg = event->cfg;
    if (auto configured = ConfigureActions(cfg.Actions, cfg.ID, Log, actioner); !configured) {
      Log.error("error configuring event actions", {{"error", configured.error()}});
      return;
    }
    if (!item.contains("payload")) {
      Log.warn("no 'payload' in event definition; using default for backwards compatibility", {{"id", key}});
      cfg.Payload = kDefaultPayload;
    }
    const json interval_text = item.value("minDispatchInterval", json(""));
    auto interval = duration::Parse(interval_text.is_string() ? interval_text.get<std::string>() : "");
    if (!interval) {
      Log.error("could not parse dispatch interval", {{"error", interval.error()}});
      cfg.Debug = "Error creating event: " + interval.error().what();
      cfg.Enabled = false;
    } else {
      cfg.DispatchInterval = *interval;
    }
    std::string sample;
    if (auto trigger = item.find("trigger"); trigger != item.end() && trigger->is_object()) {
      if (auto s = trigger->find("sampleInterval"); s != trigger->end() && s->is_string()) {
        sample = s->get<std::string>();
      }
    }
    cfg.trigger.source += "?int=" + sample;
    cfg.lastDispatch = time::Now() - cfg.DispatchInterval;
    if (auto hash = HashEventConfig(cfg); !hash) {
      Log.error("could not hash new event", {{"error", hash.error()}});
      cfg.Debug = "Error hashing event: " + hash.error().what();
      cfg.Enabled = false;
    } else {
      cfg.hash = *hash;
    }
    cfg.profileID = profile_id;

    if (auto existing = events_.find(key); existing != events_.end()) {
      const EventPtr& old = existing->second;
      bool old_first = false;
      bool old_last = false;
      {
        core::ReaderLock old_lock(old->cfgLock);
        if (old->cfg.hash == cfg.hash) {
          // Unchanged: the handler keeps running; only a new profile is
          // taken over.
          old_lock.Unlock();
          const core::WriterLock write(old->cfgLock);
          old->cfg.profileID = profile_id;
          continue;
        }
        old_first = old->cfg.isFirstStateReceived;
        old_last = old->cfg.lastState;
      }
      cfg.isFirstStateReceived = old_first;
      cfg.lastState = InitialLastState(cfg.trigger.mode, old_last);
      stopIfRunning(old);
      existing->second = event;
      Log.debug("updating event definition", {{"event", key}, {"mode", cfg.trigger.mode}});
    } else {
      cfg.lastState = InitialLastState(cfg.trigger.mode, false);
      events_.emplace(key, event);
      Log.debug("adding event definition", {{"event", key}});
    }
    if (running && cfg.Enabled) {
      addEventSourceDefinition(cfg.ID);
    }
  }
}

void C::startHandlers(const Context& ctx) {
  const core::WriterLock lock(eventsLock_);
  {
    TaskGroup starts(ctx);
    for (const auto& [key, event] : events_) {
      {
        const core::WriterLock cfg_lock(event->cfgLock);
        if (!event->cfg.Enabled || event->running) {
          continue;
        }
        event->running = true;
      }
      auto [handler_ctx, cancel] = WithCancel(ctx);
      // The routers keep the subscription's context with its callback: one
      // that carried the registry would keep the registry alive through its
      // own entries.
      auto [subscription_ctx, subscription_cancel] = WithCancel(Context::Background());
      {
        const core::WriterLock cfg_lock(event->cfgLock);
        event->cancel = cancel;
        event->subscriptionCancel = subscription_cancel;
        event->actions = std::make_unique<TaskGroup>(handler_ctx);
      }
      starts.spawn([this, event, handler_ctx = handler_ctx, subscription_ctx = subscription_ctx](const Context&) {
        startHandler(event, handler_ctx, subscription_ctx);
      });
    }
    starts.wait();
  }

  std::vector<std::string> entries;
  const auto now = time::Now();
  for (const auto& [key, event] : events_) {
    const core::ReaderLock cfg_lock(event->cfgLock);
    std::string entry =
        fmt::format("{}: {} \n\tSource: {}\n\tCondition: {}", event->cfg.Enabled ? "ENABLED" : "DISABLED",
                    event->cfg.ID, event->cfg.trigger.source, event->cfg.trigger.condition);
    entry += fmt::format(
        "\n\tDispatch Interval: {}\n\tSendCount: {}\n\tLastSent: {}\n", duration::Format(event->cfg.DispatchInterval),
        event->sendCount,
        duration::Format(std::chrono::duration_cast<std::chrono::nanoseconds>(now - event->cfg.lastDispatch)));
    if (!event->cfg.Debug.empty()) {
      entry += fmt::format("\tDebug: {}\n", event->cfg.Debug);
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += "\n";
    text += entries[i];
  }
  {
    const core::MutexLock status_lock(statusMu_);
    status_ = text;
  }
  Instrumentation()->Endpoint(kStatusEndpoint)->Sync(text);
}

void C::startHandler(const EventPtr& event, const Context& ctx, const Context& subscription) {
  EventConfig cfg;
  {
    const core::ReaderLock lock(event->cfgLock);
    cfg = event->cfg;
  }
  auto fail = [&](const Error& error) {
    event->Log.error("error subscribing to topic", {{"event", cfg.ID}, {"source", cfg.trigger.source}});
    event->Log.error("failed to subscribe to event trigger source",
                     {{"source", cfg.trigger.source}, {"error", error}});
    const core::WriterLock lock(event->cfgLock);
    event->cfg.Debug = "source subscription failed: " + error.what();
    event->cfg.subscribed = false;
  };
  event->Log.trace("starting event handler...", {{"event", cfg.ID}, {"mode", cfg.trigger.mode}});

  auto registry = dependency::FromContext(ctx);
  auto registry_builder = registry ? dependency::GetFromRegistry<types::TarvoURIBuilder>(*registry) : nullptr;
  if (registry_builder == nullptr) {
    fail(Error("unable to access item in dependency registry"));
    return;
  }
  auto builder = registry_builder->Copy();
  builder->SetDefaultScheme("msg");
  // The handler's interpreter, held for its message callback (and guarded by
  // the event's callback lock); dropped once a failed evaluation disables the
  // event, so that a disabled event holds no interpreter and no memory.
  auto helper = std::make_shared<std::shared_ptr<js::JSHelper>>(
      js::NewPureJSHelper(std::make_shared<js::SimpleJSTransformCache>()));

  event->Log.trace("subscribing to topic...", {{"event", cfg.ID}, {"source", cfg.trigger.source}});
  const std::string name = subscriptionName(cfg.ID);
  auto address = builder->FromLocal(cfg.trigger.source);
  if (!address) {
    // Not an address of this robot: there is nothing to subscribe to.
    fail(address.error());
    return;
  }
  Status subscribed = subscribeToFunction_(
      subscription, name, *address, [this, event, helper, subscription](const types::TelemetryMessagePtr& message) {
        const core::MutexLock lock(event->subscriptionCBLock);
        // A message of a stopped handler (delivered while it stopped, or of
        // an earlier run) is not this handler's to evaluate.
        if (subscription.done()) {
          return;
        }
        onMessage(event, *helper, message);
      });
  if (!subscribed) {
    fail(subscribed.error());
    return;
  }
  event->Log.trace("successfully subscribed to topic",
                   {{"event", cfg.ID}, {"source", cfg.trigger.source}, {"localAddress", address->ToCanonical()}});
  const core::WriterLock lock(event->cfgLock);
  event->cfg.Debug.clear();
  event->cfg.subscribed = true;
}

void C::stopIfRunning(const EventPtr& event) {
  std::unique_ptr<TaskGroup> actions;
  CancelFunc cancel;
  CancelFunc subscription_cancel;
  std::string id;
  {
    const core::WriterLock lock(event->cfgLock);
    if (!event->running) {
      return;
    }
    id = event->cfg.ID;
    event->running = false;
    event->cfg.subscribed = false;
    cancel = event->cancel;
    event->cancel = CancelFunc();
    subscription_cancel = event->subscriptionCancel;
    event->subscriptionCancel = CancelFunc();
    actions = std::move(event->actions);
  }
  event->Log.debug("stopping event handler...", {{"event", id}});
  // Ends the subscription (outside the event's lock: the router withdraws it
  // on this task) and the local actions' context.
  subscription_cancel();
  cancel();
  if (unsubscribeFunction_) {
    unsubscribeFunction_(subscriptionName(id));
  }
  {
    // Waits for a message callback in progress; later ones see the ended
    // context and return.
    const core::MutexLock cb_lock(event->subscriptionCBLock);
  }
  if (actions) {
    actions->stop();  // the action in flight ends with the handler's context
  }
  event->Log.trace("stopped event handler", {{"event", id}});
}

void C::onMessage(const EventPtr& event, std::shared_ptr<js::JSHelper>& helper,
                  const types::TelemetryMessagePtr& message) {
  if (helper == nullptr) {
    return;  // disabled by a failed evaluation
  }
  if (message == nullptr) {
    event->Log.error("event callback failed, received nil message");
    return;
  }
  EventConfig cfg;
  {
    const core::ReaderLock lock(event->cfgLock);
    // Disabled by a failed evaluation: the subscription stays, nothing more
    // is evaluated until the definition is replaced.
    if (!event->cfg.Enabled) {
      return;
    }
    cfg.ID = event->cfg.ID;
    cfg.trigger = event->cfg.trigger;
    cfg.Payload = event->cfg.Payload;
    cfg.DispatchInterval = event->cfg.DispatchInterval;
    cfg.lastDispatch = event->cfg.lastDispatch;
    cfg.lastState = event->cfg.lastState;
    cfg.isFirstStateReceived = event->cfg.isFirstStateReceived;
  }
  auto bytes = message->Payload() ? message->Payload()->Bytes(types::JSONPayloadCodec)
                                  : Result<types::Bytes>(Fail("message without payload"));
  if (!bytes) {
    event->Log.error("failed to extract bytes from payload", {{"event", cfg.ID}, {"error", bytes.error()}});
    return;
  }
  json payload = canonical_json::ParseOrDiscarded(*bytes);
  if (payload.is_discarded()) {
    event->Log.error("failed to convert payload bytes into map", {{"event", cfg.ID}});
    return;
  }
  const types::Metadata meta = message->Meta();
  const std::vector<js::EvalOptionPtr> imports = {js::WithImport("$msg", js::HostValueFromJson(payload)),
                                                  js::WithImport("$meta", MetaToHost(meta))};
  Result<bool> result = Fail("not evaluated");
  {
    auto [limited, cancel] = WithTimeout(Context::Background(), kEvaluationLimit);
    result = helper->Eval(limited, cfg.trigger.condition, imports)->AsBool();
    cancel();
  }
  if (!result) {
    event->Log.error("error evaluating condition", {{"error", result.error()},
                                                    {"event", cfg.ID},
                                                    {"condition", cfg.trigger.condition},
                                                    {"msg-payload", std::string_view(*bytes)}});
    {
      const core::WriterLock lock(event->cfgLock);
      event->cfg.Debug = "javascript trigger evaluation failed: " + result.error().what();
      event->cfg.Enabled = false;
    }
    helper.reset();
    return;
  }
  const bool r = *result;
  event->Log.trace("message evaluated",
                   {{"result", r}, {"event", cfg.ID}, {"mode", cfg.trigger.mode}, {"source", cfg.trigger.source}});
  const bool fires = Fires(cfg.trigger.mode, r, cfg.lastState, cfg.isFirstStateReceived);
  if (fires) {
    const auto now = time::Now();
    const auto difference = now - cfg.lastDispatch;
    if (difference > cfg.DispatchInterval) {
      event->Log.trace("event condition met; dispatching",
                       {{"subName", "/" + InstanceName() + "::" + cfg.ID},
                        {"event", cfg.ID},
                        {"mode", cfg.trigger.mode},
                        {"source", cfg.trigger.source},
                        {"difference", duration::Format(std::chrono::duration_cast<std::chrono::nanoseconds>(difference))},
                        {"lastDispatch", time::FormatRFC3339Nano(cfg.lastDispatch)}});
      dispatch(event, *helper, message, payload, meta);
      const core::WriterLock lock(event->cfgLock);
      event->cfg.lastDispatch = now;
      event->sendCount++;
      if (!event->cfg.Enabled) {
        helper.reset();  // the payload's evaluation failed
      }
    } else {
      event->Log.trace("event condition met but last dispatch time doesn't exceed required cool down period; skipping",
                       {{"result", r},
                        {"event", cfg.ID},
                        {"mode", cfg.trigger.mode},
                        {"source", cfg.trigger.source},
                        {"lastDispatch", time::FormatRFC3339Nano(cfg.lastDispatch)},
                        {"dispatchInterval", duration::Format(cfg.DispatchInterval)}});
    }
  } else {
    event->Log.trace("event condition not met",
                     {{"result", r}, {"event", cfg.ID}, {"mode", cfg.trigger.mode}, {"source", cfg.trigger.source}});
  }
  const core::WriterLock lock(event->cfgLock);
  event->cfg.isFirstStateReceived = true;
  event->cfg.lastState = r;
}

void C::dispatch(const EventPtr& event, js::JSHelper& helper, const types::TelemetryMessagePtr& message,
                 const json& payload, const types::Metadata& meta) {
  std::string id;
  std::string profile;
  std::string expression;
  std::string mode;
  std::string source;
  std::int64_t count = 0;
  {
    const core::ReaderLock lock(event->cfgLock);
    id = event->cfg.ID;
    profile = event->cfg.profileID;
    expression = event->cfg.Payload;
    mode = event->cfg.trigger.mode;
    source = event->cfg.trigger.source;
    count = event->sendCount;
  }
  auto event_meta = EventMeta(id, profile, meta);
  if (!event_meta) {
    event->Log.error("failed extract meta from event", {{"source", source}, {"error", event_meta.error()}});
    return;
  }
  types::PayloadPtr published;
  if (expression == kDefaultPayload) {
    published = message->Payload();
  } else {
    auto [limited, cancel] = WithTimeout(Context::Background(), kEvaluationLimit);
    auto json_of = helper.Eval(limited, expression,
                               {js::WithImport("$msg", js::HostValueFromJson(payload)),
                                js::WithImport("$meta", MetaToHost(meta))})
                       ->AsJSON();
    cancel();
    if (!json_of) {
      auto bytes = message->Payload()->Bytes(types::JSONPayloadCodec);
      if (!bytes) {
        event->Log.error("failed to extract bytes from payload", {{"event", id}, {"error", bytes.error()}});
      }
      event->Log.error("error evaluating payload", {{"error", json_of.error()},
                                                    {"event", id},
                                                    {"payload", expression},
                                                    {"msg-payload", bytes ? *bytes : std::string()}});
      const core::WriterLock lock(event->cfgLock);
      event->cfg.Debug = "javascript payload evaluation failed: " + json_of.error().what();
      event->cfg.Enabled = false;
      return;
    }
    std::string text = (*json_of)();
    if (text.empty()) {
      text = "null";  // null and undefined have no text of their own
    }
    published = types::NewEncodedPayload(std::move(text), types::JSONPayloadCodec);
  }
  event->Log.info("dispatching event", {{"event", id}, {"count", count + 1}, {"mode", mode}});
  SendTelemetryMessage(id, types::NewTelemetryMessage(published, std::move(*event_meta)));
  executeLocalActions(event);
}

void C::executeLocalActions(const EventPtr& event) {
  std::vector<LocalRunnable> runnables;
  TaskGroup* actions = nullptr;
  {
    const core::ReaderLock lock(event->cfgLock);
    runnables = CollectLocalActions(event->cfg.Actions, event->cfg.ID);
    actions = event->actions.get();
  }
  if (runnables.empty() || actions == nullptr) {
    return;
  }
  // The dispatch does not wait; the handler joins the task when it stops.
  // (Called under the handler's callback lock, so the group stays while the
  // task is added.)
  actions->spawn([runnables = std::move(runnables)](const Context& ctx) { RunLocalActions(ctx, runnables); });
}

std::string C::schemaOf(const std::string& id) {
  return fmt::format("{{\n\t\"$id\": \"/{}/{}\",\n\t\"$schema\": \"https://json-schema.org/draft-07/schema#\",\n\t"
                     "\"type\": \"object\"\n}}",
                     InstanceName(), id);
}

void C::addEventSourceDefinition(const std::string& id,
                                 const std::vector<embedded_types::SourceDefinitionOption>& options) {
  if (GetSourceDefinition(id) != nullptr) {
    return;
  }
  Log.debug("adding event source definition", {{"event", id}});
  AddSourceDefinition(id, schemaOf(id), options);
}

embedded_types::ControllableResult C::handleControl(const std::shared_ptr<types::ControlMessage>& message) {
  auto endpoint = message->Endpoint();
  const std::string topic = endpoint ? endpoint->Path.Topic : std::string();
  if (topic.empty()) {
    auto ack = std::make_shared<types::ControlAck>(types::ControlAck{"", "missing topic", false, "final"});
    return {ack, Error("missing topic")};
  }
  types::Metadata meta = message->Meta();
  if (auto made = EventMeta(topic, topic, meta)) {
    meta = std::move(*made);
  }
  meta["event.trigger.control"] = "true";
  addEventSourceDefinition(topic, {embedded_types::WithSourceDefinitionDefaultExpiry()});
  SendTelemetryMessage(topic, types::NewTelemetryMessage(
                                  types::NewEncodedPayload(message->Payload(), types::JSONPayloadCodec), std::move(meta)));
  auto ack = std::make_shared<types::ControlAck>(types::ControlAck{"", "sent", true, "final"});
  return {ack, std::nullopt};
}

Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log);
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

}  // namespace tarvo::kinds::events
