// A clock that moves only when a test moves it. For tests only.
//
//   ScopedManualClock clock;             // time stands still from here on
//   Timer timer(10s, [&] { inbox.send(Fired{}); });
//   clock.Advance(10s);                  // timer has fired when this returns
//
// While one is installed, SteadyClock and WallClock (and so Context
// deadlines and waits, Timer, Ticker and the agent clock) read its time, which
// starts at the real clocks' readings of the moment it was installed.
//
// Advance(d) steps time forward through every scheduled moment up to now + d,
// in time order: at each step the clock reads that moment, the callbacks due
// then run on the scheduler's thread (those due at the same moment in the
// order they were scheduled), and callbacks they schedule within the advanced
// span run too, at their own moment. Advance returns once all of them have
// returned. So a Ticker advanced by n periods ticks n times, each tick seeing
// its own due time. What other threads do after being woken (a task looping
// on wait_for) happens concurrently: Advance does not wait for them, so a test
// that needs their reaction waits for that reaction, then advances again.
//
// Install the clock before the code under test starts waiting, and end that
// code inside the clock's scope: a wait begun on the real clock keeps real
// time, and one begun on the manual clock is left to real time once the
// clock is removed. Only one manual clock may be installed at a time, and
// Advance must not be called from a timer callback.
#pragma once

#include <chrono>

#include "corelib/core/clock.h"

namespace tarvo::core {

class ScopedManualClock {
 public:
  ScopedManualClock();
  // Puts the real clocks back.
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;

  // Moves steady and wall time forward by d (nothing when d is not positive)
  // and runs what falls due, as described above.
  void Advance(std::chrono::nanoseconds d);

  // Sets the wall clock forward (d > 0) or back (d < 0) by d, as an operator
  // or a time daemon setting the host's clock would; steady time does not
  // move and nothing falls due.
  void JumpWallClock(std::chrono::nanoseconds d);

  // Waits, in real time and at most `within`, until a wait, timer or ticker
  // is armed to fall due exactly at `at`; false when none is. A test whose
  // code under test arms its next wait after doing something the test sees
  // (a loop that acts, then waits a period from now) waits for the wait to
  // be armed before it moves the clock, so the move is not lost.
  bool WaitForArmed(SteadyClock::time_point at, std::chrono::milliseconds within = std::chrono::seconds(10)) const;

  SteadyClock::time_point steady_now() const { return SteadyClock::now(); }
  WallClock::time_point wall_now() const { return WallClock::now(); }
};

}  // namespace tarvo::core

namespace tarvo {
using core::ScopedManualClock;
}  // namespace tarvo
