// "messaging.construct_node_send_control_async" and "..._sync": nodes that
// send a control message to a component through the host's controller and
// follow its acknowledgements until the final one: a successful final one
// ends the send with "$done", any other with "$error" and
// "non-success control result detected '<stage>': <message>".
//
// The controller's callback never waits for the flow: it puts each
// acknowledgement on the send's unbounded inbox, which the send's waiting
// side reads ("$onAck" of the asynchronous node runs there, before the
// acknowledgement is looked at). Once the send has ended its inbox is
// closed, and the callback answers a late acknowledgement with the send's
// error at once. There is no time-out: a send without a final
// acknowledgement waits until it is cancelled or the flow ends.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/nodes/nodes.h"
#include "internal/flow/providers/native/packages.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::native {
namespace {

using tarvo::types::ControlAck;
using tarvo::types::TarvoURI;
using Inbox = Channel<ControlAck>;

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "send_control"; }
  Status RegisterEntrypoints() override;
};

// Taken by value in SendOne, which fills in the transaction id and moves the callback out of it.
struct ControlRequest {
  TarvoURI uri;
  std::string txID;  // empty: a random one
  types::Value payload;
  types::StringMap meta;
  tarvo::types::ControlAckCallback callback;
};

// Log form only. The doubled braces are fmt's escape for literal ones, giving for example {txID:
// t1, message: ok, success: true, stage: s}.
std::string AckText(const ControlAck& a) {
  return fmt::format("{{txID: {}, message: {}, success: {}, stage: {}}}", a.TxID, a.Message, a.Success, a.Stage);
}

// Hands one control message to the controller; the errors of what comes
// before the hand-over. Nothing is sent after an error.
Status SendOne(Def& d, ControlRequest request) {
  // The local form serves as a check and for the log; the message itself carries the uri as it was
  // given.
  auto endpoint = request.uri.ToLocal();
  if (!endpoint) {
    return Fail(endpoint.error(), "failed to convert uri to endpoint");
  }
  // SendAsync leaves the id empty and gets one here, while SendSync brings its own.
  if (request.txID.empty()) {
    auto tx = nodes::NewTransactionID();
    if (!tx) {
      return Fail(tx.error());
    }
    request.txID = std::move(*tx);
  }
  d.Log.debug("starting native send control...", {{"endpoint", *endpoint}});
  auto host = d.Ld->GetHostAccessor();
  if (host == nullptr) {
    return Fail("no valid host-accessor");
  }
  auto controller = host->GetHostAsController();
  if (controller == nullptr) {
    return Fail("no valid controller");
  }
  // The payload is encoded before the controller is called, so a value that can't be encoded is
  // reported as an error instead of going out.
  auto json = nodes::PayloadJSON(request.payload);
  if (!json) {
    return Fail(json.error());
  }
  auto message = tarvo::types::NewControlMessage(std::move(*json),
                                                 std::map<std::string, std::string>(request.meta.begin(), request.meta.end()),
                                                 request.uri, request.txID);
  // Ok means only that the message was handed over. Whether the component accepted it is learned
  // through the callback.
  controller->Send(message, std::move(request.callback));
  return Ok();
}

