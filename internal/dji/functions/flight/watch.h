// Follows one flight operation on the dock until it ends: the progress of
// one or more sources (a dock event, the aircraft's state) goes to the
// operation's progress queue in each source's order, and the first last
// progress is its outcome. The operation's own task waits for that outcome
// and keeps the silence limit: a source that reports anything restarts it,
// so the watch needs no thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/weak.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/shared/integration/progress.h"

namespace tarvo::dji::flight::internal {

// An event's data as a progress; a null progress is an event of another
// operation, skipped (the parser says why). A parse error is logged and the
// event skipped.
using Parser = std::function<Result<integration::ProgressPtr>(const std::string& data)>;

class Watch {
 public:
  Watch(const Context& parent, logging::Logger log, integration::ProgressQueue progress);
  // Ends the watch, waits for a source that is handing on progress, and
  // unsubscribes.
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Subscribes to the dock event under a fresh id until Stop.
  Status Follow(router::Router& router, types::EventType event, Parser parse);
  // Hands one progress on (giving up once the watch has stopped); a last one
  // publishes its error as the outcome, unless an outcome was published.
  void Offer(const integration::ProgressPtr& p);
  // Restarts the silence limit.
  void Touch();
  // The outcome; "progress update timeout" after the limit without any
  // report; nothing when ctx ends first.
  std::optional<Status> Wait(const Context& ctx, std::chrono::steady_clock::duration limit);
  // Unsubscribes and abandons what the sources still try to hand on.
  void Stop();

  const Context& ctx() const { return ctx_; }
  // For another source's callback, which must not outlive the watch.
  core::WeakRef<Watch> GetWeak() const { return weak_.GetWeak(); }

 private:
  const logging::Logger log_;
  const integration::ProgressQueue progress_;
  Context ctx_;
  CancelFunc cancel_;
  // A report (empty) or an outcome; one waits at most.
  Channel<std::optional<Status>> signals_{1};
  std::atomic<bool> published_{false};
  std::vector<std::function<void()>> unsubscribe_;
  core::WeakFactory<Watch> weak_{this};  // last: invalidated first
};

// A take-off or fly-to progress event as a progress when its identifier
// under key is id; a null progress (logged at debug level) for an event of
// another operation.
Result<integration::ProgressPtr> ParseToPointProgress(const logging::Logger& log, const std::string& data,
                                                 const char* key, const std::string& id);
// A return-to-home exit notification as a progress.
Result<integration::ProgressPtr> ParseRthExit(const std::string& data);

}  // namespace tarvo::dji::flight::internal
