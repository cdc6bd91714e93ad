// The program as a daemon against the platform's REST API: a refreshed
// token through a refusing disk and a kill, an unreachable platform,
// registration, the profiles, the diagnostics server and a crash under the
// watcher (a program of its own: each case starts the sanitized program
// several times).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clientkit/common/client.h"
#include "clientkit/common/test_tokens.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/setup/robots/robots.h"
#include "main/program_fixture_test_util.h"
#include "main/program_test_util.h"
#include "testing/platform_rest_api.h"
#include "testing/rest_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::entry {
namespace {

using namespace testutil;

TEST_F(ProgramTest, ATokenRefreshedWhileTheDiskRefusedWritesSurvivesAKill) {
  // Every write of agent.json fails while its temporary file cannot be made.
  const std::string blocker = dir_.path() + "/agent.bak.json";
  std::filesystem::create_directories(blocker + "/in-the-way");
  Json robot = Registered();
  robot["robot"]["token"] = ExpiredToken();
  const std::string first_refresh = robot["robot"]["refreshToken"];
  WriteStatic(Static(robot));
  auto agent = Run({"-d", "-m"});
  ASSERT_TRUE(Eventually([&] { return !agent->With("could not persist refreshed token").empty(); }, 60s))
      << agent->Describe();
  EXPECT_EQ(api_->Refreshes(), 1u);
  EXPECT_EQ(Json::parse(ReadFile(AgentJson()))["robot"]["refreshToken"], first_refresh);

  // Once the disk takes writes again the rotated tokens reach it, and a
  // kill then loses nothing.
  std::filesystem::remove_all(blocker);
  ASSERT_TRUE(Eventually(
      [&] {
        const Json doc = Json::parse(ReadFile(AgentJson()), nullptr, false);
        return doc.is_object() && doc["robot"]["refreshToken"] != first_refresh;
      },
      90s))
      << agent->Describe();
  auto errors = agent->With("could not persist refreshed token");
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](const Json& e) { return e["level"] == "error"; }), 1)
      << agent->Describe();
  agent->Signal(SIGKILL);
  ASSERT_EQ(agent->Wait(30s), -SIGKILL);

  // The next start refreshes with the stored refresh token, which the
  // platform still accepts.
  Json stored = Json::parse(ReadFile(AgentJson()));
  stored["robot"]["token"] = ExpiredToken();
  WriteStatic(stored);
  auto next = Run({"-d", "-m"});
  ASSERT_TRUE(Eventually([&] { return api_->Refreshes() == 2; }, 60s)) << next->Describe();
  WaitUntilRunning(*next);
  EXPECT_TRUE(next->With("failed to fetch new auth token").empty()) << next->Describe();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(30s), 0) << next->Describe();
}

TEST_F(ProgramTest, UnreachablePlatformKeepsTheDaemonRunningAndLogsOnce) {
  // An expired token, and nothing listening where the platform should be:
  // the refresh fails at once and is retried with back-off.
  Json robot = Registered();
  robot["robot"]["token"] = ExpiredToken();
  WriteStatic(Static(
      {{"robotsaddress", "http://127.0.0.1:1"}, {"time-sync-disable", false}, {"robot", robot["robot"]}}));
  auto agent = Run({"-d", "-m", "-v", "5"});
  WaitUntilRunning(*agent, 90s);
  // The refresher retries from 200 ms upwards; only the first failure is an
  // error entry, the repeats are debug entries.
  const std::string failure = "http operation error refreshing auth token";
  ASSERT_TRUE(Eventually([&] { return agent->With(failure).size() >= 3; }, 30s)) << agent->Describe();
  EXPECT_EQ(agent->Wait(0ms), std::nullopt) << agent->Describe();
  int errors = 0;
  for (const auto& entry : agent->With(failure)) {
    errors += entry["level"] == "error" ? 1 : 0;
    EXPECT_TRUE(entry["level"] == "error" || entry["level"] == "debug") << entry.dump();
  }
  EXPECT_EQ(errors, 1) << agent->Describe();
  EXPECT_FALSE(agent->With("error doing safe time sync").empty()) << agent->Describe();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Describe();
}

