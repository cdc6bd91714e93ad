#include "internal/shared/procfs/procfs.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "corelib/strings/strings.h"
#include "internal/shared/filehelpers/regular_file.h"

namespace tarvo::procfs {
namespace {

template <class N>
std::optional<N> Number(std::string_view text) {
  N n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return n;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsBlank(line[at])) {
      ++at;
    }
    const std::size_t start = at;
    while (at < line.size() && !IsBlank(line[at])) {
      ++at;
    }
    if (at > start) {
      fields.push_back(line.substr(start, at - start));
    }
  }
  return fields;
}

// Calls each(line) for every line of text, without its line feed.
template <class Each>
void Lines(std::string_view text, Each each) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    each(text.substr(at, end - at));
    at = end + 1;
  }
}

}  // namespace

Result<std::vector<CPUStat>> ParseCPUStat(std::string_view text) {
  std::vector<CPUStat> cores;
  std::optional<Error> bad;
  Lines(text, [&](std::string_view line) {
    const auto fields = Fields(line);
    if (bad || fields.empty() || !fields[0].starts_with("cpu") || fields[0].size() == 3 ||
        !Number<std::uint64_t>(fields[0].substr(3))) {
      return;
    }
    CPUStat core;
    core.name = std::string(fields[0]);
    std::uint64_t* counters[] = {&core.user,    &core.nice, &core.system, &core.idle,  &core.iowait,
                                 &core.irq,     &core.softirq, &core.steal, &core.guest, &core.guest_nice};
    if (fields.size() < 5) {
      bad = Errorf("malformed /proc/stat line {}", core.name);
      return;
    }
    for (std::size_t i = 1; i < fields.size() && i <= std::size(counters); ++i) {
      auto n = Number<std::uint64_t>(fields[i]);
      if (!n) {
        bad = Errorf("malformed /proc/stat counter {} of {}", i, core.name);
        return;
      }
      *counters[i - 1] = *n;
    }
    cores.push_back(std::move(core));
  });
  if (bad) {
    return Fail(std::move(*bad));
  }
  return cores;
}

std::vector<CPUInfo> ParseCPUInfo(std::string_view text) {
  std::vector<CPUInfo> entries;
  Lines(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return;
    }
    const std::string_view key = strings::Trim(line.substr(0, colon));
    const std::string_view value = strings::Trim(line.substr(colon + 1));
    if (key == "processor") {
      entries.emplace_back();
      return;
    }
    if (entries.empty()) {
      return;
    }
    if (key == "model name") {
      entries.back().model = std::string(value);
    } else if (key == "cpu MHz") {
      // strtod, not from_chars: GCC 12's library has the floating form, but
      // the text is plain decimal either way.
      const std::string number(value);
      char* end = nullptr;
      errno = 0;
      const double mhz = std::strtod(number.c_str(), &end);
      if (errno == 0 && end != number.c_str() && *end == '\0') {
        entries.back().mhz = mhz;
      }
    }
  });
  return entries;
}

Result<MemInfo> ParseMemInfo(std::string_view text) {
  MemInfo info;
  bool total = false;
  bool free = false;
  std::optional<Error> bad;
  Lines(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (bad || colon == std::string_view::npos) {
      return;
    }
    const std::string_view key = line.substr(0, colon);
    std::uint64_t* into = key == "MemTotal" ? &info.total
                          : key == "MemFree" ? &info.free
                          : key == "Buffers" ? &info.buffers
                          : key == "Cached"  ? &info.cached
                          : key == "Slab"    ? &info.slab
                                             : nullptr;
    if (into == nullptr) {
      return;
    }
    const auto fields = Fields(line.substr(colon + 1));
    auto n = fields.empty() ? std::nullopt : Number<std::uint64_t>(fields[0]);
    if (!n) {
      bad = Errorf("malformed /proc/meminfo value of {}", key);
      return;
    }
    *into = *n;
    total = total || key == "MemTotal";
    free = free || key == "MemFree";
  });
  if (bad) {
    return Fail(std::move(*bad));
  }
  if (!total || !free) {
    return Fail("/proc/meminfo has no MemTotal or MemFree");
  }
  return info;
}

Result<std::vector<NetDev>> ParseNetDev(std::string_view text) {
  std::vector<NetDev> devices;
  std::optional<Error> bad;
  int number = 0;
  Lines(text, [&](std::string_view line) {
    if (bad || number++ < 2) {
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (!strings::Trim(line).empty()) {
        bad = Error("malformed /proc/net/dev line");
      }
      return;
    }
    NetDev device;
    device.name = std::string(strings::Trim(line.substr(0, colon)));
    const auto fields = Fields(line.substr(colon + 1));
    auto rx = fields.size() >= 9 ? Number<std::uint64_t>(fields[0]) : std::nullopt;
    auto tx = fields.size() >= 9 ? Number<std::uint64_t>(fields[8]) : std::nullopt;
    if (device.name.empty() || !rx || !tx) {
      bad = Errorf("malformed /proc/net/dev line of {}", device.name);
      return;
    }
    device.rxbytes = *rx;
    device.txbytes = *tx;
    devices.push_back(std::move(device));
  });
  if (bad) {
    return Fail(std::move(*bad));
  }
  return devices;
}

