/*
 * Derives robot health and readiness contributions from telemetry by running configured JavaScript
 * expressions. The parsers turn the settings JSON into a StatusConfig, whose polling rules the
 * StatusPolling constructor splits into a health and a readiness half, each with its own
 * subscription, interpreter and watchdog timer. A delivery runs through Half::handle, which
 * re-arms the watchdog, decodes the payload, evaluates the expression and passes the result to
 * onValue; a watchdog that runs out calls onStale instead. Failures on that path are logged and
 * leave the contribution as it was. Stop silences the halves before it unsubscribes them.
 */
#include "internal/diag/status-polling/status_polling.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/services_json.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "corelib/duration/duration.h"
#include "corelib/js/host_json.h"
#include "corelib/js/js.h"
#include "nodeshim/vm/host_value.h"

namespace tarvo::diag {

namespace {

using nlohmann::json;

// The expression's result as the status parsers read it: numbers and texts
// as they are; anything else as a value they refuse.
json ResultToJSON(const vm::HostValue& value) {
  switch (value.kind()) {
    case vm::HostValue::Kind::kInt: return value.integer();
    case vm::HostValue::Kind::kFloat: return value.number();
    case vm::HostValue::Kind::kString: return value.string();
    case vm::HostValue::Kind::kBool: return value.boolean();
    case vm::HostValue::Kind::kNull: return nullptr;
    default: return value.DebugString();
  }
}

// An absent key and an explicit null both read as an empty text, which the StatusPolling
// constructor later takes as an incomplete half and skips. Another type, such as the number 5,
// fails with the key in the message.
Result<std::string> StringMember(const json& rule, const char* key) {
  auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail("{}: cannot unmarshal {} into a string", key, it->type_name());
  }
  return it->get<std::string>();
}

// Absent and null read as zero, and arm() takes zero as no watchdog. The accepted forms are those
// of types::DurationFromJSON: "2s" is two seconds, while a bare 2 is two nanoseconds.
Result<std::chrono::nanoseconds> DurationMember(const json& rule, const char* key) {
  auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) {
    return std::chrono::nanoseconds(0);
  }
  auto d = types::DurationFromJSON(*it);
  if (!d) return Fail(std::move(d.error()));
  return d->value;
}

// Stops at the first bad member, texts before durations, so one error is reported even when
// several members are wrong. Keys it does not look up are ignored here, although the schema below
// forbids them.
Result<StatusPollConfig> ParseRule(const json& rule) {
  if (!rule.is_object()) {
    return Fail("cannot unmarshal {} into a polling rule", rule.type_name());
  }
  StatusPollConfig out;
  // Each key is paired with the address of the member it fills, so a new text member needs just
  // one more pair here, plus its entry in the schema.
  for (auto [key, into] : {std::pair{"healthSource", &out.healthSource}, std::pair{"healthValue", &out.healthValue},
                           std::pair{"readinessSource", &out.readinessSource},
                           std::pair{"readinessValue", &out.readinessValue}}) {
    auto v = StringMember(rule, key);
    if (!v) return Fail(std::move(v.error()));
    *into = std::move(*v);
  }
  auto health = DurationMember(rule, "healthTimeout");
  if (!health) return Fail(std::move(health.error()));
  out.healthTimeout = *health;
  auto readiness = DurationMember(rule, "readinessTimeout");
  if (!readiness) return Fail(std::move(readiness.error()));
  out.readinessTimeout = *readiness;
  return out;
}

}  // namespace

Result<StatusConfig> ReadStatusSettings(const json& settings) {
  if (!settings.is_object()) {
    return Fail("failed to unmarshal settings: cannot unmarshal {} into the settings", settings.type_name());
  }
  // A missing section gives an empty config at once; a section that is present but null takes the
  // path through ParseStatusConfig to the same result.
  auto it = settings.find("status");
  if (it == settings.end()) {
    return StatusConfig{};
  }
  auto status = ParseStatusConfig(*it);
  if (!status) {
    return Fail(status.error(), "failed to unmarshal settings");
  }
  return status;
}