TEST_F(ProgramTest, RegistrationWithAPersonalAccessToken) {
  api_->AddPAT("pat-1", "p-alpha");
  WriteStatic(Static());

  // Without --daemon the process ends after the registration.
  auto [status, agent] = RunToEnd({"--init", "--pat", "pat-1", "--callsign", "spot-1", "--name", "Spot One"});
  EXPECT_EQ(status, 0) << agent->Describe();
  EXPECT_NE(agent->Out().find("The Tarvo Agent has been configured successfully."), std::string::npos);
  EXPECT_NE(agent->Out().find("You can view this robot's details at " + std::string(program_test::kPortalAddress) +
                              "/project/p-alpha/robots/spot-1/dashboard\n"),
            std::string::npos)
      << agent->Out();
  EXPECT_EQ(agent->Out().find("Starting agent"), std::string::npos);
  // The personal access token reaches neither the output nor the disk.
  EXPECT_EQ(agent->Out().find("pat-1"), std::string::npos);
  EXPECT_EQ(agent->Err().find("pat-1"), std::string::npos);
  EXPECT_EQ(ReadFile(AgentJson()).find("pat-1"), std::string::npos);
  const Json stored = Json::parse(ReadFile(AgentJson()));
  EXPECT_EQ(stored["robot"]["callsign"], "spot-1");
  EXPECT_FALSE(stored["robot"]["token"].get<std::string>().empty());

  // With --daemon (the token from the environment) it goes on into the daemon.
  auto daemon = Run({"-i", "-d", "-m", "-f", "-c", "spot-1"}, {{"TARVO_PAT", "pat-1"}});
  WaitUntilRunning(*daemon);
  EXPECT_NE(daemon->Out().find("Starting agent"), std::string::npos) << daemon->Describe();
  // A valid robot with --init: no identity lines before the registration.
  EXPECT_EQ(daemon->Out().find("ProjectID: "), std::string::npos) << daemon->Out();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Describe();
  // Nor does the one taken from the environment, which otherwise sets static
  // keys.
  for (const std::string& text : {daemon->Out(), daemon->Err(), ReadFile(AgentJson())}) {
    EXPECT_EQ(text.find("pat-1"), std::string::npos) << text;
  }
}

TEST_F(ProgramTest, FailedRegistrationEndsWithStatusOne) {
  WriteStatic(Static());
  // --multi: a daemon-bound start checks for other agents on the host first.
  auto [status, agent] = RunToEnd({"--init", "--pat", "unknown-pat", "--daemon", "--multi"});
  EXPECT_EQ(status, 1) << agent->Describe();
  EXPECT_NE(agent->Out().find("Setup failed.\n"), std::string::npos) << agent->Describe();
  EXPECT_EQ(agent->Out().find("configured successfully"), std::string::npos);
}

TEST_F(ProgramTest, ProfilesAreWrittenWhenTheDaemonStops) {
  WriteStatic(Static(Registered()));
  for (const std::string kind : {"cpu", "mem"}) {
    auto agent = Run({"-d", "-m", "--prof", kind});
    WaitUntilRunning(*agent);
    agent->Signal(SIGTERM);
    ASSERT_EQ(agent->Wait(30s), 0) << agent->Describe();
    std::string stopped;
    for (const auto& entry : agent->Entries()) {
      const std::string msg = entry.value("msg", "");
      if (entry.value("source", "") == "stdlog" && msg.find("profiling disabled, ") != std::string::npos) {
        EXPECT_EQ(entry["level"], "warn");
        stopped = msg.substr(msg.find(", ") + 2);
      }
    }
    ASSERT_FALSE(stopped.empty()) << agent->Describe();
    EXPECT_TRUE(stopped.starts_with(dir_.path() + "/tmp/profile")) << stopped;
    const auto directory = std::filesystem::path(stopped).parent_path();
    std::uintmax_t bytes = 0;
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
      bytes += file.file_size();
    }
    EXPECT_GT(bytes, 0u) << kind << " " << directory;
  }
}

