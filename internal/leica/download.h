// The scan download's pieces: the scan's identifier, the file's name, its
// exclusive creation under a name that no other file holds, and the copy of
// a scan's bytes into it in chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/leica/stubs.h"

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

// Reads the item's bytes from offset 0 to its size, kChunkBytes a request,
// and writes them to the file's descriptor; each failure is logged with the
// file and the offset.
Status WriteAllScanChunksToFile(const Context& ctx, const Stubs& stubs, const ::api::blk::scanlibrary::ItemInfo& item,
                                const HiddenScanFile& file, const logging::Logger& log);

}  // namespace tarvo::kinds::leica
