#include <absl/synchronization/mutex.h>

#include <cstdio>
#include <cstdlib>

#include "corelib/diagnostics/cpu_profiler.h"
#include "main/entry.h"

int main(int argc, char** argv) {
  // gRPC locks through the system's Abseil, which is built with its
  // debugging checks: every lock and unlock of a mutex would also update a
  // process-wide graph of the order locks are taken in (under a global lock
  // of its own), and every mutex destroyed would be taken out of it. That
  // graph only reports lock-order cycles to a developer; the agent turns it
  // off before any mutex is used.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  tarvo::entry::SetupLogOutput();
  // The CPU profile of the diagnostics server's "/debug/pprof/profile".
  tarvo::diagnostics::InstallCpuProfiler();
  const int status = tarvo::entry::Main(argc, argv);
  // Components are not waited for: the process ends while they may still run.
  // Nor does any exit handler run: threads that nothing can join (GLib's pool
  // threads that streamed the WebRTC sessions, gRPC's detached pool threads)
  // may still be ending, each through OpenSSL's thread-exit handler, and
  // OpenSSL's own clean-up at exit would free what that handler uses under
  // them.
  std::fflush(nullptr);
  std::_Exit(status);
}
