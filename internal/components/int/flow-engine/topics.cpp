// The engine's topic tree: "flows", the aggregate, per-definition and
// per-instance topics, the tracing feeds and the state of every instance.
// Nothing here is published with an engine lock held.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/components/int/flow-engine/component.h"
#include "internal/flow/types/json.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::flow_engine {

using flow::types::FlowLoaderPtr;
using nlohmann::json;

namespace {

tarvo::types::Metadata MetaOf(const std::string& flow_id, const std::string& instance_id) {
  return {{"flow.id", flow_id}, {"flow.instanceid", instance_id}};
}

// Text the reader refuses comes back as JSON null, so a caller can nest or publish the result
// without testing for a discarded value.
json Parse(const std::string& text) {
  json out = canonical_json::ParseOrDiscarded(text);
  return out.is_discarded() ? json() : out;
}

// A payload that several topics carry, made on first use and kept for the
// next: a topic nobody subscribes to costs nothing, and the others share one
// write and one read of the JSON text.
class SharedPayload {
 public:
  explicit SharedPayload(std::function<json()> make) : make_(std::move(make)) {}
  // The maker runs on the first call and the stored value answers the later ones. The reference
  // points into this object, so it holds only while the object lives. Nothing here locks: one
  // publishing call makes and uses it.
  const json& operator()() {
    if (!value_) {
      value_ = make_();
    }
    return *value_;
  }

