// What the test process holds in memory: its resident size now and its
// peak since the last reset, in bytes, as /proc/self/status tells them.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace tarvo::testing {

// The "VmRSS:" or "VmHWM:" line of the process's status, in bytes.
inline std::uint64_t StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) {
      return std::stoull(line.substr(std::strlen(key))) * 1024;
    }
  }
  return 0;
}
inline std::uint64_t ResidentBytes() { return StatusBytes("VmRSS:"); }
inline std::uint64_t PeakResidentBytes() { return StatusBytes("VmHWM:"); }
// The peak starts again from the resident size now.
inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tarvo::testing
