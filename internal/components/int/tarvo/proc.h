// The process sampler: the agent's own figures from /proc (CPU share since
// the previous sample, resident memory, IP traffic since the previous
// sample), for "agent/proc".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/components/int/tarvo/records.h"
#include "internal/shared/filehelpers/regular_file.h"
#include "internal/shared/procfs/procfs.h"

namespace tarvo::kinds::tarvo {

// The /proc/<pid>/stat and statm parsers of the host statistics.
using procfs::ParseStatmResident;
using procfs::ParseStatTicks;
// InOctets and OutOctets of the "IpExt:" lines of /proc/<pid>/net/netstat.
struct Octets {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};
Result<Octets> ParseNetstatOctets(std::string_view netstat);

// One process's sampler; not thread-safe (the event loop alone uses it). It
// keeps its three files open from one sample to the next and reads them again
// from their start: opening them, the network statistics above all, costs
// the kernel more than reading them, once a second for the agent's life. A
// failed read closes them, so that the next sample looks for the process's
// directory and opens them afresh.
class ProcSampler {
 public:
  explicit ProcSampler(logging::Logger log) : log_(std::move(log)) {}
  // A sample of the process pid under the directory proc ("/proc").
  Result<ProcessInfo> Sample(std::uint64_t pid, const std::string& proc = "/proc");

 private:
  void initState();
  void CloseFiles();
  // The file name (under the process's directory) kept open at fd; opened
  // when it is not open yet, then read again into buffer_.
  Result<std::string_view> Read(const std::string& dir, std::string_view name, filehelpers::UniqueFd& fd);

  logging::Logger log_;
  std::string openDir_;  // the directory the files below were opened in
  filehelpers::UniqueFd stat_;
  filehelpers::UniqueFd statm_;
  filehelpers::UniqueFd netstat_;
  std::string buffer_;
  bool initialised_ = false;
  std::uint64_t hz_ = 0;
  std::uint64_t pageSize_ = 0;
  std::uint64_t prevCPU_ = 0;
  std::uint64_t prevTime_ = 0;
  std::uint64_t prevIn_ = 0;
  std::uint64_t prevOut_ = 0;
};

}  // namespace tarvo::kinds::tarvo
