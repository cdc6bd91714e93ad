/*
 * Gives a diagnostic component its standing controls, callable services and telemetry topics, and
 * passes robot status calls on to a status manager. InitializeBase must run before RunBase,
 * because the instance name it reads goes into the schema ids. RunBase registers the built-in
 * endpoints, lets the behaviour add its own, and then blocks until the context ends and stops what
 * it started. Topics with a producer are pulled in rounds by one ProducedSubscription for each
 * subscriber, while instrumentation values are pushed out through PublishInstrumentation.
 */
#include "internal/diag/base/base.h"

#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/timer.h"
#include "internal/auth/robot_auth.h"
#include "internal/diag/status-polling/status_polling.h"
#include "internal/shared/agent-status/self_reset.h"
#include "internal/shared/networker/networker.h"
#include "internal/shared/networker/networker_json.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/shared/telemetryhelpers/telemetryhelpers.h"

namespace tarvo::diag {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kDraft07 = "http://json-schema.org/draft-07/schema#";

// A plain json value sorts its object keys; the overload for ojson encodes the text itself to keep
// the order in which the keys were added. The type of the argument thus decides how the message
// looks.
types::TelemetryMessagePtr Message(const json& value, types::Metadata meta = {}) {
  return types::NewTelemetryMessage(types::NewValuePayload(value), std::move(meta));
}

types::TelemetryMessagePtr Message(const ojson& value) {
  // The agent's own record, in its key order.
  return types::NewTelemetryMessage(
      types::NewEncodedPayload(canonical_json::LenientDump(value), types::JSONPayloadCodec));
}

// The clock topics carry bare integers, so the mimetype is what tells a reader a span ("duration")
// from a point in time ("time.local").
types::Metadata Mime(const char* mimetype) { return {{"mimetype", mimetype}}; }

// Puts "$id", "$schema" and "hidden" in front and the body after them in sorted order. A body key
// with one of these names replaces the value in its place, so a body can set "hidden" to true.
std::string BareSchema(const std::string& id, const json& body) {
  ojson doc = {{"$id", id}, {"$schema", kDraft07}, {"hidden", false}};
  for (const auto& [k, v] : body.items()) {
    doc[k] = v;
  }
  return canonical_json::LenientDump(doc);
}

std::shared_ptr<types::ControlAck> Ack(bool success, std::string message) {
  auto ack = std::make_shared<types::ControlAck>();
  ack->Stage = "final";
  ack->Success = success;
  ack->Message = std::move(message);
  return ack;
}

// Null both when the context has no registry and when the lookup gives nothing, so a caller has
// one check to make and has to make it.
template <class T>
std::shared_ptr<T> FromRegistry(const Context& ctx) {
  auto registry = dependency::FromContext(ctx);
  return registry != nullptr ? dependency::GetFromRegistry<T>(*registry) : nullptr;
}

// Also null when the registered Auther is of another kind; the callers treat that like a robot
// without an identity.
std::shared_ptr<auth::RobotAuth> RobotAuthOf(const Context& ctx) {
  return std::dynamic_pointer_cast<auth::RobotAuth>(FromRegistry<auth::Auther>(ctx));
}

// Closes the response queue on every way out of a handler, early returns and exceptions included,
// so that the caller is not left waiting. Handlers declare it first: it is then destroyed last,
// after the response helper that still uses the queue.
struct CloseOnReturn {
  types::CallableResponseQueue responses;
  ~CloseOnReturn() { responses->close(); }
};

// Shared request and response bodies: null for a service without a request, and the list of JSON
// types for one that takes or gives anything. They are constants, so AddService copies a body
// before it adds to it.
const json kNull = {{"type", "null"}};
const json kAny = {{"type", json::array({"null", "boolean", "number", "integer", "string", "object", "array"})}};

}  // namespace

// Nanoseconds since 1970, modulo 2^64. A signed 64-bit count reaches from about 1677 to 2262; a
// time outside that range wraps around instead of being undefined behaviour.
std::int64_t UnixNanosWrapped(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Rounding down keeps the rest non-negative, so it can be added as unsigned. Half a second
  // before 1970 gives -1 second and 500000000 nanoseconds, together -500000000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  // Unsigned: the product may leave the signed range, which must wrap.
  const std::uint64_t total = static_cast<std::uint64_t>(seconds.count()) * 1000000000ULL + nanos;
  return static_cast<std::int64_t>(total);
}

