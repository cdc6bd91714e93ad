#include "internal/components/int/conversion/component.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/js/host_json.h"
#include "corelib/strings/format_template.h"
#include "nodeshim/vm/host_value.h"

namespace tarvo::kinds::conversion {

namespace {

using nlohmann::json;

vm::HostValue MetaToHost(const types::Metadata& meta) {
  vm::HostMap map;
  for (const auto& [k, v] : meta) {
    map.emplace(k, v);
  }
  return map;
}

Result<types::Bytes> JSONBytes(const types::TelemetryMessagePtr& message) {
  if (message->Payload() == nullptr) {
    return Fail("message without payload");
  }
  return message->Payload()->Bytes(types::JSONPayloadCodec);
}

// The endpoint's path, without its query.
std::string_view EndpointPath(std::string_view endpoint) { return endpoint.substr(0, endpoint.find('?')); }

}  // namespace

C::C()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Logs("starting transforms source", "",
                                                                   "stopping transforms source...",
                                                                   "stopped transforms source")) {}

C::~C() {
  CancelFunc cancel;
  {
    const core::MutexLock lock(mu_);
    cancel = std::move(cancel_);
  }
  cancel();
  closeGate();
}

void C::closeGate() {
  std::shared_ptr<Gate> gate;
  {
    const core::MutexLock lock(mu_);
    gate = std::move(gate_);
  }
  if (gate != nullptr) {
    const core::WriterLock lock(gate->mu);
    gate->owner = nullptr;
  }
}

void C::SetSubscribeFunction(SubscribeFunction subscribe) {
  const core::MutexLock lock(mu_);
  subscribe_ = std::move(subscribe);
}

std::map<std::string, Rule> C::Rules() {
  const core::MutexLock lock(mu_);
  std::map<std::string, Rule> out;
  for (const auto& [id, state] : rules_) {
    out.emplace(id, state->rule);
  }
  return out;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  static const json kEmpty = json::object();
  Config read;
  std::map<std::string, Rule> rules;
  Status status = ReadSettings(config.Settings != nullptr ? *config.Settings : kEmpty, read, rules);
  if (!read.name.empty()) {
    SetInstanceName(read.name);
  }
  const core::MutexLock lock(mu_);
  config_ = std::move(read);
  for (auto& [id, rule] : rules) {
    rules_[id] = std::make_shared<RuleState>(std::move(rule));
  }
  return status;
}

Status C::OnStart(const Context& ctx) {
  Log.debug("started worker thread");
  auto [subscriptions, cancel] = WithCancel(ctx);
  SubscribeFunction subscribe;
  std::map<std::string, RulePtr> rules;
  std::vector<std::string> names;
  {
    const core::MutexLock lock(mu_);
    subscribe = subscribe_;
    rules = rules_;
    cancel_ = cancel;
  }
  std::weak_ptr<dependency::Registry> weak = dependency::FromContext(ctx);
  if (!subscribe) {
    auto subscriber = types::NewSubscriber(ctx);
    subscribe = [subscriber](const Context& sub_ctx, const std::string& name, const types::TarvoURI& pattern,
                             types::TelemetryCallback cb) {
      return subscriber->Subscribe(sub_ctx, name, pattern, std::move(cb));
    };
  }
  auto gate = std::make_shared<Gate>();
  {
    const core::WriterLock lock(gate->mu);
    gate->owner = this;
  }
  {
    const core::MutexLock lock(mu_);
    gate_ = gate;
  }
  auto registry = weak.lock();
  auto shared_builder = registry ? dependency::GetFromRegistry<types::TarvoURIBuilder>(*registry) : nullptr;
  std::unique_ptr<types::TarvoURIBuilder> builder = shared_builder ? shared_builder->Copy() : nullptr;
  if (builder != nullptr) {
    builder->SetDefaultScheme("msg");
  }
  for (const auto& [id, rule] : rules) {
    if (!rule->rule.enabled) {
      continue;
    }
    // Appended, not "literal" + temporary: GCC 12 falsely warns of an overflow in that operator at -O2.
    const std::string name = std::string("/").append(InstanceName()).append("::").append(id);
    // A source with a scheme or an authority is no local path: the builder
    // refuses it and the rule stays unsubscribed.
    auto address = builder != nullptr ? builder->FromLocal(rule->rule.source)
                                      : Result<types::TarvoURI>(Fail("unable to access item in dependency registry"));
    Status subscribed = address ? subscribe(subscriptions, name, *address,
                                            [gate, rule](const types::TelemetryMessagePtr& message) {
                                              const core::ReaderLock lock(gate->mu);
                                              if (gate->owner != nullptr) {
                                                gate->owner->handle(rule, message);
                                              }
                                            })
                                : Status(Fail(address.error()));
    if (!subscribed) {
      Log.error("failed to subscribe to transform source topic",
                {{"id", id}, {"topic", rule->rule.source}, {"error", subscribed.error()}});
      continue;
    }
    names.push_back(name);
  }
  {
    // The inward router's proxy keeps its subscribers until told to let go.
    const core::MutexLock lock(mu_);
    unsubscribe_ = [weak, names = std::move(names)] {
      if (auto r = weak.lock()) {
        if (auto router = dependency::GetFromRegistry<types::InwardTelemetryRouter>(*r)) {
          for (const auto& name : names) {
            router->UnsubscribeAll(name);
          }
        }
      }
    };
  }
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  return Ok();
}