Result<StatusConfig> ParseStatusConfig(const json& section) {
  StatusConfig out;
  if (section.is_null()) {
    return out;
  }
  if (!section.is_object()) {
    return Fail("cannot unmarshal {} into the status settings", section.type_name());
  }
  // The raw value is stored before parsing, and a parse failure is not an error: "bad" leaves
  // rawDefaultHealth as "bad" and defaultHealth unset, while the rest of the section is still
  // read. The readiness default below works the same way.
  if (auto it = section.find("defaultHealth"); it != section.end() && !it->is_null()) {
    out.rawDefaultHealth = *it;
    if (auto h = types::ParseRobotHealth(*it)) {
      out.defaultHealth = *h;
    }
  }
  if (auto it = section.find("defaultReadiness"); it != section.end() && !it->is_null()) {
    out.rawDefaultReadiness = *it;
    if (auto r = types::ParseRobotReadiness(*it)) {
      out.defaultReadiness = *r;
    }
  }
  if (auto it = section.find("polling"); it != section.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("polling: cannot unmarshal {} into an object", it->type_name());
    }
    // One malformed rule fails the whole section, so the caller gets either every rule or none.
    for (const auto& [name, rule] : it->items()) {
      auto parsed = ParseRule(rule);
      if (!parsed) return Fail(std::move(parsed.error()));
      out.polling.emplace(name, std::move(*parsed));
    }
  }
  return out;
}

// nlohmann turns a brace list made up of [text, value] pairs into an object, which is how the
// nested lists below become schema objects. Unknown keys are refused inside a rule but not at the
// top level. Keep the members in step with ParseRule and ParseStatusConfig.
nlohmann::ordered_json StatusConfigSchema() {
  using O = nlohmann::ordered_json;
  const O intOrString = {{"type", O::array({"integer", "string"})}};
  const O numberOrString = {{"type", O::array({"number", "string"})}};
  const O str = {{"type", "string"}};
  O rule = {{"type", "object"},
            {"properties",
             {{"healthSource", str},
              {"healthValue", str},
              {"healthTimeout", numberOrString},
              {"readinessSource", str},
              {"readinessValue", str},
              {"readinessTimeout", numberOrString}}},
            {"additionalProperties", false}};
  O polling = {{"type", "object"}, {"patternProperties", {{".*", rule}}}};
  return O{{"type", "object"},
           {"properties", {{"polling", polling}, {"defaultHealth", intOrString}, {"defaultReadiness", intOrString}}}};
}

// One running rule half.
struct StatusPolling::Half : std::enable_shared_from_this<Half> {
  std::string rule;
  std::string kind;  // "health" or "readiness"
  std::string expression;
  // Zero or less means that the half has no watchdog and its last contribution stands however long
  // the source is silent.
  std::chrono::nanoseconds timeout{0};
  logging::Logger log;
  // Parses the expression's result and sets the contribution, or warns.
  std::function<void(const json&)> onValue;
  // Reverts the contribution to 0 with the stale reason.
  std::function<void()> onStale;

  core::Mutex lock;  // one evaluation at a time
  std::unique_ptr<js::JSHelper> helper TARVO_GUARDED_BY(lock);
  // Goes from false to true once and stays there; handle() checks it under the lock, so a late
  // delivery cannot create a new interpreter after stop() took the old one.
  bool stopped TARVO_GUARDED_BY(lock) = false;

  // Separate from lock so that a new message can re-arm the watchdog while an earlier one is still
  // being evaluated, which may take up to kStatusEvalDeadline.
  core::Mutex timerLock;
  bool timerStopped TARVO_GUARDED_BY(timerLock) = false;
  core::Timer watchdog;

  // Restarts the countdown from now. The constructor calls it once so that a source that never
  // sends also goes stale, and handle() calls it for each message.
  void arm() {
    if (timeout <= std::chrono::nanoseconds(0)) {
      return;
    }
    core::MutexLock l(timerLock);
    if (timerStopped) {
      return;
    }
    // The timer is a member of the half, so a strong pointer in its callback would keep the half
    // alive through itself. The callback must not take timerLock either: stop() holds that lock
    // while it waits for a callback in progress.
    std::weak_ptr<Half> weak = weak_from_this();
    watchdog.reset(timeout, [weak] {
      if (auto h = weak.lock()) {
        h->log.debug("status polling: source went stale, reverting to Unknown",
                     {{"rule", h->rule}, {"timeout", duration::Format(h->timeout)}});
        h->onStale();
      }
    });
  }

