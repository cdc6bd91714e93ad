// Dock actions run inside the dock's remote-debugging mode.
//
// runDebugActions enters debug mode ("debug_mode_open"), sends each step's
// DJI service in turn and, for a step whose method is also the name of a
// dock event, follows that event's progress until its final message before
// the next step; then it leaves debug mode again ("debug_mode_close"). A
// counter keeps the dock in debug mode while any action still runs, and a
// manual override (EnterDebugMode / ExitDebugMode) keeps it there until the
// operator leaves it.
//
// Events are matched by method alone, so two actions that await the same
// event never run at the same time: the later one waits for the earlier,
// within its own context.
//
// Threads: none of its own. The runner runs in its caller's task; the
// progress monitors push from the router's dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/dji/functions/system/enums.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"
#include "internal/dji/messaging/v1/messages/messages.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/messaging/v1/types/types.h"
#include "internal/dji/shared/progress.h"

namespace tarvo::dji::system {

// The progress of one long-running dock service, from the data of its
// event: {"output": {"status", "progress": {"percent"}}, "result"}.
class DebugProgress final : public shared::Progress {
 public:
  DebugProgress(jobs::Result result, jobs::Status status, std::int64_t percent)
      : result_(result), status_(status), percent_(percent) {}
  // A result other than 0 is the dock's error. A final status that reports
  // a failure ("failed", "rejected", "canceled", "timeout",
  // "partially_done") fails too when the result is 0.
  Status Error() const override;
  // True for "partially_done", "ok", "rejected", "failed", "canceled" and
  // "timeout".
  bool IsLast() const override;
  // "status: in_progress; progress:  50%".
  std::string Print() const override;

  jobs::Result result() const { return result_; }
  jobs::Status status() const { return status_; }
  std::int64_t percent() const { return percent_; }

 private:
  jobs::Result result_;
  jobs::Status status_;
  std::int64_t percent_;
};

// The event data as a DebugProgress; "no progress in event msg" when it has
// no "output". A missing "result" reads as 0.
Result<shared::ProgressPtr> parseProgress(const messages::RawJson& data);

// One DJI service of an action, with its {"action": n} when it has one.
struct debugAction {
  types::ServiceType method = types::ServiceType::kUnknown;
  std::optional<std::int64_t> action;
};

inline debugAction Step(types::ServiceType method) { return {method, std::nullopt}; }
template <Action A>
debugAction Step(types::ServiceType method, A action) {
  return {method, Int(action)};
}

// The debug-mode state of one manager and the runner of its actions.
class DebugModes {
 public:
  struct Options {
    // The limit of the exit that follows an action, on a context of its own.
    std::chrono::steady_clock::duration ExitTimeout{std::chrono::seconds(30)};
  };

  DebugModes(logging::Logger log, std::shared_ptr<router::Router> router, Options options);
  DebugModes(logging::Logger log, std::shared_ptr<router::Router> router)
      : DebugModes(std::move(log), std::move(router), Options{}) {}

  // Runs the steps in debug mode; absent progress is allowed. Returns the
  // first failure.
  Status runDebugActions(const Context& ctx, const shared::ProgressQueue& progress,
                         std::chrono::steady_clock::duration timeout, const std::vector<debugAction>& steps);

  // The operator's hold on debug mode.
  Status EnterDebugMode(const Context& ctx);
  Status ExitDebugMode(const Context& ctx);

  // The runner's entry and exit.
  Status enterDebugModeAuto(const Context& ctx);
  Status exitDebugModeAuto(const Context& ctx);

  // For tests: the actions counted in debug mode, and the manual override.
  std::uint8_t Counter();
  bool ManualOverride();

 private:
  Status enterDebugModeInternal(const Context& ctx) TARVO_REQUIRES(debugModeLock_);
  Status exitDebugModeInternal(const Context& ctx) TARVO_REQUIRES(debugModeLock_);

  // Waits until no other action awaits any of the events, then holds them.
  Status acquireEvents(const Context& ctx, const std::set<types::EventType>& events);
  void releaseEvents(const std::set<types::EventType>& events);

  const logging::Logger log_;
  const std::shared_ptr<router::Router> router_;
  const Options options_;

  core::Mutex debugModeLock_;
  bool debugModeManualOverride_ TARVO_GUARDED_BY(debugModeLock_) = false;
  std::uint8_t debugModeAutoCounter_ TARVO_GUARDED_BY(debugModeLock_) = 0;

  // The events some running action awaits; a release wakes every waiter,
  // each of which then looks again.
  core::Mutex eventsLock_;
  std::set<types::EventType> awaited_ TARVO_GUARDED_BY(eventsLock_);
  std::shared_ptr<Channel<int>> released_ TARVO_GUARDED_BY(eventsLock_);
};

}  // namespace tarvo::dji::system
