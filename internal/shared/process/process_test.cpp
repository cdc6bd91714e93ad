#include "internal/shared/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/process/process_testing.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"

namespace tarvo::process {
namespace {

using namespace std::chrono_literals;

// Everything the descriptor gives until its end (or an I/O error, which is
// how a pseudo-terminal's master ends once its slave has gone).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

// Output and status of a child with its standard output on a pipe.
struct Ran {
  std::string out;
  ExitStatus status;
};
Ran RunToEnd(std::vector<std::string> argv) {
  auto child = Process::Start({.Argv = std::move(argv), .Stdout = Stream::kPipe});
  EXPECT_TRUE(child) << child.error().what();
  if (!child) {
    return {};
  }
  auto out = (*child)->TakeStdout();
  Ran ran{.out = ReadAll(out.get()), .status = {}};
  ran.status = (*child)->Wait();
  return ran;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.insert(line);
  }
  return out;
}

TEST(Process, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  // Words that a shell would split, expand or run arrive whole.
  auto ran = RunToEnd({"printf", "%s|", "a b", "$(echo no)", "; echo x", "'q'"});
  EXPECT_EQ(ran.out, "a b|$(echo no)|; echo x|'q'|");
  EXPECT_TRUE(ran.status.Success());
  EXPECT_TRUE(ToStatus(ran.status).has_value());
}

TEST(Process, TheChildGetsTheAgentsEnvironmentAsItIsAtTheStart) {
  ::setenv("TARVO_PROCESS_TEST_VALUE", "first value", 1);
  auto first = RunToEnd({"env"});
  ::setenv("TARVO_PROCESS_TEST_VALUE", "second", 1);
  auto second = RunToEnd({"env"});
  ::unsetenv("TARVO_PROCESS_TEST_VALUE");
  auto third = RunToEnd({"env"});
  EXPECT_TRUE(Lines(first.out).contains("TARVO_PROCESS_TEST_VALUE=first value")) << first.out;
  EXPECT_TRUE(Lines(second.out).contains("TARVO_PROCESS_TEST_VALUE=second")) << second.out;
  EXPECT_EQ(third.out.find("TARVO_PROCESS_TEST_VALUE"), std::string::npos) << third.out;
  EXPECT_TRUE(Lines(third.out).contains(std::string("PATH=") + ::getenv("PATH")));
}

TEST(Process, ExtraEnvironmentEntriesReplaceInheritedOnesOfTheirName) {
  ::setenv("TARVO_PROCESS_TEST_VALUE", "inherited", 1);
  auto child = Process::Start({.Argv = {"env"},
                               .Stdout = Stream::kPipe,
                               .Env = {"TARVO_PROCESS_TEST_VALUE=early", "TARVO_PROCESS_TEST_EXTRA=x=y",
                                       "TARVO_PROCESS_TEST_VALUE=configured"}});
  ::unsetenv("TARVO_PROCESS_TEST_VALUE");
  ASSERT_TRUE(child) << child.error().what();
  auto out = (*child)->TakeStdout();
  const std::string text = ReadAll(out.get());
  (*child)->Wait();
  std::size_t values = 0;
  for (const auto& line : Lines(text)) {
    values += line.starts_with("TARVO_PROCESS_TEST_VALUE=") ? 1 : 0;
  }
  EXPECT_EQ(values, 1u) << text;
  EXPECT_TRUE(Lines(text).contains("TARVO_PROCESS_TEST_VALUE=configured")) << text;
  EXPECT_TRUE(Lines(text).contains("TARVO_PROCESS_TEST_EXTRA=x=y")) << text;
  EXPECT_TRUE(Lines(text).contains(std::string("PATH=") + ::getenv("PATH")));
}

TEST(Process, ExitStatusesAndSignalsAreReported) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int exit_code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 0", true, 0, 0, "exit status 0"},
      {"exit 3", true, 3, 3, "exit status 3"},
      {"exit 129", true, 129, 129, "exit status 129"},
      {"kill -HUP $$", false, 0, -1, "signal: hangup"},
      {"kill -KILL $$", false, 0, -1, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto ran = RunToEnd({"/bin/sh", "-c", c.script});
    EXPECT_EQ(ran.status.Exited, c.exited) << c.script;
    if (c.exited) {
      EXPECT_EQ(ran.status.Code, c.code) << c.script;
    }
    EXPECT_EQ(ran.status.ExitCode(), c.exit_code) << c.script;
    EXPECT_EQ(ran.status.String(), c.text) << c.script;
    auto as_status = ToStatus(ran.status);
    EXPECT_EQ(as_status.has_value(), c.text == "exit status 0") << c.script;
    if (!as_status) {
      EXPECT_TRUE(as_status.error().is(ErrExit));
      EXPECT_EQ(as_status.error().what(), c.text);
    }
  }
}

