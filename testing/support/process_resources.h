// The threads and open file descriptors of this process, for tests that
// check that a session, stream or peer gives back everything it opened.
//
//   WarmUp();                                  // one run: lazily made globals
//   const auto baseline = ProcessResources::Now();
//   for (int i = 0; i < 5; ++i) RunOneSession();
//   EXPECT_TRUE(BackToBaseline(baseline));
//
// Some stacks end their threads a moment after the objects that owned them
// are gone, so the check waits (bounded) for the counts to come back. A
// small slack absorbs the idle threads that a process-wide thread pool
// keeps for reuse (GLib keeps up to two); a leak of one session per run
// shows well above it after a few runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace tarvo::testing {

// Which threads a count takes, by name (as in /proc/self/task/*/comm); an
// empty filter takes every thread.
using ThreadFilter = std::function<bool(std::string_view)>;

// Whether a thread (by name) is one of gRPC's own pools: they grow with the
// calls and connections open at once and keep idle threads for reuse, so a
// count of what a session started of its own leaves them out.
inline bool IsGrpcPoolThread(std::string_view name) {
  for (std::string_view pool : {"default-executo", "grpc_global_tim", "event_engine", "resolver-execut", "timer_manager"}) {
    if (name.starts_with(pool)) {
      return true;
    }
  }
  return false;
}

// Every thread of this process by name (as in /proc/self/task/*/comm), with
// how many carry it; a thread that ended while being listed counts under "".
inline std::map<std::string, std::size_t> ThreadsByName() {
  std::map<std::string, std::size_t> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) {
      name.clear();
    }
    ++names[name];
  }
  return names;
}

struct ProcessResources {
  std::size_t threads = 0;
  std::size_t fds = 0;
  // Every thread's name with how many carry it, sorted ("grpc_global_tim x2,
  // tarvo x1, ..."): what a failed check prints, to tell which kind stayed.
  std::string thread_names;

  static std::size_t Entries(const char* dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // The counts now; with `counted`, of the threads whose name it takes only
  // (a thread that ended while being listed counts only without a filter).
  // The descriptor count includes the one the listing itself holds open, the
  // same in every count.
  static ProcessResources Now(const ThreadFilter& counted = nullptr) {
    ProcessResources now;
    now.fds = Entries("/proc/self/fd");
    for (const auto& [name, n] : ThreadsByName()) {
      if (!counted || (!name.empty() && counted(name))) {
        now.threads += n;
      }
      if (!name.empty()) {
        now.thread_names += (now.thread_names.empty() ? "" : ", ") + name + " x" + std::to_string(n);
      }
    }
    return now;
  }

  std::string ToString() const { return std::to_string(threads) + " threads, " + std::to_string(fds) + " fds"; }
};

struct ResourceSlack {
  std::size_t threads = 2;
  std::size_t fds = 2;
};

// Success once the process holds no more threads and descriptors than
// `baseline` plus the slack; waits up to `within` for that, polling. The
// threads are counted with `counted`, which must be the filter the baseline
// was counted with.
inline ::testing::AssertionResult BackToBaseline(const ProcessResources& baseline,
                                                 std::chrono::milliseconds within = std::chrono::seconds(20),
                                                 ResourceSlack slack = {}, const ThreadFilter& counted = nullptr) {
  const auto end = std::chrono::steady_clock::now() + within;
  ProcessResources now = ProcessResources::Now(counted);
  while (now.threads > baseline.threads + slack.threads || now.fds > baseline.fds + slack.fds) {
    if (std::chrono::steady_clock::now() >= end) {
      return ::testing::AssertionFailure() << "the process holds " << now.ToString() << " against a baseline of "
                                           << baseline.ToString() << " (slack " << slack.threads << " threads, "
                                           << slack.fds << " fds); its threads: " << now.thread_names
                                           << "; at the baseline: " << baseline.thread_names;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = ProcessResources::Now(counted);
  }
  return ::testing::AssertionSuccess();
}

// How many threads of this process have a name (as in /proc/self/task/*/comm)
// that `counted` accepts: a check of one kind of thread that the process's
// other threads, coming and going, cannot hide.
inline std::size_t ThreadsNamed(const ThreadFilter& counted) {
  std::size_t n = 0;
  for (const auto& [name, carrying] : ThreadsByName()) {
    if (!name.empty() && counted(name)) {
      n += carrying;
    }
  }
  return n;
}

// The voluntary context switches so far of this process's threads whose
// name (as in /proc/self/task/*/comm) `counted` accepts: each is a sleep
// that something ended, so a test can show that some work no longer wakes a
// thread. A thread that ended takes its count with it.
inline long VoluntarySwitches(const ThreadFilter& counted) {
  long n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !counted(name)) {
      continue;
    }
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        n += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return n;
}

// How many UDP sockets this process holds open (IPv4 and IPv6, of its
// network namespace): what a WebRTC or other media session leaves behind
// when it does not close its transport, whatever the far peer notices.
inline std::size_t UdpSockets() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      if (fields) {
        inodes.insert(field);  // the tenth column
      }
    }
  }
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.ends_with("]") &&
        inodes.contains(target.substr(8, target.size() - 9))) {
      ++n;
    }
  }
  return n;
}

}  // namespace tarvo::testing
