// "messaging.construct_node_call_service_async" and "..._sync": nodes that
// call a service of any component by its URI through the host's caller, with
// a JSON payload and metadata, and report the responses and the outcome.
//
// A node serves one call at a time: a call takes the node's token before it
// does anything and gives it back when it has completely ended. The outcome
// starts as "response channel closed before status received"; each final
// status (0 success, 1 failure with its message) replaces it, so the last
// one decides; the end of the call's context makes it the context's error and
// records the cancellation response {status 3, that error}.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib-shared/time/clock.h"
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

using tarvo::types::CallableResponse;
using tarvo::types::CallableResponseQueue;
using tarvo::types::TarvoURI;

constexpr const char* kClosedEarly = "response channel closed before status received";

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "call_service"; }
  Status RegisterEntrypoints() override;
};

struct Started {
  CallableResponseQueue responses;
  std::string tx;
};

Result<Started> StartServiceChannel(Def& d, const Context& callCtx, const TarvoURI& uri, const types::Value& payload,
                                    const types::StringMap& meta) {
  const std::string target = uri.ToCanonical();
  d.Log.debug("starting native service call...", {{"uri", target}});
  auto host = d.Ld->GetHostAccessor();
  if (host == nullptr) {
    return Fail("no valid host-accessor");
  }
  auto caller = host->GetHostAsCaller();
  if (caller == nullptr) {
    return Fail("no valid service caller");
  }
  auto tx = nodes::NewTransactionID();
  if (!tx) {
    return Fail(tx.error());
  }
  auto json = nodes::PayloadJSON(payload);
  if (!json) {
    return Fail(json.error());
  }
  auto request = std::make_shared<tarvo::types::DefaultCallableRequest>(
      std::make_shared<TarvoURI>(uri), std::move(*json), *tx, std::map<std::string, std::string>(meta.begin(), meta.end()),
      time::Now());
  d.Log.debug("calling service", {{"payload", types::DefaultText(payload)}, {"uri", target}});
  auto queue = caller->Call(callCtx, request);
  if (!queue) {
    return Fail(queue.error());
  }
  d.Log.debug("service started", {{"uri", target}});
  return Started{std::move(*queue), std::move(*tx)};
}

std::string ResponseText(const CallableResponse& r) {
  return fmt::format("{{status: {}, msg: {}, txID: {}, meta: {}}}", static_cast<unsigned>(r.Status), r.Msg, r.TxID,
                     nodes::MapText(r.Meta));
}

class ServiceNode final : public types::DefaultSymbol, public std::enable_shared_from_this<ServiceNode> {
 public:
  explicit ServiceNode(std::shared_ptr<Def> d) : d_(std::move(d)) { (void)available_->send(true); }

  Status CallAsync(const Context& ctx, const TarvoURI& uri, const types::Value& payload,
                   const types::StringMap& meta) {
    if (!available_->receive(ctx)) {
      return Fail(core::ErrCanceled);
    }
    const logging::Logger log = callLog("call_async", uri);
    log.trace("calling async");
    auto tid = types::ThreadIDFromContext(ctx);
    if (!tid) {
      log.error("thread ID not found for call service", {{"error", tid.error()}});
      giveBack();
      return Fail(tid.error());
    }
    auto [callCtx, cancel] = WithCancel(ctx);
    auto release = cancels_.Add([cancel] { cancel(); });
    {
      const core::MutexLock lock(responsesLock_);
      responses_.clear();
    }
    auto started = StartServiceChannel(*d_, callCtx, uri, payload, meta);
    if (!started) {
      log.error("error starting service", {{"error", started.error()}});
      release();
      giveBack();
      return Fail(started.error());
    }
    d_->Tasks->Go([self = shared_from_this(), callCtx = callCtx, parent = *tid, release, started = *started,
                   log](const Context& runtime) {
      const CancelCallback onShutdown = runtime.on_cancel(release);
      const Context threadCtx = nodes::NewThread(*self->d_->Ld, callCtx, parent);
      const Status outcome = self->collect(callCtx, started, [&](const CallableResponse& r) {
        log.debug("received service response", {{"response", ResponseText(r)}});
        {
          const core::MutexLock lock(self->responsesLock_);
          self->responses_.push_back(r);
        }
        (void)nodes::FireIfPresent(*self->d_, log, self, threadCtx, "$onResponse", "call_async");
      }, true);
      (void)self->forward(log, threadCtx, outcome, false);
      release();
      self->giveBack();
    });
    return Ok();
  }

  Status CallSync(const Context& ctx, const TarvoURI& uri, const types::Value& payload, const types::StringMap& meta) {
    if (!available_->receive(ctx)) {
      return Fail(core::ErrCanceled);
    }
    const logging::Logger log = callLog("call_sync", uri);
    log.trace("calling sync");
    auto [callCtx, cancel] = WithCancel(ctx);
    auto release = cancels_.Add([cancel] { cancel(); });
    std::vector<CallableResponse> local;
    Status outcome = Fail(Error(kClosedEarly));
    if (auto started = StartServiceChannel(*d_, callCtx, uri, payload, meta); !started) {
      log.error("error starting service", {{"error", started.error()}});
      outcome = Fail(started.error());
    } else {
      outcome = collect(callCtx, *started, [&](const CallableResponse& r) {
        log.debug("received service response", {{"response", ResponseText(r)}});
        local.push_back(r);
      }, false);
    }
    {
      const core::MutexLock lock(responsesLock_);
      responses_ = std::move(local);
    }
    // A call that succeeded fails when its "$done" does: the flow goes on
    // from there no further.
    const Status forwarded = forward(log, callCtx, outcome, true);
    release();
    giveBack();
    return outcome ? forwarded : outcome;
  }

