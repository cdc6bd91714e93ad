// Timer and Ticker: time events that post into a task's inbox.
//
// A task that waits on a timer, a signal and its context together gives itself
// one inbox (Channel<std::variant<...>>) and lets every source post to it:
//
//   Channel<Event> inbox;
//   Ticker tick(1s, [&] { inbox.try_send(Tick{}); });
//   while (auto ev = inbox.receive(ctx)) { ... }
//
// Callbacks run on the process's timer thread and must only post or signal.
// Destroying or stopping a Timer or Ticker waits for a callback in progress.
// Both run on SteadyClock, so a test's manual clock drives them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "corelib/core/mutex.h"
#include "corelib/core/scheduler.h"

namespace tarvo::core {

class Timer {
 public:
  using Clock = SteadyClock;

  Timer() = default;
  // Fires fn once after d.
  Timer(Clock::duration d, std::function<void()> fn) { reset(d, std::move(fn)); }
  ~Timer() { stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re)arms the timer: any earlier arming that has not fired is cancelled.
  void reset(Clock::duration d, std::function<void()> fn);
  // The same, firing at when (at once if it has passed).
  void reset_at(Clock::time_point when, std::function<void()> fn);
  // The same for a moment that need not be exact (a grace, a heartbeat): the
  // timer fires at the timer thread's first wake from d on, and at the
  // latest slack after that, so that it costs no wake-up of its own when
  // another timer falls due within its slack (Scheduler::schedule). Under a
  // manual clock it fires after d exactly.
  void reset(Clock::duration d, std::function<void()> fn, Clock::duration slack);
  // Cancels the timer; returns true when it had not fired yet.
  bool stop();

 private:
  void arm(Clock::time_point when, Clock::time_point latest, std::function<void()> fn);

  Mutex mu_;
  Scheduler::Id id_ TARVO_GUARDED_BY(mu_) = 0;
};

class Ticker {
 public:
  using Clock = SteadyClock;

  // Calls fn every period, the first time one period from now. Ticks that fall
  // due while fn runs late are skipped, not queued. Under a manual clock no
  // tick is ever late: advancing by n periods ticks n times, each at its own
  // due time.
  Ticker(Clock::duration period, std::function<void()> fn);

  // Tickers of one period built with kShared tick at the same moments (the
  // scheduler's shared phase for that period: see Scheduler::shared_due), so
  // that ten 1 s tickers wake the timer thread once a second, not ten times.
  // The ticks still come exactly one period apart, but the first comes at the
  // next moment of the shared phase: within one period from now, possibly
  // sooner. For status, counters and heartbeats, never for a timeout that
  // counts from the moment it is started (use a Timer, or a kOwn ticker).
  enum class Phase { kOwn, kShared };
  Ticker(Clock::duration period, std::function<void()> fn, Phase phase);
  // Ticks that may each come up to slack late (see Timer::reset with a
  // slack), riding on the timer thread's other wakes; each is still counted
  // from the tick's own moment, so the ticks do not drift.
  Ticker(Clock::duration period, std::function<void()> fn, Phase phase, Clock::duration slack);
  ~Ticker() { stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Counts the period again from now: the next tick one period from now,
  // then one every period (a shared phase is left for the ticker's own).
  // Waits for a tick in progress, unless called from it. Nothing after stop.
  void restart();
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::core

namespace tarvo {
using core::Ticker;
using core::Timer;
}  // namespace tarvo
