// A child process that runs one disabled test case of the calling test
// program (/proc/self/exe with --gtest_filter), for tests that kill an agent
// with SIGKILL and start it again on the same files. The case reads what it
// needs from the environment given here; its standard output and error go to
// a log file. The child is killed and reaped when the object goes, unless
// WaitExit saw it end by itself.
//
//   ChildAgent child("SenderRestartChild.DISABLED_Run", dir, {{"X_DIR", dir}}, dir + "/child-0.log");
//   ...
//   ASSERT_TRUE(child.Kill());  // it was still running
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/support/one_case_environment.h"

extern char** environ;

namespace tarvo::testing {

class ChildAgent {
 public:
  // Runs the test case test_filter (a disabled one) with this process's
  // environment plus env and TMPDIR=<dir>/tmp (which must exist).
  ChildAgent(const std::string& test_filter, const std::string& dir,
             const std::vector<std::pair<std::string, std::string>>& env, const std::string& log_file) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + test_filter};
    std::vector<std::string> vars = OneCaseEnvironment();
    for (const auto& [name, value] : env) {
      vars.push_back(name + "=" + value);
    }
    // The child's own temporary directories go below the test's.
    vars.push_back("TMPDIR=" + dir + "/tmp");
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& v : vars) envp.push_back(v.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // /proc/self/exe runs this program's image even when its file has been
    // replaced or removed since it started (a rebuild while tests run).
    if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildAgent() { Kill(); }
  ChildAgent(const ChildAgent&) = delete;
  ChildAgent& operator=(const ChildAgent&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits, at most within, for the child to end by itself; its wait status
  // (it is reaped), or none while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= end) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // SIGKILL, then reaps it; true when it was still running until then.
  bool Kill() {
    if (pid_ <= 0) {
      return false;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tarvo::testing
