// "flow-control.construct_WhileNode": a node whose "run" asks the flow's
// "$input" for a boolean and calls "$tick" while it is true, on the calling
// thread, then "$done"; "getIteration" counts the ticks that succeeded.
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
  std::string GetName() override { return "while"; }
  Status RegisterEntrypoints() override;
};

class WhileNode final : public types::DefaultSymbol, public std::enable_shared_from_this<WhileNode> {
 public:
  explicit WhileNode(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  Status Run(const Context& ctx) {
    d_->Log.trace("starting while loop...", {{"name", Name()}, {"native-entry", "run"}});
    auto self = shared_from_this();
    auto tick = nodes::Own(*d_, self, "$tick");
    if (!tick) {
      return Fail("no $tick function found");
    }
    auto input = nodes::Own(*d_, self, "$input");
    if (!input) {
      return Fail("no $input function found");
    }
    iteration_ = 0;
    Status result = Ok();
    for (;;) {
      auto cond = (*input)->Call(ctx, {});
      if (!cond) {
        return Fail(cond.error(), "error calling while loop input");
      }
      if (!cond->holds<bool>()) {
        return Fail("expected a boolean from the $input callable");
      }
      if (!cond->get<bool>()) {
        break;
      }
      if (auto r = (*tick)->Call(ctx, {}); !r) {
        result = Fail(nodes::CallFailed(d_->Log, r.error(), {{"native-entry", "run"}, {"entrypoint", "$tick"}}));
        break;
      }
      // The context is looked at only after a tick that succeeded.
      if (ctx.done()) {
        const Error err = ctx.status().error();
        d_->Log.error("error from context", {{"error", err}, {"native-entry", "run"}});
        return Fail(err);
      }
      ++iteration_;
    }
    // As the for loop: "$done" runs after a failed tick too, and the
    // first failure of the two is the loop's result.
    if (Status s = nodes::FireIfPresent(*d_, d_->Log, self, ctx, "$done", "run"); !s && result) {
      return s;
    }
    return result;
  }

  std::uint64_t Iteration() const { return iteration_.load(); }

 private:
  std::shared_ptr<Def> d_;
  std::atomic<std::uint64_t> iteration_{0};
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  auto ctor = Native([self](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
    self->Log.trace("", {{"native-entry", "construct_WhileNode"}});
    auto node = std::make_shared<WhileNode>(self);
    (void)self->Register(parent, name, node);
    std::weak_ptr<WhileNode> weak = node;
    (void)self->RegisterCallable(node, "run", Native([weak](const Context& ctx) -> Status {
                                   auto n = weak.lock();
                                   return n == nullptr ? Status(Fail("while node is gone")) : n->Run(ctx);
                                 }));
    (void)self->RegisterCallable(node, "getIteration", Native([weak](const Context&) -> std::uint64_t {
                                   auto n = weak.lock();
                                   return n == nullptr ? 0 : n->Iteration();
                                 }));
    return SymbolPtr(node);
  });
  if (auto r = RegisterCallable(nullptr, "flow-control.construct_WhileNode", std::move(ctor)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

NativePackage WhilePackage() {
  return NativePackage{"while", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
