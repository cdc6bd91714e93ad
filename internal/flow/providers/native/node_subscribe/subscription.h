// The opening that every subscribe node's call shares: the call's logger,
// the thread id check of the asynchronous kinds, the host's subscriber, the
// subscription's context in the node's cancel set, its wait-group count held
// until that context ends (a watch, no thread), its unique subscriber id and
// the subscription itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::native::subscription {

// The subscription's context for its message callback, let go of when the
// subscription ends. The subscriber may keep what it is given past the end
// of a subscription; so it is given a context without values and a callback
// that reaches the flow's context only through this, which nothing then
// holds in a cycle with the dependency registry that the flow's context
// carries.
class Held {
 public:
  explicit Held(Context ctx) : ctx_(std::move(ctx)) {}
  // The subscription's context, or nothing once it has ended.
  std::optional<Context> Get() {
    const core::MutexLock lock(mu_);
    return ctx_;
  }
  void Clear() {
    const core::MutexLock lock(mu_);
    ctx_.reset();
  }

 private:
  core::Mutex mu_;
  std::optional<Context> ctx_ TARVO_GUARDED_BY(mu_);
};

struct Open {
  Context ctx;                   // the subscription's context
  std::shared_ptr<Held> held;    // the same, for the message callback
  std::function<void()> release;  // removes it from the cancel set and ends it
  std::uint32_t parentThread = 0;
  logging::Logger log;
  std::shared_ptr<tarvo::types::Subscriber> subscriber;
};

struct Opening {
  DefaultNativeEntrypointDefinition& d;
  core::DoneWatchers& watches;
  CancelSet& cancels;
  const char* entry;
  std::string node;
  bool needsThread;

  Result<Open> Begin(const Context& ctx, const tarvo::types::TarvoURI& source) {
    Open out;
    out.log = d.Log.with({{"uri", source.ToCanonical()}});
    out.log.trace("starting native subscribe call...", {{"name", node}, {"native-entry", entry}});
    if (needsThread) {
      auto tid = types::ThreadIDFromContext(ctx);
      if (!tid) {
        out.log.error("thread ID not found for subscribe", {{"error", tid.error()}});
        return Fail(tid.error());
      }
      out.parentThread = *tid;
    }
    auto host = d.Ld->GetHostAccessor();
    if (host == nullptr) {
      return Fail("no valid host-accessor");
    }
    out.subscriber = host->GetHostAsSubscriber();
    if (out.subscriber == nullptr) {
      return Fail("no valid subscriber");
    }
    auto [subCtx, cancel] = WithCancel(ctx);
    out.ctx = subCtx;
    out.held = std::make_shared<Held>(subCtx);
    out.release = cancels.Add([cancel] { cancel(); });
    return out;
  }

  // Subscribes with a fresh subscriber id. The subscription holds a count of
  // the flow's wait group and its id's handle until its context ends; on
  // failure it is ended and the error returned.
  Status Subscribe(const Open& open, const tarvo::types::TarvoURI& source, tarvo::types::TelemetryCallback cb) {
    auto handle = std::make_shared<char>(0);
    const std::string id = AddressHash(handle.get());
    auto wg = d.Ld->WG();
    if (wg) {
      wg->Add(1);
    }
    auto [bare, endBare] = WithCancel(Context::Background());
    watches.Watch(open.ctx, [release = open.release, held = open.held, endBare = endBare, handle, wg]() mutable {
      held->Clear();
      endBare();
      release();
      handle.reset();
      if (wg) {
        wg->Done();
      }
    });
    if (Status s = open.subscriber->Subscribe(bare, id, source, std::move(cb)); !s) {
      open.log.error("error subscribing to source", {{"error", s.error()}});
      open.release();
      return s;
    }
    open.log.debug("subscribed");
    return Ok();
  }
};

}  // namespace tarvo::flow::providers::native::subscription
