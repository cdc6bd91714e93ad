// The agent clock: the time every part of the agent stamps its data with.
//
// It is the host's system time corrected by the offset to the platform's
// clock that time synchronisation (sync.h, the default clock's manager)
// measures; until a synchronisation has run (and whenever it is disabled) the
// offset is zero. Reading it never waits: the offset is one atomic value.
// The host time is core::WallClock's, so a test's manual clock moves it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace tarvo::time {

using TimePoint = std::chrono::system_clock::time_point;

// The current time of the agent clock. Never fails.
TimePoint Now();
// The time from now until t on the agent clock (negative once t has passed).
std::chrono::nanoseconds Until(TimePoint t);
// The current correction of the agent clock against the host clock
// (agent time = host time + offset).
std::chrono::nanoseconds Offset();

namespace internal {
// The default clock's offset in nanoseconds; written only by the default
// clock's time-sync manager.
std::atomic<std::int64_t>& DefaultClockOffset();
}  // namespace internal

// RFC 3339 text of t in the local time zone: "2024-01-02T03:04:05" followed by
// `fraction_digits` digits of the second after a "." (none when 0; the
// fraction is truncated, not rounded), then "Z" when the zone's offset is zero
// or "+hh:mm" / "-hh:mm".
std::string FormatRFC3339(TimePoint t, int fraction_digits = 0);

// RFC 3339 text of t with nanosecond precision, trailing zeros of the
// fraction dropped (no "." at all for a whole second), zone as above.
std::string FormatRFC3339Nano(TimePoint t);

}  // namespace tarvo::time
