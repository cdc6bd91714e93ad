// The event loop of one interpreter instance: timers and intervals set by
// scripts (setTimeout, setInterval, clearTimeout, clearInterval) or by the
// host, and jobs that other threads post.
//
// The loop runs on the instance's thread, either in the foreground (Run: an
// operation, then the loop until no timer or interval is pending) or in the
// background (Start until Stop). Timer expiries and interval ticks reach the
// loop one at a time and wait there until the loop takes them; an interval
// keeps at most one tick waiting beyond the one being handed over, so runs
// that fall behind do not pile up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "nodeshim/vm/vm.h"

namespace tarvo::eventloop {

// An operation on the interpreter instance, run on the loop.
using Job = std::function<void(vm::Runtime&)>;
// Told with true when a timer (an interval) is added, with false when one has
// fired, been cleared or been stopped. Called with the loop's locks held: it
// must not add or clear timers or intervals or register callbacks.
using TimeoutCallback = std::function<void(vm::Runtime&, bool added)>;
using IntervalCallback = std::function<void(vm::Runtime&, bool added)>;

struct Timer;
struct Interval;
class EventLoop;

using Option = std::function<void(EventLoop&)>;
// Leaves out the global `console` (installed by default).
Option WithoutConsole();

class EventLoop {
 public:
  using Duration = std::chrono::nanoseconds;

  // A new interpreter instance with `require` over a registry without source
  // loader or folders, `console` with the default printer (unless left out)
  // and the timer functions.
  static std::unique_ptr<EventLoop> New(std::vector<Option> options = {});
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  vm::Runtime& Vm() { return *vm_; }

  // --- Any thread ---
  std::shared_ptr<Timer> SetTimeout(Job job, Duration delay);
  std::shared_ptr<Interval> SetInterval(Job job, Duration period);
  void ClearTimeout(std::shared_ptr<Timer> timer);
  void ClearInterval(std::shared_ptr<Interval> interval);
  // Posts the job to run at the loop's next turn; returns at once.
  void RunOnLoop(Job job);
  Status AddTimeoutCallback(TimeoutCallback callback);
  Status AddIntervalCallback(IntervalCallback callback);

  // Runs op, then the loop in the foreground, in the instance's thread; the
  // caller waits. Returns when no timer or interval is pending, or when ctx
  // ends (its pending timers and intervals then stay pending).
  void Run(const Job& op, const Context& ctx = Context::Background());
  // Runs the loop in the background until Stop.
  void Start();
  // Stops a background loop: every pending timer and interval is stopped
  // (their callbacks are told), none of their functions runs afterwards;
  // returns once the loop has taken the stop.
  void Stop();

  // --- The instance's thread ---
  // Timers and intervals pending.
  int PendingJobs() const { return job_count_; }
  // Stops every pending timer and interval, telling the callbacks, as Stop
  // does, without ending the loop.
  void ClearAll();

  struct Shared;

 private:
  EventLoop();
  void Install();
  void RunLoop(bool background, const Context& ctx);
  void RunAux();
  void AddAuxJob(std::function<void()> fn);

  std::shared_ptr<Timer> AddTimeout(Job job, Duration delay);
  std::shared_ptr<Interval> AddInterval(Job job, Duration period);
  void DoTimeout(const std::shared_ptr<Timer>& timer);
  void ClearTimeoutOnLoop(const std::shared_ptr<Timer>& timer);
  void Tick(const std::shared_ptr<Interval>& interval);
  void ClearIntervalOnLoop(const std::shared_ptr<Interval>& interval);
  void StopInterval(Interval& interval);
  void StopIntervalWithCallbacks(const std::shared_ptr<Interval>& interval);
  void FireTimeoutCallbacks(bool added) TARVO_REQUIRES(timeouts_mu_) TARVO_EXCLUDES(timeout_callbacks_mu_);
  void FireIntervalCallbacks(bool added) TARVO_REQUIRES(intervals_mu_) TARVO_EXCLUDES(interval_callbacks_mu_);

  friend bool ScriptSchedule(EventLoop& loop, bool interval, void* args);
  friend bool ScriptClear(EventLoop& loop, bool interval, void* args);

  std::unique_ptr<vm::Runtime> vm_;
  std::shared_ptr<Shared> shared_;  // what timer threads post into
  int job_count_ = 0;
  bool running_ = false;
  bool enable_console_ = true;

  // Each list's lock is taken before its callbacks' lock.
  core::Mutex timeouts_mu_;
  std::map<std::int64_t, std::shared_ptr<Timer>> timeouts_ TARVO_GUARDED_BY(timeouts_mu_);
  std::int64_t next_timeout_id_ TARVO_GUARDED_BY(timeouts_mu_) = 0;
  core::Mutex intervals_mu_;
  std::map<std::int64_t, std::shared_ptr<Interval>> intervals_ TARVO_GUARDED_BY(intervals_mu_);
  std::int64_t next_interval_id_ TARVO_GUARDED_BY(intervals_mu_) = 0;
  core::Mutex timeout_callbacks_mu_;
  std::vector<TimeoutCallback> timeout_callbacks_ TARVO_GUARDED_BY(timeout_callbacks_mu_);
  core::Mutex interval_callbacks_mu_;
  std::vector<IntervalCallback> interval_callbacks_ TARVO_GUARDED_BY(interval_callbacks_mu_);

  friend Option WithoutConsole();
};

}  // namespace tarvo::eventloop