// Formats in the local zone of the process, with the fraction only as long as needed: 1500000000
// in a zone without an offset gives "1970-01-01T00:00:01.5Z".
std::string LocalRFC3339(std::int64_t unix_nanos) {
  // Floor division: a negative count has its fraction above the second.
  std::int64_t seconds = unix_nanos / 1000000000;
  // Division truncates toward zero, so -1 gives 0 seconds and -1 nanoseconds; the correction turns
  // that into -1 second and 999999999, which prints as 23:59:59.999999999 of the day before in
  // UTC.
  std::int64_t nanos = unix_nanos % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  const auto t = static_cast<time_t>(seconds);
  struct tm local {};
  // Fails when the year does not fit; the result is then an empty text that the callers pass on as
  // it is.
  if (::localtime_r(&t, &local) == nullptr) {
    return "";
  }
  char date[64];
  (void)std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (nanos != 0) {
    // The padding to nine digits gives each digit its weight before the zeros at the end go:
    // 5000000 becomes "005000000" and then "005", not "5".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') {
      frac.pop_back();
    }
    out += "." + frac;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    return out + "Z";
  }
  // The sign is printed apart and the parts are taken from the absolute value, as a negative
  // remainder would print a second minus. An offset of -12600 seconds gives "-03:30".
  const long a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

ojson BandwidthJSON(const NetworkBandwidth& b) {
  auto stats = [](const BandwidthStats& s) {
    return ojson{{"rate", {{"up", s.rate.up}, {"down", s.rate.down}}},
                 {"transferred", {{"up", s.transferred.up}, {"down", s.transferred.down}}}};
  };
  // Starts as an object so that a record without components is written as {} and not as null.
  ojson components = ojson::object();
  for (const auto& [name, s] : b.components) {
    components[name] = stats(s);
  }
  return ojson{{"agg", stats(b.agg)}, {"components", std::move(components)}};
}

// One line for the total and one for each component, with no line end after the last. Labels are
// padded to 40 columns; a longer one is not cut and just moves its numbers to the right.
std::string BandwidthSummary(const NetworkBandwidth& b) {
  auto line = [](const std::string& label, const BandwidthStats& s) {
    return fmt::format("{:<40} {}", label,
                       fmt::format("up: {} B ({} B/s) down: {} B ({} B/s)", s.transferred.up, s.rate.up,
                                   s.transferred.down, s.rate.down));
  };
  std::string out = line("aggregate", b.agg);
  for (const auto& [name, s] : b.components) {
    out += '\n';  // apart: GCC 12 falsely warns of an overflow in "\n" + temporary at -O2
    out += line(name, s);
  }
  return out;
}

BaseComponent::BaseComponent(const Context& ctx) : Ctx(ctx), status_(ctx) {}

BaseComponent::~BaseComponent() = default;

// Missing settings, missing configuration and an explicit null all become an empty object, so a
// caller can look up keys without checking first. The result is a copy; changing it does not
// change the configuration.
json BaseComponent::SettingsJSON(const Context& ctx) {
  auto config = FromRegistry<types::ComponentConfig>(ctx);
  if (config == nullptr || config->Settings == nullptr || config->Settings->is_null()) {
    return json::object();
  }
  return *config->Settings;
}

// Takes what the registry offers and leaves the logger or the name as it was when there is none.
void BaseComponent::InitializeBase(const Context& ctx, const std::string& kind) {
  if (auto log = FromRegistry<logging::Logger>(ctx)) {
    Log = *log;
  }
  // Schema ids are put together when a service or topic is added and not when it is asked for, so
  // a name set later would not reach those already registered.
  if (auto name = FromRegistry<types::ComponentName>(ctx)) {
    instance_ = name->Name();
  }
  (void)kind;
  // Sets up the definition services before RunBase and the behaviour add entries to them.
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
}

// The status rules live in status_; this and the calls below only pass through and hold no state
// of their own.
types::SetRobotHealth BaseComponent::ContributeHealth(const Context& ctx, const std::string& contributor) {
  return status_.ContributeHealth(ctx, contributor);
}
types::SetRobotReadiness BaseComponent::ContributeReadiness(const Context& ctx, const std::string& contributor) {
  return status_.ContributeReadiness(ctx, contributor);
}
std::shared_ptr<types::RobotStatus> BaseComponent::GetRobotStatus() { return status_.GetRobotStatus(); }
std::shared_ptr<Channel<std::shared_ptr<types::RobotStatus>>> BaseComponent::WatchRobotStatus(const Context& ctx) {
  return status_.WatchRobotStatus(ctx);
}
void BaseComponent::ApplyStatusConfig(StatusConfig config) { status_.ApplyStatusConfig(std::move(config)); }

// Topics that belong to this instance get its name in the id: instance "diag" and topic "robot/id"
// give "/diag/robot/id". The clock topics use BareSchema directly and so have the same id in each
// instance.
std::string BaseComponent::TopicSchema(const std::string& topic, const json& body) const {
  return BareSchema("/" + instance_ + "/" + topic, body);
}

// Request and response schema share one id, and their order in the definition tells them apart. An
// empty response body leaves a schema of just "$id" and "$schema", which accepts anything.
void BaseComponent::AddService(const std::string& name, const json& request, const json& response,
                               types::CallableHandler handler, bool hidden) {
  const std::string id = "/" + instance_ + "/" + name;
  json req = request;
  // The mark goes into the request schema only. It overwrites a "hidden" that the body may have
  // brought, so the argument decides.
  req["hidden"] = hidden;
  ojson reqDoc = {{"$id", id}, {"$schema", kDraft07}};
  for (const auto& [k, v] : req.items()) {
    reqDoc[k] = v;
  }
  ojson respDoc = {{"$id", id}, {"$schema", kDraft07}};
  for (const auto& [k, v] : response.items()) {
    respDoc[k] = v;
  }
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {canonical_json::LenientDump(reqDoc), canonical_json::LenientDump(respDoc)};
  AddCallableDefinition(name, {definition, std::move(handler)});
}