  CallableResponse Latest() {
    d_->Log.trace("retrieving message", {{"name", Name()}, {"native-entry", "get_response"}});
    const core::MutexLock lock(responsesLock_);
    if (responses_.empty()) {
      CallableResponse none;
      none.Status = tarvo::types::CallableStatusProgress;
      return none;
    }
    return responses_.back();
  }

  std::vector<CallableResponse> All() {
    d_->Log.trace("retrieving messages", {{"name", Name()}, {"native-entry", "get_responses"}});
    const core::MutexLock lock(responsesLock_);
    return responses_;
  }

  void Cancel() {
    d_->Log.trace("stopping native service call...", {{"name", Name()}});
    cancels_.CancelAll();
  }

 private:
  logging::Logger callLog(const char* entry, const TarvoURI& uri) {
    return d_->Log.with({{"name", Name()}, {"native-entry", entry},
                         {"uri", uri.ToCanonical()}});
  }

  void giveBack() { (void)available_->try_send(true); }

  // Reads the call's responses until the service closes the queue or
  // callCtx ends. record sees every response (progress ones only when
  // withProgress) and the cancellation response.
  template <class Record>
  Status collect(const Context& callCtx, const Started& started, Record record, bool withProgress) {
    Status outcome = Fail(Error(kClosedEarly));
    for (;;) {
      auto r = started.responses->receive(callCtx);
      if (!r) {
        break;
      }
      if (r->Status == tarvo::types::CallableStatusSuccess) {
        outcome = Ok();
      } else if (r->Status == tarvo::types::CallableStatusFailed) {
        outcome = Fail(Error(r->Msg));
      }
      if (withProgress || r->Status != tarvo::types::CallableStatusProgress) {
        record(*r);
      }
    }
    if (callCtx.done()) {
      const Error err = callCtx.status().error();
      CallableResponse cancelled;
      cancelled.TxID = started.tx;
      cancelled.Status = tarvo::types::CallableStatusCancelled;
      cancelled.Msg = err.what();
      record(cancelled);
      return Fail(err);
    }
    return outcome;
  }

  // Fires "$done" after a success, "$error" after a failure; the error of
  // a failing "$done".
  Status forward(const logging::Logger& log, const Context& ctx, const Status& outcome, bool sync) {
    auto self = shared_from_this();
    if (outcome) {
      return nodes::FireIfPresent(*d_, log, self, ctx, "$done", sync ? "call_sync" : "call_async");
    }
    if (!nodes::Own(*d_, self, "$error")) {
      log.debug("error calling service", {{"error", outcome.error()}});
      return Ok();
    }
    log.warn("error calling service", {{"error", outcome.error()}});
    (void)nodes::FireIfPresent(*d_, log, self, ctx, "$error", sync ? "call_sync" : "call_async");
    return Ok();
  }

  std::shared_ptr<Def> d_;
  // The node's one token: a call holds it from its start to its very end.
  std::shared_ptr<Channel<bool>> available_ = std::make_shared<Channel<bool>>(1);
  core::Mutex responsesLock_;
  std::vector<CallableResponse> responses_ TARVO_GUARDED_BY(responsesLock_);
  CancelSet cancels_;
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  auto make = [self](bool async) {
    const std::string entry = async ? "construct_node_call_service_async" : "construct_node_call_service_sync";
    return Native([self, async, entry](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
      self->Log.trace("constructing node", {{"native-entry", entry}});
      auto node = std::make_shared<ServiceNode>(self);
      (void)self->Register(parent, name, node);
      std::weak_ptr<ServiceNode> weak = node;
      auto gone = [] { return Status(Fail("call service node is gone")); };
      if (async) {
        (void)self->RegisterCallable(
            node, "call_async",
            Native([weak, gone](const Context& ctx, TarvoURI uri, types::Value payload, types::StringMap meta) -> Status {
              auto n = weak.lock();
              return n == nullptr ? gone() : n->CallAsync(ctx, uri, payload, meta);
            }));
        (void)self->RegisterCallable(node, "get_response", Native([weak](const Context&) -> CallableResponse {
                                       auto n = weak.lock();
                                       return n == nullptr ? CallableResponse{} : n->Latest();
                                     }));
      } else {
        (void)self->RegisterCallable(
            node, "call_sync",
            Native([weak, gone](const Context& ctx, TarvoURI uri, types::Value payload, types::StringMap meta) -> Status {
              auto n = weak.lock();
              return n == nullptr ? gone() : n->CallSync(ctx, uri, payload, meta);
            }));
        (void)self->RegisterCallable(node, "get_responses",
                                     Native([weak](const Context&) -> std::vector<CallableResponse> {
                                       auto n = weak.lock();
                                       return n == nullptr ? std::vector<CallableResponse>{} : n->All();
                                     }));
      }
      (void)self->RegisterCallable(node, async ? "cancel_async" : "cancel_sync", Native([weak](const Context&) {
                                     if (auto n = weak.lock()) {
                                       n->Cancel();
                                     }
                                   }));
      return SymbolPtr(node);
    });
  };
  if (auto r = RegisterCallable(nullptr, "messaging.construct_node_call_service_async", make(true)); !r) {
    return Fail(r.error());
  }
  if (auto r = RegisterCallable(nullptr, "messaging.construct_node_call_service_sync", make(false)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

NativePackage CallServicePackage() {
  return NativePackage{"call_service", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
