// "flow-control.construct_AwaitNode": a node whose "await" starts the flow's
// "$async" branch on a new flow thread and then waits until some other part
// of the flow calls the node's "notify", or until its call ends; it then
// goes on with "$done", or "$error" after a failure.
//
// A notification is handed from one "notify" to one waiting "await": the
// notifier waits until the await has taken it. The node keeps at most one
// notification that no await has taken yet, and an await takes it as soon as
// it starts waiting; so a "notify" made while "$async" still runs (from
// another thread, or from "$async" itself, which runs on the awaiting
// thread and would otherwise wait for itself) is not lost, and the one from
// the awaiting thread returns at once.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/nodes/nodes.h"
#include "internal/flow/providers/native/packages.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::native {
namespace {

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "await"; }
  Status RegisterEntrypoints() override;
};

class AwaitNode final : public types::DefaultSymbol, public std::enable_shared_from_this<AwaitNode> {
 public:
  explicit AwaitNode(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  Status Await(const Context& ctx) {
    d_->Log.trace("starting await node", {{"name", Name()}, {"native-entry", "await"}});
    {
      const core::MutexLock lock(mu_);
      if (awaiting_) {
        return Fail("await is already running");
      }
      awaiting_ = true;
      awaitingThread_ = std::this_thread::get_id();
    }
    auto tid = types::ThreadIDFromContext(ctx);
    if (!tid) {
      d_->Log.error("thread ID not found for await", {{"error", tid.error()}});
      endAwait();
      return Fail(tid.error());
    }
    std::optional<Error> failure;
    if (auto async = nodes::Own(*d_, shared_from_this(), "$async")) {
      const Context threadCtx = nodes::NewThread(*d_->Ld, ctx, *tid);
      if (auto r = (*async)->Call(threadCtx, {}); !r) {
        failure = nodes::CallFailed(d_->Log, r.error(),
                                    {{"name", Name()}, {"native-entry", "await"}, {"entrypoint", "$async"}});
      }
    }
    bool notified = false;
    bool rejected = false;
    {
      core::UniqueLock lock(mu_);
      lock.Wait(cv_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return pending_ != 0; });
      if (pending_ != 0 && !ctx.done()) {
        taken_ = pending_;
        pending_ = 0;
        notified = true;
      }
      awaiting_ = false;
      rejected = notifyErr_;
    }
    cv_.notify_all();
    if (!notified) {
      failure = ctx.status().error();
    }
    const std::string next = failure || rejected ? "$error" : "$done";
    auto own = nodes::Own(*d_, shared_from_this(), next);
    if (!own) {
      return Fail(own.error());
    }
    if (auto r = (*own)->Call(ctx, {}); !r) {
      return Fail(nodes::CallFailed(d_->Log, r.error(), {{"name", Name()}, {"native-entry", "await"}, {"entrypoint", next}}));
    }
    return Ok();
  }

  Status Notify(const Context& ctx) {
    d_->Log.trace("await has been notified", {{"name", Name()}, {"native-entry", "notify"}});
    core::UniqueLock lock(mu_);
    if (!awaiting_) {
      notifyErr_ = true;
      return Fail("await must be called before notify");
    }
    // One notification waits at a time: a later one waits for its turn.
    lock.Wait(cv_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return pending_ == 0; });
    if (pending_ != 0 || ctx.done()) {
      return Fail(ctx.status().error());
    }
    const std::uint64_t mine = ++deposited_;
    pending_ = mine;
    cv_.notify_all();
    if (awaiting_ && awaitingThread_ == std::this_thread::get_id()) {
      return Ok();  // the await on this thread takes it once "$async" returns
    }
    lock.Wait(cv_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return taken_ >= mine; });
    if (taken_ >= mine) {
      return Ok();
    }
    if (pending_ == mine) {
      pending_ = 0;  // still ours: nobody took it
    }
    cv_.notify_all();
    return Fail(ctx.status().error());
  }

 private:
  void endAwait() {
    {
      const core::MutexLock lock(mu_);
      awaiting_ = false;
    }
    cv_.notify_all();
  }

  std::shared_ptr<Def> d_;
  core::Mutex mu_;
  std::condition_variable_any cv_;
  bool awaiting_ TARVO_GUARDED_BY(mu_) = false;
  std::thread::id awaitingThread_ TARVO_GUARDED_BY(mu_);
  // Set by a "notify" that came while no await ran; never cleared.
  bool notifyErr_ TARVO_GUARDED_BY(mu_) = false;
  // Notifications are numbered from 1 as they are handed in; pending_ is the
  // one no await has taken yet (0: none), taken_ the last one taken. Only one
  // waits at a time, so they are taken in their order.
  std::uint64_t pending_ TARVO_GUARDED_BY(mu_) = 0;
  std::uint64_t deposited_ TARVO_GUARDED_BY(mu_) = 0;
  std::uint64_t taken_ TARVO_GUARDED_BY(mu_) = 0;
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  auto ctor = Native([self](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
    self->Log.trace("", {{"native-entry", "construct_AwaitNode"}});
    auto node = std::make_shared<AwaitNode>(self);
    (void)self->Register(parent, name, node);
    // Members hold the node weakly: it owns them through its scope.
    std::weak_ptr<AwaitNode> weak = node;
    (void)self->RegisterCallable(node, "await", Native([weak](const Context& ctx) -> Status {
                                   auto n = weak.lock();
                                   return n == nullptr ? Status(Fail("await node is gone")) : n->Await(ctx);
                                 }));
    (void)self->RegisterCallable(node, "notify", Native([weak](const Context& ctx) -> Status {
                                   auto n = weak.lock();
                                   return n == nullptr ? Status(Fail("await node is gone")) : n->Notify(ctx);
                                 }));
    return SymbolPtr(node);
  });
  if (auto r = RegisterCallable(nullptr, "flow-control.construct_AwaitNode", std::move(ctor)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

NativePackage AwaitPackage() {
  return NativePackage{"await", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