// Both kinds of node share this class. Each send has its own context and inbox, while the stored
// acknowledgements and the set of cancel functions belong to the node.
class SendControlNode final : public types::DefaultSymbol, public std::enable_shared_from_this<SendControlNode> {
 public:
  explicit SendControlNode(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  // Blocks the caller through the whole exchange: hand over, wait for the final acknowledgement,
  // run the output, return.
  Status SendSync(const Context& ctx, const TarvoURI& uri, const types::Value& payload, const types::StringMap& meta) {
    const logging::Logger log = d_->Log.with({{"name", Name()}, {"native-entry", "send_sync"}});
    log.trace("calling sync");
    // A failure here returns directly, without "$error", since no send has begun and there is
    // nothing to release.
    auto tx = nodes::NewTransactionID();
    if (!tx) {
      return Fail(tx.error());
    }
    // A context of its own lets Cancel end this send without ending the caller's context; the end
    // of the caller's context still reaches it.
    auto [sendCtx, cancel] = WithCancel(ctx);
    auto release = cancels_.Add([cancel] { cancel(); });
    // Shared with the callback, which the controller may still hold and call after this function
    // has returned.
    auto inbox = std::make_shared<Inbox>();
    // The callback refers to the node weakly, so a callback kept by the controller doesn't prolong
    // the node's life.
    std::weak_ptr<SendControlNode> weak = weak_from_this();
    auto callback = [weak, inbox, sendCtx = sendCtx, log](const ControlAck* ack) -> Status {
      if (ack == nullptr) {
        return Fail("nil ack received");
      }
      log.debug("received control response", {{"response", AckText(*ack)}});
      // Stored before it is queued: once the waiting side sees the final acknowledgement and runs
      // "$done", get_responses already includes it. Three acknowledgements give three entries, in
      // the order the callbacks took the lock.
      if (auto self = weak.lock()) {
        const core::MutexLock lock(self->responsesLock_);
        self->responses_.push_back(*ack);
      }
      return handOver(*inbox, sendCtx, *ack);
    };
    // An error is not returned here but passed on to handleResponse, so that a failed hand-over
    // also fires "$error" and closes the inbox.
    const Status sent = SendOne(*d_, {uri, *tx, payload, meta, callback});
    const Status outcome = handleResponse(log, sendCtx, *inbox, sent, [](const ControlAck&) {});
    // After a failed send the caller gets the send's error, whatever "$error" does. After a
    // successful one the result is that of "$done".
    Status result = outcome;
    if (!outcome) {
      (void)callResult(log, sendCtx, "$error");
    } else {
      result = callResult(log, sendCtx, "$done");
    }
    // Comes after the output, which still runs on sendCtx.
    release();
    return result;
  }

  // Returns Ok as soon as the waiting task is started. From then on the outcome shows only through
  // "$done", "$error" and the log.
  Status SendAsync(const Context& ctx, const TarvoURI& uri, const types::Value& payload, const types::StringMap& meta) {
    const logging::Logger log = d_->Log.with({{"name", Name()}, {"native-entry", "send_async"}});
    log.trace("send async");
    // SendOne converts the uri again; doing it here as well gives the caller a bad uri as a direct
    // error rather than through "$error".
    auto endpoint = uri.ToLocal();
    if (!endpoint) {
      return Fail(endpoint.error(), "failed to convert uri to endpoint");
    }
    // The caller's thread becomes the parent of the "$onAck" threads. It is read before the
    // hand-over, so a context without one sends nothing.
    auto tid = types::ThreadIDFromContext(ctx);
    if (!tid) {
      log.error("thread ID not found for send control", {{"endpoint", *endpoint}, {"error", tid.error()}});
      return Fail(tid.error());
    }
    auto [sendCtx, cancel] = WithCancel(ctx);
    auto release = cancels_.Add([cancel] { cancel(); });
    auto inbox = std::make_shared<Inbox>();
    auto callback = [inbox, sendCtx = sendCtx, log](const ControlAck* ack) -> Status {
      if (ack == nullptr) {
        return Fail("nil ack received");
      }
      log.debug("received control response", {{"response", AckText(*ack)}});
      return handOver(*inbox, sendCtx, *ack);
    };
    // An error before the hand-over reaches the waiting task as its outcome.
    Status sent = SendOne(*d_, {uri, "", payload, meta, callback});
    // The task owns all that it uses: a strong reference keeps the node alive until the outcome is
    // reported, and the inbox, the context and the send status are copies or shared.
    d_->Tasks->Go([self = shared_from_this(), sendCtx = sendCtx, parent = *tid, inbox, release, log, sent,
                   target = uri.ToCanonical()](const Context& runtime) {
      // Ties the send to the task runtime: when that is cancelled, release runs and ends a wait
      // that would otherwise have no limit. The registration must live as long as the wait, hence
      // the named variable.
      const CancelCallback onShutdown = runtime.on_cancel(release);
      const Status outcome = self->handleResponse(log, sendCtx, *inbox, sent, [&](const ControlAck& ack) {
        {
          // The lock's scope ends before "$onAck" is called, because that flow code may call
          // get_response, which takes the same lock.
          const core::MutexLock lock(self->responsesLock_);
          // The asynchronous node keeps one entry, the latest: after acknowledgements A and B the
          // vector holds just B.
          if (self->responses_.empty()) {
            self->responses_.push_back(ack);
          } else {
            self->responses_.front() = ack;
          }
        }
        // A flow without "$onAck" is no error; the acknowledgement is still stored and evaluated.
        if (auto onAck = nodes::Own(*self->d_, self, "$onAck")) {
          const Context threadCtx = nodes::NewThread(*self->d_->Ld, sendCtx, parent);
          // A failing "$onAck" is logged and doesn't change the send's outcome. The next
          // acknowledgement is not taken until this call returns.
          if (auto r = (*onAck)->Call(threadCtx, {}); !r) {
            log.error("error calling symbol", {{"error", r.error()}, {"entrypoint", "$onAck"}});
          }
        }
      });
      if (!outcome) {
        log.error("error after response handling", {{"error", outcome.error()}, {"uri", target}});
        (void)self->callResult(log, sendCtx, "$error");
      } else {
        (void)self->callResult(log, sendCtx, "$done");
      }
      // Last, since the output above was called with sendCtx.
      release();
    });
    return Ok();
  }

  // Before the first acknowledgement it returns a successful one marked "flow-engine" with empty
  // texts, so success alone doesn't prove that the component has answered.
  ControlAck Latest() {
    d_->Log.trace("retrieving response", {{"name", Name()}, {"native-entry", "get_response"}});
    const core::MutexLock lock(responsesLock_);
    if (responses_.empty()) {
      return ControlAck{"", "", true, "flow-engine"};
    }
    return responses_.front();
  }

  // Returns a copy made under the lock, so acknowledgements arriving later don't alter what the
  // caller holds.
  std::vector<ControlAck> All() {
    d_->Log.trace("retrieving responses", {{"name", Name()}, {"native-entry", "get_responses"}});
    const core::MutexLock lock(responsesLock_);
    return responses_;
  }

  // Ends every send of this node that is still in progress, not just the latest.
  void Cancel() {
    d_->Log.trace("stopping native control call...", {{"name", Name()}});
    cancels_.CancelAll();
  }

 private:
  // Queues the acknowledgement for the waiting side; after the send has
  // ended, its error (the acknowledgement is dropped).
  static Status handOver(Inbox& inbox, const Context& sendCtx, const ControlAck& ack) {
    // Two conditions, because a send can end in two ways: its context is done, or its inbox was
    // closed after a final acknowledgement. The context is asked first so that nothing is queued
    // for a cancelled send.
    if (!sendCtx.done() && inbox.send(ack)) {
      return Ok();
    }
    return Fail(sendCtx.done() ? sendCtx.status().error() : Error("control send has ended"));
  }

  // Waits for the final acknowledgement, the send's own error or the end of
  // sendCtx; seen runs for every acknowledgement taken.
  template <class Seen>
  Status handleResponse(const logging::Logger& log, const Context& sendCtx, Inbox& inbox, const Status& sent,
                        Seen seen) {
    Status outcome = Ok();
    // No acknowledgement is awaited for a message that was not handed over; the error becomes the
    // outcome and control falls through to closing the inbox.
    if (!sent) {
      log.error("error sending control message", {{"error", sent.error()}});
      outcome = sent;
    } else {
      for (;;) {
        // Comes back empty when sendCtx ends or the inbox yields nothing more; the error below
        // tells the two apart.
        auto ack = inbox.receive(sendCtx);
        if (!ack) {
          const Error err = sendCtx.done() ? sendCtx.status().error() : Error("control send has ended");
          log.warn("context cancelled", {{"error", err}});
          outcome = Fail(err);
          break;
        }
        // Runs before the stage is looked at, so the final acknowledgement is also stored and
        // announced.
        seen(*ack);
        // Only the stage ends the wait. An acknowledgement with Success false at an earlier stage
        // is passed to seen and the loop goes on.
        if (ack->Stage != tarvo::types::kControlAckStageFinal) {
          continue;
        }
        if (!ack->Success) {
          outcome = Fail("non-success control result detected '{}': {}", ack->Stage, ack->Message);
        }
        break;
      }
    }
    // Reached on every path. From here on handOver's send is refused, and acknowledgements still
    // queued behind the final one are dropped.
    inbox.close_discarding();
    return outcome;
  }

  // Fires an output after the wait: a failed lookup is returned unchanged
  // and unlogged; the output's own failure is logged and returned.
  Status callResult(const logging::Logger& log, const Context& ctx, const std::string& name) {
    auto own = nodes::Own(*d_, shared_from_this(), name);
    if (!own) {
      return Fail(own.error());
    }
    if (auto r = (*own)->Call(ctx, {}); !r) {
      log.error("error calling symbol", {{"error", r.error()}, {"entrypoint", name}});
      return Fail(r.error());
    }
    return Ok();
  }

  std::shared_ptr<Def> d_;
  // Needed because acknowledgements are written from the controller's callback or the waiting task
  // while flow code reads them through the getters.
  core::Mutex responsesLock_;
  std::vector<ControlAck> responses_ TARVO_GUARDED_BY(responsesLock_);
  CancelSet cancels_;
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  // Builds the constructor for one kind. The flag decides which callables a node gets, so a node
  // offers either the asynchronous set or the synchronous one.
  auto make = [self](bool async) {
    const std::string entry = async ? "construct_node_send_control_async" : "construct_node_send_control_sync";
    return Native([self, async, entry](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
      self->Log.trace("constructing node", {{"native-entry", entry}});
      auto node = std::make_shared<SendControlNode>(self);
      (void)self->Register(parent, name, node);
      // The callables lock this on each call instead of owning the node they are registered on.
      std::weak_ptr<SendControlNode> weak = node;
      auto gone = [] { return Status(Fail("send control node is gone")); };
      if (async) {
        (void)self->RegisterCallable(
            node, "send_async",
            Native([weak, gone](const Context& ctx, TarvoURI uri, types::Value payload, types::StringMap meta) -> Status {
              auto n = weak.lock();
              return n == nullptr ? gone() : n->SendAsync(ctx, uri, payload, meta);
            }));
        (void)self->RegisterCallable(node, "get_response", Native([weak](const Context&) -> ControlAck {
                                       auto n = weak.lock();
                                       // For a node that is gone this is a default
                                       // acknowledgement, not the "flow-engine" one that Latest
                                       // gives a living node.
                                       return n == nullptr ? ControlAck{} : n->Latest();
                                     }));
      } else {
        (void)self->RegisterCallable(
            node, "send_sync",
            Native([weak, gone](const Context& ctx, TarvoURI uri, types::Value payload, types::StringMap meta) -> Status {
              auto n = weak.lock();
              return n == nullptr ? gone() : n->SendSync(ctx, uri, payload, meta);
            }));
        (void)self->RegisterCallable(node, "get_responses", Native([weak](const Context&) -> std::vector<ControlAck> {
                                       auto n = weak.lock();
                                       return n == nullptr ? std::vector<ControlAck>{} : n->All();
                                     }));
      }
      (void)self->RegisterCallable(node, async ? "cancel_async" : "cancel_sync", Native([weak](const Context&) {
                                     // With the node gone there is nothing to cancel, so the call
                                     // does nothing and reports nothing.
                                     if (auto n = weak.lock()) {
                                       n->Cancel();
                                     }
                                   }));
      return SymbolPtr(node);
    });
  };
  // The asynchronous constructor goes first; if it is refused, the synchronous one is not
  // registered either.
  for (bool async : {true, false}) {
    const char* name = async ? "messaging.construct_node_send_control_async" : "messaging.construct_node_send_control_sync";
    if (auto r = RegisterCallable(nullptr, name, make(async)); !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

}  // namespace

NativePackage SendControlPackage() {
  return NativePackage{"send_control", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
