/*
 * Turns readings of /proc into JSON records, with rates worked out against figures kept from the
 * sample before. The caller owns those figures and passes them in: SeedCPUStat fills the core
 * table, ComputeCPU compares with it and then overwrites it, and ComputeProc does the same with
 * its two tables by process id. ComputeMemory keeps nothing. A file needed for a whole sample that
 * cannot be read ends it with a log line and nullopt, while a single unreadable process is only
 * skipped.
 */
#include "internal/shared/procfs/stats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "corelib/core/clock.h"
#include "corelib/utf8/utf8.h"

namespace tarvo::procfs {
namespace {

// Idle and Busy together make up a core's total time. Guest time is in neither, since the kernel
// already counts it in user and nice; adding it would count it twice.
std::uint64_t Idle(const CPUStat& s) { return s.idle + s.iowait; }
std::uint64_t Busy(const CPUStat& s) { return s.user + s.nice + s.system + s.irq + s.softirq + s.steal; }

// The text with each byte that is not UTF-8 as U+FFFD: process names and
// command lines are whatever bytes a program chose.
std::string ValidText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // SequenceLength gives 0 where no valid sequence starts. Then a single byte is replaced and
    // the scan resumes at the next one, so "a\xFFb" keeps both letters around one U+FFFD.
    // nlohmann's dump throws on invalid UTF-8 by default, hence the pass over names and command
    // lines.
    const std::size_t n = c < 0x80 ? 1 : utf8::SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Goes through core::WallClock and not the system clock directly, so that a manual clock in a test
// moves it too.
std::uint64_t WallNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(core::WallClock::now().time_since_epoch()).count());
}

}  // namespace

double SingleFigure(float value) {
  if (!std::isfinite(value)) {
    return 0;
  }
  // The text "{}" gives is the shortest that reads back as the same float. Parsed as a double,
  // 0.1f becomes 0.1, whereas a plain cast would give 0.10000000149011612.
  const std::string text = fmt::format("{}", value);
  return std::strtod(text.c_str(), nullptr);
}

const HostConstants& HostConstants::Host() {
  // A function-local static is set up once, on the first call, even when threads race for it.
  // sysconf gives -1 on failure, and then the struct's defaults stand.
  static const HostConstants host = [] {
    HostConstants h;
    if (const long ticks = ::sysconf(_SC_CLK_TCK); ticks > 0) {
      h.clktck = ticks;
    }
    if (const long page = ::sysconf(_SC_PAGESIZE); page > 0) {
      h.pagesize = page;
    }
    return h;
  }();
  return host;
}

double CoreUsage(const CPUStat& current, const CPUStat& previous) {
  const CPUStat zero;
  // Counters that went back (a core that came back online) count from zero.
  const bool back = Idle(current) + Busy(current) < Idle(previous) + Busy(previous) ||
                    Idle(current) < Idle(previous);
  // From zero, the figure is the average since the counters restarted: 30 busy and 10 idle after
  // 1000 and 1000 give 30 / 40 = 0.75. The test on idle alone is needed too, as the unsigned idle
  // difference below would wrap even when the total had grown.
  const CPUStat& before = back ? zero : previous;
  const std::uint64_t total = (Idle(current) + Busy(current)) - (Idle(before) + Busy(before));
  const std::uint64_t idle = Idle(current) - Idle(before);
  if (total == 0) {
    return 0;
  }
  return (static_cast<double>(total) - static_cast<double>(idle)) / static_cast<double>(total);
}

CPUTable SeedCPUStat(const Proc& proc, const logging::Logger& log) {
  CPUTable table;
  auto cores = proc.ReadCPUStat();
  if (!cores) {
    log.error("error reading cpu info", {{"error", cores.error()}});
    return table;
  }
  // The key is the position in the list, not the number in the core's name. ComputeCPU looks
  // entries up the same way.
  for (std::size_t i = 0; i < cores->size(); ++i) {
    table[i] = (*cores)[i];
  }
  return table;
}

std::optional<nlohmann::ordered_json> ComputeCPU(const Proc& proc, CPUTable& table, const logging::Logger& log) {
  auto cores = proc.ReadCPUStat();
  if (!cores) {
    log.error("could not read /proc/stat", {{"error", cores.error()}});
    return std::nullopt;
  }
  // Both files are read before the table is touched, so a failed sample leaves the kept counters
  // as they were and the next one spans the longer interval.
  auto infos = proc.ReadCPUInfo();
  if (!infos) {
    log.error("could not read /proc/cpuinfo", {{"error", infos.error()}});
    return std::nullopt;
  }
  nlohmann::ordered_json cpus = nlohmann::ordered_json::array();
  double sum = 0;
  for (std::size_t i = 0; i < cores->size(); ++i) {
    std::string model = "Unknown";
    double clock = 0;
    if (i < infos->size()) {
      model = (*infos)[i].model;
      if (const auto mhz = (*infos)[i].mhz; mhz && std::isfinite(*mhz)) {
        // Narrowed to float before the cut: 2399.96 gives 2399, but 2399.99999 is nearest to the
        // float 2400 and gives 2400.
        clock = std::trunc(static_cast<double>(static_cast<float>(*mhz)));
      }
    }
    const auto previous = table.find(i);
    const double usage = CoreUsage((*cores)[i], previous == table.end() ? CPUStat{} : previous->second);
    cpus.push_back({{"proc", static_cast<std::int64_t>(i)}, {"model", ValidText(model)}, {"clock", clock}, {"usage", usage}});
    sum += usage;
    // Stored only after the usage was worked out, or the core would be compared with itself and
    // read as 0.
    table[i] = (*cores)[i];
  }
  // Usages of 0.75, 0 and 0.25 over three entries give 0.33333334. The table is empty only when no
  // core was ever seen, and the check avoids 0 / 0.
  const float agg = table.empty() ? 0.0F : static_cast<float>(sum) / static_cast<float>(table.size());
  return nlohmann::ordered_json{{"cpus", std::move(cpus)}, {"agg", SingleFigure(agg)}};
}

