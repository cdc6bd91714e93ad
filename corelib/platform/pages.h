// Giving the kernel back the pages the start-up read and the running program
// no longer uses.
//
// The start reads far more of the program's code and read-only data than the
// running agent touches again: every kind's registration and schemas, the
// configuration's parsing, the loader's relocation tables (the program's and
// each library's), and, because the kernel maps up to 64 KiB around each
// page a fault reads, their neighbours. Measured on an idle agent, 11.7 MiB
// of the program's 24 MiB of code were resident and 1.8 MiB of them were
// touched again over the next seconds. Once the start has settled, the
// daemon gives those pages back: the kernel unmaps them and drops them from
// its cache (when no other process maps them), and a page that is needed
// again is read back from the file on its first use. Only pages that are
// the file's own are given back: the read-only segments of the program and
// of its libraries, never a writable or relocated one (their pages hold
// what the process wrote), so nothing the process holds is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::platform {

// A page-aligned range of addresses.
struct PageRange {
  std::uintptr_t start = 0;
  std::size_t length = 0;
};

// The read-only segments (code, constants, the loader's tables) of the
// program and of every library loaded now, page-aligned; the writable
// segments, the relocated data made read-only after the start among them,
// and the kernel's own virtual library are left out.
std::vector<PageRange> ReadOnlySegments();

// Asks the kernel to reclaim the pages of `range` that this process alone
// maps (MADV_PAGEOUT), and to read a page of it that is used again alone,
// without its neighbours (MADV_RANDOM). An error when the kernel refuses
// the reclaim (one older than 5.4 does not know the advice).
Status GiveBackPages(const PageRange& range);

// What GiveBackReadOnlyPages did.
struct GivenBack {
  std::size_t ranges = 0;  // ranges the kernel took the advice for
  std::size_t bytes = 0;   // their length (resident or not)
  std::size_t refused = 0;
  std::optional<Error> firstRefusal;  // why the first refused range was refused
};

// GiveBackPages for every range of ReadOnlySegments().
GivenBack GiveBackReadOnlyPages();

}  // namespace tarvo::platform
