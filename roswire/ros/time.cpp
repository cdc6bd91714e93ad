/*
 * Computes on second and nanosecond pairs by widening them to signed 64 bits and passing the raw
 * result to NormalizeTemporal, the one place that carries and clamps. Comparisons work on
 * nanosecond totals instead. Rate builds on the same operations: it measures with Now and Diff and
 * waits through Duration::Sleep.
 */
#include "roswire/ros/time.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "corelib/core/clock.h"
#include "corelib/core/context.h"

namespace tarvo::ros {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMaxSec = std::numeric_limits<std::uint32_t>::max();

// The largest total is about 4.29e18, below 2^63, so the cast keeps its value.
std::int64_t Total(const temporal& t) { return static_cast<std::int64_t>(t.ToNSec()); }

// Compares rather than subtracts, since a difference of unsigned totals would wrap.
int Compare(const temporal& a, const temporal& b) {
  const std::uint64_t x = a.ToNSec();
  const std::uint64_t y = b.ToNSec();
  return x > y ? 1 : (x < y ? -1 : 0);
}

// NormalizeTemporal returns the shared base, which does not convert to Time or Duration by itself.
template <class T>
T Make(const temporal& t) {
  return T(t.Sec, t.NSec);
}

}  // namespace

temporal NormalizeTemporal(std::int64_t sec, std::int64_t nsec) {
  std::int64_t carry = nsec / kNanosPerSecond;
  std::int64_t rest = nsec % kNanosPerSecond;
  // Division truncates toward zero, so a negative remainder borrows a second: (1, -1) starts as
  // carry 0, rest -1 and ends as 0 s, 999999999 ns.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --carry;
  }
  // Both counts come from 32-bit fields or a 64-bit nanosecond count, so the
  // sum cannot overflow.
  const std::int64_t s = sec + carry;
  if (s < 0) {
    return {};
  }
  if (s > kMaxSec) {
    return {static_cast<std::uint32_t>(kMaxSec), static_cast<std::uint32_t>(rest)};
  }
  return {static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(rest)};
}

double temporal::ToSec() const { return static_cast<double>(Sec) + static_cast<double>(NSec) * 1e-9; }

std::uint64_t temporal::ToNSec() const {
  return static_cast<std::uint64_t>(Sec) * kNanosPerSecond + static_cast<std::uint64_t>(NSec);
}

void temporal::FromSec(double seconds) {
  const double nanos = std::trunc(seconds * 1e9);
  std::int64_t count = 0;
  // The range is settled before the cast, because casting NaN or an out-of-range double to an
  // integer is undefined. The upper test includes 2^63, which does not fit, while the lower one
  // lets -2^63 through, which does.
  if (std::isnan(nanos)) {
    count = 0;
  } else if (nanos >= 9223372036854775808.0) {  // 2^63: beyond every 64-bit count
    count = std::numeric_limits<std::int64_t>::max();
  } else if (nanos < -9223372036854775808.0) {
    count = std::numeric_limits<std::int64_t>::min();
  } else {
    count = static_cast<std::int64_t>(nanos);
  }
  *this = NormalizeTemporal(0, count);
}

void temporal::FromNSec(std::uint64_t nanoseconds) {
  *this = NormalizeTemporal(0, static_cast<std::int64_t>(nanoseconds));
}

void temporal::Normalize() { *this = NormalizeTemporal(Sec, NSec); }

Duration Time::Diff(const Time& other) const {
  // Widened first, as a 32-bit unsigned difference would wrap instead of going negative.
  return Make<Duration>(NormalizeTemporal(static_cast<std::int64_t>(Sec) - other.Sec,
                                          static_cast<std::int64_t>(NSec) - other.NSec));
}

Time Time::Add(const Duration& d) const {
  return Make<Time>(
      NormalizeTemporal(static_cast<std::int64_t>(Sec) + d.Sec, static_cast<std::int64_t>(NSec) + d.NSec));
}

Time Time::Sub(const Duration& d) const {
  return Make<Time>(
      NormalizeTemporal(static_cast<std::int64_t>(Sec) - d.Sec, static_cast<std::int64_t>(NSec) - d.NSec));
}

int Time::Cmp(const Time& other) const { return Compare(*this, other); }

Duration Duration::Add(const Duration& other) const {
  return Make<Duration>(
      NormalizeTemporal(static_cast<std::int64_t>(Sec) + other.Sec, static_cast<std::int64_t>(NSec) + other.NSec));
}

Duration Duration::Sub(const Duration& other) const {
  return Make<Duration>(
      NormalizeTemporal(static_cast<std::int64_t>(Sec) - other.Sec, static_cast<std::int64_t>(NSec) - other.NSec));
}

int Duration::Cmp(const Duration& other) const { return Compare(*this, other); }

void Duration::Sleep() const {
  if (IsZero()) {
    return;
  }
  Context::Background().wait_for(std::chrono::nanoseconds(Total(*this)));
}

Time Now() {
  const auto since_epoch = core::WallClock::now().time_since_epoch();
  return Make<Time>(
      NormalizeTemporal(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()));
}

Rate::Rate(Duration period) : period(period), cycleStart(Now()) {}

void Rate::Sleep() {
  // A cycleStart still ahead of the clock gives zero elapsed, so the wait is at most one period.
  const Duration elapsed = Now().Diff(cycleStart);
  if (period.Cmp(elapsed) >= 0) {
    period.Sub(elapsed).Sleep();
  }
  // Measured before cycleStart moves. Adding the period to the old start, not to Now, keeps
  // lateness from shifting the schedule.
  lastCycle = Now().Diff(cycleStart);
  cycleStart = cycleStart.Add(period);
}

}  // namespace tarvo::ros
