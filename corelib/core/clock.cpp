#include "corelib/core/clock.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include "corelib/core/clock_detail.h"
#include "corelib/core/fatal.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/scheduler.h"

namespace tarvo::core {

namespace {

using std::chrono::nanoseconds;

// Manual time: steady time in nanoseconds since the steady epoch, and the
// distance from it to wall time, so both are read from one value and never
// drift apart; the distance changes only when a test jumps the wall clock. Constant-initialised: usable before any dynamic
// initialisation, as the logger's first line is.
struct ManualTime {
  std::atomic<bool> installed{false};
  std::atomic<std::int64_t> steady_ns{0};
  std::atomic<std::int64_t> wall_minus_steady_ns{0};
};
constinit ManualTime manual;

std::int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }

}  // namespace

SteadyClock::time_point SteadyClock::now() noexcept {
  if (manual.installed.load(std::memory_order_acquire)) {
    return time_point(std::chrono::duration_cast<duration>(nanoseconds(manual.steady_ns.load(std::memory_order_acquire))));
  }
  return std::chrono::steady_clock::now();
}

WallClock::time_point WallClock::now() noexcept {
  if (manual.installed.load(std::memory_order_acquire)) {
    const std::int64_t ns = manual.steady_ns.load(std::memory_order_acquire) +
                            manual.wall_minus_steady_ns.load(std::memory_order_relaxed);
    return time_point(std::chrono::duration_cast<duration>(nanoseconds(ns)));
  }
  return std::chrono::system_clock::now();
}

bool ManualClockInstalled() noexcept { return manual.installed.load(std::memory_order_acquire); }

namespace clock_detail {

bool InstallManual() noexcept {
  if (manual.installed.load(std::memory_order_acquire)) {
    return false;
  }
  const auto steady = std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  const auto wall = std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  manual.steady_ns.store(Ns(steady), std::memory_order_relaxed);
  manual.wall_minus_steady_ns.store(Ns(wall - steady), std::memory_order_relaxed);
  manual.installed.store(true, std::memory_order_release);
  return true;
}

void RemoveManual() noexcept { manual.installed.store(false, std::memory_order_release); }

void SetManualSteady(SteadyClock::time_point t) noexcept {
  manual.steady_ns.store(Ns(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch())),
                         std::memory_order_release);
}

}  // namespace clock_detail

ScopedManualClock::ScopedManualClock() {
  if (!clock_detail::InstallManual()) {
    Fatal("ScopedManualClock: a manual clock is already installed");
  }
  Scheduler::Instance().clock_changed();
}

ScopedManualClock::~ScopedManualClock() {
  clock_detail::RemoveManual();
  Scheduler::Instance().clock_changed();
}

void ScopedManualClock::Advance(std::chrono::nanoseconds d) {
  if (d <= nanoseconds::zero()) {
    return;
  }
  Scheduler::Instance().advance_manual(std::chrono::duration_cast<SteadyClock::duration>(d));
}

bool ScopedManualClock::WaitForArmed(SteadyClock::time_point at, std::chrono::milliseconds within) const {
  // Real time: the manual clock stands still while this waits.
  const auto end = std::chrono::steady_clock::now() + within;
  while (Scheduler::Instance().scheduled_at(at) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void ScopedManualClock::JumpWallClock(std::chrono::nanoseconds d) {
  manual.wall_minus_steady_ns.fetch_add(Ns(d), std::memory_order_acq_rel);
}

}  // namespace tarvo::core
