// ROS instants and spans: two unsigned 32-bit counts, whole seconds and
// nanoseconds. There is no negative span: every operation whose result would
// fall below zero gives zero, and one beyond 4294967295 s stays at that
// second (its nanoseconds kept).
//
//   ros::Time deadline = ros::Now().Add(timeout);
//   ros::Rate rate(period);
//   while (running) { work(); rate.Sleep(); }   // a fixed cadence
//
// Now reads the host's wall clock, and the sleeps wait on the steady clock,
// both through the agent's time source, so a test's manual clock drives them.
#pragma once

#include <cstdint>

namespace tarvo::ros {

// The part Time and Duration share.
struct temporal {
  std::uint32_t Sec = 0;
  std::uint32_t NSec = 0;  // below 1e9 in normal form

  bool IsZero() const { return Sec == 0 && NSec == 0; }
  // Sec + NSec × 1e-9.
  double ToSec() const;
  // Sec × 1e9 + NSec.
  std::uint64_t ToNSec() const;
  // Seconds × 1e9 truncated toward zero, then normalised: a negative count
  // or NaN gives zero, a count beyond the 64-bit range is held at its end.
  void FromSec(double seconds);
  // The count normalised as a signed 64-bit number: 2^63 or more gives zero.
  void FromNSec(std::uint64_t nanoseconds);
  // Carries whole seconds out of NSec.
  void Normalize();

  bool operator==(const temporal&) const = default;
};

// The normal form of seconds and nanoseconds: nanoseconds carried into
// seconds with floor division, then seconds held between 0 (which zeroes the
// nanoseconds too) and 4294967295.
temporal NormalizeTemporal(std::int64_t sec, std::int64_t nsec);

struct Duration;

// An instant: seconds since the Unix epoch of the wall clock.
struct Time : temporal {
  Time() = default;
  Time(std::uint32_t sec, std::uint32_t nsec) : temporal{sec, nsec} {}

  // This minus other.
  Duration Diff(const Time& other) const;
  Time Add(const Duration& d) const;
  Time Sub(const Duration& d) const;
  // 1 when this is later, -1 when earlier, 0 when equal.
  int Cmp(const Time& other) const;
};

// A span.
struct Duration : temporal {
  Duration() = default;
  Duration(std::uint32_t sec, std::uint32_t nsec) : temporal{sec, nsec} {}

  Duration Add(const Duration& other) const;
  Duration Sub(const Duration& other) const;
  int Cmp(const Duration& other) const;
  // Blocks the caller for the span; a zero span returns at once.
  void Sleep() const;
};

// The current wall-clock time (zero before the epoch).
Time Now();

// Paces a loop at a fixed period: each Sleep ends one cycle, sleeping until
// the cycle's scheduled end, and the schedule advances by exactly one period
// per call, so a loop that fell behind runs on without sleeping until it has
// caught up.
struct Rate {
  // A rate whose first cycle starts now.
  explicit Rate(Duration period);

  void Sleep();

  Duration lastCycle;  // from the last cycle's start to the end of its Sleep
  Duration period;
  Time cycleStart;  // the scheduled start of the current cycle
};

}  // namespace tarvo::ros
