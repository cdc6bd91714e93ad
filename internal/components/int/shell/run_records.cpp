#include "internal/components/int/shell/run_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/randomid/randomid.h"

namespace tarvo::kinds::shell {

namespace {

using nlohmann::json;

constexpr std::string_view kRecordSuffix = ".json";

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string BootID() {
  auto text = ReadSmallFile("/proc/sys/kernel/random/boot_id").value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// The fields of /proc/<pid>/stat that matter here.
struct Stat {
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

std::optional<Stat> ReadStat(pid_t pid) {
  const auto text = ReadSmallFile(fmt::format("/proc/{}/stat", pid));
  if (!text) {
    return std::nullopt;
  }
  // The command name, in parentheses, may hold blanks and parentheses.
  const auto close = text->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text->substr(close + 1));
  std::vector<std::string> f;
  for (std::string field; fields >> field && f.size() < 20;) {
    f.push_back(field);
  }
  // state(3) ppid(4) pgrp(5) ... starttime(22), counted from the pid.
  if (f.size() < 20) {
    return std::nullopt;
  }
  Stat stat;
  stat.group = static_cast<pid_t>(std::strtol(f[2].c_str(), nullptr, 10));
  stat.session = static_cast<pid_t>(std::strtol(f[3].c_str(), nullptr, 10));
  stat.start = std::strtoull(f[19].c_str(), nullptr, 10);
  return stat;
}

// Now, in the unit of a process's start time (clock ticks after boot).
unsigned long long TicksSinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(now.tv_sec) * hz +
         static_cast<unsigned long long>(now.tv_nsec) * hz / 1'000'000'000ULL;
}

json AgentIdentity() {
  const pid_t self = ::getpid();
  const auto stat = ReadStat(self);
  return {{"boot", BootID()}, {"pid", self}, {"start", stat ? stat->start : 0}};
}

// Whether the agent of a record still runs (the same boot, a process of
// that id started at that time).
bool AgentRuns(const json& agent) {
  if (!agent.is_object() || agent.value("boot", "") != BootID()) {
    return false;
  }
  const auto pid = agent.value("pid", 0);
  if (pid <= 0) {
    return false;
  }
  const auto stat = ReadStat(static_cast<pid_t>(pid));
  return stat && stat->start == agent.value("start", 0ULL);
}

// The processes of /proc.
std::vector<pid_t> Processes() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    return pids;
  }
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && end != nullptr && *end == '\0') {
      pids.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(dir);
  return pids;
}

