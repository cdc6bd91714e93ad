// "messaging.construct_node_call_command_async" and "..._sync": nodes that
// run a command through the agent's command executor and report its
// responses and outcome to the flow.
//
// Statuses 0 to 2 keep a call waiting, 4 ends it with success and any other
// with "non-success command result detected '<status>': <message>". A call
// whose context ends asks the executor to stop the command and records the
// cancellation response {status 3, the context's error}.
//
// The executor's callback never waits for the flow: it puts each response on
// the call's unbounded inbox, which the call's waiting side reads. Once the
// call has ended its inbox is closed, and a late response (after the final
// one, after a cancellation, or the failure the executor still reports for
// a command it refused) is dropped there.
#include <cstdint>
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
#include "corelib/core/saturating.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/nodes/nodes.h"
#include "internal/flow/providers/native/packages.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::native {
namespace {

using tarvo::types::CommandResponse;
using tarvo::types::TarvoURI;
using Inbox = Channel<CommandResponse>;

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "call_command"; }
  Status RegisterEntrypoints() override;
};

// The deadline of a command with this time-to-live: now on the agent clock
// plus the time-to-live, where 0 stands for 500 ms. A sum past the clock's
// range holds at its last (or first) moment.
time::TimePoint DeadlineFromTTL(types::Duration ttl) {
  if (ttl.count() == 0) {
    ttl = std::chrono::milliseconds(500);
  }
  return core::SaturatingAdd(time::Now(), std::chrono::duration_cast<time::TimePoint::duration>(ttl));
}

struct Started {
  std::shared_ptr<tarvo::types::Commandable> executor;
  std::string tx;
};

Result<Started> StartCallCommand(Def& d, const TarvoURI& uri, const types::StringMap& params, types::Duration ttl,
                                 tarvo::types::CommandResultCallback cb) {
  const std::string cmd = uri.ToCanonical();
  d.Log.trace("starting native command call...", {{"cmd", cmd}});
  auto host = d.Ld->GetHostAccessor();
  if (host == nullptr) {
    return Fail("no valid host-accessor");
  }
  auto executor = host->GetCommandExecutor();
  if (executor == nullptr) {
    return Fail("no valid command-executor");
  }
  auto tx = nodes::NewTransactionID();
  if (!tx) {
    return Fail(tx.error());
  }
  const time::TimePoint deadline = DeadlineFromTTL(ttl);
  d.Log.trace("calling command",
              {{"cmd", cmd}, {"params", nodes::MapText(params)}, {"deadline", time::FormatRFC3339Nano(deadline)}});
  if (Status s = executor->StartCmd(*tx, uri, params, deadline, std::move(cb)); !s) {
    return Fail(s.error());
  }
  d.Log.debug("command started", {{"cmd", cmd}});
  return Started{std::move(executor), std::move(*tx)};
}

// The outcome a final status gives; nothing for the statuses that wait.
std::optional<Status> OutcomeOf(const CommandResponse& r) {
  if (tarvo::types::IsIntermediateCommandStatus(r.Status)) {
    return std::nullopt;
  }
  if (r.Status == tarvo::types::CommandStatusSuccess) {
    return Status(Ok());
  }
  return Status(Fail("non-success command result detected '{}': {}", r.Status, r.Msg));
}