  void warn(const char* text, const Error& error) { log.warn(text, {{"rule", rule}, {"error", error}}); }

  // Runs one delivery from raw message to contribution. A null message returns before arm() and so
  // does not count as a sign of life. Every later failure logs a warning with the rule's name and
  // returns without calling onValue.
  void handle(const Context& ctx, const types::TelemetryMessagePtr& message) {
    if (message == nullptr) {
      return;
    }
    arm();  // any message is a sign of life, even one that fails below
    auto bytes = message->Payload() != nullptr ? message->Payload()->Bytes(types::JSONPayloadCodec)
                                               : Result<types::Bytes>(Fail("message without payload"));
    if (!bytes) {
      warn("status polling: failed to read payload bytes", bytes.error());
      return;
    }
    auto value = canonical_json::Parse(*bytes);
    if (!value) {
      warn("status polling: failed to unmarshal payload", value.error());
      return;
    }
    // Taken after decoding, so just the interpreter work is serialized. It is held until onValue
    // returns, which makes stop() wait for a contribution that is being set.
    core::MutexLock l(lock);
    if (stopped) {
      return;
    }
    if (helper == nullptr) {
      helper = js::NewPureJSHelper(std::make_shared<js::SimpleJSTransformCache>());
    }
    if (Status s = helper->Import("msg", js::HostValueFromJson(*value)); !s) {
      warn("status polling: failed to import msg into JS VM", s.error());
      return;
    }
    // The limit is derived from the rule's context and bounds a runaway expression such as an
    // endless loop, which would otherwise hold the lock and block both later messages and stop().
    auto [limited, cancel] = WithTimeout(ctx, kStatusEvalDeadline);
    auto result = helper->Eval(limited, expression);
    cancel();
    if (auto e = result->Error()) {
      warn("status polling: failed to evaluate JS expression", *e);
      return;
    }
    auto out = result->AsInterface();
    if (!out) {
      warn("status polling: failed to read JS result", out.error());
      return;
    }
    onValue(ResultToJSON(*out));
  }

  // Ends the watchdog first and the interpreter second. It can run twice, from an explicit Stop
  // and again from the destructor; the second pass finds no helper left.
  void stop() {
    {
      core::MutexLock l(timerLock);
      // Set under the same lock that arm() takes, so a delivery still in progress cannot start the
      // timer again once it has been stopped.
      timerStopped = true;
      watchdog.stop();  // waits for a stale callback in progress
    }
    // Declared outside the locked block so that the interpreter is destroyed after the lock is
    // released.
    std::unique_ptr<js::JSHelper> gone;
    {
      core::MutexLock l(lock);
      stopped = true;
      gone = std::move(helper);
    }
  }
};

namespace {

// Builds the onValue of a half: a value that parses is contributed with the rule's name as its
// reason, and one that does not is logged with the text in invalid, leaving the earlier
// contribution in place. The captures are copies, so the handler does not depend on the
// constructor's locals.
template <class V, class Parse>
std::function<void(const json&)> ValueHandler(std::function<void(V, const std::string&)> set, std::string rule,
                                              logging::Logger log, const char* invalid, Parse parse) {
  return [set, rule, log, invalid, parse](const json& value) {
    auto parsed = parse(value);
    if (!parsed) {
      log.warn(invalid, {{"rule", rule}, {"error", parsed.error()}});
      return;
    }
    set(*parsed, rule);
  };
}

}  // namespace

