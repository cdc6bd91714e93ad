/*
 * Runs a separate test program as the agent, in a mode given on its command line, and checks what
 * is left behind: wait status, standard error, log entries and report file. Agent starts one run
 * with its output in files and reaps it, while small helpers read process facts from /proc. The
 * watcher works on after the agent has ended, so the tests poll for its results up to a deadline.
 * The last two tests call the parser and the formatter directly, without a process.
 */
#include "internal/shared/panicwatcher/panicwatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/time/scoped_time_zone.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace tarvo::panicwatcher {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using tarvo::testing::Eventually;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using namespace std::chrono_literals;

// An upper bound, not a delay: Wait kills an agent that is still running after it, so a hang turns
// into a failed test.
constexpr auto kWait = 20s;

// One run of the agent stand-in, its output in files.
class Agent {
 public:
  // The run counter in the file name keeps two runs apart that share a directory and a mode.
  Agent(const TempDir& dir, const std::string& mode, const std::string& report_dir, const std::string& cwd = "")
      : out_(dir.file("out-" + mode + std::to_string(++runs_))), err_(out_ + ".err") {
    args_ = {TARVO_PANICWATCHER_TESTPROG, mode, report_dir};
    std::vector<char*> argv;
    for (auto& a : args_) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Changes the directory in the child alone, so the test process and its relative paths are
    // unaffected.
    if (!cwd.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Throwing from the constructor means that the destructor does not run; with pid_ still 0 its
    // kill would go to the whole process group.
    if (rc != 0) {
      throw std::runtime_error("cannot start " + args_[0]);
    }
  }
  ~Agent() {
    // A test that stops at a failed assertion leaves neither a running agent nor a zombie. With
    // the agent gone, its watcher meets end of file and ends too.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }

  // The wait status once the process has ended (killed after kWait).
  int Wait() {
    // A process can be reaped once, so the status is kept and later calls return it.
    if (status_) {
      return *status_;
    }
    const auto end = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    // waitpid gives 0 while the child runs. After the kill the loop goes on until the child is
    // reaped, and the status then shows SIGKILL.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
      }
      std::this_thread::sleep_for(5ms);
    }
    status_ = status;
    return status;
  }

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& args() const { return args_; }
  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }
  // The log entries of stdout with the message.
  std::vector<nlohmann::json> Logged(const std::string& message) const {
    std::vector<nlohmann::json> found;
    std::istringstream lines(out());
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, a line that is not JSON parses to a discarded value, which
      // is_object rejects; plain output between log entries is skipped this way.
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("msg", "") == message) {
        found.push_back(entry);
      }
    }
    return found;
  }

 private:
  static inline int runs_ = 0;
  // Must stay declared before err_, which is built from it: members are initialised in the order
  // of declaration.
  std::string out_;
  std::string err_;
  std::vector<std::string> args_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// The children of a process, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // /proc also holds entries that are not processes; those named with digits alone are.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // the fields are read after the last: "42 (a b) S 7" leaves "S 7" and parent 7. A process that
    // ended meanwhile gives an empty line and is skipped.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) {
    args.push_back(arg);
  }
  return args;
}

// The process's name in the process directory (at most 15 bytes).
std::string ProcessName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A report ends with a blank line, so checking both ends tells a finished report from a file that
// has just been created or is half written.
bool ReportWritten(const std::string& path) {
  const std::string text = ReadFile(path);
  return text.starts_with("PANIC: ") && text.ends_with("\n\n");
}

