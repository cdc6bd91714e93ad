// The opening that every subscribe node's call shares: the call's logger,
// the thread id check of the asynchronous kinds, the host's subscriber, the
// subscription's context in the node's cancel set, its wait-group count held
// until that context ends (a watch, no thread), its unique subscriber id and
// the subscription itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/error.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::native::subscription {

struct Open {
  Context ctx;                   // the subscription's context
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
    watches.Watch(open.ctx, [release = open.release, handle, wg]() mutable {
      release();
      handle.reset();
      if (wg) {
        wg->Done();
      }
    });
    if (Status s = open.subscriber->Subscribe(open.ctx, id, source, std::move(cb)); !s) {
      open.log.error("error subscribing to source", {{"error", s.error()}});
      open.release();
      return s;
    }
    open.log.debug("subscribed");
    return Ok();
  }
};

}  // namespace tarvo::flow::providers::native::subscription
