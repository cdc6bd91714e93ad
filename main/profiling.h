// CPU and memory profiling of the agent (`--prof cpu`, `--prof mem`) through
// gperftools, in the pprof format. A profile goes to a new directory under
// the temporary directory ("cpu.pprof", or "mem.<n>.heap" files); its start
// and stop are written to the standard library's log stream (std::clog).
#pragma once

#include <memory>
#include <string>

#include "corelib/core/error.h"

namespace tarvo::entry {

class Profile {
 public:
  virtual ~Profile() = default;
  // Writes the profile out and stops profiling. Later calls do nothing.
  virtual void Stop() = 0;
  // Where the profile is written.
  virtual std::string Path() const = 0;
};

// Starts profiling of the kind "cpu" or "mem"; fails for another kind or when
// the profiler cannot start.
Result<std::unique_ptr<Profile>> StartProfile(const std::string& kind);

}  // namespace tarvo::entry
