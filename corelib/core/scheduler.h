// The process-wide timer thread behind context deadlines, Timer and Ticker.
//
// Callbacks run on the scheduler's one thread, in deadline order (those due at
// the same moment in the order they were scheduled); they must be short (post
// into a channel, cancel a context) and never block. Time is SteadyClock's, so
// a test's manual clock (manual_clock.h) drives the scheduler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"

namespace tarvo::core {

class Scheduler {
 public:
  using Clock = SteadyClock;
  using Id = std::uint64_t;

  // The process's scheduler. It is created on first use and lives until the
  // process exits (it is never destroyed, so contexts and timers held by
  // static objects can still cancel their entries during exit).
  static Scheduler& Instance();

  // Runs fn on the scheduler thread at `when` (at once when it has passed).
  Id schedule(Clock::time_point when, std::function<void()> fn);
  // The same for a moment that need not be exact: fn runs at the thread's
  // first wake from `when` on, whatever it wakes for, and at `latest` if
  // nothing wakes it before. It adds no wake-up of its own when anything
  // else falls due between the two (nor, scheduled, a wake-up to re-read the
  // deadline). Under a manual clock it runs at `when`, as an exact one.
  Id schedule(Clock::time_point when, Clock::time_point latest, std::function<void()> fn);

  // Removes a scheduled callback. When the callback is running on the
  // scheduler thread at that moment, waits until it has returned (unless
  // called from that callback). Returns true when the callback was removed
  // before it ran.
  bool cancel(Id id);

  // The first moment after `after` of the phase that every timer of this
  // period shares: the moments lie exactly `period` apart, counted from one
  // origin for the whole process (the first call's `after`, or the moment a
  // manual clock was installed), so that periodic timers of one period fall
  // due together and the thread wakes once for all of them. The first timer
  // so placed falls due one whole period after `after`.
  Clock::time_point shared_due(Clock::duration period, Clock::time_point after);

  // How many callbacks are scheduled to fall due exactly at `when`.
  std::size_t scheduled_at(Clock::time_point when);

  // For the manual clock: moves manual time forward by d, stepping through
  // each due moment and running what is due there, and returns once every
  // callback due within d has returned. Not from a scheduler callback.
  void advance_manual(Clock::duration d);
  // For the manual clock: it was installed or removed; the thread re-reads
  // how to wait.
  void clock_changed();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

 private:
  Scheduler();
  // Starts the thread unless it runs; a start the system refuses is tried
  // again at the next schedule().
  void start_locked() TARVO_REQUIRES(mu_);
  void loop(std::stop_token stop);

  Mutex mu_;
  std::condition_variable_any wake_;
  // Signalled after each callback has run and when a callback is removed.
  std::condition_variable done_;
  struct Entry {
    std::multimap<Clock::time_point, Id>::iterator due;
    std::multiset<Clock::time_point>::iterator latest;
    std::function<void()> fn;
  };
  // The entries by the moment they fall due, and the moments by which each
  // must have run (its due moment, or later when it has slack): the thread
  // sleeps until the earliest of the second and then runs all that are due.
  std::multimap<Clock::time_point, Id> order_ TARVO_GUARDED_BY(mu_);
  std::multiset<Clock::time_point> latest_ TARVO_GUARDED_BY(mu_);
  std::unordered_map<Id, Entry> entries_ TARVO_GUARDED_BY(mu_);
  Id next_id_ TARVO_GUARDED_BY(mu_) = 1;
  Id running_ TARVO_GUARDED_BY(mu_) = 0;
  // Changes whenever the clock was swapped or manual time moved.
  std::uint64_t clock_epoch_ TARVO_GUARDED_BY(mu_) = 0;
  // Where the shared phases of shared_due start; none until the first call.
  std::optional<Clock::time_point> phase_origin_ TARVO_GUARDED_BY(mu_);
  std::thread::id thread_id_ TARVO_GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace tarvo::core