TEST(PanicWatcherTest, ACrashIsReportedAndLoggedOnceAtTheNextStart) {
  TempDir dir;
  const std::string report = dir.file("panic-report.log");
  {
    Agent agent(dir, "throw", dir.path());
    const int status = agent.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // The agent's death comes first: the watcher writes the report once it has read to end of
    // file, so the file may appear after Wait has returned.
    ASSERT_TRUE(Eventually([&] { return ReportWritten(report); }, kWait)) << agent.err();
    // Everything the agent wrote to standard error went on unchanged.
    EXPECT_THAT(agent.err(), HasSubstr("agent output before the end\n"));
    EXPECT_THAT(agent.err(), HasSubstr("panic: uncaught exception of type std::runtime_error: the robot fell over\n"));
    // The watcher inherits the agent's standard output, so its log entry lands in the same file.
    ASSERT_TRUE(Eventually([&] { return !agent.Logged("panicwatch detected panic").empty(); }));
    EXPECT_EQ(agent.Logged("panicwatch detected panic")[0]["panic"],
              "uncaught exception of type std::runtime_error: the robot fell over");
  }
  // Read now for the comparison at the end, because the next run removes the file.
  const std::string text = ReadFile(report);
  const std::string time = R"([0-9-]+T[0-9:.]+(Z|[+-][0-9][0-9]:[0-9][0-9]))";
  EXPECT_THAT(text.substr(0, text.find('\n') + 1),
              MatchesRegex("PANIC: Local time:\\[" + time + "\\], rtime:\\[" + time + "\\]\n"));
  EXPECT_THAT(text, HasSubstr("\nuncaught exception of type std::runtime_error: the robot fell over\n"));
  // The report's own layout accounts for 4 newlines around a stack of one line, so more than 4
  // needs at least two frames.
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 4);  // the stack's frames
  // The program's own functions are named, though it exports no symbols.
  EXPECT_THAT(text, HasSubstr("(main+0x"));

  Agent next(dir, "exit", dir.path());
  ASSERT_TRUE(WIFEXITED(next.Wait()));
  EXPECT_EQ(WEXITSTATUS(next.Wait()), 0);
  const auto logged = next.Logged("found panic report from last run");
  ASSERT_EQ(logged.size(), 1u) << next.out();
  EXPECT_EQ(logged[0]["level"], "error");
  EXPECT_EQ(logged[0]["panic-report"], text);
  EXPECT_FALSE(std::filesystem::exists(report));
}

TEST(PanicWatcherTest, AFatalSignalIsReportedWithItsName) {
  TempDir dir;
  Agent agent(dir, "segv", dir.path());
  const int status = agent.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  ASSERT_TRUE(Eventually([&] { return ReportWritten(dir.file("panic-report.log")); }, kWait)) << agent.err();
  const std::string text = ReadFile(dir.file("panic-report.log"));
  EXPECT_THAT(text, HasSubstr("\nfatal signal 11 (SIGSEGV)"));
  EXPECT_THAT(text, HasSubstr("FallOverInsideTheProgram"));
}

TEST(PanicWatcherTest, EndingTheWatcherEndsTheAgentWithStatusTwo) {
  TempDir dir;
  Agent agent(dir, "wait", dir.path());
  // The children are listed after the agent's own sign that it is up, as the watcher has to exist
  // by then.
  ASSERT_TRUE(Eventually([&] { return agent.out().find("ready\n") != std::string::npos; }, kWait)) << agent.err();
  const auto children = ChildrenOf(agent.pid());
  ASSERT_EQ(children.size(), 1u);
  std::vector<std::string> want = agent.args();
  want.push_back("--panic-watcher");
  EXPECT_EQ(CommandLine(children[0]), want);
  // Named like the agent, so that the daemon's instance check counts it as
  // the second agent process; started through /proc/self/exe it would be
  // "exe".
  const std::string name = ProcessName(agent.pid());
  ASSERT_FALSE(name.empty());
  // The watcher takes its name in RunWatcher, some time after it was spawned, so the first look
  // may come too early.
  EXPECT_TRUE(Eventually([&] { return ProcessName(children[0]) == name; }, kWait))
      << ProcessName(children[0]) << " is not " << name;

  // RunWatcher ignores SIGTERM, SIGINT and the like; SIGKILL cannot be ignored.
  ASSERT_EQ(::kill(children[0], SIGKILL), 0);
  const int status = agent.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const auto died = agent.Logged("panicwatch watcher process died");
  ASSERT_EQ(died.size(), 1u);
  // This text comes from the agent's waiting thread, which reaps the watcher and names the signal
  // in its wait status.
  EXPECT_EQ(died[0]["err"], "signal: SIGKILL");
}