void C::OnStop() {
  CancelFunc cancel;
  std::function<void()> unsubscribe;
  {
    const core::MutexLock lock(mu_);
    cancel = std::move(cancel_);
    unsubscribe = std::move(unsubscribe_);
  }
  cancel();
  if (unsubscribe) {
    unsubscribe();
  }
  // Waits for the deliveries under way; later ones find the run over.
  closeGate();
  Log.debug("stopped worker thread");
  ClearSourceDefinitions();
  ClearSubscribers();
  const core::MutexLock lock(mu_);
  rules_.clear();
  config_.schemas.clear();
}

Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log);
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

void C::handle(const RulePtr& rule, const types::TelemetryMessagePtr& message) {
  if (message == nullptr) {
    Log.error("callback failed, received nil message");
    return;
  }
  switch (rule->rule.handler) {
    case Handler::kCustom: handleCustom(*rule, message); break;
    case Handler::kROS: handleROS(*rule, message); break;
    case Handler::kSpot: handleSpot(*rule, message); break;
    case Handler::kStatic: handleStatic(*rule); break;
  }
}

void C::handleCustom(RuleState& rule, const types::TelemetryMessagePtr& message) {
  const Rule& r = rule.rule;
  auto bytes = JSONBytes(message);
  if (!bytes) {
    Log.error("failed to get message as JSON", {{"source", r.source}, {"rule", r.id}, {"error", bytes.error()}});
    return;
  }
  auto payload = canonical_json::Parse(*bytes);
  if (!payload) {
    Log.error("failed to unmarshal message", {{"source", r.source}, {"rule", r.id}});
    return;
  }
  std::chrono::nanoseconds timeout;
  {
    const core::MutexLock lock(mu_);
    timeout = config_.parserTimeout;
  }
  Result<std::string> result = Fail("not evaluated");
  {
    auto deadline = WithTimeout(Context::Background(), timeout);
    const core::MutexLock lock(rule.mu);
    if (rule.helper == nullptr) {
      rule.helper = js::NewPureJSHelper(std::make_shared<js::SimpleJSTransformCache>());
      // Making the interpreter is not the parser's time.
      deadline.second();
      deadline = WithTimeout(Context::Background(), timeout);
    }
    const Context& limited = deadline.first;
    if (Status s = rule.helper->Import("$meta", MetaToHost(message->Meta())); !s) {
      result = Fail(Error("failed to import $meta: " + s.error().what()));
    } else if (Status m = rule.helper->Import("$msg", js::HostValueFromJson(*payload)); !m) {
      result = Fail(Error("failed to import $msg: " + m.error().what()));
    } else if (auto produce = rule.helper->Eval(limited, r.parser)->AsJSON(); !produce) {
      result = Fail(produce.error());
    } else {
      result = (*produce)();
    }
    deadline.second();
  }
  if (!result) {
    Log.error("error while evaluating message parser code", {{"rule", r.id}, {"error", result.error()}});
    return;
  }
  auto outputs = result->empty() ? Result<json>(json()) : canonical_json::Parse(*result);
  if (!outputs || !outputs->is_array()) {
    Log.error("error while retrieving result data", {{"rule", r.id}});
    return;
  }
  for (const auto& output : *outputs) {
    if (!output.is_object()) {
      Log.error("error while parsing output", {{"rule", r.id}});
      continue;
    }
    const auto value = output.find("payload");
    if (value == output.end()) {
      Log.error("'payload' not found for output", {{"output", canonical_json::LenientDump(output)}});
    }
    const auto source = output.find("source");
    if (source == output.end() || !source->is_string()) {
      // Without a topic the output has nowhere to go.
      Log.error("'source' not found for output", {{"source", canonical_json::LenientDump(output)}});
      continue;
    }
    std::optional<types::Metadata> meta;
    if (const auto m = output.find("meta"); m != output.end() && m->is_object()) {
      meta.emplace();
      for (const auto& [k, v] : m->items()) {
        if (v.is_string()) {
          (*meta)[k] = v.get<std::string>();
        }
      }
    } else {
      Log.error("'meta' not found for output", {{"output", canonical_json::LenientDump(output)}});
    }
    const json* body = value == output.end() ? nullptr : &*value;
    sendMessageIfSubscribed(
        rule,
        [body]() -> Result<std::string> {
          if (body == nullptr) {
            return std::string();
          }
          return canonical_json::LenientDump(*body);
        },
        source->get<std::string>(), std::move(meta));
  }
}

