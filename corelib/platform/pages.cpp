#include "corelib/platform/pages.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvo::platform {
namespace {

struct Collect {
  std::uintptr_t vdso = 0;
  std::uintptr_t page = 0;
  std::vector<PageRange>* ranges = nullptr;
};

int CollectObject(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto& collect = *static_cast<Collect*>(data);
  // The part of the object that becomes read-only once relocated: it holds
  // what the loader wrote, like a writable segment.
  std::uintptr_t relro_start = 0;
  std::uintptr_t relro_end = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD && header.p_offset == 0 && info->dlpi_addr + header.p_vaddr == collect.vdso) {
      return 0;  // the kernel's virtual library has no file behind it
    }
    if (header.p_type == PT_GNU_RELRO) {
      relro_start = info->dlpi_addr + header.p_vaddr;
      relro_end = relro_start + header.p_memsz;
    }
  }
  const std::uintptr_t mask = collect.page - 1;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0 || header.p_filesz == 0) {
      continue;
    }
    // Whole pages inside the segment's file part: a page it shares with a
    // neighbouring segment (or with the zero-filled end) stays.
    std::uintptr_t start = (info->dlpi_addr + header.p_vaddr + mask) & ~mask;
    std::uintptr_t end = (info->dlpi_addr + header.p_vaddr + header.p_filesz) & ~mask;
    if (relro_start < relro_end && start < relro_end && relro_start < end) {
      continue;  // loaders place it in a writable segment; never give it back
    }
    if (start < end) {
      collect.ranges->push_back({start, end - start});
    }
  }
  return 0;
}

}  // namespace

std::vector<PageRange> ReadOnlySegments() {
  std::vector<PageRange> ranges;
  Collect collect{.vdso = ::getauxval(AT_SYSINFO_EHDR),
                  .page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)),
                  .ranges = &ranges};
  ::dl_iterate_phdr(CollectObject, &collect);
  return ranges;
}

Status GiveBackPages(const PageRange& range) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the range is an address the loader reported
  void* start = reinterpret_cast<void*>(range.start);
  // A page that is used again is read back alone: without this advice the
  // kernel reads up to 128 KiB around each fault into its cache, and the
  // next faults nearby map those neighbours as well, which brought back
  // about half of what was given back. Only a kernel's read-ahead follows
  // the advice, so a refusal changes nothing that matters.
  (void)::madvise(start, range.length, MADV_RANDOM);
  if (::madvise(start, range.length, MADV_PAGEOUT) != 0) {
    return Fail("could not give back {} bytes at {:#x}: {}", range.length, range.start, std::strerror(errno));
  }
  return Ok();
}

GivenBack GiveBackReadOnlyPages() {
  GivenBack given;
  for (const PageRange& range : ReadOnlySegments()) {
    if (auto st = GiveBackPages(range); !st) {
      if (given.refused++ == 0) {
        given.firstRefusal.emplace(std::move(st.error()));
      }
      continue;
    }
    ++given.ranges;
    given.bytes += range.length;
  }
  return given;
}

}  // namespace tarvo::platform