// Sets up each half in a fixed order: register the contributor, build the URI, arm the watchdog,
// subscribe. A source with a bad URI therefore still shows up as a contributor, without a
// watchdog. Neither a bad URI nor a failed subscription throws; it is logged and the loop goes on.
// Just unsubscribe is moved out of deps, as the body still reads the rest.
StatusPolling::StatusPolling(const Context& ctx, StatusManager& manager, StatusPollingDeps deps,
                             const std::map<std::string, StatusPollConfig>& rules)
    : unsubscribe_(std::move(deps.unsubscribe)) {
  for (const auto& [name, rule] : rules) {
    auto [ruleCtx, cancel] = WithCancel(ctx);
    (void)cancel;  // the rule's context ends with the component's
    struct Spec {
      const char* kind;
      // References into the rule being iterated, valid because a Spec does not outlive its pass of
      // the loop.
      const std::string& source;
      const std::string& expression;
      std::chrono::nanoseconds timeout;
    };
    for (const Spec& spec : {Spec{"health", rule.healthSource, rule.healthValue, rule.healthTimeout},
                             Spec{"readiness", rule.readinessSource, rule.readinessValue, rule.readinessTimeout}}) {
      // Both a source and an expression are needed. A rule that sets just the readiness pair
      // registers no health contributor at all.
      if (spec.source.empty() || spec.expression.empty()) {
        continue;
      }
      auto half = std::make_shared<Half>();
      half->rule = name;
      half->kind = spec.kind;
      half->expression = spec.expression;
      half->timeout = spec.timeout;
      half->log = deps.log;
      const std::string stale = name + " (stale)";
      if (std::string(spec.kind) == "health") {
        auto set = manager.ContributeHealth(ruleCtx, name);
        half->onValue = ValueHandler<types::RobotHealth>(set, name, deps.log,
                                                         "status polling: invalid health value from JS expression",
                                                         types::ParseRobotHealth);
        half->onStale = [set, stale] { set(types::RobotHealthUnknown, stale); };
      } else {
        auto set = manager.ContributeReadiness(ruleCtx, name);
        half->onValue = ValueHandler<types::RobotReadiness>(
            set, name, deps.log, "status polling: invalid readiness value from JS expression",
            types::ParseRobotReadiness);
        half->onStale = [set, stale] { set(types::RobotReadinessUnknown, stale); };
      }
      auto uri = deps.builder != nullptr ? deps.builder->FromLocal(spec.source)
                                         : Result<types::TarvoURI>(Fail("no URI builder in the registry"));
      if (!uri) {
        deps.log.error("status polling: failed to build URI",
                       {{"rule", name}, {"source", spec.source}, {"error", uri.error()}});
        continue;
      }
      // Stored before subscribing, so Stop also reaches a half whose subscription fails. Such a
      // half stays armed and reports itself stale once its timeout passes.
      halves_.push_back(half);
      half->arm();
      const std::string subscriber = deps.instanceName + "::status-polling::" + name + ":" + spec.kind;
      // The router's copy of the callback must not keep the half alive; a delivery after the half
      // is gone finds an empty pointer and does nothing.
      std::weak_ptr<Half> weak = half;
      Status subscribed = deps.subscribe ? deps.subscribe(ruleCtx, subscriber, *uri,
                                                          [weak, ruleCtx](const types::TelemetryMessagePtr& m) {
                                                            if (auto h = weak.lock()) {
                                                              h->handle(ruleCtx, m);
                                                            }
                                                          })
                                         : Status(Fail("no subscriber"));
      if (!subscribed) {
        deps.log.error("status polling: failed to subscribe",
                       {{"rule", name}, {"source", spec.source}, {"error", subscribed.error()}});
        continue;
      }
      // Reached after a successful subscription, so Stop lets go of just the names that were
      // really taken.
      subscribers_.push_back(subscriber);
    }
  }
}

StatusPolling::~StatusPolling() { Stop(); }

// The halves stop first, so a message that arrives before its unsubscribe call is dropped in
// handle(). Clearing the names makes a second call, such as the destructor's, unsubscribe nothing.
void StatusPolling::Stop() {
  for (const auto& h : halves_) {
    h->stop();
  }
  if (unsubscribe_) {
    for (const auto& s : subscribers_) {
      unsubscribe_(s);
    }
  }
  subscribers_.clear();
}

std::vector<std::string> StatusPolling::Subscribers() const { return subscribers_; }

}  // namespace tarvo::diag