TEST(Process, StartFailuresAreErrorsAndLeaveNoChild) {
  tarvo::testing::TempDir dir;
  const std::string not_executable = dir.path() + "/plain";
  { std::ofstream(not_executable) << "#!/bin/sh\n"; }
  auto missing = Process::Start({.Argv = {"no-such-program-anywhere"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound)) << missing.error().what();
  auto refused = Process::Start({.Argv = {not_executable}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("Permission denied"), std::string::npos) << refused.error().what();
  auto bad_dir = Process::Start({.Argv = {"true"}, .Dir = dir.path() + "/none"});
  ASSERT_FALSE(bad_dir);
  EXPECT_FALSE(Process::Start({.Argv = {}}));
  // No thread to fork from: an error too, and no child.
  {
    const tarvo::testing::RefusedThreads threads;
    auto unforked = Process::Start({.Argv = {"true"}});
    ASSERT_FALSE(unforked);
    EXPECT_TRUE(unforked.error().what().starts_with("failed to start the thread that forks: ")) << unforked.error().what();
  }
  EXPECT_TRUE(process::testing::Children().empty());
}

TEST(Process, OnlyTheStandardStreamsReachTheChild) {
  // Descriptors of the agent without close-on-exec, low and high.
  const int leaked = ::open("/dev/null", O_RDONLY);
  const int high = ::dup2(leaked, 200);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(high, 200);
  // ls opens the directory it lists as 3.
  auto ran = RunToEnd({"ls", "-1", "/proc/self/fd"});
  ::close(leaked);
  ::close(high);
  EXPECT_EQ(Lines(ran.out), (std::set<std::string>{"0", "1", "2", "3"})) << ran.out;
}

TEST(Process, TheChildStartsWithAnEmptyMaskAndDefaultDispositions) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr2{};
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  // The mask is taken from the forking thread, so it is set on the owner
  // thread's parent (this one) and must not reach the child.
  std::thread([&] {
    auto ran = RunToEnd({"grep", "-E", "^(SigBlk|SigIgn)", "/proc/self/status"});
    EXPECT_EQ(Lines(ran.out), (std::set<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}))
        << ran.out;
  }).join();
  sigaction(SIGUSR2, &old_usr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(Process, APseudoTerminalChildLeadsASessionOnTheSlaveAtTheGivenSize) {
  auto child = Process::Start({.Argv = {"/bin/sh", "-c", "stty size; sleep 30"}, .Pty = WindowSize{40, 120}});
  ASSERT_TRUE(child) << child.error().what();
  auto master = (*child)->TakeMaster();
  ASSERT_TRUE(master.valid());
  std::string seen;
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    pollfd p{.fd = master.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) == 1) {
      char buf[256];
      const ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n > 0) {
        seen.append(buf, static_cast<std::size_t>(n));
      }
    }
    return seen.find("40 120") != std::string::npos;
  })) << seen;
  auto stat = process::testing::ReadStat((*child)->Pid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->session, (*child)->Pid());
  EXPECT_EQ(stat->pgrp, (*child)->Pid());
  EXPECT_NE(stat->tty, 0);
  // Only the low 16 bits of each dimension count.
  ASSERT_TRUE(SetWindowSize(master.get(), 40, 65656));
  auto size = GetWindowSize(master.get());
  ASSERT_TRUE(size);
  EXPECT_EQ(size->Rows, 40);
  EXPECT_EQ(size->Cols, 120);
  ASSERT_TRUE((*child)->Signal(SIGHUP));
  EXPECT_EQ((*child)->Wait().String(), "signal: hangup");
}

TEST(Process, AChildOutlivesTheTaskThatStartedItAndIsReapedOnce) {
  std::unique_ptr<Process> child;
  // The parent-death signal follows the forking thread: a child started
  // from a task that then ends must go on running.
  std::thread([&] {
    auto started = Process::Start({.Argv = {"sleep", "30"}});
    ASSERT_TRUE(started) << started.error().what();
    child = std::move(*started);
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(child->Exited());
  EXPECT_TRUE(child->Signal(0));
  const pid_t pid = child->Pid();
  ASSERT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait().String(), "signal: terminated");
  // Reaped: no zombie is left and the pid is no longer signalled.
  EXPECT_FALSE(process::testing::ReadStat(pid));
  auto again = child->Signal(SIGTERM);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrProcessDone));
  EXPECT_EQ(child->Wait().String(), "signal: terminated");
}

TEST(Process, DestroyingAHandleKillsAndReapsItsChild) {
  pid_t pid = 0;
  {
    auto child = Process::Start({.Argv = {"sleep", "30"}});
    ASSERT_TRUE(child);
    pid = (*child)->Pid();
  }
  EXPECT_FALSE(process::testing::ReadStat(pid));
  EXPECT_TRUE(process::testing::Children().empty());
}

TEST(Process, TheEndOfABoundContextKillsTheChildsWholeGroup) {
  // The shell's own child holds the pipe open: only a kill of the group
  // lets the read end.
  auto child = Process::Start({.Argv = {"/bin/sh", "-c", "sleep 30; echo late"},
                               .Stdout = Stream::kPipe,
                               .NewProcessGroup = true});
  ASSERT_TRUE(child);
  auto [ctx, cancel] = WithCancel(Context::Background());
  (*child)->BindContext(ctx);
  auto out = (*child)->TakeStdout();
  const auto begin = std::chrono::steady_clock::now();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  EXPECT_EQ(ReadAll(out.get()), "");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ((*child)->Wait().String(), "signal: killed");
}

TEST(Process, AWaitEndsWithItsContextAndLeavesTheChildRunning) {
  auto child = Process::Start({.Argv = {"sleep", "30"}});
  ASSERT_TRUE(child);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto waited = (*child)->Wait(ctx);
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_FALSE((*child)->Exited());
}

}  // namespace
}  // namespace tarvo::process
