// The pieces of the scan download that need no scanner: the scan's
// identifier, the file's name and its exclusive creation under a name that
// no other file holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corelib-shared/time/clock.h"
#include "corelib/core/error.h"

namespace tarvo::kinds::leica {

inline constexpr const char* kScanSelector = "/scan-data/scans";
inline constexpr std::uint64_t kChunkBytes = 102400;

// The item's path without "/scan-data/scans/" (unchanged without it).
std::string ScanID(std::string_view path);

// "YYYY-MM-DD_HH-MM-SS" of the time in the host's local time zone.
std::string ScanFileStem(time::TimePoint at);

// A hidden file created exclusively (write-only, 0644) in the directory for
// the stem: ".<stem>.b2g", or ".<stem>-1.b2g", ".<stem>-2.b2g", … when that
// hidden name or its visible one is taken already, so that neither a
// leftover of an earlier download nor a download of the same second is
// written into or replaced.
struct HiddenScanFile {
  int fd = -1;
  std::string hidden;
  std::string visible;
};
Result<HiddenScanFile> CreateHiddenScanFile(const std::string& directory, const std::string& stem);

}  // namespace tarvo::kinds::leica