namespace {

// One subscription to a produced topic, fed in rounds: each asks the
// producer for a message and emits it, waits the emission's NextReadyIn and
// then, with a change signal and unless the subscribers take unchanged
// values, for the next change. The waits are a timer and a callback on the
// signal, and the rounds run on a worker that holds a thread only while one
// runs, so a subscription between rounds (one that wants nothing before
// its end, for one) holds no thread.
class ProducedSubscription {
 public:
  // Without a change group the rounds follow the subscriber's interval alone. With one, the
  // subscription registers here, before its first round, so a change between the two is not
  // missed. The group is held as a plain pointer by the callers and has to outlive the
  // advertisement.
  ProducedSubscription(Context sub, types::TelemetryEmitCallback emit, types::TelemetryMessageProducer producer,
                       types::PendingUpdateGroup* changed)
      : sub_(std::move(sub)), emit_(std::move(emit)), producer_(std::move(producer)) {
    if (changed != nullptr) {
      auto [pending, unregister] = changed->Add();
      changed_ = std::move(pending);
      remove_ = std::move(unregister);
    }
  }
  // The order matters. End stops the timer and bars new waits, then the cancel callback and the
  // worker are waited for, and only when no round can set onChange_ any more is it cleared.
  // Clearing it under the lock cannot deadlock, as its callback does not take mu_.
  ~ProducedSubscription() {
    End();
    onEnd_.reset();  // waits for an end under way
    rounds_.Finish();
    const core::MutexLock lock(mu_);
    onChange_.reset();
  }
  ProducedSubscription(const ProducedSubscription&) = delete;
  ProducedSubscription& operator=(const ProducedSubscription&) = delete;

  // Apart from the constructor, because the callback may run at once when the context is already
  // cancelled. The round posted after it then finds the subscription ended and does nothing.
  void Start() {
    onEnd_ = sub_.on_cancel([this] { End(); });
    Post();
  }
  bool Ended() {
    const core::MutexLock lock(mu_);
    return ended_;
  }

 private:
  // A wait this long is a wait for the end.
  static constexpr std::chrono::nanoseconds kForever = std::chrono::hours(24 * 365);

  // Called from the change callback, which can run while mu_ is held, so it must not take that
  // lock.
  void Post() {
    (void)rounds_.Send([this] { Round(); });
  }

  // Reached from the cancel callback and from the destructor; the first call does the work and
  // later ones return.
  void End() {
    std::function<void()> remove;
    {
      const core::MutexLock lock(mu_);
      if (ended_) {
        return;
      }
      // Set under the lock before the timer is stopped. A round either armed the timer before
      // this, and the stop below ends it, or it sees the flag and does not arm it.
      ended_ = true;
      // Moved out so that the group's code runs without mu_ held and cannot lock against a round.
      remove = std::move(remove_);
    }
    timer_.stop();
    if (remove) {
      remove();
    }
  }

  // On the worker.
  void Round() {
    if (Ended()) {
      return;
    }
    // Before the producer and not after it: a change that comes while the message is being built
    // then stays signalled and brings another round, where a later reset would wipe it out.
    if (changed_) {
      changed_->Reset();
    }
    // With no message nothing is emitted, and the wait and the setting of the round before stay in
    // force.
    if (auto message = producer_()) {
      const types::EmissionResult result = emit_(std::move(message));
      last_ = result.NextReadyIn;
      unchanged_ = result.EmitUnchanged;
    }
    // A zero or negative wait has passed already, so the timer is left out and the worker goes
    // straight on.
    if (last_ <= std::chrono::nanoseconds::zero()) {
      AfterWait();
      return;
    }
    // Held over the check and the arming together, so that End cannot fall between them and leave
    // a timer running. A wait of a year or more arms nothing and leaves the subscription idle
    // until its end.
    const core::MutexLock lock(mu_);
    if (!ended_ && last_ < kForever) {
      // The timer only posts to the worker. The wait and the unchanged setting are thus touched by
      // the worker alone and need no lock.
      timer_.reset(std::chrono::duration_cast<core::Timer::Clock::duration>(last_),
                   [this] { (void)rounds_.Send([this] { AfterWait(); }); });
    }
  }

  // On the worker: the round's wait has passed.
  void AfterWait() {
    // Without a signal, or for subscribers that want unchanged values too, time alone starts the
    // next round.
    if (!changed_ || unchanged_) {
      Post();
      return;
    }
    // The lock is held while the callback is registered and may even run, which works because Post
    // takes no lock. The round it posts waits its turn on the worker.
    const core::MutexLock lock(mu_);
    if (!ended_) {
      // Runs at once when the signal has fired meanwhile.
      onChange_ = changed_->Pending().on_cancel([this] { Post(); });
    }
  }