Result<ProcStat> ParseProcStat(std::string_view stat) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail("malformed stat line");
  }
  ProcStat out;
  const auto pid = Number<std::uint64_t>(strings::Trim(stat.substr(0, open)));
  // Fields after the closing parenthesis start at field 3 (the state).
  const auto rest = Fields(stat.substr(close + 1));
  if (!pid || rest.size() < 17) {
    return Fail("malformed stat line: {} fields after the command", rest.size());
  }
  out.pid = *pid;
  const auto ppid = Number<std::int64_t>(rest[4 - 3]);
  const auto utime = Number<std::uint64_t>(rest[14 - 3]);
  const auto stime = Number<std::uint64_t>(rest[15 - 3]);
  const auto cutime = Number<std::int64_t>(rest[16 - 3]);
  const auto cstime = Number<std::int64_t>(rest[17 - 3]);
  const auto nice = Number<std::int64_t>(rest[19 - 3]);
  if (!ppid || !utime || !stime || !cutime || !cstime || !nice) {
    return Fail("malformed stat line: a field is not a number");
  }
  out.ppid = *ppid;
  out.utime = *utime;
  out.stime = *stime;
  out.cutime = *cutime;
  out.cstime = *cstime;
  out.nice = *nice;
  return out;
}

Result<std::uint64_t> ParseStatTicks(std::string_view stat) {
  // Fields after the command's closing parenthesis start at field 3 (state).
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) {
    return Fail("malformed stat line");
  }
  const auto rest = Fields(stat.substr(close + 1));
  if (rest.size() < 15) {
    return Fail("malformed stat line: {} fields after the command", rest.size());
  }
  std::uint64_t sum = 0;
  for (std::size_t field = 14; field <= 17; ++field) {
    // cutime and cstime are signed in the kernel's format; they never go below zero.
    auto n = Number<std::uint64_t>(rest[field - 3]);
    if (!n) {
      return Fail("malformed stat field {}: {}", field, rest[field - 3]);
    }
    sum += *n;
  }
  return sum;
}

Result<std::uint64_t> ParseStatmResident(std::string_view statm) {
  const auto fields = Fields(statm);
  if (fields.size() < 2) {
    return Fail("malformed statm line");
  }
  auto n = Number<std::uint64_t>(fields[1]);
  if (!n) {
    return Fail("malformed statm resident field: {}", fields[1]);
  }
  return *n;
}

Result<Octets> ParseNetstatOctets(std::string_view netstat) {
  std::vector<std::string_view> names;
  std::vector<std::string_view> values;
  Lines(netstat, [&](std::string_view line) {
    if (values.empty() && line.starts_with("IpExt:")) {
      (names.empty() ? names : values) = Fields(line.substr(6));
    }
  });
  if (names.empty() || names.size() != values.size()) {
    return Fail("no IpExt counters in netstat");
  }
  std::optional<std::uint64_t> in;
  std::optional<std::uint64_t> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != "InOctets" && names[i] != "OutOctets") {
      continue;
    }
    auto n = Number<std::uint64_t>(values[i]);
    if (!n) {
      return Fail("malformed netstat counter {}: {}", names[i], values[i]);
    }
    (names[i] == "InOctets" ? in : out) = *n;
  }
  if (!in || !out) {
    return Fail("no InOctets and OutOctets in netstat");
  }
  return Octets{*in, *out};
}

Result<std::string> ParseStatusName(std::string_view status) {
  std::optional<std::string> name;
  Lines(status, [&](std::string_view line) {
    if (!name && line.starts_with("Name:")) {
      name = std::string(strings::Trim(line.substr(5)));
    }
  });
  if (!name) {
    return Fail("status has no Name field");
  }
  return *name;
}

std::string JoinCmdline(std::string_view cmdline) {
  const std::size_t last = cmdline.find_last_not_of('\0');
  if (last == std::string_view::npos) {
    return {};
  }
  std::string joined(cmdline.substr(0, last + 1));
  for (std::size_t i = 0; i + 1 < joined.size(); ++i) {
    if (joined[i] == '\0' && joined[i + 1] != '\0') {
      joined[i] = ' ';
    }
  }
  return std::string(strings::Trim(joined));
}

Result<std::string> Proc::Read(const std::string& path) const {
  return filehelpers::ReadRegularFile(root_ + "/" + path);
}

Result<std::vector<CPUStat>> Proc::ReadCPUStat() const {
  auto text = Read("stat");
  if (!text) {
    return Fail(std::move(text.error()));
  }
  return ParseCPUStat(*text);
}

Result<std::vector<CPUInfo>> Proc::ReadCPUInfo() const {
  auto text = Read("cpuinfo");
  if (!text) {
    return Fail(std::move(text.error()));
  }
  return ParseCPUInfo(*text);
}

Result<MemInfo> Proc::ReadMemInfo() const {
  auto text = Read("meminfo");
  if (!text) {
    return Fail(std::move(text.error()));
  }
  return ParseMemInfo(*text);
}

Result<std::vector<NetDev>> Proc::ReadNetDev() const {
  auto text = Read("net/dev");
  if (!text) {
    return Fail(std::move(text.error()));
  }
  return ParseNetDev(*text);
}

Result<std::vector<std::uint64_t>> Proc::Pids() const {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), ::closedir);
  if (dir == nullptr) {
    return Fail("open {}: {}", root_, std::strerror(errno));
  }
  std::vector<std::uint64_t> pids;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (auto pid = Number<std::uint64_t>(entry->d_name)) {
      pids.push_back(*pid);
    }
  }
  if (errno != 0) {
    return Fail("read {}: {}", root_, std::strerror(errno));
  }
  return pids;
}

}  // namespace tarvo::procfs
