// A "run" command whose agent is killed: the parent-death signal ends the
// command itself, not what it started; the next agent on the same files ends
// those at its start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/shell/run_records.h"
#include "internal/shared/process/process.h"
#include "testing/agent_harness.h"
#include "testing/support/child_agent.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::shell {
namespace {

using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;

constexpr const char* kChildDir = "TARVO_RUN_RESTART_DIR";

Status PushShell(AgentHarness& agent) {
  if (auto pushed = agent.PushSettings(
          {{{"id", "shell"}, {"enabled", true}, {"settings", {{"enableInteractiveShells", false}}}}});
      !pushed) {
    return Fail(std::move(pushed).error());
  }
  if (!agent.WaitForState("shell:shell", "running")) {
    return Fail("the shell did not start");
  }
  // The first evaluation of the command template starts the script engine.
  if (!Eventually(
          [&] {
            auto responses = agent.Call("shell", "run", R"({"cmd":"true"})");
            return responses && !responses->empty() && responses->back().Status == types::CallableStatusSuccess;
          },
          std::chrono::seconds(30))) {
    return Fail("the shell does not run commands");
  }
  return Ok();
}

// Whether pid is a live "sleep 300" (not a zombie, not a new process that
// took the number).
bool SleepRuns(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (text != std::string("sleep") + '\0' + "300" + '\0') {
    return false;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::size_t Records(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir, ec)) {
    n += file.path().extension() == ".json" ? 1 : 0;
  }
  return n;
}

// The children of the killed agent's command: one that keeps the command's
// environment but leaves its process group (a session of its own), and ones
// that stay in the group but drop the run token from their environment
// (unset, cleared with the whole environment, set empty). Each runs
// "sleep 300".
const std::vector<std::string>& Children() {
  static const std::vector<std::string> children = {
      "setsid sleep 300",
      std::string("env -u ") + kRunTokenVariable + " sleep 300",
      "env -i sleep 300",
      std::string(kRunTokenVariable) + "= sleep 300",
  };
  return children;
}

// The agent that is killed: it starts a command whose own children outlive
// it, writes their pids, and waits (bounded) to be killed.
TEST(RunRestartChild, DISABLED_RunsACommandUntilKilled) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) {
    GTEST_SKIP() << "runs only as the child of RunRestart";
  }
  const std::string base = dir;
  auto agent = AgentHarness::Start({}, base + "/cache");
  ASSERT_TRUE(agent) << agent.error().what();
  auto pushed = PushShell(**agent);
  ASSERT_TRUE(pushed) << pushed.error().what();
  std::string cmd;
  for (std::size_t i = 0; i < Children().size(); ++i) {
    const std::string file = base + "/grandchild." + std::to_string(i);
    cmd += Children()[i] + " & echo $! > " + file + ".new && mv " + file + ".new " + file + "; ";
  }
  cmd += "wait";
  auto call = (*agent)->StartCall("shell", "run", json{{"cmd", cmd}}.dump(), std::chrono::seconds(60));
  ASSERT_TRUE(call);
  // The responses are taken until the agent is killed (or the call's bound).
  while (call->queue->receive(call->context)) {
  }
}

TEST(RunRestart, ANewAgentEndsWhatAKilledAgentsCommandStarted) {
  const tarvo::testing::TempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  const std::string records = dir / "cache/shell-run";
  std::vector<pid_t> grandchildren;
  // Whatever the outcome, the command's children do not outlive the test.
  struct Reaper {
    std::vector<pid_t>& pids;
    ~Reaper() {
      for (const pid_t pid : pids) {
        if (pid > 0 && SleepRuns(pid)) {
          ::kill(pid, SIGKILL);
        }
      }
    }
  } reaper{grandchildren};
  {
    tarvo::testing::ChildAgent child("RunRestartChild.DISABLED_RunsACommandUntilKilled", dir.path(),
                                     {{kChildDir, dir.path()}}, dir / "child.log");
    ASSERT_TRUE(child.started());
    for (std::size_t i = 0; i < Children().size(); ++i) {
      const std::string file = dir / ("grandchild." + std::to_string(i));
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(file); }, std::chrono::seconds(30)))
          << tarvo::testing::ReadFile(dir / "child.log");
      grandchildren.push_back(std::stoi(tarvo::testing::ReadFile(file)));
    }
    // $! names the forked shell, which becomes "sleep 300" only when it has
    // executed it: the number can be written before that.
    ASSERT_TRUE(Eventually([&] { return std::all_of(grandchildren.begin(), grandchildren.end(), SleepRuns); },
                           std::chrono::seconds(30)));
    // The command is recorded while it runs.
    EXPECT_EQ(Records(records), 1U);
    ASSERT_TRUE(child.Kill());
  }
  // The command's children outlive the killed agent...
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<bool> outlived;
  for (const pid_t pid : grandchildren) {
    outlived.push_back(SleepRuns(pid));
  }
  // ...until the next agent's shell starts.
  auto agent = AgentHarness::Start({}, dir / "cache");
  ASSERT_TRUE(agent) << agent.error().what();
  auto pushed = PushShell(**agent);
  ASSERT_TRUE(pushed) << pushed.error().what();
  for (std::size_t i = 0; i < grandchildren.size(); ++i) {
    SCOPED_TRACE(Children()[i]);
    EXPECT_TRUE(outlived[i]) << "the parent-death signal reached the command's own child";
    EXPECT_TRUE(Eventually([&] { return !SleepRuns(grandchildren[i]); }, std::chrono::seconds(10)));
  }
  EXPECT_EQ(Records(records), 0U);
  EXPECT_TRUE((*agent)->WaitForLogged({"ended processes left by an earlier run"}));
}

