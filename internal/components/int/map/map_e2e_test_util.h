// What the map kind's end-to-end tests share.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "corelib/core/manual_clock.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::map::testutil {

// Waits for the condition under the manual clock, moving it on a little
// while the condition does not hold: the telemetry path's own timers run on
// it too. Bounded: at most 10 s of the clock.
inline bool Await(core::ScopedManualClock& clock, const std::function<bool()>& condition) {
  using namespace std::chrono_literals;
  for (int step = 0; step < 100; ++step) {
    if (tarvo::testing::Eventually(condition, 200ms)) {
      return true;
    }
    clock.Advance(100ms);
  }
  return condition();
}

// The threads a resource count of the map kind counts: gRPC's own pools grow
// and shrink with load, and the process's one reaper starts the first time
// anything hands it a thread, so they are left out.
inline bool CountedThread(std::string_view name) {
  return !::tarvo::testing::IsGrpcPoolThread(name) && !name.starts_with("reaper");
}

}  // namespace tarvo::kinds::map::testutil
