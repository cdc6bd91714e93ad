// "messaging.construct_node_subscribe_async" and "..._sync": nodes that
// subscribe to telemetry through the host's subscriber.
//
// The asynchronous node keeps the latest message and fires "$onMsg" for each
// one, on a new flow thread per message; the router delivers one
// subscription's messages in order, one at a time. The synchronous node
// blocks its caller until it has collected `count` messages (or its
// subscription ends first: "context canceled", keeping what came).
//
// Every subscription holds one count of the flow's wait group until its
// context ends, without a thread: the count is given back by a watch on the
// context. Its subscriber id is the address of a handle that lives as long
// as the subscription, so no two live subscriptions share one.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/done_watchers.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/nodes/nodes.h"
#include "internal/flow/providers/native/packages.h"
#include "internal/flow/providers/native/node_subscribe/subscription.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::native {
namespace {

using tarvo::types::TarvoURI;
using types::TelemetryMessagePtr;

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "subscribe"; }
  Status RegisterEntrypoints() override;
};

class SubscribeNode final : public types::DefaultSymbol, public std::enable_shared_from_this<SubscribeNode> {
 public:
  explicit SubscribeNode(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  Status SubscribeAsync(const Context& ctx, const TarvoURI& source) {
    subscription::Opening open{*d_, watches_, cancels_, "subscribe_async", Name(), true};
    auto sub = open.Begin(ctx, source);
    if (!sub) {
      return Fail(sub.error());
    }
    std::weak_ptr<SubscribeNode> weak = weak_from_this();
    const std::uint32_t parent = sub->parentThread;
    const logging::Logger log = sub->log;
    return open.Subscribe(*sub, source, [weak, held = sub->held, parent, log](TelemetryMessagePtr msg) {
      if (msg == nullptr) {
        log.error("callback failed, received nil message");
        return;
      }
      auto self = weak.lock();
      auto live = held->Get();
      if (self == nullptr || !live) {
        return;  // the subscription has ended
      }
      const Context& subCtx = *live;
      {
        const core::MutexLock lock(self->asyncMsgLock_);
        self->asyncMsg_ = msg;
      }
      if (auto onMsg = nodes::Own(*self->d_, self, "$onMsg")) {
        const Context threadCtx = nodes::NewThread(*self->d_->Ld, subCtx, parent);
        if (auto r = (*onMsg)->Call(threadCtx, {}); !r) {
          log.error("error calling symbol",
                    {{"error", r.error()}, {"native-entry", "subscribe_async"}, {"entrypoint", "$onMsg"}});
        }
      }
    });
  }

  Status SubscribeSync(const Context& ctx, const TarvoURI& source, std::uint64_t count) {
    subscription::Opening open{*d_, watches_, cancels_, "subscribe_sync", Name(), false};
    auto sub = open.Begin(ctx, source);
    if (!sub) {
      return Fail(sub.error());
    }
    {
      const core::MutexLock lock(syncMsgsLock_);
      syncMsgs_.clear();
    }
    std::weak_ptr<SubscribeNode> weak = weak_from_this();
    const logging::Logger log = sub->log;
    if (Status s = open.Subscribe(*sub, source, [weak, log, count](TelemetryMessagePtr msg) {
          if (msg == nullptr) {
            log.error("callback failed, received nil message");
            return;
          }
          if (auto self = weak.lock()) {
            self->storeMsgAndCancelIfFinished(std::move(msg), count);
          }
        });
        !s) {
      return s;
    }
    sub->ctx.wait();
    std::uint64_t got = 0;
    {
      const core::MutexLock lock(syncMsgsLock_);
      got = syncMsgs_.size();
    }
    sub->release();
    if (got < count) {
      return Fail(core::ErrCanceled);
    }
    return Ok();
  }

  TelemetryMessagePtr Latest() {
    d_->Log.trace("retrieving message", {{"name", Name()}, {"native-entry", "get_message"}});
    const core::MutexLock lock(asyncMsgLock_);
    return asyncMsg_;
  }

  std::vector<TelemetryMessagePtr> Collected() {
    d_->Log.trace("retrieving message", {{"name", Name()}, {"native-entry", "get_messages_sync"}});
    const core::MutexLock lock(syncMsgsLock_);
    return syncMsgs_;
  }

  void Stop() {
    d_->Log.trace("stopping native subscribe call...", {{"name", Name()}, {"native-entry", "stop_subscription"}});
    cancels_.CancelAll();
  }

 private:
  // Keeps the message while fewer than count are kept, and ends the node's
  // subscriptions once count are. The cancel functions never take the lock.
  void storeMsgAndCancelIfFinished(TelemetryMessagePtr msg, std::uint64_t count) {
    const core::MutexLock lock(syncMsgsLock_);
    if (syncMsgs_.size() < count) {
      syncMsgs_.push_back(std::move(msg));
    }
    if (static_cast<std::uint64_t>(syncMsgs_.size()) == count) {
      cancels_.CancelAll();
    }
  }

  std::shared_ptr<Def> d_;
  core::Mutex asyncMsgLock_;
  TelemetryMessagePtr asyncMsg_ TARVO_GUARDED_BY(asyncMsgLock_);
  core::Mutex syncMsgsLock_;
  std::vector<TelemetryMessagePtr> syncMsgs_ TARVO_GUARDED_BY(syncMsgsLock_);
  CancelSet cancels_;
  core::DoneWatchers watches_;  // after cancels_: its callbacks use it
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  auto asyncCtor = Native([self](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
    self->Log.trace("constructing node", {{"native-entry", "construct_node_subscribe_async"}, {"node", "subscribe"}});
    auto node = std::make_shared<SubscribeNode>(self);
    (void)self->Register(parent, name, node);
    std::weak_ptr<SubscribeNode> weak = node;
    (void)self->RegisterCallable(node, "subscribe_async", Native([weak](const Context& ctx, TarvoURI source) -> Status {
                                   auto n = weak.lock();
                                   return n == nullptr ? Status(Fail("subscribe node is gone"))
                                                       : n->SubscribeAsync(ctx, source);
                                 }));
    (void)self->RegisterCallable(node, "get_message", Native([weak](const Context&) -> TelemetryMessagePtr {
                                   auto n = weak.lock();
                                   return n == nullptr ? nullptr : n->Latest();
                                 }));
    (void)self->RegisterCallable(node, "stop_subscription", Native([weak](const Context&) {
                                   if (auto n = weak.lock()) {
                                     n->Stop();
                                   }
                                 }));
    return SymbolPtr(node);
  });
  if (auto r = RegisterCallable(nullptr, "messaging.construct_node_subscribe_async", std::move(asyncCtor)); !r) {
    return Fail(r.error());
  }
  auto syncCtor = Native([self](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
    self->Log.trace("constructing node", {{"native-entry", "construct_node_subscribe_sync"}});
    auto node = std::make_shared<SubscribeNode>(self);
    (void)self->Register(parent, name, node);
    std::weak_ptr<SubscribeNode> weak = node;
    (void)self->RegisterCallable(
        node, "subscribe_sync", Native([weak](const Context& ctx, TarvoURI source, std::uint64_t count) -> Status {
          auto n = weak.lock();
          return n == nullptr ? Status(Fail("subscribe node is gone")) : n->SubscribeSync(ctx, source, count);
        }));
    (void)self->RegisterCallable(node, "get_messages_sync",
                                 Native([weak](const Context&) -> std::vector<TelemetryMessagePtr> {
                                   auto n = weak.lock();
                                   return n == nullptr ? std::vector<TelemetryMessagePtr>{} : n->Collected();
                                 }));
    (void)self->RegisterCallable(node, "stop_subscription", Native([weak](const Context&) {
                                   if (auto n = weak.lock()) {
                                     n->Stop();
                                   }
                                 }));
    return SymbolPtr(node);
  });
  if (auto r = RegisterCallable(nullptr, "messaging.construct_node_subscribe_sync", std::move(syncCtor)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

NativePackage SubscribePackage() {
  return NativePackage{"subscribe", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
