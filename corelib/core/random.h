// One pseudo-random generator for the whole process, for numbers that must
// be hard to foresee but need no secrecy: back-off jitter, trace and span
// identifiers, RTP synchronisation sources. (Secrets and identifiers that
// must not be guessed come from the kernel: corelib/randomid.)
//
// Seeded once from the system's random source; every draw takes its lock.
// A generator per thread would cost every thread of the process its state
// (2.5 to 5 KB each) in thread-local storage, which the C library clears
// at each thread's start whether the thread ever draws or not.
#pragma once

#include <cstdint>

namespace tarvo::core {

// 64 uniformly distributed bits.
std::uint64_t Random64();
// Uniform in [lo, hi]; lo when hi is not above it.
std::int64_t RandomInt(std::int64_t lo, std::int64_t hi);
// Uniform in [lo, hi); lo when hi is not above it.
double RandomReal(double lo, double hi);

}  // namespace tarvo::core
