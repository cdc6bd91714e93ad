#include "internal/shared/agent-status/proc_info.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/instrumentation/hub.h"
#include "internal/shared/procfs/procfs.h"

namespace tarvo::agent_status {

void to_json(nlohmann::json& j, const ProcessInfo& p) { j = {{"pid", p.pid}, {"cpu", p.cpu}, {"mem", p.mem}}; }

std::string ProcessInfoSchema(std::string_view topic) {
  nlohmann::ordered_json doc = {
      {"$id", topic},
      {"$schema", instrumentation::kDraft07},
      {"hidden", false},
      {"type", "object"},
      {"properties", {{"pid", {{"type", "integer"}}}, {"cpu", {{"type", "number"}}}, {"mem", {{"type", "integer"}}}}}};
  return canonical_json::LenientDump(doc);
}

ProcInfoSampler::System ProcInfoSampler::HostSystem() {
  return System{
      [] { return ::sysconf(_SC_CLK_TCK); },
      [] { return ::sysconf(_SC_PAGESIZE); },
      [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
      },
      "/proc",
  };
}

void ProcInfoSampler::firstUse(const logging::Logger& log) {
  initialised_ = true;
  errno = 0;
  const long hz = system_.clockTicks();
  if (hz < 0) {
    log.error("failed to get sysconf value SC_CLK_TCK",
              {{"hz", static_cast<std::int64_t>(hz)}, {logging::kErrorFieldName, std::strerror(errno)}});
  } else if (hz == 0) {
    log.error("got sysconf value SC_CLK_TCK of zero");
  }
  hz_ = hz > 0 ? static_cast<std::uint64_t>(hz) : 0;
  errno = 0;
  const long page = system_.pageSize();
  if (page < 0) {
    log.error("failed to get sysconf value SC_PAGESIZE",
              {{"pagesize", static_cast<std::int64_t>(page)}, {logging::kErrorFieldName, std::strerror(errno)}});
  }
  pageSize_ = page > 0 ? static_cast<std::uint64_t>(page) : 0;
}

void ProcInfoSampler::closeFiles() {
  stat_ = {};
  statm_ = {};
  netstat_ = {};
  openDir_.clear();
}

Result<std::string_view> RereadKept(const std::string& path, filehelpers::UniqueFd& fd, std::string& buffer) {
  if (fd.get() < 0) {
    auto opened = filehelpers::OpenRegularFile(path);
    if (!opened) {
      return Fail(std::move(opened).error());
    }
    fd = *std::move(opened);
  }
  if (auto reread = filehelpers::RereadFile(fd, path, buffer); !reread) {
    return Fail(std::move(reread).error());
  }
  return std::string_view(buffer);
}

Result<std::string_view> ProcInfoSampler::read(const std::string& dir, std::string_view name,
                                               filehelpers::UniqueFd& fd) {
  return RereadKept(dir + "/" + std::string(name), fd, buffer_);
}

Result<ProcessInfo> ProcInfoSampler::Sample(std::uint64_t pid, const logging::Logger& log) {
  core::MutexLock lock(mu_);
  if (!initialised_) {
    firstUse(log);
  }
  const std::string dir = system_.proc + "/" + std::to_string(pid);
  auto failed = [&](std::string_view message, const Error& error) TARVO_REQUIRES(mu_) -> Result<ProcessInfo> {
    closeFiles();
    log.error(message, {{"pid", pid}, {logging::kErrorFieldName, error}});
    return std::unexpected(error);
  };
  if (openDir_ != dir) {
    closeFiles();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      return failed("couldn't stat /proc entry for Agent", Error("stat " + dir + ": no such directory"));
    }
    openDir_ = dir;
  }
  auto stat = read(dir, "stat", stat_);
  auto ticks = stat ? procfs::ParseStatTicks(*stat) : Result<std::uint64_t>(std::unexpected(stat.error()));
  if (!ticks) {
    return failed("couldn't read stat info for Agent", ticks.error());
  }
  auto statm = read(dir, "statm", statm_);
  auto pages = statm ? procfs::ParseStatmResident(*statm) : Result<std::uint64_t>(std::unexpected(statm.error()));
  if (!pages) {
    return failed("couldn't read memory info for Agent", pages.error());
  }
  std::optional<procfs::Octets> octets;
  if (system_.network) {
    auto netstat = read(dir, "net/netstat", netstat_);
    auto parsed = netstat ? procfs::ParseNetstatOctets(*netstat) : Result<procfs::Octets>(std::unexpected(netstat.error()));
    if (!parsed) {
      return failed("couldn't read network stats for Agent", parsed.error());
    }
    octets = *parsed;
  }
  // Without a tick rate there is no tick length: the share is reported as
  // 0, as it is for two samples within one nanosecond (0/0 has no JSON form).
  const std::uint64_t perTick = hz_ > 0 ? 1000000000ULL / hz_ : 0;
  const std::uint64_t cpu = *ticks * perTick;
  const std::uint64_t now = system_.wallNanos();
  ProcessInfo info;
  info.pid = pid;
  const auto busy = static_cast<float>(cpu - prevCPU_);
  const auto elapsed = static_cast<float>(now - prevTime_);
  // The first sample has no interval to divide by: its share is 0, not the
  // whole run over the time since the epoch, and its traffic 0, not the
  // counters since boot.
  const bool first = !sampled_;
  info.cpu = (first || perTick == 0 || elapsed == 0.0F) ? 0.0F : busy / elapsed;
  prevCPU_ = cpu;
  prevTime_ = now;
  info.mem = *pages * pageSize_;
  if (octets) {
    // A counter that went back (the namespace's counters were reset) starts
    // a new interval rather than wrapping round.
    info.netUp = first || octets->in < prevIn_ ? 0 : octets->in - prevIn_;
    info.netDn = first || octets->out < prevOut_ ? 0 : octets->out - prevOut_;
    prevIn_ = octets->in;
    prevOut_ = octets->out;
  }
  sampled_ = true;
  return info;
}

ProcInfoSampler& ProcessSampler() {
  static ProcInfoSampler sampler;
  return sampler;
}

Result<ProcessInfo> GetProcInfo(const logging::Logger& log) {
  return ProcessSampler().Sample(static_cast<std::uint64_t>(::getpid()), log.with({{"utility", "proc-linux"}}));
}

}  // namespace tarvo::agent_status