TEST(PanicWatcherTest, AnEmptyDirectoryIsTheWorkingDirectory) {
  TempDir dir;
  // The empty directory becomes ".", which the watcher resolves against the working directory it
  // inherits from the agent, here the temporary one.
  Agent agent(dir, "throw", "", dir.path());
  agent.Wait();
  ASSERT_TRUE(Eventually([&] { return ReportWritten(dir.file("panic-report.log")); }, kWait)) << agent.err();
}

TEST(PanicWatcherTest, AReportThatCannotBeReadIsRemovedAndNotLogged) {
  TempDir dir;
  // A directory in the report's place can be opened for reading, but read fails on it with EISDIR.
  // Being empty, it can still be removed like a file.
  std::filesystem::create_directory(dir.file("panic-report.log"));
  Agent agent(dir, "exit", dir.path());
  agent.Wait();
  EXPECT_EQ(agent.Logged("failed to read panic report file").size(), 1u) << agent.out();
  EXPECT_TRUE(agent.Logged("found panic report from last run").empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("panic-report.log")));
}

TEST(PanicWatcherTest, WithoutTheWatcherAReportIsLeftAlone) {
  TempDir dir;
  // Taking and removing the file is part of StartPanicWatcher, so a run that does not start the
  // watcher must leave the text as it was.
  WriteFile(dir.file("panic-report.log"), "PANIC: old\n\n");
  Agent agent(dir, "nowatch", dir.path());
  agent.Wait();
  EXPECT_TRUE(agent.Logged("found panic report from last run").empty());
  EXPECT_EQ(ReadFile(dir.file("panic-report.log")), "PANIC: old\n\n");
}

TEST(PanicRecordTest, TheLastRecordInTheOutput) {
  using internal::FindLastPanic;
  using internal::FormatPanic;
  using internal::Panic;
  EXPECT_EQ(FindLastPanic("nothing here\n"), std::nullopt);
  // The prefix follows a space here, not a newline, so the backward search runs out of matches.
  EXPECT_EQ(FindLastPanic("log: panic: not at the start of a line\n"), std::nullopt);
  // Two records with other output between them: the later one must win, its message must keep both
  // lines, and the last newline of its stack must go.
  const std::string text = "{\"level\":\"info\"}\n" + FormatPanic("first", "#0 a\n") + "more output\n" +
                           FormatPanic("second\nover two lines", "#0 b\n#1 c\n");
  EXPECT_EQ(FindLastPanic(text), (Panic{"panic", "second\nover two lines", "#0 b\n#1 c"}));
  // Without a stack header or a newline, the message is the rest of the text.
  EXPECT_EQ(FindLastPanic("panic: cut short"), (Panic{"panic", "cut short", ""}));
}

TEST(PanicRecordTest, ReportRecordForm) {
  // Fixes the local zone, so that the offset prints as Z on any machine.
  time::ScopedTimeZone utc("UTC0");
  // 1700000000 seconds are 22:13:20 UTC on that day. The format drops trailing zeros of the
  // fraction, so 120 ms print as .12, and the agent time, one second later, ends in 21.12.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + 120ms);
  EXPECT_EQ(internal::FormatReport(at, at + 1s, "boom", "#0 f"),
            "PANIC: Local time:[2023-11-14T22:13:20.12Z], rtime:[2023-11-14T22:13:21.12Z]\nboom\n#0 f\n\n");
}

}  // namespace
}  // namespace tarvo::panicwatcher
