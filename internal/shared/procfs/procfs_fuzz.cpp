// Fuzz target: the /proc line parsers over whatever a container or an odd
// kernel may write in /proc/stat, /proc/cpuinfo, /proc/meminfo,
// /proc/net/dev and a process's stat, statm, status and cmdline. The first
// byte picks the parser. Any crash, sanitizer report or broken invariant (a
// fatal fault) is a finding. Invariants: a joined command line holds no more
// than the file and ends in no white space; parsed lists hold no more
// entries than the text has lines.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corelib/core/fatal.h"
#include "internal/shared/procfs/procfs.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

std::size_t LineCount(std::string_view text) {
  std::size_t n = 1;
  for (const char c : text) {
    n += c == '\n' ? 1 : 0;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::procfs;
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t lines = LineCount(text);
  switch (data[0] % 8) {
    case 0:
      if (auto cores = ParseCPUStat(text)) {
        Check(cores->size() <= lines);
      }
      break;
    case 1:
      Check(ParseCPUInfo(text).size() <= lines);
      break;
    case 2:
      (void)ParseMemInfo(text);
      break;
    case 3:
      if (auto devices = ParseNetDev(text)) {
        Check(devices->size() <= lines);
      }
      break;
    case 4:
      (void)ParseProcStat(text);
      (void)ParseStatTicks(text);
      break;
    case 5:
      (void)ParseStatmResident(text);
      break;
    case 6:
      (void)ParseStatusName(text);
      break;
    default: {
      const std::string joined = JoinCmdline(text);
      Check(joined.size() <= text.size());
      Check(joined.empty() || (joined.back() != ' ' && joined.back() != '\n' && joined.back() != '\t'));
    }
  }
  return 0;
}