 private:
  std::function<json()> make_;
  std::optional<json> value_;
};

// The container {"id", "instance_id", member: value} of a value read from
// text, as the container's own text reads back: null where it would nest
// deeper than the reader takes.
json Container(const std::string& flow_id, const std::string& instance_id, const char* member, const json& value,
               const std::string& text) {
  // The container adds one level around the value, so a value already at the limit is one too
  // deep. With a limit of 3, a value of depth 2 would pass and make a container of depth 3, while
  // one of depth 3 gives null.
  if (canonical_json::NestingDepth(text, canonical_json::kMaxDepth) >= canonical_json::kMaxDepth) {
    return json();
  }
  return json{{"id", flow_id}, {"instance_id", instance_id}, {member, value}};
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are set here, so the dumped text is the
// same at each call. For the instance "engine" and the topic "flows/agg/logs" the id becomes
// "/engine/flows/agg/logs".
std::string C::topicSchema(const std::string& topic, bool return_topic) {
  nlohmann::ordered_json s;
  s["$id"] = fmt::format("/{}/{}", InstanceName(), topic);
  s["$schema"] = std::string(schema::kDraft07);
  s["type"] = "object";
  if (return_topic) {
    s["properties"] = {
        {"val", {{"type", {"object", "array", "null", "string", "integer", "number", "boolean"}}}},
        {"err", {{"type", {"string", "null"}}}},
    };
  } else {
    // Set to an explicit empty object, because a default-made JSON value would be dumped as null,
    // which is no valid "properties".
    s["properties"] = nlohmann::ordered_json::object();
  }
  return s.dump();
}

// The text is parsed before the send, whether or not the topic has a subscriber; sendShared is the
// way that puts the work off. Without metadata the message carries an empty map.
void C::sendJSON(const std::string& topic, std::string text, const std::optional<tarvo::types::Metadata>& meta) {
  SendTelemetryMessage(topic, tarvo::types::NewTelemetryMessage(
                                  tarvo::types::NewValuePayload(tarvo::types::PayloadValue(Parse(text))),
                                  meta.value_or(tarvo::types::Metadata{})));
}

// Sends a state in any case, and when its topic has no subscriber also keeps a timed copy in
// heldStates_, within the limits below.
void C::sendState(const std::string& topic, const std::string& text, const tarvo::types::Metadata& meta) {
  if (!CheckForTopicSubscribers(topic)) {
    const core::MutexLock lock(heldStatesLock_);
    const time::TimePoint now = time::Now();
    // While heardAt_ is unset, states are held without this limit in time. Once it is set, holding
    // ends when it lies kStatesUnheardFor or more in the past.
    if (!heardAt_ || now - *heardAt_ < kStatesUnheardFor) {
      // Expired entries go first, so that they take no room in the two counts that follow.
      std::erase_if(heldStates_, [&](const HeldState& held) { return now - held.at >= kHeldStatesFor; });
      const auto on_topic = std::count_if(heldStates_.begin(), heldStates_.end(),
                                          [&](const HeldState& held) { return held.topic == topic; });
      // Both limits must leave room, the total and the one for this topic. When either is reached
      // it is the new state that is not held; the older ones stay.
      if (heldStates_.size() < kMaxHeldStates && static_cast<std::size_t>(on_topic) < kHeldStatesPerTopic) {
        heldStates_.push_back({topic, text, meta, now});
      }
    }
  }
  // The lock's block has ended by here, so the send may call back into code that takes
  // heldStatesLock_.
  sendJSON(topic, text, meta);
}

// The value is asked for only when SendTelemetryMessage runs the maker. The maker captures the
// arguments by reference, so it must run before this call returns and must not be stored.
void C::sendShared(const std::string& topic, const std::function<const json&()>& value,
                   const tarvo::types::Metadata& meta) {
  SendTelemetryMessage(topic, [&] {
    return tarvo::types::NewTelemetryMessage(tarvo::types::NewValuePayload(tarvo::types::PayloadValue(value())), meta);
  });
}

// Sends one change to three topics. For the feed "history" of flow f1 and instance i1,
// "flows/agg/history" and "flows/f1/agg/history" carry the container with id, instance_id and the
// member, and "flows/f1/i1/history" carries the bare value.
void C::publishFeed(const std::string& feed, const char* member, const std::function<std::string()>& write,
                    const std::string& flow_id, const std::string& instance_id, const tarvo::types::Metadata& meta) {
  std::string text;
  SharedPayload bare([&] {
    text = write();
    return Parse(text);
  });
  // Container takes the text by reference, so it sees what bare() has written whatever the order
  // in which the arguments are evaluated. Passing the text by value could copy it while still
  // empty and let the depth check pass wrongly.
  SharedPayload container([&] { return Container(flow_id, instance_id, member, bare(), text); });
  // std::ref keeps the three sends on the same two payloads. A copy inside std::function would
  // have a cache of its own and write and parse the value again.
  sendShared("flows/agg/" + feed, std::ref(container), meta);
  sendShared("flows/" + flow_id + "/agg/" + feed, std::ref(container), meta);
  sendShared("flows/" + flow_id + "/" + instance_id + "/" + feed, std::ref(bare), meta);
}

// Returns a copy in which each value without a JSON form is replaced by a default one; the keys
// stay, and the caller's map is untouched.
flow::types::ValueMap C::encodableGlobals(const flow::types::ValueMap& globals, const std::string& flow_id,
                                          const std::string& instance_id) {
  flow::types::ValueMap out = globals;
  for (auto& [key, value] : out) {
    auto text = flow::types::ToJSONText(value);
    if (text) {
      continue;
    }
    value = flow::types::Value();
    std::uint64_t skipped = 0;
    {
      // The warning limit is shared by all flows and instances of the engine. If five values fail
      // within one interval, the first is logged and four are counted; the next failure after the
      // interval logs suppressed = 4 and the count starts again from zero. The value has been
      // replaced before this point, so a skipped warning never skips the replacement.
      const core::MutexLock lock(globalsWarningLock_);
      const time::TimePoint now = time::Now();
      if (now < nextGlobalsWarning_) {
        ++skippedGlobalsWarnings_;
        continue;
      }
      nextGlobalsWarning_ = now + kGlobalsWarningInterval;
      skipped = std::exchange(skippedGlobalsWarnings_, 0);
    }
    Log.warn("global has no JSON form, published as null",
             {{"flowID", flow_id}, {"instanceID", instance_id}, {"key", key}, {"error", text.error()},
              {"suppressed", skipped}});
  }
  return out;
}

void C::advertiseFlowStatusTopics() {
  for (const char* topic : {"flows", "flows/agg/snapshot", "flows/agg/history", "flows/agg/logs", "flows/agg/registry",
                            "flows/agg/state", "flows/agg/globals"}) {
    AddSourceDefinition(topic, topicSchema(topic));
  }
}

void C::advertiseFlowTopics(const FlowLoaderPtr& loader, const std::string& instance_id, const std::string& flow_id) {
  const std::string agg = "flows/" + flow_id + "/agg/";
  const std::string inst = "flows/" + flow_id + "/" + instance_id + "/";
  for (const std::string& topic :
       {agg + "logs", inst + "logs", agg + "state", inst + "state", agg + "globals", inst + "globals"}) {
    AddSourceDefinition(topic, topicSchema(topic));
  }
  const auto meta = MetaOf(flow_id, instance_id);
  // The callback outlives this call, so it owns copies of the prefixes, ids and metadata.
  loader->RegisterGlobalsSnapshotCallback([this, meta, agg, inst, flow_id, instance_id](const flow::types::ValueMap& snap) {
    // The whole map is tried first, and the walk over single values is paid for only when that
    // fails. If the second try fails too, an empty object is published.
    auto text = flow::types::ToJSONText(flow::types::Value::MapOf(snap));
    if (!text) {
      text = flow::types::ToJSONText(flow::types::Value::MapOf(encodableGlobals(snap, flow_id, instance_id)));
    }
    const json globals = text ? Parse(*text) : json::object();
    json container{{"id", flow_id}, {"instance_id", instance_id}, {"globals", globals}};
    // sendJSON reads this text back, so a container nested too deep reaches the two aggregate
    // topics as null, while the instance topic can still carry the globals one level shallower.
    const std::string c = container.dump();
    sendJSON("flows/agg/globals", c, meta);
    sendJSON(agg + "globals", c, meta);
    sendJSON(inst + "globals", globals.dump(), meta);
  });
}

void C::setUpTracing(const FlowLoaderPtr& loader, const std::string& instance_id, const std::string& flow_id,
                     flow::debugging::FlowCallstackTracer& tracer) {
  const std::string agg = "flows/" + flow_id + "/agg/";
  const std::string inst = "flows/" + flow_id + "/" + instance_id + "/";
  for (const std::string& topic : {agg + "snapshot", inst + "snapshot", agg + "history", inst + "history"}) {
    AddSourceDefinition(topic, topicSchema(topic));
  }
  // The return value has a topic per instance only, with no aggregate, and is the one topic here
  // whose schema names its "val" and "err".
  AddSourceDefinition(inst + "return", topicSchema(inst + "return", true));
  for (const std::string& topic : {agg + "registry", inst + "registry"}) {
    AddSourceDefinition(topic, topicSchema(topic));
  }
  const auto meta = MetaOf(flow_id, instance_id);
  // The tracer and the loader run these callbacks themselves, so the
  // callbacks reach them through plain pointers: a strong one taken inside
  // could end its object under its own use. A change is read only when one
  // of its topics has a subscriber: a start registers every native package's
  // symbols one by one, and each registration publishes the whole tree.
  flow::debugging::FlowCallstackTracer* const traced = &tracer;
  tracer.SetOnSnapshotUpdate([this, traced, meta, flow_id, instance_id] {
    publishFeed("snapshot", "trace", [traced] { return flow::debugging::TraceDataJSON(traced->GetSnapshot()); },
                flow_id, instance_id, meta);
  });
  tracer.SetOnCallGraphUpdate([this, traced, meta, flow_id, instance_id] {
    publishFeed("history", "trace", [traced] { return flow::debugging::TraceDataJSON(traced->GetCallGraph()); },
                flow_id, instance_id, meta);
  });
  flow::types::FlowLoader* const registry = loader.get();
  loader->SetSymbolRegistryCallback([this, registry, meta, flow_id, instance_id] {
    publishFeed("registry", "registry", [registry] { return flow::types::SymbolRegistryTreeJSON(registry->GetSymbolRegistry()); },
                flow_id, instance_id, meta);
  });
}

void C::publishRegistryAndSnapshot(const FlowLoaderPtr& loader,
                                   flow::debugging::FlowCallstackTracer* tracer,
                                   const std::string& flow_id, const std::string& instance_id) {
  Log.trace("publishing registry and snapshot...", {{"flowID", flow_id}, {"instance-id", instance_id}});
  // If either is missing, neither feed is published. The check must stay ahead of the calls below,
  // whose writers dereference both pointers.
  if (loader == nullptr || tracer == nullptr) {
    return;
  }
  // Once a second for every traced run: the tree and the snapshot are read
  // only when one of their topics has a subscriber, as the change callbacks
  // read them.
  const auto meta = MetaOf(flow_id, instance_id);
  publishFeed("registry", "registry",
              [&loader] { return flow::types::SymbolRegistryTreeJSON(loader->GetSymbolRegistry()); }, flow_id,
              instance_id, meta);
  publishFeed("snapshot", "trace", [tracer] { return flow::debugging::TraceDataJSON(tracer->GetSnapshot()); },
              flow_id, instance_id, meta);
}

// Tries up to three texts: the state with its globals as given, then with the unencodable ones
// replaced by null, then without globals. One bad global therefore costs its own value and not the
// state message.
void C::updateFlowState(const std::string& flow_id, const std::string& instance_id, const std::string& state,
                        const std::optional<flow::types::ValueMap>& values) {
  flow::types::FlowStateContainer container{flow_id, instance_id, state, values};
  auto text = flow::types::FlowStateContainerJSON(container);
  if (!text && values) {
    container.Globals = encodableGlobals(*values, flow_id, instance_id);
    text = flow::types::FlowStateContainerJSON(container);
  }
  if (!text) {
    Log.error("error copying globals", {{"flowID", flow_id}, {"instanceID", instance_id}});
    container.Globals.reset();
    text = flow::types::FlowStateContainerJSON(container);
  }
  const auto meta = MetaOf(flow_id, instance_id);
  const std::string c = text ? *text : std::string();
  sendState("flows/agg/state", c, meta);
  sendState("flows/" + flow_id + "/agg/state", c, meta);
  sendState("flows/" + flow_id + "/" + instance_id + "/state", c, meta);
  // The record changes after the three sends, so a reader of the record can still see the old
  // state when subscribers have the new one. An instance with no record is published all the same.
  if (auto record = find(instance_id)) {
    const core::MutexLock lock(record->mu);
    record->data.State = state;
  }
  Log.info("update flow state", {{"id", flow_id}, {"instance", instance_id}, {"state", state}});
}

void C::HandleCompletedFlows() {
  Log.debug("handling completed flows...");
  std::vector<Completed> done;
  {
    const core::WriterLock lock(completedFlowsLock_);
    // The swap empties the shared list in one step, so each entry is handled by one call, and a
    // flow that completes from now on waits for the next.
    done.swap(completedFlows_);
  }
  // Withdrawn outside the lock: the loader's removal goes through the
  // sourcer, whose listeners may call back into the engine.
  for (const auto& c : done) {
    const std::string inst = "flows/" + c.id + "/" + c.instanceId + "/";
    // Only topics of this instance are withdrawn here. The aggregates stay for other instances,
    // and "state" is not in the list, so this loop leaves it defined.
    for (const char* feed : {"logs", "snapshot", "history", "return", "registry", "globals"}) {
      RemoveSourceDefinition(inst + feed);
    }
    if (c.loader != nullptr) {
      c.loader->RemoveInstanceTopics();
    }
  }
}

}  // namespace tarvo::kinds::flow_engine