// Records of a live agent (this one) are left alone, and a group whose
// processes carry no recorded token is never killed on its number alone.
TEST(RunRecords, ASweepLeavesLiveAgentsAndUnknownProcessesAlone) {
  const tarvo::testing::TempDir dir;
  auto other = process::Process::Start({.Argv = {"sleep", "30"}, .NewProcessGroup = true});
  ASSERT_TRUE(other) << other.error().what();
  RunRecords records(dir / "run");
  auto entry = records.Begin();
  ASSERT_TRUE(entry) << entry.error().what();
  EXPECT_TRUE(entry->env.starts_with(std::string(kRunTokenVariable) + "="));
  ASSERT_TRUE(records.Started(*entry, (*other)->Pid()));
  auto swept = records.Sweep();
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 0U);
  EXPECT_TRUE(std::filesystem::exists(entry->path));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);

  // The same record as if written by an agent that has gone, with a leader
  // that started at another time (the number is another process's now): it
  // goes, and the group of that number, whose process carries no token, is
  // left alone.
  const json written = json::parse(tarvo::testing::ReadFile(entry->path));
  ASSERT_TRUE(written.contains("leader")) << written.dump();
  json record = written;
  record["agent"]["start"] = 1;
  record["leader"]["start"] = written["leader"]["start"].get<unsigned long long>() + 1;
  tarvo::testing::WriteFile(entry->path, record.dump());
  swept = records.Sweep();
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 0U);
  EXPECT_FALSE(std::filesystem::exists(entry->path));
  EXPECT_FALSE((*other)->Exited());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE((*other)->Exited());

  // With the leader as recorded, it is the command itself, left running by
  // an agent that has gone: its group is ended.
  record["leader"] = written["leader"];
  tarvo::testing::WriteFile(entry->path, record.dump());
  ASSERT_TRUE(records.Sweep());
  EXPECT_EQ((*other)->Wait().Signal, SIGKILL);
  records.End(*entry);
}

// A command that has ended (as the parent-death signal ends it with its
// agent) leaves children in its group; those that started after it, in its
// session, are ended by the next agent whatever their environment holds.
TEST(RunRecords, ASweepEndsWhatIsLeftInTheGroupOfALeaderThatHasGone) {
  const tarvo::testing::TempDir dir;
  RunRecords records(dir / "run");
  auto entry = records.Begin();
  ASSERT_TRUE(entry) << entry.error().what();
  auto leader = process::Process::Start({.Argv = {"sh", "-c", "env -i sleep 300 >/dev/null & echo $!"},
                                         .Stdout = process::Stream::kPipe,
                                         .NewProcessGroup = true});
  ASSERT_TRUE(leader) << leader.error().what();
  // The leader may have ended already when it is recorded: what is left of
  // its group is found all the same.
  ASSERT_TRUE(records.Started(*entry, (*leader)->Pid()));
  const auto out = (*leader)->TakeStdout();
  std::string text;
  char buf[64];
  for (ssize_t n = 0; (n = ::read(out.get(), buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  const pid_t child = std::stoi(text);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (SleepRuns(pid)) {
        ::kill(pid, SIGKILL);
      }
    }
  } reaper{child};
  EXPECT_TRUE((*leader)->Wait().Success());
  ASSERT_TRUE(Eventually([&] { return SleepRuns(child); }, std::chrono::seconds(10)));

  json record = json::parse(tarvo::testing::ReadFile(entry->path));
  record["agent"]["start"] = 1;
  tarvo::testing::WriteFile(entry->path, record.dump());
  auto swept = records.Sweep();
  ASSERT_TRUE(swept) << swept.error().what();
  EXPECT_EQ(*swept, 1U);
  EXPECT_TRUE(Eventually([&] { return !SleepRuns(child); }, std::chrono::seconds(10)));
  EXPECT_FALSE(std::filesystem::exists(entry->path));
}

// Where the agent's session leader is outside its process namespace (a
// container's init or a service manager that made no session), its session
// and its commands' show as 0: the sweeps above work the same there. They
// run again as a child that is the first process of a namespace of its own.
TEST(RunRecords, TheSweepsWorkWhereTheSessionLeaderIsOutsideTheNamespace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a process namespace of its own needs root";
  }
  const tarvo::testing::TempDir dir;
  const std::string log = dir / "child.log";
  auto child = process::Process::Start(
      {.Argv = {"sh", "-c", "exec unshare --pid --fork --mount-proc \"$0\" \"$1\" >\"$2\" 2>&1",
                std::filesystem::read_symlink("/proc/self/exe").string(),
                "--gtest_filter=RunRecords.ASweepLeavesLiveAgentsAndUnknownProcessesAlone:"
                "RunRecords.ASweepEndsWhatIsLeftInTheGroupOfALeaderThatHasGone",
                log}});
  ASSERT_TRUE(child) << child.error().what();
  const auto status = (*child)->Wait();
  const std::string output = tarvo::testing::ReadFile(log);
  ASSERT_TRUE(status.Success()) << output;
  EXPECT_NE(output.find("[  PASSED  ] 2 tests."), std::string::npos) << output;
}

}  // namespace
}  // namespace tarvo::kinds::shell
