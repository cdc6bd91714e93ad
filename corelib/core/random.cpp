/*
 * Draws come from one lazily created generator behind a mutex; the ranged draws first settle an
 * empty range without touching it.
 */
#include "corelib/core/random.h"

#include <random>

#include "corelib/core/mutex.h"

namespace tarvo::core {
namespace {

struct Shared {
  Mutex mu;
  std::mt19937_64 engine TARVO_GUARDED_BY(mu){std::random_device{}()};
};

// Never destroyed, so that threads still drawing during exit find it whole.
Shared& TheShared() {
  static auto* shared = new Shared();
  return *shared;
}

}  // namespace

std::uint64_t Random64() {
  Shared& s = TheShared();
  const MutexLock lock(s.mu);
  return s.engine();
}

std::int64_t RandomInt(std::int64_t lo, std::int64_t hi) {
  if (hi <= lo) {
    return lo;
  }
  std::uniform_int_distribution<std::int64_t> pick(lo, hi);
  Shared& s = TheShared();
  const MutexLock lock(s.mu);
  return pick(s.engine);
}

double RandomReal(double lo, double hi) {
  // Negated rather than written as hi <= lo, so that a NaN bound also gives lo: a comparison with
  // NaN is false.
  if (!(hi > lo)) {
    return lo;
  }
  std::uniform_real_distribution<double> pick(lo, hi);
  Shared& s = TheShared();
  const MutexLock lock(s.mu);
  return pick(s.engine);
}

}  // namespace tarvo::core