// The token a process carries in its environment, if any.
std::optional<std::string> TokenOf(pid_t pid) {
  const auto env = ReadSmallFile(fmt::format("/proc/{}/environ", pid));
  if (!env) {
    return std::nullopt;
  }
  const std::string prefix = std::string(kRunTokenVariable) + "=";
  std::size_t at = 0;
  while (at < env->size()) {
    auto end = env->find('\0', at);
    if (end == std::string::npos) {
      end = env->size();
    }
    const std::string_view entry(env->data() + at, end - at);
    if (entry.starts_with(prefix)) {
      return std::string(entry.substr(prefix.size()));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

RunRecords::RunRecords(std::string directory) : directory_(std::move(directory)) {}

Result<RunRecords::Entry> RunRecords::Begin() {
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  if (ec) {
    return Fail("making the run records directory {}: {}", directory_, ec.message());
  }
  ::chmod(directory_.c_str(), 0700);
  auto token = randomid::GenerateRandomID();
  if (!token) {
    return Fail(std::move(token).error());
  }
  Entry entry{.token = *token,
              .env = std::string(kRunTokenVariable) + "=" + *token,
              .path = (std::filesystem::path(directory_) / (*token + std::string(kRecordSuffix))).string(),
              .since = TicksSinceBoot(),
              .session = ::getsid(0)};
  if (auto written = Write(entry, 0); !written) {
    return Fail(std::move(written).error());
  }
  return entry;
}

Status RunRecords::Started(const Entry& entry, pid_t group) { return Write(entry, group); }

void RunRecords::End(const Entry& entry) { ::unlink(entry.path.c_str()); }

// A new file beside the record, then renamed over it: a record is whole or
// absent, and a link planted under the temporary name is never followed.
Status RunRecords::Write(const Entry& entry, pid_t group) {
  // Besides the group: the session the command starts in (the agent's) and
  // a time before it started, which every process of the group shares, and
  // the start of the group's leader (the command itself) while it runs. They
  // tell the recorded group from one that took its number later.
  json record = {{"token", entry.token},
                 {"group", group},
                 {"since", entry.since},
                 {"session", entry.session},
                 {"agent", AgentIdentity()}};
  if (const auto leader = group > 1 ? ReadStat(group) : std::nullopt; leader && leader->group == group) {
    record["leader"] = {{"start", leader->start}};
  }
  const std::string text = record.dump();
  const std::string temporary = entry.path + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail("writing the run record {}: {}", temporary, std::strerror(errno));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return Fail("writing the run record {}: {}", temporary, std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), entry.path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return Fail("writing the run record {}: {}", entry.path, std::strerror(err));
  }
  return Ok();
}

Result<std::size_t> RunRecords::Sweep() {
  std::error_code ec;
  if (!std::filesystem::is_directory(directory_, ec)) {
    return std::size_t{0};
  }
  // The records of agents that are gone, by token.
  struct Stale {
    pid_t group = 0;
    std::string path;
    bool sameBoot = false;
    unsigned long long since = 0;
    pid_t session = 0;
    std::optional<unsigned long long> leader;  // the leader's start
  };
  std::map<std::string, Stale> stale;
  const std::string boot = BootID();
  for (const auto& file : std::filesystem::directory_iterator(directory_, ec)) {
    const std::string path = file.path().string();
    if (!path.ends_with(kRecordSuffix) || !file.is_regular_file(ec)) {
      continue;
    }
    const auto text = ReadSmallFile(path);
    const json record = canonical_json::ParseOrDiscarded(text.value_or(""));
    if (!record.is_object() || !record.contains("token") || !record["token"].is_string()) {
      ::unlink(path.c_str());
      continue;
    }
    if (AgentRuns(record.value("agent", json::object()))) {
      continue;
    }
    const json agent = record.value("agent", json::object());
    Stale entry{.group = static_cast<pid_t>(record.value("group", 0)),
                .path = path,
                .sameBoot = agent.is_object() && agent.value("boot", "") == boot,
                .since = record.value("since", 0ULL),
                .session = static_cast<pid_t>(record.value("session", -1)),
                .leader = std::nullopt};
    if (const json leader = record.value("leader", json::object()); leader.is_object() && leader.contains("start")) {
      entry.leader = leader.value("start", 0ULL);
    }
    stale[record["token"].get<std::string>()] = std::move(entry);
  }
  if (ec) {
    return Fail("reading the run records directory {}: {}", directory_, ec.message());
  }
  std::size_t signalled = 0;
  if (!stale.empty()) {
    // The recorded groups known to be the commands' own: the system hands
    // out a group's number again only once its leader has gone and no
    // process is left in the group. So a live process with the leader's
    // number and recorded start is the leader itself; any other process of
    // that number means that the group has ended. With no process of that
    // number, the processes of the group in the recorded session that
    // started after the recorded time are what is left of the command,
    // whatever their environment holds (children that cleared the token,
    // once the command itself was ended with the agent).
    std::set<pid_t> groups;
    std::map<pid_t, std::pair<unsigned long long, pid_t>> orphaned;  // group -> since, session
    for (const auto& [token, record] : stale) {
      // A session of 0 is a real one: the agent's session leader is outside
      // its process namespace (a container's init, a service manager that
      // never made a session), and the command's processes show 0 too.
      if (!record.sameBoot || record.group <= 1 || record.since == 0 || record.session < 0) {
        continue;
      }
      if (const auto leader = ReadStat(record.group)) {
        if (record.leader && leader->start == *record.leader && leader->group == record.group) {
          groups.insert(record.group);
        }
      } else {
        orphaned[record.group] = {record.since, record.session};
      }
    }
    const pid_t self = ::getpid();
    for (const pid_t pid : Processes()) {
      if (pid == self) {
        continue;
      }
      const auto stat = ReadStat(pid);
      if (stat) {
        if (const auto it = orphaned.find(stat->group);
            it != orphaned.end() && it->second.second == stat->session && stat->start >= it->second.first) {
          if (::kill(pid, SIGKILL) == 0) {
            ++signalled;
          }
          continue;
        }
      }
      // The processes that carry a stale token (wherever they went), and the
      // groups they are in that are one of the recorded groups.
      const auto token = TokenOf(pid);
      if (!token) {
        continue;
      }
      const auto it = stale.find(*token);
      if (it == stale.end()) {
        continue;
      }
      if (stat && stat->group == it->second.group && stat->group > 1) {
        groups.insert(stat->group);
      }
      if (::kill(pid, SIGKILL) == 0) {
        ++signalled;
      }
    }
    for (const pid_t group : groups) {
      ::kill(-group, SIGKILL);
    }
  }
  for (const auto& [token, record] : stale) {
    ::unlink(record.path.c_str());
  }
  return signalled;
}

}  // namespace tarvo::kinds::shell
