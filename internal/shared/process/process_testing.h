// What tests of child processes look at in /proc: the children of this
// process, zombies among them, and the processes of a session.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo::process::testing {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  int tty = 0;
};

// /proc/<pid>/stat, read past the command name (which may hold blanks).
inline std::optional<ProcStat> ReadStat(pid_t pid) {
  // Read with plain system calls: a process that ends between the open and
  // the read makes the read fail (ESRCH), which a file stream would throw.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) {
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  ProcStat stat;
  stat.pid = pid;
  std::istringstream rest(text.substr(close + 2));
  rest >> stat.state >> stat.ppid >> stat.pgrp >> stat.session >> stat.tty;
  return stat;
}

inline std::vector<ProcStat> AllProcesses() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (auto stat = ReadStat(static_cast<pid_t>(std::stol(name)))) {
      out.push_back(*stat);
    }
  }
  return out;
}

// This process's children (zombies included), leaving out the pids given.
inline std::vector<ProcStat> Children(const std::vector<pid_t>& except = {}) {
  std::vector<ProcStat> out;
  for (const auto& stat : AllProcesses()) {
    if (stat.ppid == ::getpid() && std::find(except.begin(), except.end(), stat.pid) == except.end()) {
      out.push_back(stat);
    }
  }
  return out;
}

inline std::vector<ProcStat> Zombies() {
  std::vector<ProcStat> out;
  for (const auto& stat : Children()) {
    if (stat.state == 'Z') {
      out.push_back(stat);
    }
  }
  return out;
}

// The processes of the session that sid leads.
inline std::vector<ProcStat> Session(pid_t sid) {
  std::vector<ProcStat> out;
  for (const auto& stat : AllProcesses()) {
    if (stat.session == sid && stat.state != 'Z') {
      out.push_back(stat);
    }
  }
  return out;
}

}  // namespace tarvo::process::testing
