// A "run" command whose agent is killed: the parent-death signal ends the
// command itself, not what it started; the next agent on the same files ends
// those at its start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// The agent that is killed: it starts a command whose own child outlives
// it, writes that child's pid, and waits (bounded) to be killed.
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
  const std::string cmd = "sleep 300 & echo $! > " + base + "/grandchild.new && mv " + base + "/grandchild.new " +
                          base + "/grandchild; wait";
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
  pid_t grandchild = 0;
  // Whatever the outcome, the command's child does not outlive the test.
  struct Reaper {
    pid_t& pid;
    ~Reaper() {
      if (pid > 0 && SleepRuns(pid)) {
        ::kill(pid, SIGKILL);
      }
    }
  } reaper{grandchild};
  {
    tarvo::testing::ChildAgent child("RunRestartChild.DISABLED_RunsACommandUntilKilled", dir.path(),
                                     {{kChildDir, dir.path()}}, dir / "child.log");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir / "grandchild"); }, std::chrono::seconds(30)))
        << tarvo::testing::ReadFile(dir / "child.log");
    grandchild = std::stoi(tarvo::testing::ReadFile(dir / "grandchild"));
    // $! names the forked shell, which becomes "sleep 300" only when it has
    // executed it: the number can be written before that.
    ASSERT_TRUE(Eventually([&] { return SleepRuns(grandchild); }, std::chrono::seconds(30)));
    // The command is recorded while it runs.
    EXPECT_EQ(Records(records), 1U);
    ASSERT_TRUE(child.Kill());
  }
  // The command's child outlives the killed agent...
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool outlived = SleepRuns(grandchild);
  // ...until the next agent's shell starts.
  auto agent = AgentHarness::Start({}, dir / "cache");
  ASSERT_TRUE(agent) << agent.error().what();
  auto pushed = PushShell(**agent);
  ASSERT_TRUE(pushed) << pushed.error().what();
  const bool ended = Eventually([&] { return !SleepRuns(grandchild); }, std::chrono::seconds(10));
  EXPECT_TRUE(outlived) << "the parent-death signal reached the command's own child";
  EXPECT_TRUE(ended);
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

  // The same record as if written by an agent that has gone: it goes, and
  // the recorded group, whose process carries no token, is left alone.
  json record = json::parse(tarvo::testing::ReadFile(entry->path));
  record["agent"]["start"] = 1;
  tarvo::testing::WriteFile(entry->path, record.dump());
  swept = records.Sweep();
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 0U);
  EXPECT_FALSE(std::filesystem::exists(entry->path));
  EXPECT_FALSE((*other)->Exited());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE((*other)->Exited());
  records.End(*entry);
}

}  // namespace
}  // namespace tarvo::kinds::shell
