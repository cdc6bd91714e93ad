/*
 * Samples a process from three files in its /proc directory and turns running totals into
 * differences from the previous sample. Sample fetches the system constants on first use, then
 * reads stat, statm and net/netstat in turn through one shared buffer. The previous totals are
 * replaced only after all three have parsed, so a failure leaves them as they were.
 */
#include "internal/components/int/tarvo/proc.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "corelib/strings/strings.h"
#include "internal/shared/agent-status/proc_info.h"

namespace tarvo::kinds::tarvo {
namespace {

// The whole text must be a decimal number: empty text, a sign, trailing characters as in "12x" and
// values beyond 64 bits all give nullopt.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return n;
}

// Runs of blanks count as one separator, and blank input gives an empty list. The fields are views
// into the line, so they are valid only as long as its text is.
std::vector<std::string_view> Fields(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\n";
  std::vector<std::string_view> fields;
  for (line = strings::TrimLeft(line, kBlanks); !line.empty(); line = strings::TrimLeft(line, kBlanks)) {
    const std::size_t end = std::min(line.find_first_of(kBlanks), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return fields;
}

}  // namespace

// The first "IpExt:" line gives the names and the next one the values, matched by position.
// Columns are looked up by name, so their order and number may differ between kernels.
Result<Octets> ParseNetstatOctets(std::string_view netstat) {
  std::vector<std::string_view> names;
  std::vector<std::string_view> values;
  std::size_t at = 0;
  while (at < netstat.size()) {
    const std::size_t end = std::min(netstat.find('\n', at), netstat.size());
    const std::string_view line = netstat.substr(at, end - at);
    // For a last line without a newline this lands one past the size, which ends the loop.
    at = end + 1;
    if (!line.starts_with("IpExt:")) {
      continue;
    }
    (names.empty() ? names : values) = Fields(line.substr(6));
    if (!values.empty()) {
      break;
    }
  }
  // Equal counts are required because the loop below uses an index into names for values as well.
  if (names.empty() || names.size() != values.size()) {
    return Fail("no IpExt counters in netstat");
  }
  Octets octets;
  bool in = false;
  bool out = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "InOctets" || names[i] == "OutOctets") {
      auto n = Number(values[i]);
      if (!n) {
        return Fail("malformed netstat counter {}: {}", names[i], values[i]);
      }
      (names[i] == "InOctets" ? octets.in : octets.out) = *n;
      (names[i] == "InOctets" ? in : out) = true;
    }
  }
  if (!in || !out) {
    return Fail("no InOctets and OutOctets in netstat");
  }
  return octets;
}

void ProcSampler::initState() {
  initialised_ = true;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz < 0) {
    log_.error("failed to get sysconf value SC_CLK_TCK", {{"hz", static_cast<std::int64_t>(hz)},
                                                          {logging::kErrorFieldName, std::strerror(errno)}});
  } else if (hz == 0) {
    log_.error("got sysconf value SC_CLK_TCK of zero");
  }
  // A tick rate that can't be had becomes 0, which Sample turns into a CPU share of 0 instead of
  // dividing by it. An unknown page size likewise gives 0 memory. Neither is asked for again, as
  // initialised_ is already set.
  hz_ = hz > 0 ? static_cast<std::uint64_t>(hz) : 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page < 0) {
    log_.error("failed to get sysconf value SC_PAGESIZE", {{"pagesize", static_cast<std::int64_t>(page)},
                                                           {logging::kErrorFieldName, std::strerror(errno)}});
  }
  pageSize_ = page > 0 ? static_cast<std::uint64_t>(page) : 0;
}

void ProcSampler::CloseFiles() {
  stat_ = {};
  statm_ = {};
  netstat_ = {};
  // With no directory remembered, the next Sample checks that the process's directory exists
  // before it reads.
  openDir_.clear();
}

Result<std::string_view> ProcSampler::Read(const std::string& dir, std::string_view name, filehelpers::UniqueFd& fd) {
  return agent_status::RereadKept(dir + "/" + std::string(name), fd, buffer_);
}

Result<ProcessInfo> ProcSampler::Sample(std::uint64_t pid, const std::string& proc) {
  if (!initialised_) {
    initState();
  }
  const std::string dir = proc + "/" + std::to_string(pid);
  auto failed = [&](std::string_view message, const Error& error) -> Result<ProcessInfo> {
    CloseFiles();
    log_.error(message, {{"pid", pid}, {logging::kErrorFieldName, error}});
    return std::unexpected(error);
  };
  // Descriptors kept from another directory would go on reading the earlier process, so they are
  // closed when the directory changes.
  if (openDir_ != dir) {
    CloseFiles();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      return failed("couldn't stat /proc entry for Agent", Error("stat " + dir + ": no such directory"));
    }
    openDir_ = dir;
  }
  auto stat = Read(dir, "stat", stat_);
  // Each text is parsed into numbers before the next Read, which fills the same buffer again.
  auto ticks = stat ? ParseStatTicks(*stat) : Result<std::uint64_t>(std::unexpected(stat.error()));
  if (!ticks) {
    return failed("couldn't read stat info for Agent", ticks.error());
  }
  auto statm = Read(dir, "statm", statm_);
  auto pages = statm ? ParseStatmResident(*statm) : Result<std::uint64_t>(std::unexpected(statm.error()));
  if (!pages) {
    return failed("couldn't read memory info for Agent", pages.error());
  }
  auto netstat = Read(dir, "net/netstat", netstat_);
  auto octets = netstat ? ParseNetstatOctets(*netstat) : Result<Octets>(std::unexpected(netstat.error()));
  if (!octets) {
    return failed("couldn't read network stats for Agent", octets.error());
  }

  // Nanoseconds per clock tick: at 100 ticks a second this is 10000000, so 37 ticks make 370000000
  // ns.
  const std::uint64_t per_tick = hz_ > 0 ? 1000000000ULL / hz_ : 0;
  const std::uint64_t cpu = *ticks * per_tick;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ProcessInfo info;
  info.PID = pid;
  const std::uint64_t elapsed = now - prevTime_;
  // The share is of one processor: 20 ticks of 10 ms within 400 ms give 0.5. On the first sample
  // prevTime_ is 0, so the time runs from the epoch and the share is close to zero.
  info.CPU = elapsed == 0 ? 0.0F : static_cast<float>(cpu - prevCPU_) / static_cast<float>(elapsed);
  prevCPU_ = cpu;
  prevTime_ = now;
  info.Mem = *pages * pageSize_;
  // The previous counters start at zero, so the first sample reports the counters in full.
  info.NetUp = octets->in - prevIn_;
  info.NetDn = octets->out - prevOut_;
  prevIn_ = octets->in;
  prevOut_ = octets->out;
  return info;
}

}  // namespace tarvo::kinds::tarvo