TEST_F(ProgramTest, DiagnosticsServerOnlyWithADebugPort) {
  WriteStatic(Static(Registered()));
  auto quiet = Run({"-d", "-m"});
  WaitUntilRunning(*quiet);
  EXPECT_EQ(quiet->Out().find("diagnostics on"), std::string::npos);
  quiet->Signal(SIGTERM);
  EXPECT_EQ(quiet->Wait(30s), 0);

  auto agent = Run({"-d", "-m", "--debug-port", "0"});
  WaitUntilRunning(*agent);
  const std::string out = agent->Out();
  const std::string printed = "diagnostics on 127.0.0.1:";
  const auto at = out.find(printed);
  ASSERT_NE(at, std::string::npos) << out;
  httplib::Client client("127.0.0.1", std::stoi(out.substr(at + printed.size())));
  // The component manager publishes its status every second.
  ASSERT_TRUE(Eventually(
      [&] {
        auto answer = client.Get("/instrumentation/raw");
        return answer && answer->status == 200 &&
               answer->body.find("\"topic\":\"component-manager/components\"") != std::string::npos;
      },
      15s))
      << agent->Describe();
  auto refused = client.Put("/instrumentation/", "", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  // The program carries the CPU profiler: the profile route answers with a
  // gzip-compressed profile.
  client.set_read_timeout(30, 0);
  auto profile = client.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200) << profile->body;
  EXPECT_TRUE(profile->body.starts_with("\x1f\x8b")) << "gzip";
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Describe();
}

TEST_F(ProgramTest, ACrashUnderTheWatcherIsLoggedOnceAtTheNextStartWithIt) {
  WriteStatic(Static(Registered()));
  const std::string report = dir_.path() + "/panic-report.log";  // "path-res" is the test's directory

  auto crashing = Run({"-d", "-m", "--watcher"});
  WaitUntilRunning(*crashing);
  crashing->Signal(SIGSEGV);
  ASSERT_EQ(crashing->Wait(30s), -SIGSEGV) << crashing->Describe();
  // The watcher writes the report once the agent has ended.
  ASSERT_TRUE(Eventually([&] { return ReadFile(report).ends_with("\n\n"); }, 30s)) << crashing->Describe();
  const std::string text = ReadFile(report);
  EXPECT_TRUE(text.starts_with("PANIC: Local time:[")) << text;
  EXPECT_NE(text.find("\nfatal signal 11 (SIGSEGV)"), std::string::npos) << text;
  // Its frames are named (the crash handler's own among them).
  EXPECT_NE(text.find("(_ZN5tarvo"), std::string::npos) << text;

  // A start without the watcher neither logs nor removes the report.
  auto plain = Run({"-d", "-m"});
  WaitUntilRunning(*plain);
  plain->Signal(SIGTERM);
  ASSERT_EQ(plain->Wait(30s), 0) << plain->Describe();
  EXPECT_TRUE(plain->With("found panic report from last run").empty()) << plain->Describe();
  EXPECT_EQ(ReadFile(report), text);

  auto next = Run({"-d", "-m", "-x"});
  WaitUntilRunning(*next);
  auto found = next->With("found panic report from last run");
  ASSERT_EQ(found.size(), 1u) << next->Describe();
  EXPECT_EQ(found[0]["level"], "error");
  EXPECT_EQ(found[0]["panic-report"], text);
  EXPECT_FALSE(std::filesystem::exists(report));
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(30s), 0) << next->Describe();
  EXPECT_EQ(next->With("found panic report from last run").size(), 1u);
}

}  // namespace
}  // namespace tarvo::entry
