// "messaging.construct_node_subscribe_channelled_async": a subscribe node
// that hands messages to the flow one at a time. A delivery waits for the
// node's one token before it stores its message and fires "$onMsg";
// subscribing puts the first token, and each "get_message" puts the next
// (never more than one). So after a delivery the next message waits, in the
// router's queue of this subscription and oldest first, until the flow has
// fetched the current one; stopping the subscription drops what waits.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "corelib/core/channel.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/node_subscribe/subscription.h"
#include "internal/flow/providers/native/nodes/nodes.h"
#include "internal/flow/providers/native/packages.h"
#include "internal/flow/types/json.h"

namespace tarvo::flow::providers::native {
namespace {

using tarvo::types::TarvoURI;
using types::TelemetryMessagePtr;

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "subscribe_channelled"; }
  Status RegisterEntrypoints() override;
};

// The callables registered for the node and the message callback hold it weakly, so none of them
// keeps it alive. Message, token and cancel set belong to the node and not to one subscription:
// two subscriptions of one node compete for the same token, and the latest delivery of either is
// what "get_message" gives.
class ChannelledNode final : public types::DefaultSymbol, public std::enable_shared_from_this<ChannelledNode> {
 public:
  explicit ChannelledNode(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  // The token is put only once the subscription has been made, so a refused one adds none. A
  // message that arrives earlier waits in its callback, unless a token was left from before.
  Status SubscribeAsync(const Context& ctx, const TarvoURI& source) {
    subscription::Opening open{*d_, watches_, cancels_, "subscribe_async", Name(), true};
    auto sub = open.Begin(ctx, source);
    if (!sub) {
      return Fail(sub.error());
    }
    std::weak_ptr<ChannelledNode> weak = weak_from_this();
    const std::uint32_t parent = sub->parentThread;
    const logging::Logger log = sub->log;
    // The callback has its own share of the queue, so a delivery can wait for a token without
    // holding the node.
    auto tokens = tokens_;
    if (Status s = open.Subscribe(*sub, source,
                                  [weak, held = sub->held, parent, log, tokens](TelemetryMessagePtr msg) {
                                    if (msg == nullptr) {
                                      log.error("callback failed, received nil message");
                                      return;
                                    }
                                    log.trace("received message", {{"msg-payload", PayloadText(*msg)}});
                                    // The wait ends with a token or with the subscription's
                                    // context. After the end there is no context left to wait on,
                                    // and the message is dropped at once.
                                    auto live = held->Get();
                                    if (!live || !tokens->receive(*live)) {
                                      return;  // the subscription ended first: dropped
                                    }
                                    // The node is locked only after the wait, so that a delivery
                                    // waiting long for its token does not keep a dropped node
                                    // alive.
                                    auto self = weak.lock();
                                    if (self == nullptr) {
                                      return;
                                    }
                                    {
                                      // Stored before "$onMsg" runs, so that a "get_message" made
                                      // from there finds this message. The lock ends with this
                                      // block because Get takes the same one, and a fetch from
                                      // inside "$onMsg" would block on it.
                                      const core::MutexLock lock(self->mu_);
                                      self->message_ = msg;
                                    }
                                    // Without an "$onMsg" the message stays stored and its token
                                    // stays spent: the next delivery still waits for a fetch.
                                    if (auto onMsg = nodes::Own(*self->d_, self, "$onMsg")) {
                                      const Context threadCtx = nodes::NewThread(*self->d_->Ld, *live, parent);
                                      if (auto r = (*onMsg)->Call(threadCtx, {}); !r) {
                                        log.error("error calling symbol", {{"error", r.error()},
                                                                           {"native-entry", "subscribe_async"},
                                                                           {"entrypoint", "$onMsg"}});
                                      }
                                    }
                                  });
        !s) {
      return s;
    }
    (void)tokens_->try_send(true);  // a full queue stays full
    return Ok();
  }

  TelemetryMessagePtr Get() {
    d_->Log.trace("retrieving messages", {{"name", Name()}, {"native-entry", "get_message"}});
    TelemetryMessagePtr msg;
    {
      // The message is read before the token goes back. The other way round, a waiting delivery
      // could take the token and overwrite the message in between, and the flow would miss one.
      const core::MutexLock lock(mu_);
      msg = message_;
    }
    (void)tokens_->try_send(true);
    return msg;
  }

  void Stop() {
    d_->Log.trace("stopping native subscribe call...", {{"name", Name()}, {"native-entry", "stop_subscription"}});
    // Also ends the deliveries that wait for a token. The stored message stays and can still be
    // fetched.
    cancels_.CancelAll();
  }

 private:
  static std::string PayloadText(const tarvo::types::TelemetryMessage& msg) {
    // A missing payload, or one that does not encode, gives empty text, so the trace line cannot
    // fail a delivery.
    auto bytes = msg.Payload() ? msg.Payload()->Bytes(tarvo::types::JSONPayloadCodec) : Result<std::string>("");
    return bytes ? *bytes : std::string();
  }

  std::shared_ptr<Def> d_;
  core::Mutex mu_;
  TelemetryMessagePtr message_ TARVO_GUARDED_BY(mu_);
  CancelSet cancels_;
  core::DoneWatchers watches_;
  // The one token of the hand-over; empty at first.
  std::shared_ptr<Channel<bool>> tokens_ = std::make_shared<Channel<bool>>(1);
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  auto ctor = Native([self](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
    self->Log.trace("constructing node", {{"native-entry", "construct_node_subscribe_channelled_async"}});
    auto node = std::make_shared<ChannelledNode>(self);
    (void)self->Register(parent, name, node);
    // A strong pointer here would keep the node alive for as long as one of its callables exists.
    // Once the node is gone, subscribing fails, fetching gives null and stopping does nothing.
    std::weak_ptr<ChannelledNode> weak = node;
    (void)self->RegisterCallable(node, "subscribe_async", Native([weak](const Context& ctx, TarvoURI source) -> Status {
                                   auto n = weak.lock();
                                   return n == nullptr ? Status(Fail("subscribe node is gone"))
                                                       : n->SubscribeAsync(ctx, source);
                                 }));
    (void)self->RegisterCallable(node, "get_message", Native([weak](const Context&) -> TelemetryMessagePtr {
                                   auto n = weak.lock();
                                   return n == nullptr ? nullptr : n->Get();
                                 }));
    (void)self->RegisterCallable(node, "stop_subscription", Native([weak](const Context&) {
                                   if (auto n = weak.lock()) {
                                     n->Stop();
                                   }
                                 }));
    return SymbolPtr(node);
  });
  if (auto r = RegisterCallable(nullptr, "messaging.construct_node_subscribe_channelled_async", std::move(ctor)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

NativePackage SubscribeChannelledPackage() {
  return NativePackage{"subscribe_channelled", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
