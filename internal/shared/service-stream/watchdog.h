// A stream's receive watchdog: it strikes once a whole limit has passed
// without a message handled. Heard, called for every message as it is
// handled (by the stream's loop, or by its reader on the stream queue's
// thread for a message that needs nothing more, such as a heartbeat), only
// notes the moment: the timer falls due at the last moment of the
// process's shared 1 s phase before the strike would be due, and re-arms
// itself to one limit after the last message heard (or, with nothing heard
// since, to that very moment), so that a stream whose peer talks every
// second or two costs its owner's task nothing and the timer thread no
// wake-up of its own: the 1 s tickers wake it at those moments anyway.
//
//   service_stream::Watchdog watchdog(10s);
//   watchdog.Start([&] { inbox.try_send(Event(WatchdogTick{})); });  // counts from now
//   ... watchdog.Heard();                   // for every message handled
//   ... on WatchdogTick: if (watchdog.Confirm()) { give the stream up }
//
// strike runs on the timer thread and must only post or signal. A strike
// posted while the loop was busy may have been overtaken by messages the
// loop handled since: Confirm tells, and arms the watchdog again when it
// was. Destroying or stopping it waits for a strike or re-arming in
// progress.
//
// LoopIdle tells a reader whether the loop is idle, so that it handles a
// heartbeat itself only then: a heartbeat read while the loop is busy (or
// has messages waiting) goes to the loop in its turn, as every message did,
// and puts the watchdog off only when the loop reaches it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "corelib/core/timer.h"

namespace tarvo::service_stream {

class Watchdog {
 public:
  using Clock = core::Timer::Clock;

  // kOwn re-arms it at the very moment its strike would be due, off the
  // shared phase (a wake-up of the timer thread's own per re-arming).
  enum class Phase { kShared, kOwn };
  explicit Watchdog(Clock::duration limit, Phase phase = Phase::kShared) : limit_(limit), phase_(phase) {}
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Arms it from now; once.
  void Start(std::function<void()> strike);
  // A message was heard now.
  void Heard() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // Whether a whole limit has passed since the last message heard; when
  // not, the strike was stale and the watchdog is armed again.
  bool Confirm();
  // No strike after it returns.
  void Stop();

 private:
  void Due();
  void ArmFor(Clock::time_point until);
  Clock::time_point Until() const;

  const Clock::duration limit_;
  const Phase phase_;
  std::function<void()> strike_;  // set by Start
  std::atomic<Clock::rep> last_{0};  // the moment heard last (the arming's at first)
  std::atomic<bool> stopped_{false};
  core::Timer timer_;
};

// Whether a stream's loop is idle. The loop marks each event it handles;
// a reader asks with the number of events waiting in the loop's inbox.
class LoopIdle {
 public:
  class Handling {
   public:
    explicit Handling(LoopIdle& idle) : idle_(idle) { idle_.busy_.store(true); }
    ~Handling() { idle_.busy_.store(false); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    LoopIdle& idle_;
  };

  bool Idle(std::size_t waiting) const { return waiting == 0 && !busy_.load(); }

 private:
  std::atomic<bool> busy_{false};
};

}  // namespace tarvo::service_stream
