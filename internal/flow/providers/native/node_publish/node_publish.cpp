// "messaging.construct_node_publish_sync": a node whose "publish_sync" sends
// a value as telemetry on the flow's three output topics of a name: the
// aggregate one and the flow's one carry {"id", "instance_id", "content"},
// the instance's one the value itself. Every message carries the caller's
// metadata with the flow's "flow.id" and "flow.instanceid" in place of any
// keys of those names.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/nodes/nodes.h"
#include "internal/flow/providers/native/packages.h"
#include "internal/flow/types/flow_records.h"
#include "internal/flow/types/json.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::flow::providers::native {
namespace {

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "publish"; }
  Status RegisterEntrypoints() override;
};

// The payload of a JSON text (the empty payload for none).
tarvo::types::PayloadPtr PayloadOf(const std::optional<std::string>& json) {
  if (!json) {
    return tarvo::types::NewValuePayload(tarvo::types::PayloadValue());
  }
  return tarvo::types::NewValuePayload(tarvo::types::PayloadValue(nlohmann::json::parse(*json)));
}

class PublishNode final : public types::DefaultSymbol, public std::enable_shared_from_this<PublishNode> {
 public:
  explicit PublishNode(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  Status Publish(const Context& ctx, const std::string& topic, const types::Value& value,
                 const types::StringMap& callerMeta) {
    d_->Log.trace("starting native publish call...", {{"name", Name()}, {"native-entry", "publish_sync"}, {"topic", topic}});
    auto host = d_->Ld->GetHostAccessor();
    if (host == nullptr) {
      return Fail("no valid host-accessor");
    }
    auto* sourcer = host->GetHostAsDefaultSourcer();
    if (host->GetHostAsSourcer() == nullptr || sourcer == nullptr) {
      return Fail("no valid sourcer");
    }
    const std::string flowID = d_->Ld->GetFlowId();
    const std::string instanceID = d_->Ld->GetFlowInstanceId();
    tarvo::types::Metadata meta(callerMeta.begin(), callerMeta.end());
    meta["flow.id"] = flowID;
    meta["flow.instanceid"] = instanceID;
    // Everything is encoded before anything is sent: a value without a JSON
    // form fails the call and sends nothing.
    auto container = types::FlowOutputContainerJSON({flowID, instanceID, value});
    if (!container) {
      return Fail(container.error());
    }
    std::optional<std::string> bare;
    if (!value.absent()) {
      auto text = types::ToJSONText(value);
      if (!text) {
        return Fail(text.error());
      }
      bare = std::move(*text);
    }
    const std::string metaText = nodes::MapText(meta);
    const std::pair<std::string, std::optional<std::string>> sends[] = {
        {d_->Ld->AddAggregateTopic(topic), *container},
        {d_->Ld->AddFlowTopic(topic), *container},
        {d_->Ld->AddInstanceTopic(topic), bare},
    };
    for (const auto& [to, json] : sends) {
      d_->Log.trace("publishing...", {{"topic", to}, {"payload", json.value_or("")}, {"metadata", metaText}});
      sourcer->SendTelemetryMessage(to, tarvo::types::NewTelemetryMessage(PayloadOf(json), meta));
    }
    return nodes::FireIfPresent(*d_, d_->Log, shared_from_this(), ctx, "$done", "publish_sync");
  }

 private:
  std::shared_ptr<Def> d_;
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  auto ctor = Native([self](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
    self->Log.trace("constructing node", {{"native-entry", "construct_node_publish_sync"}});
    auto node = std::make_shared<PublishNode>(self);
    (void)self->Register(parent, name, node);
    std::weak_ptr<PublishNode> weak = node;
    (void)self->RegisterCallable(
        node, "publish_sync",
        Native([weak](const Context& ctx, std::string topic, types::Value value, types::StringMap meta) -> Status {
          auto n = weak.lock();
          return n == nullptr ? Status(Fail("publish node is gone")) : n->Publish(ctx, topic, value, meta);
        }));
    return SymbolPtr(node);
  });
  if (auto r = RegisterCallable(nullptr, "messaging.construct_node_publish_sync", std::move(ctor)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

NativePackage PublishPackage() {
  return NativePackage{"publish", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
