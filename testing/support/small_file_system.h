// Work on a small file system that can fill up, without touching the host's:
// a forked child enters a private mount namespace, mounts a tmpfs of the
// given size on a directory and then either runs a function or runs one
// (disabled) case of the calling test program. Where the process may not
// make a mount namespace or mount a tmpfs (not root, a locked-down
// container), the result says so and the caller skips.
//
//   // In the same program, with a function:
//   auto run = OnSmallFileSystem(dir.path(), "1m", [&]() -> std::string { ...; return ""; });
//   if (!run.unavailable.empty()) GTEST_SKIP() << run.unavailable;
//   EXPECT_EQ(run.failure, "");
//
//   // A case of the test program, told the mount point in an environment variable:
//   auto run = RunCaseOnSmallFileSystem({.test_filter = "Child.DISABLED_Run", .mount_dir = dir,
//                                        .size = "2m", .dir_variable = "X_DIR", .log_file = log});
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/one_case_environment.h"

extern char** environ;

namespace tarvo::testing {

namespace small_fs_detail {

// The exit code of a child that could not set up the small file system.
inline constexpr int kUnavailable = 125;

// In a forked (single-threaded) child: a private mount namespace with a tmpfs
// of size on dir. Only system calls, so that it is safe between fork and
// exec. Returns 0, or the errno of the failed step with *step naming it.
inline int EnterSmallFileSystem(const char* dir, const char* options, const char** step) {
  if (::unshare(CLONE_NEWNS) != 0) {
    *step = "no private mount namespace: ";
    return errno;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *step = "no private mount namespace: ";
    return errno;
  }
  if (::mount("tmpfs", dir, "tmpfs", 0, options) != 0) {
    *step = "mount tmpfs: ";
    return errno;
  }
  return 0;
}

inline void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace small_fs_detail

struct SmallFileSystemResult {
  // Why the small file system could not be made (empty when the work ran).
  std::string unavailable;
  // What went wrong in the work, empty when it succeeded.
  std::string failure;
};

// Runs fn in a forked child on a tmpfs of size (e.g. "512k") mounted at dir;
// fn returns an empty text on success or what went wrong.
inline SmallFileSystemResult OnSmallFileSystem(const std::string& dir, const std::string& size,
                                               const std::function<std::string()>& fn) {
  const std::string options = "size=" + size;
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    return {.unavailable = "", .failure = "pipe failed"};
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {.unavailable = "", .failure = "fork failed"};
  }
  if (child == 0) {
    ::close(pipefd[0]);
    const char* step = "";
    if (const int err = small_fs_detail::EnterSmallFileSystem(dir.c_str(), options.c_str(), &step); err != 0) {
      small_fs_detail::WriteAll(pipefd[1], std::string(step) + std::strerror(err));
      ::_exit(small_fs_detail::kUnavailable);
    }
    const std::string failure = fn();
    small_fs_detail::WriteAll(pipefd[1], failure);
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string told;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    told.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != child || !WIFEXITED(status)) {
    return {.unavailable = "", .failure = told + " (child did not exit)"};
  }
  if (WEXITSTATUS(status) == small_fs_detail::kUnavailable) {
    return {.unavailable = told, .failure = ""};
  }
  if (WEXITSTATUS(status) != 0 && told.empty()) {
    return {.unavailable = "", .failure = "child failed with " + std::to_string(WEXITSTATUS(status))};
  }
  return {.unavailable = "", .failure = told};
}

struct SmallFileSystemCase {
  // The case to run, e.g. "Suite.DISABLED_Child" (disabled cases run too).
  std::string test_filter;
  // The directory the tmpfs is mounted on (it must exist).
  std::string mount_dir;
  // The tmpfs's size option, e.g. "2m".
  std::string size;
  // The environment variable that tells the case mount_dir.
  std::string dir_variable;
  // The child's standard output and error; outside mount_dir.
  std::string log_file;
};

struct SmallFileSystemCaseRun {
  bool spawned = false;      // the child process was made
  bool exited = false;       // it was reaped and exited normally
  int exit_code = -1;        // its exit code, when it exited
  bool unavailable = false;  // no mount namespace or tmpfs for it: skip
  std::string output;        // what it wrote (the log file)
};

// Runs one case of this test program (/proc/self/exe) in a forked child on
// a tmpfs, with this process's environment plus dir_variable=mount_dir, and
// waits for it.
inline SmallFileSystemCaseRun RunCaseOnSmallFileSystem(const SmallFileSystemCase& c) {
  // Everything the child needs is made before the fork: between fork and
  // exec it only makes system calls.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=" + c.test_filter};
  std::vector<std::string> vars = OneCaseEnvironment();
  vars.push_back(c.dir_variable + "=" + c.mount_dir);
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& v : vars) envp.push_back(v.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string options = "size=" + c.size;
  const int log = ::open(c.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SmallFileSystemCaseRun run;
  if (log < 0) {
    run.output = "cannot open " + c.log_file + ": " + std::strerror(errno);
    return run;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
    const char* step = "";
    if (const int err = small_fs_detail::EnterSmallFileSystem(c.mount_dir.c_str(), options.c_str(), &step);
        err != 0) {
      const char* reason = std::strerror(err);
      (void)!::write(2, step, std::strlen(step));
      (void)!::write(2, reason, std::strlen(reason));
      ::_exit(small_fs_detail::kUnavailable);
    }
    // /proc/self/exe runs this program's image even when its file has been
    // replaced or removed since it started (a rebuild while tests run).
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
  if (child < 0) {
    run.output = std::string("fork failed: ") + std::strerror(errno);
    return run;
  }
  run.spawned = true;
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  std::ifstream in(c.log_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  run.output = text.str();
  run.exited = reaped == child && WIFEXITED(status);
  if (run.exited) {
    run.exit_code = WEXITSTATUS(status);
    run.unavailable = run.exit_code == small_fs_detail::kUnavailable;
  }
  return run;
}

}  // namespace tarvo::testing
