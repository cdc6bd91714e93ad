// The benchmark process runs its code as the agent program does: without
// Abseil's lock-order graph (see main/main.cpp), which the system's Abseil
// keeps for every mutex gRPC locks. Both sides of every comparison run in
// this process, so the setting is the same for the agent's code and for its
// baseline.
#include <absl/synchronization/mutex.h>

namespace {

[[maybe_unused]] const bool kLockOrderGraphOff = [] {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return true;
}();

}  // namespace
