// "flow-control.construct_node_delay": a node whose "delay" pauses the
// calling flow thread for a duration and then hands on to "$done", whose
// error it returns. A delay that its context ends returns at once and calls
// nothing.
#include <memory>
#include <string>

#include "corelib/core/saturating.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/nodes/nodes.h"
#include "internal/flow/providers/native/packages.h"

namespace tarvo::flow::providers::native {
namespace {

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "delay"; }
  Status RegisterEntrypoints() override;
};

class DelayNode final : public types::DefaultSymbol, public std::enable_shared_from_this<DelayNode> {
 public:
  explicit DelayNode(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  // The error of "$done" is the delay's own.
  Status Delay(const Context& ctx, types::Duration duration) {
    d_->Log.trace("sleeping...", {{"name", Name()}, {"native-entry", "delay"}});
    // The end of the wait holds at the clock's last moment: the longest
    // duration a flow can give waits until the flow ends.
    const bool slept = duration.count() <= 0 ? !ctx.done()
                                             : ctx.wait_until(core::SaturatingAdd(Context::Clock::now(), duration));
    if (!slept) {
      return Ok();
    }
    d_->Log.trace("awakened", {{"name", Name()}, {"native-entry", "delay"}});
    return nodes::HandOnIfPresent(*d_, d_->Log, shared_from_this(), ctx, "$done", "delay", duration.count() > 0);
  }

 private:
  std::shared_ptr<Def> d_;
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  auto ctor = Native([self](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
    self->Log.trace("", {{"native-entry", "construct_node_delay"}});
    auto node = std::make_shared<DelayNode>(self);
    (void)self->Register(parent, name, node);
    std::weak_ptr<DelayNode> weak = node;
    (void)self->RegisterCallable(node, "delay", Native([weak](const Context& ctx, types::Duration d) -> Status {
                                   auto n = weak.lock();
                                   return n == nullptr ? Status(Ok()) : n->Delay(ctx, d);
                                 }));
    return SymbolPtr(node);
  });
  if (auto r = RegisterCallable(nullptr, "flow-control.construct_node_delay", std::move(ctor)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

NativePackage DelayPackage() {
  return NativePackage{"delay", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