  const Context sub_;
  const types::TelemetryEmitCallback emit_;
  const types::TelemetryMessageProducer producer_;
  // Set in the constructor and not changed afterwards, so the rounds read it without the lock;
  // null for a topic without a change signal.
  std::shared_ptr<types::PendingUpdate> changed_;
  std::chrono::nanoseconds last_{0};  // the rounds'
  bool unchanged_ = false;            // the rounds'
  core::Mutex mu_;
  bool ended_ TARVO_GUARDED_BY(mu_) = false;
  std::function<void()> remove_ TARVO_GUARDED_BY(mu_);
  CancelCallback onChange_ TARVO_GUARDED_BY(mu_);
  core::Timer timer_;
  core::Serial rounds_{"diag-topic"};
  CancelCallback onEnd_;
};

// The live subscriptions of one produced topic; those that ended are let go
// when the next comes, or with the advertisement.
class ProducedSubscriptions {
 public:
  // Also the place where ended subscriptions are cleared away, so a topic that people come and go
  // from does not pile them up.
  void Add(const Context& sub, types::TelemetryEmitCallback emit, const types::TelemetryMessageProducer& producer,
           types::PendingUpdateGroup* changed) {
    if (sub.done()) {
      return;
    }
    // Made before the lock is taken, since the constructor calls into the change group.
    auto fresh = std::make_unique<ProducedSubscription>(sub, std::move(emit), producer, changed);
    // Outlives the locked block on purpose of order: the destructor of a subscription waits for
    // its running round, and that wait happens here after mu_ has been released.
    std::vector<std::unique_ptr<ProducedSubscription>> ended;
    {
      const core::MutexLock lock(mu_);
      for (auto it = live_.begin(); it != live_.end();) {
        if ((*it)->Ended()) {
          ended.push_back(std::move(*it));
          it = live_.erase(it);
        } else {
          ++it;
        }
      }
      live_.push_back(std::move(fresh));
      // Started while the lock is held. If the context ended during Start, another Add could
      // otherwise find the entry ended and destroy it while Start is still running.
      live_.back()->Start();
    }
  }

 private:
  core::Mutex mu_;
  std::vector<std::unique_ptr<ProducedSubscription>> live_ TARVO_GUARDED_BY(mu_);
};

}  // namespace

// Each subscription has a worker of its own and calls its copy of the producer there, so a
// producer can run for several subscribers at the same time and must guard what it shares.
void BaseComponent::AdvertiseProduced(const Context& ctx, const std::string& topic, const std::string& schema,
                                      types::TelemetryMessageProducer producer, types::PendingUpdateGroup* changed) {
  // Owned by the subscribe callback: the subscriptions live as long as the advertisement holds
  // that callback, and end when it is let go.
  auto subscriptions = std::make_shared<ProducedSubscriptions>();
  Advertise(
      ctx, topic,
      [producer = std::move(producer), changed, subscriptions](const Context& sub, const types::TarvoURI&,
                                                               types::TelemetryEmitCallback emit) {
        subscriptions->Add(sub, std::move(emit), producer, changed);
      },
      {[schema](types::TelemetryEndpointConfig& c) { c.ApplyJSONSchema(schema); },
       [](types::TelemetryEndpointConfig& c) { c.ApplyDefaultInterval(kTopicDefaultInterval); },
       [](types::TelemetryEndpointConfig& c) { c.ApplyMinInterval(kTopicMinInterval); }});
}

// Controls answer at once through the returned result, where the services of the same names answer
// through a response queue. A failed control carries its text twice, in the ack and as the error.
void BaseComponent::bootstrapControls() {
  SetControlHandler("ping", [](const std::shared_ptr<types::ControlMessage>&) {
    // The count goes out as an unsigned number, so a clock before 1970 shows as a very large value
    // and not as a negative one.
    const json timestamp = {{"timestamp", static_cast<std::uint64_t>(UnixNanosWrapped(time::Now()))}};
    return embedded_types::ControllableResult{Ack(true, canonical_json::LenientDump(timestamp)), std::nullopt};
  });
  // One handler for two names. It uses the component's logger through `this`, so the component
  // must outlive its registered controls.
  auto echo = [this](const std::shared_ptr<types::ControlMessage>& message) {
    auto local = message->Endpoint()->ToLocal();
    if (!local) {
      Error error("failed to parse message local endpoint", local.error());
      return embedded_types::ControllableResult{Ack(false, error.what()), error};
    }
    Log.info("received message at test/echo endpoint", {{"endpoint", *local}, {"payload", message->Payload()}});
    return embedded_types::ControllableResult{Ack(true, message->Payload()), std::nullopt};
  };
  SetControlHandler("test", echo);
  SetControlHandler("echo", echo);
  SetControlHandler("true", [](const std::shared_ptr<types::ControlMessage>&) {
    return embedded_types::ControllableResult{Ack(true, "true"), std::nullopt};
  });
  // Fails by design, for trying out the error path of a caller; the payload becomes the error
  // text, and "false" stands in for an empty one.
  SetControlHandler("false", [](const std::shared_ptr<types::ControlMessage>& message) {
    const std::string text = message->Payload().empty() ? "false" : message->Payload();
    return embedded_types::ControllableResult{Ack(false, text), Error(text)};
  });
}

