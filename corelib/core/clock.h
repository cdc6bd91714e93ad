// The one time source of the agent: steady time for timers, deadlines and
// elapsed-time measures, and the host's wall time that the agent clock
// (corelib-shared/time) corrects.
//
// Both read the real clocks unless a test has installed a manual clock
// (manual_clock.h); then they read the time it was last advanced to. Their
// time points are std::chrono::steady_clock's and system_clock's own, so code
// that stores or compares time points needs no change; only the reading goes
// through here. Reading never takes a lock.
#pragma once

#include <chrono>

namespace tarvo::core {

// Steady time: never goes back, unrelated to the calendar.
struct SteadyClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// The host's wall time (calendar time, as the host's clock is set).
struct WallClock {
  using duration = std::chrono::system_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::system_clock::time_point;
  static constexpr bool is_steady = false;
  static time_point now() noexcept;
};

// True while a manual clock is installed.
bool ManualClockInstalled() noexcept;

}  // namespace tarvo::core

namespace tarvo {
using core::SteadyClock;
using core::WallClock;
}  // namespace tarvo
