// A stream's receive watchdog: it strikes once a whole limit has passed
// without a message. Heard, called for every message (on the stream queue's
// thread, as it is read), only notes the moment: the timer falls due one
// limit after the moment it was armed for, and re-arms itself to one limit
// after the last message heard, so that a stream whose peer talks every
// second or two costs the timer thread one wake-up per limit and its owner's
// task none.
//
//   service_stream::Watchdog watchdog(10s);
//   ... watchdog.Heard();  // from the reader, for every message
//   watchdog.Start([&] { inbox.try_send(Event(WatchdogTick{})); });  // counts from now
//
// strike runs once, on the timer thread, and must only post or signal.
// Destroying or stopping it waits for a strike or re-arming in progress.
#pragma once

#include <atomic>
#include <functional>

#include "corelib/core/timer.h"

namespace tarvo::service_stream {

class Watchdog {
 public:
  using Clock = core::Timer::Clock;

  explicit Watchdog(Clock::duration limit) : limit_(limit) {}
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Arms it from now; once.
  void Start(std::function<void()> strike);
  // A message was heard now.
  void Heard() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // No strike after it returns.
  void Stop();

 private:
  void Due();

  const Clock::duration limit_;
  std::function<void()> strike_;  // set by Start
  std::atomic<Clock::rep> last_{0};  // the moment heard last (the arming's at first)
  std::atomic<bool> stopped_{false};
  core::Timer timer_;
};

}  // namespace tarvo::service_stream