// The longer handlers follow one pattern: close the queue on return, report progress, stop the
// progress, then give exactly one result or error. Stopping first keeps a progress message from
// following the final answer.
void BaseComponent::bootstrapServices() {
  const json timestampObject = {{"type", "object"}, {"properties", {{"timestamp", {{"type", "integer"}}}}}};
  AddService("ping", kNull, kAny,
             [](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                types::CallableResponseQueue responses) {
               CloseOnReturn closing{responses};
               auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
               helper->SetProgressMessage("handling ping request...");
               const json timestamp = {{"timestamp", static_cast<std::uint64_t>(UnixNanosWrapped(time::Now()))}};
               helper->StopProgress();
               helper->ReportResult(canonical_json::LenientDump(timestamp));
             });
  AddService("echo", kAny, kAny,
             [this](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                    types::CallableResponseQueue responses) {
               CloseOnReturn closing{responses};
               auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
               helper->SetProgressMessage("handling echo request...");
               // Builds the endpoint from the instance name, as the request is not asked for its
               // own address here.
               Log.info("received message at test/echo endpoint",
                        {{"endpoint", "/" + instance_ + "/echo"}, {"payload", request->Payload()}});
               helper->StopProgress();
               helper->ReportResult(request->Payload());
             });
  // The last argument hides this service and "false" below it; both answer without progress
  // messages.
  AddService(
      "true", kNull, json::object(),
      [](const Context& ctx, std::shared_ptr<types::CallableRequest> request, types::CallableResponseQueue responses) {
        CloseOnReturn closing{responses};
        servicehelpers::SendServiceResponseSuccess(ctx, request->TxID(), "", responses);
      },
      true);
  AddService(
      "false", {{"type", json::array({"null", "string"})}}, json::object(),
      [](const Context& ctx, std::shared_ptr<types::CallableRequest> request, types::CallableResponseQueue responses) {
        CloseOnReturn closing{responses};
        servicehelpers::SendServiceResponseFailed(ctx, request->TxID(),
                                                  request->Payload().empty() ? "false" : request->Payload(), responses);
      },
      true);
  AddService("robot/token/refresh", kNull, json::object(),
             [this](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                    types::CallableResponseQueue responses) {
               CloseOnReturn closing{responses};
               auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
               helper->SetProgressMessage("refreshing token...");
               // Looks in the component's own context and not in the request's `ctx`, which is
               // used for the answer. The lookup is made for each call, so an identity registered
               // later is found.
               auto robot = RobotAuthOf(Ctx);
               // A missing identity becomes a failed Status, so it is answered on the same path as
               // a refresh that failed.
               Status refreshed = robot != nullptr ? robot->ForceTokenRefresh() : Status(Fail("no robot identity"));
               helper->StopProgress();
               if (!refreshed) {
                 helper->ReportError(refreshed.error());
                 return;
               }
               helper->ReportResult("");
             });
  AddService("component-manager/reset",
             {{"type", "object"}, {"properties", {{"name", {{"type", "string"}, {"default", "component:name"}}}}}},
             json::object(),
             [this](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                    types::CallableResponseQueue responses) {
               CloseOnReturn closing{responses};
               auto parsed = canonical_json::Parse(request->Payload());
               std::string name;
               // A name of another type is treated like a missing one: {"name": "x:y"} gives
               // "x:y", while {"name": 5}, {} and null go on with an empty name. A list, a number
               // or text that does not parse is refused below.
               if (parsed && parsed->is_object() && parsed->contains("name") && (*parsed)["name"].is_string()) {
                 name = (*parsed)["name"].get<std::string>();
               } else if (!parsed || !(parsed->is_object() || parsed->is_null())) {
                 servicehelpers::SendServiceResponseFailed(
                     ctx, request->TxID(),
                     "failed to unmarshal request: " +
                         (parsed ? std::string("cannot unmarshal into an object") : parsed.error().what()),
                     responses);
                 return;
               }
               auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
               helper->SetProgressMessage("resetting " + name + "...");
               // There are three outcomes. Nothing returned means that the callback has already
               // sent the answer, so a second one must not follow; otherwise the Status says
               // whether the reset worked and is answered below.
               auto reset = agent_status::ResetForCall(ctx, Ctx, name, Log, [&] {
                 helper->StopProgress();
                 helper->ReportResult("");
               });
               if (!reset) {
                 return;  // answered; the reset runs once the answer is out
               }
               helper->StopProgress();
               if (!*reset) {
                 helper->ReportError(reset->error());
                 return;
               }
               helper->ReportResult("");
             });
  // Called on the spot with "health", the key whose value may be a number or a name. The readiness
  // request is made from the result further down.
  const json statusRequest = [](const char* key) {
    return json{{"type", "object"},
                {"properties",
                 {{"id", {{"type", "string"}}},
                  {key, {{"type", json::array({"integer", "string"})}}},
                  {"reason", {{"type", "string"}}}}}};
  }("health");
  // Builds the handler for both status services, which differ only in the function that reads the
  // payload and applies it to status_.
  auto setter = [this](Status (*set)(StatusManager&, const std::string&)) {
    return [this, set](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                       types::CallableResponseQueue responses) {
      CloseOnReturn closing{responses};
      auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
      Status done = set(status_, request->Payload());
      helper->StopProgress();
      if (!done) {
        helper->ReportError(done.error());
        return;
      }
      helper->ReportResult("");
    };
  };
  AddService("robot/status/setHealth", statusRequest, json::object(), setter(&SetHealthFromRequest));
  // Copies the health request and swaps the one key, so "id" and "reason" stay the same for both
  // services.
  json readinessRequest = statusRequest;
  readinessRequest["properties"].erase("health");
  readinessRequest["properties"]["readiness"] = {{"type", json::array({"integer", "string"})}};
  AddService("robot/status/setReadiness", readinessRequest, json::object(), setter(&SetReadinessFromRequest));
}

