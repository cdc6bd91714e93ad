// "flow-control.construct_ForNode": a node whose "run" calls the flow's
// "$tick" a given number of times on the calling thread, then "$done";
// "getIteration" tells which tick runs (or how many ran).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/nodes/nodes.h"
#include "internal/flow/providers/native/packages.h"

namespace tarvo::flow::providers::native {
namespace {

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "for"; }
  Status RegisterEntrypoints() override;
};

// The callables registered in RegisterEntrypoints run on this object. It holds its Def by
// shared_ptr, so the logger and symbol lookups stay usable as long as the node lives.
class ForNode final : public types::DefaultSymbol, public std::enable_shared_from_this<ForNode> {
 public:
  explicit ForNode(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  // With count 3 the ticks see getIteration return 0, 1 and 2, and "$done" sees 3. A count of 0
  // skips the loop and goes straight to "$done".
  Status Run(const Context& ctx, std::uint64_t count) {
    d_->Log.trace("starting for loop...", {{"name", Name()}, {"native-entry", "run"}, {"iteration-count", count}});
    auto tick = nodes::Own(*d_, shared_from_this(), "$tick");
    if (!tick) {
      return Fail("no $tick function defined");
    }
    // Reset only after "$tick" is found: a run without one leaves the count of the previous run
    // readable.
    iteration_ = 0;
    Status result = Ok();
    while (iteration_.load() < count) {
      if (auto r = (*tick)->Call(ctx, {}); !r) {
        result = Fail(nodes::CallFailed(d_->Log, r.error(), {{"native-entry", "run"}, {"entrypoint", "$tick"}}));
        // Leaves before the increment, so if the third tick fails, getIteration still returns 2
        // while "$done" runs.
        break;
      }
      // Looked at after every tick, the last one included. A context that has ended returns its
      // error directly, without "$done" and without counting the tick just run.
      if (ctx.done()) {
        const Error err = ctx.status().error();
        d_->Log.error("error from context", {{"error", err}, {"native-entry", "run"}});
        return Fail(err);
      }
      ++iteration_;
    }
    // "$done" runs after a failed tick too, but the tick's failure stays
    // the loop's result: a flow whose tick failed did not complete.
    if (Status s = nodes::FireIfPresent(*d_, d_->Log, shared_from_this(), ctx, "$done", "run"); !s && result) {
      // Reached only when every tick succeeded and "$done" itself failed.
      return s;
    }
    return result;
  }

  std::uint64_t Iteration() const { return iteration_.load(); }

 private:
  std::shared_ptr<Def> d_;
  // Atomic because getIteration may read it from another thread while Run is writing it.
  std::atomic<std::uint64_t> iteration_{0};
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  auto ctor = Native([self](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
    self->Log.trace("", {{"native-entry", "construct_ForNode"}});
    auto node = std::make_shared<ForNode>(self);
    (void)self->Register(parent, name, node);
    // Held weakly so that the node's own callables don't keep it alive; each call locks it first
    // and answers for a missing node itself.
    std::weak_ptr<ForNode> weak = node;
    (void)self->RegisterCallable(node, "run", Native([weak](const Context& ctx, std::uint64_t count) -> Status {
                                   auto n = weak.lock();
                                   return n == nullptr ? Status(Fail("for node is gone")) : n->Run(ctx, count);
                                 }));
    (void)self->RegisterCallable(node, "getIteration", Native([weak](const Context&) -> std::uint64_t {
                                   auto n = weak.lock();
                                   return n == nullptr ? 0 : n->Iteration();
                                 }));
    return SymbolPtr(node);
  });
  // A refused registration becomes the error of the whole package's setup.
  if (auto r = RegisterCallable(nullptr, "flow-control.construct_ForNode", std::move(ctor)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

NativePackage ForPackage() {
  return NativePackage{"for", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
