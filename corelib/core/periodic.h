// PeriodicTask: work done every period on a task started for it.
//
// A loop of the form
//
//   while (ctx.wait_for(1s)) { publish(); }
//
// holds a thread for the whole life of its owner, asleep almost all the
// time. When the step may block (a publication to subscribers, a pass over a
// store), a timer callback cannot run it; a PeriodicTask instead starts a
// task for each pass, on a child of the owner's context, and holds no thread
// between passes:
//
//   PeriodicTask status(ctx, "files-status", 1s, [this](const Context&) { publish(); });
//
// A tick that comes while the last pass still runs is skipped (or, with
// Options::keep_tick, kept for one pass right after), so passes never
// overlap and never queue up. `due`, when given, is asked on the timer
// thread before a pass is started, and a false answer skips the tick without
// starting anything: it must be cheap and must not block (read a flag or an
// atomic, never take a lock a slow writer holds). No pass starts once the
// owner's context has ended. `end`, when given, runs once after the last
// pass: on a task of its own when the owner's context ends (wait() waits
// for it), or in stop() when the context has not ended by then; it takes
// the place of what followed such a loop. stop() (and the destructor) ends
// the ticks, cancels the context of a pass under way and waits for it. The
// ticks run on SteadyClock, so a test's manual clock drives them.
#pragma once

#include <condition_variable>
#include <functional>
#include <string>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"

namespace tarvo::core {

class PeriodicTask {
 public:
  using Clock = SteadyClock;

  struct Options {
    // kShared for a status or a counter (see Ticker::Phase); a step whose
    // first moment counts from the start keeps its own phase.
    Ticker::Phase phase = Ticker::Phase::kOwn;
    // Whether a pass is worth starting; asked on the timer thread.
    std::function<bool()> due = {};
    // What follows the last pass (see above).
    std::function<void()> end = {};
    // A tick that comes while a pass runs is kept, one at the most, instead
    // of skipped: the next pass follows on the same task as soon as the one
    // under way returns, for work polled as often as it can keep up.
    bool keep_tick = false;
  };

  // Runs pass every period, the first time one period from now (or at the
  // period's next shared moment). name names the passes' threads.
  PeriodicTask(const Context& parent, std::string_view name, Clock::duration period,
               std::function<void(const Context&)> pass);
  PeriodicTask(const Context& parent, std::string_view name, Clock::duration period,
               std::function<void(const Context&)> pass, Options options);
  ~PeriodicTask() { stop(); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Ends the ticks and waits for a pass under way (its context is ended
  // first), then for the end, which runs here if it has not run yet. Called
  // from a pass, it does not wait for that pass.
  void stop();

  // Counts the period again from now: the next pass starts one period from
  // now (see Ticker::restart), for an owner that has just done the work itself.
  void restart() { ticker_.restart(); }

  // Waits until the end has run; for an owner whose context has ended.
  void wait();

  // Whether a pass runs now.
  bool running() const;

 private:
  void Tick();
  void End();

  std::string name_;
  std::function<void(const Context&)> pass_;
  std::function<bool()> due_;
  std::function<void()> end_;
  const bool keepTick_;
  mutable Mutex mu_;
  std::condition_variable changed_;
  bool running_ TARVO_GUARDED_BY(mu_) = false;
  bool kept_ TARVO_GUARDED_BY(mu_) = false;  // a tick kept for after the pass
  bool stopped_ TARVO_GUARDED_BY(mu_) = false;
  bool endStarted_ TARVO_GUARDED_BY(mu_) = false;
  bool ended_ TARVO_GUARDED_BY(mu_) = false;
  TaskGroup passes_;  // the passes and the end
  Ticker ticker_;
  // Last: unregistered first.
  CancelCallback endWatch_;
};

}  // namespace tarvo::core

namespace tarvo {
using core::PeriodicTask;
}  // namespace tarvo
