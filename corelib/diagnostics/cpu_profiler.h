// The process's CPU profiler (gperftools), for the "/debug/pprof/profile"
// route of the diagnostics server.
//
//   diagnostics::InstallCpuProfiler();   // once, at program start
//   // GET /debug/pprof/profile?seconds=10 now answers with a profile
//
// The profiler is process-wide: one profile at a time. A capture that finds
// it running (another capture, or the whole-run profile of the command
// line) fails with "cpu profiling already in use".
#pragma once

#include <chrono>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::diagnostics {

// Samples the CPU use of every thread of the process for the duration, or
// until the context ends, and returns the gzip-compressed profile.
Result<std::string> CaptureCpuProfile(const Context& ctx, std::chrono::nanoseconds duration);

// True while the profiler runs.
bool CpuProfilerRunning();

// Makes CaptureCpuProfile the profiler of the diagnostics server's route.
void InstallCpuProfiler();

}  // namespace tarvo::diagnostics
