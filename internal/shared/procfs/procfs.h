// The host's /proc files: their line parsers, which take the text as the
// kernel writes it (a container or an odd kernel may write less), and a
// reader rooted at a folder ("/proc" on the host, a fixture tree in tests).
//
//   procfs::Proc proc;                        // "/proc"
//   auto cores = proc.ReadCPUStat();          // the per-core lines of /proc/stat
//   auto mem = proc.ReadMemInfo();            // MemTotal, MemFree, ...
//
// Every parser refuses text it cannot take with an error that names what is
// wrong; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::procfs {

// One per-core line of /proc/stat ("cpu0 ..."): its tick counters.
struct CPUStat {
  std::string name;
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
  std::uint64_t guest = 0;
  std::uint64_t guest_nice = 0;
};

// One processor entry of /proc/cpuinfo.
struct CPUInfo {
  std::string model;           // "model name"; empty when the entry has none
  std::optional<double> mhz;   // "cpu MHz"
};

// The figures of /proc/meminfo the host statistics use, in kB as written.
struct MemInfo {
  std::uint64_t total = 0;  // MemTotal
  std::uint64_t free = 0;   // MemFree
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;
  std::uint64_t slab = 0;
};

// One interface line of /proc/net/dev.
struct NetDev {
  std::string name;
  std::uint64_t rxbytes = 0;  // the first number
  std::uint64_t txbytes = 0;  // the ninth
};

// The fields of /proc/<pid>/stat the host statistics use.
struct ProcStat {
  std::uint64_t pid = 0;
  std::int64_t ppid = 0;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::int64_t cutime = 0;
  std::int64_t cstime = 0;
  std::int64_t nice = 0;
};

// The per-core lines ("cpu" and a number) in file order; the aggregate line
// is left out. A per-core line with fewer than the ten counters (older
// kernels write seven or eight) has zeros for the missing ones.
Result<std::vector<CPUStat>> ParseCPUStat(std::string_view text);
// The processor entries in file order (each begins with a "processor" line).
std::vector<CPUInfo> ParseCPUInfo(std::string_view text);
// MemTotal and MemFree must be there; Buffers, Cached and Slab are 0 when
// absent.
Result<MemInfo> ParseMemInfo(std::string_view text);
// The interface lines after the two header lines.
Result<std::vector<NetDev>> ParseNetDev(std::string_view text);
// Fields are read after the command's last closing parenthesis, so a
// command name may hold blanks and parentheses.
Result<ProcStat> ParseProcStat(std::string_view stat);
// The sum of utime, stime, cutime and cstime (fields 14 to 17) of a
// /proc/<pid>/stat line, in clock ticks.
Result<std::uint64_t> ParseStatTicks(std::string_view stat);
// The resident pages: the second field of /proc/<pid>/statm.
Result<std::uint64_t> ParseStatmResident(std::string_view statm);
// InOctets and OutOctets of the "IpExt:" lines of /proc/<pid>/net/netstat
// (a header line of names, then a line of values).
struct Octets {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};
Result<Octets> ParseNetstatOctets(std::string_view netstat);
// The "Name" field of /proc/<pid>/status.
Result<std::string> ParseStatusName(std::string_view status);
// /proc/<pid>/cmdline as one text: each NUL directly followed by a non-NUL
// byte becomes a space, what follows the last non-NUL byte is dropped, and
// white space around it is removed.
std::string JoinCmdline(std::string_view cmdline);

// Reads the files under root ("/proc"). Thread-safe; holds nothing open.
class Proc {
 public:
  explicit Proc(std::string root = "/proc") : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  // The file's whole text; path is relative to the root ("stat", "42/statm").
  Result<std::string> Read(const std::string& path) const;

  Result<std::vector<CPUStat>> ReadCPUStat() const;
  Result<std::vector<CPUInfo>> ReadCPUInfo() const;
  Result<MemInfo> ReadMemInfo() const;
  Result<std::vector<NetDev>> ReadNetDev() const;
  // The ids of the process folders, in the order the folder lists them.
  Result<std::vector<std::uint64_t>> Pids() const;

 private:
  std::string root_;
};

}  // namespace tarvo::procfs
