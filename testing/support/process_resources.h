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
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace tarvo::testing {

struct ProcessResources {
  std::size_t threads = 0;
  std::size_t fds = 0;
  std::string thread_names;  // ThreadNames() when counted

  static std::size_t Entries(const char* dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // The counts now. The descriptor count includes the one the listing
  // itself holds open, the same in every count.
  static ProcessResources Now() {
    return {.threads = Entries("/proc/self/task"), .fds = Entries("/proc/self/fd"), .thread_names = ThreadNames()};
  }

  std::string ToString() const { return std::to_string(threads) + " threads, " + std::to_string(fds) + " fds"; }

  // The names of the threads alive now with how many carry each, sorted:
  // "grpc_global_tim x2, tarvo x1, ...". What a failed check prints, to tell
  // which kind of thread stayed.
  static std::string ThreadNames() {
    std::map<std::string, std::size_t> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream comm(it->path() / "comm");
      std::string name;
      if (std::getline(comm, name)) {
        ++names[name];
      }
    }
    std::string out;
    for (const auto& [name, n] : names) {
      out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(n);
    }
    return out;
  }
};

struct ResourceSlack {
  std::size_t threads = 2;
  std::size_t fds = 2;
};

// Success once the process holds no more threads and descriptors than
// `baseline` plus the slack; waits up to `within` for that, polling.
inline ::testing::AssertionResult BackToBaseline(const ProcessResources& baseline,
                                                 std::chrono::milliseconds within = std::chrono::seconds(20),
                                                 ResourceSlack slack = {}) {
  const auto end = std::chrono::steady_clock::now() + within;
  ProcessResources now = ProcessResources::Now();
  while (now.threads > baseline.threads + slack.threads || now.fds > baseline.fds + slack.fds) {
    if (std::chrono::steady_clock::now() >= end) {
      return ::testing::AssertionFailure() << "the process holds " << now.ToString() << " against a baseline of "
                                           << baseline.ToString() << " (slack " << slack.threads << " threads, "
                                           << slack.fds << " fds); its threads: " << now.thread_names
                                           << "; at the baseline: " << baseline.thread_names;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = ProcessResources::Now();
  }
  return ::testing::AssertionSuccess();
}

// How many threads of this process have a name (as in /proc/self/task/*/comm)
// that `counted` accepts: a check of one kind of thread that the process's
// other threads, coming and going, cannot hide.
inline std::size_t ThreadsNamed(const std::function<bool(std::string_view)>& counted) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && counted(name)) {
      ++n;
    }
  }
  return n;
}

}  // namespace tarvo::testing
