// Retry: an attempt repeated with back-off until it succeeds, gives up or the
// context ends.
//
//   core::Backoff backoff(1s, 30s);
//   auto id = core::Retry(ctx, backoff, [&](const Context& c) { return FetchID(c); },
//                         [&](const Error& err, core::Backoff::Duration wait) {
//                           log.error("error fetching id; backing off then retrying",
//                                     {{"err", err}, {"backoff", core::WaitText(wait)}});
//                         });
//
// Each round: when ctx has ended, its error is the result; else the attempt
// runs. A success resets the back-off and is the result. A failure the
// attempt marks with Permanent ends the retries with the failure it wraps.
// Any other failure, when ctx has ended meanwhile, gives ctx's error without
// a report (the failure is the end's echo); otherwise the next wait is taken
// from the back-off, counted from that moment, on_failure is told the
// failure and the wait, and the next round follows once the wait has passed
// (ctx's error when it ends first). The texts of the reports are the
// caller's: Retry writes nothing itself.
//
// RetryTimer is the timer-driven form, for a loop that holds no thread while
// it waits: after a failed round, Arm takes the back-off's next wait and arms
// a timer that starts the next round (by posting to the loop's channel, say);
// Reset after a success starts the waits again from the first.
//
//   const auto wait = state.retry.Arm([&due, id] { due.try_send(id); });
//   log.debug("reopens after its back-off", {{"wait", core::WaitText(wait)}});
//
// RetryOptions::first_wait, when given, is the wait after the first failure
// in place of the back-off's; the later waits are the back-off's from its
// first on. A wait of zero starts the next round at once (reported all the
// same), for a connection rebuilt without delay the first time:
//
//   core::Retry(ctx, backoff, attempt, on_failure, {.first_wait = Backoff::Duration::zero()});
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "corelib/core/backoff.h"
#include "corelib/core/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/timer.h"

namespace tarvo::core {

// The mark of a failure that is not worth another attempt.
extern const ErrorKind ErrPermanent;

// Marks error as final: Retry returns error itself at once.
Error Permanent(Error error);

// The one text of a wait in a log line: whole milliseconds, "1500ms".
std::string WaitText(std::chrono::nanoseconds wait);

using RetryFailure = std::function<void(const Error& error, Backoff::Duration wait)>;

struct RetryOptions {
  // The wait after the first failure, instead of the back-off's first.
  std::optional<Backoff::Duration> first_wait;
};

namespace detail {
// What an error marked Permanent wraps; nothing for any other error.
std::optional<Error> PermanentCause(const Error& error);
}  // namespace detail

// Runs attempt (a Result<T> or Status of the context) as described above.
template <typename Attempt>
std::invoke_result_t<Attempt&, const Context&> Retry(const Context& ctx, Backoff& backoff, Attempt&& attempt,
                                                      const RetryFailure& on_failure, const RetryOptions& options) {
  using Outcome = std::invoke_result_t<Attempt&, const Context&>;
  bool first = true;
  while (true) {
    if (ctx.done()) {
      return Outcome(std::unexpect, ctx.status().error());
    }
    Outcome outcome = attempt(ctx);
    if (outcome.has_value()) {
      backoff.Reset();
      return outcome;
    }
    if (std::optional<Error> cause = detail::PermanentCause(outcome.error())) {
      return Outcome(std::unexpect, std::move(*cause));
    }
    if (ctx.done()) {
      return Outcome(std::unexpect, ctx.status().error());
    }
    const Backoff::Duration wait = first && options.first_wait ? *options.first_wait : backoff.Next();
    first = false;
    const SteadyClock::time_point until = SteadyClock::now() + wait;
    if (on_failure) {
      on_failure(outcome.error(), wait);
    }
    // A zero wait arms no timer: the next round follows at once.
    if (wait > Backoff::Duration::zero() && !ctx.wait_until(until)) {
      return Outcome(std::unexpect, ctx.status().error());
    }
  }
}

template <typename Attempt>
std::invoke_result_t<Attempt&, const Context&> Retry(const Context& ctx, Backoff& backoff, Attempt&& attempt,
                                                      const RetryFailure& on_failure) {
  return Retry(ctx, backoff, std::forward<Attempt>(attempt), on_failure, RetryOptions{});
}

// The back-off's waits on a timer. Owned by one task, as Backoff; Arm and
// Stop may race only with the timer's own firing.
class RetryTimer {
 public:
  RetryTimer(Backoff::Duration min, Backoff::Duration max, Jitter jitter = Jitter::kDrawn)
      : backoff_(min, max, jitter) {}

  // Takes the next wait (advancing the back-off) and arms the timer to call
  // fire once it has passed, in place of any firing still pending; the wait.
  Backoff::Duration Arm(std::function<void()> fire);
  // Arms the timer to call fire after delay, the back-off left as it is:
  // for a first attempt that follows a delay of its own.
  void Start(Timer::Clock::duration delay, std::function<void()> fire) { timer_.reset(delay, std::move(fire)); }
  // Back to the first wait, after a success.
  void Reset() { backoff_.Reset(); }
  // Disarms the timer, waiting for a firing under way; true when it stopped
  // a pending one.
  bool Stop() { return timer_.stop(); }

 private:
  Backoff backoff_;
  Timer timer_;
};

}  // namespace tarvo::core
