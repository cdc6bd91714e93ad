/*
 * Turns callbacks from the router into a single outcome that one waiting task can pick up.
 * Follow's callback parses an event and passes it to Offer, which feeds the progress queue first
 * and then, for a last progress, the one-slot signal channel that Wait reads. Stop cancels the
 * shared context, which releases senders that are still blocked.
 */
#include "internal/dji/functions/flight/watch.h"

#include <utility>

#include "corelib/randomid/randomid.h"

namespace tarvo::dji::flight::internal {

Watch::Watch(const Context& parent, logging::Logger log, integration::ProgressQueue progress)
    : log_(std::move(log)), progress_(std::move(progress)) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

Watch::~Watch() {
  // A source blocked handing on progress gives up once the watch has ended,
  // so the wait for the sources under way is short.
  cancel_();
  weak_.Invalidate();
  Stop();
}

Status Watch::Follow(router::Router& router, types::EventType event, Parser parse) {
  auto id = randomid::NewUUID();
  if (!id) {
    return Fail(std::move(id.error()));
  }
  const core::WeakRef<Watch> weak = weak_.GetWeak();
  auto callback = [weak, parse = std::move(parse)](const messages::RawJson& data) {
    auto self = weak.lock();
    if (!self || self->ctx_.done()) {
      return;
    }
    auto p = parse(data);
    if (!p) {
      self->Touch();
      self->log_.error("failed to parse event msg", {{"err", p.error()}});
      return;
    }
    // Returns without Touch, so another operation's events don't keep this one from timing out.
    if (!*p) {
      return;
    }
    self->Offer(*p);
  };
  if (auto s = router.SubscribeDockEvent(event, *id, std::move(callback)); !s) {
    return s;
  }
  unsubscribe_.push_back([&router, event, id = *id] { (void)router.UnsubscribeDockEvent(event, id); });
  return Ok();
}

void Watch::Offer(const integration::ProgressPtr& p) {
  Touch();
  if (progress_) {
    log_.trace("publish progress event");
    if (!progress_->send(ctx_, p)) {
      return;
    }
    log_.debug("progress event handled");
  }
  if (!p->IsLast()) {
    return;
  }
  // Lets only the first last progress through, even when two sources finish at once.
  if (published_.exchange(true)) {
    return;
  }
  log_.trace("publish result event");
  if (signals_.send(ctx_, std::optional<Status>(p->Error()))) {
    log_.debug("result event handled");
  }
}

void Watch::Touch() { (void)signals_.try_send(std::nullopt); }

std::optional<Status> Watch::Wait(const Context& ctx, std::chrono::steady_clock::duration limit) {
  for (;;) {
    auto [wait, cancel] = WithTimeout(ctx, limit);
    auto signal = signals_.receive(wait);
    cancel();
    // Checked before the signal, so cancellation wins over an outcome that arrives at the same
    // moment.
    if (ctx.done()) {
      return std::nullopt;
    }
    if (!signal) {
      log_.warn("progress update timeout",
                {{"timeout", fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count())}});
      return Status(Fail("progress update timeout"));
    }
    // An empty signal starts a new full wait: with a limit of 10 s, reports at 8 s and 16 s move
    // the timeout to 26 s.
    if (*signal) {
      return **signal;
    }
  }
}

void Watch::Stop() {
  cancel_();
  for (auto it = unsubscribe_.rbegin(); it != unsubscribe_.rend(); ++it) {
    (*it)();
  }
  // Makes a second Stop, such as the destructor's, unsubscribe nothing twice.
  unsubscribe_.clear();
}

}  // namespace tarvo::dji::flight::internal