void BaseComponent::bootstrapTelemetry(const Context& ctx) {
  // Identity and version are read once, here.
  json version = {{"version", ""}, {"build", ""}, {"release", ""}};
  // Without a Host record, or without a version in it, the three fields stay empty texts, so the
  // topic still has its full shape.
  if (auto host = FromRegistry<types::Host>(ctx)) {
    if (auto v = host->Version()) {
      version = {{"version", v->Version()}, {"build", v->Build()}, {"release", v->Release()}};
    }
  }
  // Copied into an ordered object to be sent as version, build, release; the plain json above
  // would sort them as build, release, version.
  const ojson versionRecord = {{"version", version["version"]}, {"build", version["build"]}, {"release", version["release"]}};
  const json strings3 = {{"type", "object"},
                         {"properties", {{"version", {{"type", "string"}}}, {"build", {{"type", "string"}}}, {"release", {{"type", "string"}}}}}};
  AdvertiseProduced(ctx, "host/version", TopicSchema("host/version", strings3), [versionRecord] { return Message(versionRecord); });

  ojson tenant = {{"callsign", ""}, {"project", ""}};
  // Like the version, the tenant is copied into its producer, so a change in the registry after
  // this point does not show in the topic.
  if (auto t = FromRegistry<types::Tenant>(ctx)) {
    tenant = {{"callsign", t->Callsign()}, {"project", t->Project()}};
  }
  AdvertiseProduced(ctx, "robot/id",
                    TopicSchema("robot/id", {{"type", "object"},
                                             {"properties", {{"callsign", {{"type", "string"}}}, {"project", {{"type", "string"}}}}}}),
                    [tenant] { return Message(tenant); });
  // Unlike the identity above, this is looked up for each message, because a refresh moves the
  // expiry. Without an identity the topic still answers, with the time that kNoTokenExpiry stands
  // for.
  AdvertiseProduced(ctx, "robot/token",
                    TopicSchema("robot/token", {{"type", "object"}, {"properties", {{"expiry", {{"type", "string"}}}}}}),
                    [this] {
                      auto robot = RobotAuthOf(Ctx);
                      const std::int64_t expiry = robot != nullptr ? robot->GetTokenExpiry() : auth::kNoTokenExpiry;
                      return Message(ojson{{"expiry", LocalRFC3339(expiry)}});
                    });

  // The up time counts from this call, that is from the start of RunBase, and not from the start
  // of the process.
  const auto origin = time::Now();
  const json integer = {{"type", "integer"}};
  AdvertiseProduced(ctx, "clock/timezone", BareSchema("clock/timezone", {{"type", "string"}}),
                    [] { return Message(json(time::Default().GetFormattedTimeZone())); });
  AdvertiseProduced(ctx, "clock/upTime", BareSchema("clock/upTime", integer), [origin] {
    return Message(json((time::Now() - origin).count()), Mime("duration"));
  });
  // Reads WallClock, while "clock/realTime" below reads time::Now: two different clocks, to be
  // kept apart when either producer is changed.
  AdvertiseProduced(ctx, "clock/systemTime", BareSchema("clock/systemTime", integer), [] {
    return Message(json(UnixNanosWrapped(WallClock::now())), Mime("time.local"));
  });
  AdvertiseProduced(ctx, "clock/realTime", BareSchema("clock/realTime", integer),
                    [] { return Message(json(UnixNanosWrapped(time::Now())), Mime("time.local")); });
  AdvertiseProduced(ctx, "clock/sync/statusOk", BareSchema("clock/sync/statusOk", {{"type", "boolean"}}),
                    [] { return Message(json(time::Default().GetClockSyncOk())); });
  AdvertiseProduced(ctx, "clock/sync/last", BareSchema("clock/sync/last", integer), [] {
    return Message(json(UnixNanosWrapped(time::Default().GetLastSyncTime())), Mime("time.local"));
  });
  AdvertiseProduced(ctx, "clock/sync/next", BareSchema("clock/sync/next", integer), [] {
    return Message(json(UnixNanosWrapped(time::Default().GetNextSyncTime())), Mime("time.local"));
  });
  AdvertiseProduced(ctx, "clock/offset", BareSchema("clock/offset", integer),
                    [] { return Message(json(time::Default().GetClockOffset().count()), Mime("duration")); });
  AdvertiseProduced(ctx, "clock/offsetRaw", BareSchema("clock/offsetRaw", integer),
                    [] { return Message(json(time::Default().GetFilterStats().RawOffset), Mime("duration")); });
  // This topic and the next have no producer: a value is sent only from the callback below when
  // the wall clock changes. Either endpoint may be null, which the callback checks. It is
  // registered under a fixed key, by which RunBase takes it away again.
  auto lastChanged = AdvertisePassive(ctx, "clock/wallClockLastChanged",
                                      {[s = BareSchema("clock/wallClockLastChanged", integer)](
                                           types::TelemetryEndpointConfig& c) { c.ApplyJSONSchema(s); }});
  auto difference = AdvertisePassive(ctx, "clock/wallClockChangedDifference",
                                     {[s = BareSchema("clock/wallClockChangedDifference", integer)](
                                          types::TelemetryEndpointConfig& c) { c.ApplyJSONSchema(s); }});
  (void)time::Default().AddOnWallClockChangeCallback(kWallClockCallbackKey, [lastChanged, difference] {
    // One call gives both the flag and the size of the step, so the two topics describe the same
    // change.
    const auto [changed, by] = time::Default().HasWallClockChanged();
    if (!changed || lastChanged == nullptr || difference == nullptr) {
      return;
    }
    (void)lastChanged->Emit(Message(json(UnixNanosWrapped(time::Now())), Mime("time.local")));
    (void)difference->Emit(Message(json(by.count()), Mime("duration")));
  });

  // The shape of one contribution, used for the health list and for the readiness list alike.
  const json record = {{"type", "object"},
                       {"properties",
                        {{"id", {{"type", "string"}}},
                         {"component", {{"type", "string"}}},
                         {"value", {{"type", "integer"}}},
                         {"reason", {{"type", "string"}}},
                         {"active", {{"type", "boolean"}}}}}};
  // The change signal makes this topic send when the status changes instead of repeating it at
  // each interval, unless the subscriber takes unchanged values. The signal belongs to status_,
  // which lives as long as the component.
  AdvertiseProduced(ctx, "robot/status",
                    TopicSchema("robot/status", {{"type", "object"},
                                                 {"properties", {{"health", integer}, {"readiness", integer}}}}),
                    [this] { return Message(StatusJSON(*status_.GetRobotStatus())); }, &status_.StatusChanged());
  AdvertiseProduced(ctx, "robot/status/contributors",
                    TopicSchema("robot/status/contributors",
                                {{"type", "object"},
                                 {"properties",
                                  {{"health", {{"type", "array"}, {"items", record}}},
                                   {"readiness", {{"type", "array"}, {"items", record}}}}}}),
                    [this] { return Message(ContributorsJSON(status_.SnapshotStatusContributors())); },
                    &status_.ContributorsChanged());
}

