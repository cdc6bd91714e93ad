#include <cstdio>
#include <cstdlib>

#include "corelib/diagnostics/cpu_profiler.h"
#include "main/entry.h"

int main(int argc, char** argv) {
  tarvo::entry::SetupLogOutput();
  // The CPU profile of the diagnostics server's "/debug/pprof/profile".
  tarvo::diagnostics::InstallCpuProfiler();
  const int status = tarvo::entry::Main(argc, argv);
  // Components are not waited for: the process ends while they may still run.
  std::fflush(nullptr);
  std::_Exit(status);
}