class CommandNode final : public types::DefaultSymbol, public std::enable_shared_from_this<CommandNode> {
 public:
  explicit CommandNode(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  Status CallAsync(const Context& ctx, const TarvoURI& uri, const types::StringMap& params, types::Duration ttl) {
    d_->Log.trace("calling async", {{"name", Name()}, {"native-entry", "call_async"}});
    auto tid = types::ThreadIDFromContext(ctx);
    if (!tid) {
      d_->Log.error("thread ID not found for call command", {{"cmd", uri.ToCanonical()}, {"error", tid.error()}});
      return Fail(tid.error());
    }
    auto [callCtx, cancel] = WithCancel(ctx);
    auto release = cancels_.Add([cancel] { cancel(); });
    auto inbox = std::make_shared<Inbox>();
    const Context threadCtx = nodes::NewThread(*d_->Ld, callCtx, *tid);
    auto started = StartCallCommand(*d_, uri, params, ttl, [inbox](const CommandResponse& r) { inbox->send(r); });
    if (!started) {
      d_->Log.error("error starting command", {{"error", started.error()}});
      inbox->close_discarding();
      release();
      return Fail(started.error());
    }
    d_->Tasks->Go([self = shared_from_this(), callCtx = callCtx, threadCtx, inbox, release, started = *started,
                   cmd = uri.ToCanonical()](const Context& runtime) {
      // The runtime's end ends the call as a cancel would.
      const CancelCallback onShutdown = runtime.on_cancel(release);
      auto record = [&](const CommandResponse& r) {
        self->d_->Log.debug("received command response", {{"response", ResponseText(r)}});
        self->keepLatest(r);
        (void)nodes::FireIfPresent(*self->d_, self->d_->Log, self, threadCtx, "$onResponse", "call_async");
      };
      const Status outcome = self->wait(callCtx, *inbox, started, record, record);
      if (!outcome) {
        self->d_->Log.error("error after response handling",
                            {{"error", outcome.error()}, {"native-entry", "call_async"}, {"cmd", cmd}});
      }
      (void)nodes::FireIfPresent(*self->d_, self->d_->Log, self, threadCtx, outcome ? "$done" : "$error",
                                 "call_async");
      release();
    });
    return Ok();
  }

  Status CallSync(const Context& ctx, const TarvoURI& uri, const types::StringMap& params, types::Duration ttl) {
    d_->Log.trace("calling sync", {{"name", Name()}, {"native-entry", "call_sync"}});
    auto [callCtx, cancel] = WithCancel(ctx);
    auto release = cancels_.Add([cancel] { cancel(); });
    auto inbox = std::make_shared<Inbox>();
    std::weak_ptr<CommandNode> weak = weak_from_this();
    auto started = StartCallCommand(*d_, uri, params, ttl, [weak, inbox](const CommandResponse& r) {
      if (auto self = weak.lock()) {
        self->d_->Log.trace("received command response", {{"response", ResponseText(r)}});
        self->append(r);
      }
      inbox->send(r);
    });
    Status outcome = Ok();
    if (!started) {
      d_->Log.error("error starting command", {{"error", started.error()}});
      outcome = Fail(started.error());
    } else {
      outcome = wait(
          callCtx, *inbox, *started, [](const CommandResponse&) { /* the callback stored it */ },
          [&](const CommandResponse& r) {
            d_->Log.trace("received command response", {{"response", ResponseText(r)}});
            append(r);
          });
      if (!outcome) {
        d_->Log.error("error after response handling",
                      {{"error", outcome.error()}, {"native-entry", "call_sync"}, {"cmd", uri.ToCanonical()}});
      }
    }
    inbox->close_discarding();
    auto own = nodes::Own(*d_, shared_from_this(), outcome ? "$done" : "$error");
    Status result = outcome;
    if (own) {
      if (auto r = (*own)->Call(callCtx, {}); !r) {
        d_->Log.error("error calling symbol", {{"error", r.error()},
                                               {"native-entry", "call_sync"},
                                               {"entrypoint", outcome ? "$done" : "$error"}});
        result = Fail(r.error());
      } else {
        result = Ok();
      }
    }
    release();
    return result;
  }

  CommandResponse Latest() {
    d_->Log.trace("retrieving response", {{"name", Name()}, {"native-entry", "get_response"}});
    const core::MutexLock lock(responsesLock_);
    return responses_.empty() ? CommandResponse{} : responses_.back();
  }

  std::vector<CommandResponse> All() {
    d_->Log.trace("retrieving responses", {{"name", Name()}, {"native-entry", "get_responses"}});
    const core::MutexLock lock(responsesLock_);
    return responses_;
  }

  void Cancel() {
    d_->Log.trace("stopping native command call...", {{"name", Name()}});
    cancels_.CancelAll();
  }

 private:
  static std::string ResponseText(const CommandResponse& r) {
    return fmt::format("{{tx: {}, status: {}, msg: {}, meta: {}}}", r.Tx, r.Status, r.Msg, nodes::MapText(r.Meta));
  }

  // Waits for the final response or the end of callCtx; seen is called for
  // every response taken, cancelled with the cancellation response.
  template <class Seen, class Cancelled>
  Status wait(const Context& callCtx, Inbox& inbox, const Started& started, Seen seen, Cancelled cancelled) {
    for (;;) {
      auto r = inbox.receive(callCtx);
      if (!r) {
        break;
      }
      seen(*r);
      if (auto outcome = OutcomeOf(*r)) {
        inbox.close_discarding();
        return *outcome;
      }
    }
    inbox.close_discarding();
    const Error err = callCtx.done() ? callCtx.status().error() : Error("command response queue closed");
    (void)started.executor->StopCmd(started.tx);
    cancelled(CommandResponse{started.tx, tarvo::types::CommandStatusCancelled, err.what(), {}, {}});
    return Fail(err);
  }

  void keepLatest(const CommandResponse& r) {
    const core::MutexLock lock(responsesLock_);
    if (responses_.empty()) {
      responses_.push_back(r);
    } else {
      responses_.front() = r;
    }
  }
  void append(const CommandResponse& r) {
    const core::MutexLock lock(responsesLock_);
    responses_.push_back(r);
  }

  std::shared_ptr<Def> d_;
  core::Mutex responsesLock_;
  std::vector<CommandResponse> responses_ TARVO_GUARDED_BY(responsesLock_);
  CancelSet cancels_;
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  auto make = [self](bool async) {
    const std::string entry = async ? "construct_node_call_command_async" : "construct_node_call_command_sync";
    return Native([self, async, entry](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
      self->Log.trace("constructing node", {{"native-entry", entry}});
      auto node = std::make_shared<CommandNode>(self);
      (void)self->Register(parent, name, node);
      std::weak_ptr<CommandNode> weak = node;
      auto gone = [] { return Status(Fail("call command node is gone")); };
      if (async) {
        (void)self->RegisterCallable(
            node, "call_async",
            Native([weak, gone](const Context& ctx, TarvoURI uri, types::StringMap params, types::Duration ttl) -> Status {
              auto n = weak.lock();
              return n == nullptr ? gone() : n->CallAsync(ctx, uri, params, ttl);
            }));
        (void)self->RegisterCallable(node, "get_response", Native([weak](const Context&) -> CommandResponse {
                                       auto n = weak.lock();
                                       return n == nullptr ? CommandResponse{} : n->Latest();
                                     }));
      } else {
        (void)self->RegisterCallable(
            node, "call_sync",
            Native([weak, gone](const Context& ctx, TarvoURI uri, types::StringMap params, types::Duration ttl) -> Status {
              auto n = weak.lock();
              return n == nullptr ? gone() : n->CallSync(ctx, uri, params, ttl);
            }));
        (void)self->RegisterCallable(node, "get_responses",
                                     Native([weak](const Context&) -> std::vector<CommandResponse> {
                                       auto n = weak.lock();
                                       return n == nullptr ? std::vector<CommandResponse>{} : n->All();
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
  if (auto r = RegisterCallable(nullptr, "messaging.construct_node_call_command_async", make(true)); !r) {
    return Fail(r.error());
  }
  if (auto r = RegisterCallable(nullptr, "messaging.construct_node_call_command_sync", make(false)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

NativePackage CallCommandPackage() {
  return NativePackage{"call_command", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