// Runs from the ticker that RunBase starts, once a second. It collects the traffic of each
// networker, adds up the total and syncs the record, its text form and the gRPC statistics to
// instrumentation endpoints.
void BaseComponent::publishBandwidth() {
  auto instr = Instrumentation();
  if (instr == nullptr) {
    return;
  }
  NetworkBandwidth record;
  // One moment for the whole pass, so that the rates of all members, the gRPC ones too, refer to
  // the same instant and can be added up.
  const auto now = WallClock::now();
  dependency::group::GetAll<networker::Networker>(Ctx)([&](const std::shared_ptr<networker::Networker>& member) {
    const auto stats = member->Stats(now);
    auto name = member->ComponentName();
    // Members without a name share the empty key, and of two with the same key the later one
    // replaces the earlier.
    record.components[name != nullptr ? name->String() : std::string()] =
        BandwidthStats{{stats.Sent.Rate, stats.Received.Rate}, {stats.Sent.Total, stats.Received.Total}};
    return true;
  });
  // Summed from the finished map and not while collecting, so the total is the sum of the entries
  // that the record shows.
  for (const auto& [name, s] : record.components) {
    record.agg.rate.up += s.rate.up;
    record.agg.rate.down += s.rate.down;
    record.agg.transferred.up += s.transferred.up;
    record.agg.transferred.down += s.transferred.down;
  }
  instr->Endpoint("network/bandwidth")->Sync(json(BandwidthJSON(record)));
  instr->Endpoint("network/bandwidthSummary")->Sync(BandwidthSummary(record));
  dependency::group::GetAll<networker::GRPCNetworker>(Ctx)(
      [&](const std::shared_ptr<networker::GRPCNetworker>& member) {
        auto name = member->ComponentName();
        // The endpoint is named after the component, so ID "a" and name "b" give
        // "network/grpc/a_b"; a member without a name has no topic to go to and is passed over.
        if (name != nullptr) {
          instr->Endpoint(fmt::format("network/grpc/{}_{}", name->ID(), name->Name()))->Sync(json(member->GRPCStats(now)));
        }
        return true;
      });
}

