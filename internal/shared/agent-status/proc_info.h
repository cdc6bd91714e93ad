// The agent process's own figures from the Linux process file system: its
// process id, the share of a processor it used since the previous sample,
// its resident memory and, where asked for, the IP traffic of its network
// namespace since the previous sample.
//
// A sampler's first sample has no interval: its share and its traffic are
// 0, not the whole run over the time since the epoch or the counters since
// boot.
//
// One sample state serves the whole process (ProcessSampler): samples may
// come from several delivery tasks at once, and each one's difference is
// taken against the sample before it, whoever asked for that one. A user
// that reports differences since its own previous sample (the agent's
// status component) keeps a sampler of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/shared/filehelpers/regular_file.h"

namespace tarvo::agent_status {

// {"pid", "cpu", "mem"} in JSON; the traffic is only filled by a sampler
// that reads it (System::network).
struct ProcessInfo {
  std::uint64_t pid = 0;
  float cpu = 0;            // processor time over wall time since the previous sample
  std::uint64_t mem = 0;    // resident set size in bytes
  std::uint64_t netUp = 0;  // growth of InOctets (received) since the previous sample
  std::uint64_t netDn = 0;  // growth of OutOctets (sent) since the previous sample
};
void to_json(nlohmann::json& j, const ProcessInfo& p);

// The telemetry schema document of the topic ("$id" the topic itself).
std::string ProcessInfoSchema(std::string_view topic);

class ProcInfoSampler {
 public:
  // The system values and the clock a sampler reads; tests give their own.
  struct System {
    std::function<long()> clockTicks;                // sysconf(_SC_CLK_TCK)
    std::function<long()> pageSize;                  // sysconf(_SC_PAGESIZE)
    std::function<std::uint64_t()> wallNanos;        // the host clock, Unix nanoseconds
    std::string proc = "/proc";                      // where the process directories are
    bool network = false;                            // read <pid>/net/netstat too
  };
  static System HostSystem();

  explicit ProcInfoSampler(System system = HostSystem()) : system_(std::move(system)) {}

  // One sample of pid. Failures are logged on log (with the field "pid" and
  // the error) and returned; the previous values stay as they were.
  Result<ProcessInfo> Sample(std::uint64_t pid, const logging::Logger& log);

 private:
  void firstUse(const logging::Logger& log) TARVO_REQUIRES(mu_);
  Result<std::string_view> read(const std::string& dir, std::string_view name, filehelpers::UniqueFd& fd)
      TARVO_REQUIRES(mu_);
  void closeFiles() TARVO_REQUIRES(mu_);

  const System system_;
  core::Mutex mu_;
  bool initialised_ TARVO_GUARDED_BY(mu_) = false;
  bool sampled_ TARVO_GUARDED_BY(mu_) = false;  // a sample succeeded: the next one has an interval
  std::uint64_t hz_ TARVO_GUARDED_BY(mu_) = 0;
  std::uint64_t pageSize_ TARVO_GUARDED_BY(mu_) = 0;
  std::uint64_t prevCPU_ TARVO_GUARDED_BY(mu_) = 0;
  std::uint64_t prevTime_ TARVO_GUARDED_BY(mu_) = 0;
  std::uint64_t prevIn_ TARVO_GUARDED_BY(mu_) = 0;
  std::uint64_t prevOut_ TARVO_GUARDED_BY(mu_) = 0;
  // The files stay open from one sample to the next and are read again
  // from their start; a failed read closes them.
  std::string openDir_ TARVO_GUARDED_BY(mu_);
  filehelpers::UniqueFd stat_ TARVO_GUARDED_BY(mu_);
  filehelpers::UniqueFd statm_ TARVO_GUARDED_BY(mu_);
  filehelpers::UniqueFd netstat_ TARVO_GUARDED_BY(mu_);
  std::string buffer_ TARVO_GUARDED_BY(mu_);
};

// The file at path kept open at fd (opened when it is not open yet) and
// read again from its start into buffer: for the /proc files sampled again
// and again, whose opening costs the kernel more than their reading.
Result<std::string_view> RereadKept(const std::string& path, filehelpers::UniqueFd& fd, std::string& buffer);

// The process's one sampler.
ProcInfoSampler& ProcessSampler();

// A sample of this process on its one sampler, logged on log with the field
// "utility": "proc-linux".
Result<ProcessInfo> GetProcInfo(const logging::Logger& log);

}  // namespace tarvo::agent_status