std::optional<nlohmann::ordered_json> ComputeMemory(const Proc& proc, const logging::Logger& log) {
  auto info = proc.ReadMemInfo();
  if (!info) {
    log.error("could not read /proc/meminfo", {{"task", "start"}, {"error", info.error()}});
    return std::nullopt;
  }
  const std::uint64_t taken = info->free + info->buffers + info->cached + info->slab;
  // The figures are unsigned: with a total of 100, 90 free and 20 cached, the plain difference
  // would wrap to a huge number.
  const std::uint64_t used = info->total > taken ? info->total - taken : 0;
  return nlohmann::ordered_json{{"total", info->total}, {"free", info->free}, {"used", used}};
}

std::optional<nlohmann::ordered_json> ComputeProc(const Proc& proc, ProcTables& tables, const HostConstants& host,
                                          const logging::Logger& log) {
  auto pids = proc.Pids();
  if (!pids) {
    log.error("failed to fetch process list", {{"error", pids.error()}});
    return std::nullopt;
  }
  // Nanoseconds in one tick: 10,000,000 at 100 ticks a second. The fallback also keeps a zero rate
  // from dividing.
  const std::uint64_t tick = 1000000000ULL / static_cast<std::uint64_t>(host.clktck > 0 ? host.clktck : 100);
  nlohmann::ordered_json processes = nlohmann::ordered_json::array();
  for (const std::uint64_t pid : *pids) {
    const std::string dir = std::to_string(pid);
    struct stat st {};
    if (::stat((proc.root() + "/" + dir).c_str(), &st) != 0) {
      log.debug("couldn't stat /proc entry", {{"pid", pid}, {"error", std::strerror(errno)}});
      continue;
    }
    auto stat_text = proc.Read(dir + "/stat");
    // A read error is passed on as if parsing had failed, so that the single check below covers
    // both. The name and the page count are handled the same way.
    auto stat = stat_text ? ParseProcStat(*stat_text) : Result<ProcStat>(std::unexpected(stat_text.error()));
    if (!stat) {
      log.warn("couldn't read stat info for process", {{"pid", pid}, {"error", stat.error()}});
      continue;
    }
    auto status_text = proc.Read(dir + "/status");
    auto name = status_text ? ParseStatusName(*status_text) : Result<std::string>(std::unexpected(status_text.error()));
    if (!name) {
      log.warn("couldn't read status info for process", {{"pid", pid}, {"error", name.error()}});
      continue;
    }
    auto cmdline = proc.Read(dir + "/cmdline");
    if (!cmdline) {
      log.warn("couldn't read cmdline info for process", {{"pid", pid}, {"error", cmdline.error()}});
      continue;
    }
    auto statm_text = proc.Read(dir + "/statm");
    auto pages = statm_text ? ParseStatmResident(*statm_text)
                            : Result<std::uint64_t>(std::unexpected(statm_text.error()));
    if (!pages) {
      log.warn("couldn't read memory info for process", {{"pid", pid}, {"error", pages.error()}});
      continue;
    }
    // The children's times are signed, and a negative one cast directly would become an enormous
    // count; it is taken as 0.
    const std::uint64_t ticks = stat->utime + stat->stime + static_cast<std::uint64_t>(std::max<std::int64_t>(stat->cutime, 0)) +
                                static_cast<std::uint64_t>(std::max<std::int64_t>(stat->cstime, 0));
    const std::uint64_t cpu_ns = ticks * tick;
    const std::uint64_t now = WallNanos();
    // A kept figure above the new one belongs to an earlier process of the
    // same id (or to counters that started over): as if nothing were kept.
    auto kept_cpu = tables.cpu.find(stat->pid);
    auto kept_wall = tables.wall.find(stat->pid);
    // The two end() checks must come first, as the later terms read through the iterators.
    const bool fresh = kept_cpu == tables.cpu.end() || kept_wall == tables.wall.end() ||
                       kept_cpu->second > cpu_ns || kept_wall->second > now;
    const std::uint64_t d_cpu = cpu_ns - (fresh ? 0 : kept_cpu->second);
    const std::uint64_t d_wall = now - (fresh ? 0 : kept_wall->second);
    // Written after both differences are taken: kept_cpu and kept_wall point at these very
    // entries, and storing earlier would make each difference 0. With 100 ticks kept and 150 read
    // a second later, the share is 0.5 s / 1 s = 0.5.
    tables.cpu[stat->pid] = cpu_ns;
    tables.wall[stat->pid] = now;
    const float share = d_wall == 0 ? 0.0F : static_cast<float>(d_cpu) / static_cast<float>(d_wall);
    processes.push_back({{"pid", stat->pid},
                         {"ppid", stat->ppid},
                         {"cmd", ValidText(JoinCmdline(*cmdline))},
                         {"nice", stat->nice},
                         {"name", ValidText(*name)},
                         {"cpu", SingleFigure(share)},
                         {"mem", *pages * static_cast<std::uint64_t>(host.pagesize)}});
  }
  return nlohmann::ordered_json{{"processes", std::move(processes)}};
}

}  // namespace tarvo::procfs