void BaseComponent::PublishInstrumentation(const instrumentation::EndpointPtr& endpoint,
                                           const instrumentation::Value& value) {
  // Every value of every endpoint comes here, once a second for the synced
  // ones: the schema is rendered only for a topic not yet advertised, and no
  // message is built for a topic nobody subscribes to.
  const std::string topic = endpoint->Topic();
  auto passive = AdvertisedPassive(topic);
  // The first value of a topic advertises it, even when that value is then dropped for want of a
  // subscriber: the topic has to exist before anyone can subscribe.
  if (passive == nullptr) {
    const std::string schema = endpoint->Schema("/" + instance_);
    std::vector<types::TelemetryAdvertisementOption> options;
    // An endpoint without a schema is advertised without the option, so no empty schema is set.
    if (!schema.empty()) {
      options.push_back([schema](types::TelemetryEndpointConfig& c) { c.ApplyJSONSchema(schema); });
    }
    passive = AdvertisePassive(Ctx, topic, std::move(options));
  }
  // The advertisement may have failed, so the null check has to be repeated after it.
  if (passive == nullptr || !passive->Subscribed()) {
    return;
  }
  // Null is sent as an empty payload and not as the text "null", which keeps "no value" apart from
  // a JSON value.
  if (value.is_null()) {
    (void)passive->Emit(types::NewTelemetryMessage(types::NewEncodedPayload("", types::JSONPayloadCodec)));
    return;
  }
  (void)passive->Emit(Message(value));
}

// Runs for the life of the component: it returns only after `ctx` has ended and the work started
// here has been stopped, and the end of the context counts as success.
Status BaseComponent::RunBase(const Context& ctx, ComponentBehavior& behaviour) {
  bootstrapControls();
  bootstrapServices();
  bootstrapTelemetry(ctx);
  // A status each second, at the moments the agent's other once-a-second
  // work shares.
  bandwidth_ = std::make_unique<core::Ticker>(std::chrono::seconds(1), [this] { publishBandwidth(); },
                                              core::Ticker::Phase::kShared);
  // The hooks come after the built-in endpoints are registered, so the behaviour finds them in
  // place. The ticker is already running by then, so bandwidth can be published while the hooks
  // are still at work.
  behaviour.BootstrapControls(*this);
  behaviour.BootstrapServices(*this);
  behaviour.BootstrapTelemetry(*this);
  behaviour.BootstrapInstrumentation(*this);

  std::unique_ptr<StatusPolling> polling;
  // The status configuration is read once, here. A behaviour that sets polling through
  // ApplyStatusConfig has to do so in its hooks or earlier; a later call does not start any
  // polling.
  if (auto config = status_.Config(); !config.polling.empty()) {
    StatusPollingDeps deps;
    deps.instanceName = instance_;
    if (auto builder = FromRegistry<types::TarvoURIBuilder>(ctx)) {
      deps.builder = builder->Copy();
    }
    auto subscriber = types::NewSubscriber(ctx);
    deps.subscribe = [subscriber](const Context& sub, const std::string& id, const types::TarvoURI& pattern,
                                  types::TelemetryCallback cb) { return subscriber->Subscribe(sub, id, pattern, std::move(cb)); };
    // Weak, so that the polling's callback does not keep the registry alive. When the registry or
    // its router is gone, there is nothing left to unsubscribe from and the call does nothing.
    std::weak_ptr<dependency::Registry> weak = dependency::FromContext(ctx);
    deps.unsubscribe = [weak](const std::string& id) {
      if (auto r = weak.lock()) {
        if (auto router = dependency::GetFromRegistry<types::InwardTelemetryRouter>(*r)) {
          router->UnsubscribeAll(id);
        }
      }
    };
    deps.log = Log;
    // Works on status_ by reference, so it must be stopped before that is waited for and
    // destroyed.
    polling = std::make_unique<StatusPolling>(ctx, status_, std::move(deps), config.polling);
  }

  ctx.wait();
  // Polling goes first, as it feeds the status manager that is waited for last; then the ticker
  // and the clock callback, both of which would otherwise go on after this method has returned.
  if (polling != nullptr) {
    polling->Stop();
  }
  bandwidth_.reset();
  time::Default().RemoveOnWallClockChangeCallback(kWallClockCallbackKey);
  status_.Wait();
  return {};
}

}  // namespace tarvo::diag
