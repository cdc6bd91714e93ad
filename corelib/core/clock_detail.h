// Between the clock and the scheduler: how manual time is set. Not for other
// users; tests use ScopedManualClock (manual_clock.h).
#pragma once

#include "corelib/core/clock.h"

namespace tarvo::core::clock_detail {

// Starts manual time at the real clocks' readings; false when manual time is
// already installed.
bool InstallManual() noexcept;
// Back to the real clocks.
void RemoveManual() noexcept;
// Sets manual steady time; wall time moves by the same amount. Only the
// scheduler calls it, with its lock held, so time moves in step with what the
// scheduler has run.
void SetManualSteady(SteadyClock::time_point t) noexcept;

}  // namespace tarvo::core::clock_detail