void C::handleROS(const RuleState& rule, const types::TelemetryMessagePtr& message) {
  auto bytes = JSONBytes(message);
  if (!bytes) {
    Log.error("failed to extract bytes from ros transforms message", {{"error", bytes.error()}});
    return;
  }
  std::vector<TransformOutput> outputs;
  auto skipped = ConvertROS(*bytes, rule.rule.prefix, message->Meta(), outputs);
  sendTransforms(rule, outputs, skipped);
}

void C::handleSpot(const RuleState& rule, const types::TelemetryMessagePtr& message) {
  auto bytes = JSONBytes(message);
  if (!bytes) {
    Log.error("failed to extract bytes from spot transforms message", {{"error", bytes.error()}});
    return;
  }
  for (const auto& endpoint : message->Endpoints()) {
    const std::string_view path = EndpointPath(endpoint);
    std::vector<TransformOutput> outputs;
    std::vector<Skipped> skipped;
    if (path == "/spot/robot_state/ros/odom") {
      skipped = ConvertSpotOdometry(*bytes, "ros_odom", rule.rule.prefix, message->Meta(), outputs);
    } else if (path == "/spot/robot_state/ros/vision") {
      skipped = ConvertSpotOdometry(*bytes, "ros_vision", rule.rule.prefix, message->Meta(), outputs);
    } else if (path == "/spot/robot_state/kinematic_state") {
      skipped = ConvertSpotKinematics(*bytes, rule.rule.prefix, message->Meta(), outputs);
    } else {
      continue;
    }
    sendTransforms(rule, outputs, skipped);
  }
}

void C::handleStatic(const RuleState& rule) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now().time_since_epoch()).count();
  std::vector<TransformOutput> outputs;
  auto skipped = ConvertStatic(rule.rule.settings, rule.rule.prefix, now, outputs);
  sendTransforms(rule, outputs, skipped);
}

void C::sendTransforms(const RuleState& rule, const std::vector<TransformOutput>& outputs,
                       const std::vector<Skipped>& skipped) {
  for (const auto& s : skipped) {
    Log.error(s.line, {{"rule", rule.rule.id}, {"error", s.error}});
  }
  for (const auto& o : outputs) {
    sendMessageIfSubscribed(rule, [&o] { return TransformJSON(o.transform); }, o.transform.ID, o.meta);
  }
}

void C::sendMessageIfSubscribed(const RuleState& rule, const std::function<Result<std::string>()>& payload,
                                std::string topic, std::optional<types::Metadata> meta) {
  if (topic.starts_with('/')) {
    topic.erase(0, 1);
  }
  if (GetSourceDefinition(topic) == nullptr) {
    std::string schema;
    {
      const core::MutexLock lock(mu_);
      if (const auto it = config_.schemas.find(rule.rule.payloadSchemaName); it != config_.schemas.end()) {
        schema = it->second;
      }
    }
    // Appended, not "literal" + temporary: GCC 12 falsely warns of an overflow in that operator at -O2.
    std::string formatted = strings::FormatTemplate(schema, std::string("/").append(InstanceName()).append("/").append(topic));
    if (formatted.starts_with("%!")) {
      Log.error("error generating schema", {{"error", formatted}});
    } else {
      AddSourceDefinition(topic, formatted);
      Log.debug("topic name generated", {{"topic", topic}});
    }
  }
  if (!CheckForTopicSubscribers(topic)) {
    return;
  }
  auto text = payload();
  if (!text) {
    Log.error("failed to encode output", {{"topic", topic}, {"error", text.error()}});
    return;
  }
  // Empty text gives the payload without content.
  SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewEncodedPayload(std::move(*text), types::JSONPayloadCodec),
                                                         meta.value_or(types::Metadata{})));
}

}  // namespace tarvo::kinds::conversion
