// Runs the tarvo-agent program as a child process with a private static
// configuration directory and temporary directory, and the platform's REST
// API on loopback where the agent needs one.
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

TEST_F(ProgramTest, HelpListsEveryFlagOnStandardErrorBeforeAnythingIsRead) {
  auto [status, agent] = RunToEnd({"--help"}, {{"TARVO_PATH_CONFIG_STATIC", "/nonexistent/tarvo-config"},
                                               {"TARVO_PAT", "secret-pat-value"},
                                               {"TARVO_CALLSIGN", "spot-9"}});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(agent->Out(), "");
  const std::string help = agent->Err();
  for (const char* line : {"  -v, --verbosity uint32", "  -l, --local", "  -o, --logout", "  -h, --help",
                           "      --version", "  -i, --init", "  -d, --daemon", "  -f, --force", "  -m, --multi",
                           "  -a, --prof string", "  -p, --pat string", "  -c, --callsign string",
                           "  -n, --name string", "      --no-registration", "      --debug-port string",
                           "  -s, --self-test", "  -w, --whoami", "  -x, --watcher"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
  }
  EXPECT_NE(help.find("(default \"spot-9\")"), std::string::npos) << help;
  EXPECT_NE(help.find("Default is 4 (info) (default 4)"), std::string::npos) << help;
  EXPECT_EQ(help.find("secret-pat-value"), std::string::npos);
  EXPECT_LT(help.find("--callsign"), help.find("--daemon"));  // sorted by long name
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/tarvo-config"));
}

// Runs a shell command line (the tests' own, on paths they made) and gives
// its standard output without the final line end, or nothing when it fails.
std::optional<std::string> Shell(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string out;
  char buf[512];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) {
    out.append(buf, n);
  }
  if (::pclose(pipe) != 0) {
    return std::nullopt;
  }
  if (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

// A git repository in dir with one more empty commit on each call; its HEAD.
std::optional<std::string> CommitIn(const std::string& dir) {
  const std::string git = "git -C '" + dir + "' -c user.name=t -c user.email=t@example.invalid ";
  if (!Shell("test -d '" + dir + "/.git' || git init -q '" + dir + "'") ||
      !Shell(git + "commit -q --allow-empty -m step")) {
    return std::nullopt;
  }
  return Shell(git + "rev-parse HEAD");
}

TEST_F(ProgramTest, VersionIsTheProjectVersionAndTheCommitStampedAtBuildTime) {
  if (!Shell("git --version >/dev/null")) {
    GTEST_SKIP() << "git is not installed";
  }
  // The working directory is a checkout of another history: the program
  // must not take its commit from there.
  const auto cwd_head = CommitIn(dir_.path());
  ASSERT_TRUE(cwd_head.has_value());
  auto [status, agent] = RunToEnd({"--version"});
  EXPECT_EQ(status, 0) << agent->Describe();
  const std::string line = agent->Out();
  const std::string source = TARVO_SOURCE_DIR;
  const auto top = Shell("git -C '" + source + "' rev-parse --show-toplevel 2>/dev/null");
  const bool checkout = top && std::filesystem::equivalent(*top, source);
  if (!checkout) {
    EXPECT_EQ(line, "v" TARVO_PROJECT_VERSION "(local)\n");
    return;
  }
  const std::string prefix = "v" TARVO_PROJECT_VERSION " (";
  const std::string suffix = " - local)\n";
  ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << line;
  const std::string commit = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  ASSERT_EQ(commit.size(), 40u) << line;
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
  EXPECT_NE(commit, *cwd_head);
  // The source tree may have moved on since the build: the stamped commit is
  // its HEAD or an ancestor of it.
  EXPECT_TRUE(Shell("git -C '" + source + "' merge-base --is-ancestor " + commit + " HEAD")) << line;
}

// The stamp script: run at every build, it writes the commit of a checkout
// (or the identifier given to the build, or nothing outside a checkout) and
// rewrites its file only when that text changes, so that an unchanged commit
// remakes nothing.
TEST(BuildIdentityStampTest, TheStampFollowsTheCommitAndIsRewrittenOnlyWhenItChanges) {
  if (!Shell("git --version >/dev/null")) {
    GTEST_SKIP() << "git is not installed";
  }
  TempDir repo;
  TempDir out_dir;
  const std::string out = out_dir.path() + "/stamp.cpp";
  const auto stamp = [&](const std::string& source, const std::string& fixed = "") {
    return Shell(std::string("'") + TARVO_CMAKE_COMMAND + "' -DSOURCE_DIR='" + source + "' -DFIXED_ID='" + fixed +
                 "' -DOUTPUT='" + out + "' -P '" + TARVO_BUILD_ID_SCRIPT + "'")
        .has_value();
  };
  const auto written = [&] { return ReadFile(out); };
  const auto returns = [](const std::string& id) { return "{ return \"" + id + "\"; }"; };

  const auto first = CommitIn(repo.path());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(stamp(repo.path()));
  EXPECT_NE(written().find(returns(*first)), std::string::npos) << written();

  // The same commit again: the file is left as it was (its time set back to
  // show a rewrite).
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(out, old_time);
  ASSERT_TRUE(stamp(repo.path()));
  EXPECT_EQ(std::filesystem::last_write_time(out), old_time);

  const auto second = CommitIn(repo.path());
  ASSERT_TRUE(second.has_value());
  ASSERT_NE(*first, *second);
  ASSERT_TRUE(stamp(repo.path()));
  EXPECT_NE(written().find(returns(*second)), std::string::npos) << written();
  EXPECT_NE(std::filesystem::last_write_time(out), old_time);

  // An identifier given to the build wins over the checkout's commit.
  ASSERT_TRUE(stamp(repo.path(), "build-42"));
  EXPECT_NE(written().find(returns("build-42")), std::string::npos) << written();

  // Not a checkout of its own: a plain directory, and a directory inside
  // another repository (a source archive unpacked into one), stamp nothing.
  TempDir plain;
  ASSERT_TRUE(stamp(plain.path()));
  EXPECT_NE(written().find(returns("")), std::string::npos) << written();
  std::filesystem::create_directories(repo.path() + "/unpacked");
  ASSERT_TRUE(stamp(repo.path()));
  ASSERT_TRUE(stamp(repo.path() + "/unpacked"));
  EXPECT_NE(written().find(returns("")), std::string::npos) << written();
}

TEST_F(ProgramTest, OneShotCommandsReadWithoutWritingAndTheFirstOneWins) {
  // No agent.json: --version prints its line and creates no file.
  auto [status, agent] = RunToEnd({"--version", "--whoami"});
  EXPECT_EQ(status, 0) << agent->Describe();
  const std::string line = agent->Out();
  EXPECT_TRUE(line.starts_with("v") && line.find('\n') == line.size() - 1 &&
              (line.ends_with("(local)\n") || line.ends_with(" - local)\n")))
      << line;
  EXPECT_FALSE(std::filesystem::exists(AgentJson()));

  WriteStatic(Static(Registered()));
  auto [whoami_status, whoami] = RunToEnd({"--whoami", "--self-test"});
  EXPECT_EQ(whoami_status, 0) << whoami->Describe();
  EXPECT_EQ(whoami->Out(), "arm.spot-7.p-alpha\n");  // standard output is not a terminal

  // --self-test runs every check against the targets of the static
  // configuration (all on loopback) and ends with status 0 whatever the
  // checks found; the registered robot's identity is not loaded. The
  // platform's time service answers, so that the clock check agrees at once
  // instead of asking again after its back-offs; the NTP check still fails.
  rest_->Handle("GET", "/time", [](const tarvo::testing::HttpRequest&) { return program_test::PlatformTime(0h); });
  auto [self_status, self_test] = RunToEnd({"-s"});
  EXPECT_EQ(self_status, 0) << self_test->Describe();
  const std::string out = WithoutEscapes(self_test->Out());
  const auto title = out.find("Running agent self-tests\nCan take up to 2.0 minutes\n");
  ASSERT_NE(title, std::string::npos) << out;
  // The last drawing of the live block: every check has ended, each group
  // with its mark, the time server's row naming the platform's REST address.
  const std::string last = out.substr(std::max(out.rfind('\r'), title));
  for (const char* row : {"\u2713 Name Resolution", "\u2718 WebRTC", "\u2718 Time Sync", "\u2718 HTTP w. TLS",
                          "\u2718 Internet Speed", "Endpoint     127.0.0.1:1 dial tcp 127.0.0.1:1:"}) {
    EXPECT_NE(last.find(row), std::string::npos) << row << "\n" << last;
  }
  EXPECT_NE(last.find("HTTP Connection to Tarvo Time Server " + api_->robots_url() + "/time"), std::string::npos)
      << last;
  for (const char* spinner : {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c", "\u2834", "\u2826", "\u2827",
                              "\u2807", "\u280f"}) {
    EXPECT_EQ(last.find(spinner), std::string::npos) << "a check still running at the end\n" << last;
  }
  const auto requests = rest_->Requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/time"; }));
  EXPECT_EQ(out.find("ProjectID"), std::string::npos) << out;
  EXPECT_EQ(out.find(program_test::kRelayPassword), std::string::npos) << out;
  EXPECT_EQ(self_test->Err().find(program_test::kRelayPassword), std::string::npos) << self_test->Err();
}

TEST_F(ProgramTest, RegisteredRobotWithoutDaemonOrInitIsRefused) {
  WriteStatic(Static(Registered()));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--logout"}, {"--prof", "heap"}}) {
    auto [status, agent] = RunToEnd(args);
    EXPECT_EQ(status, 1) << agent->Describe();
    const std::string out = agent->Out();
    const auto identity = out.find("ProjectID: p-alpha");
    const auto refusal = out.find("Agent already initialised");
    ASSERT_NE(identity, std::string::npos) << out;
    ASSERT_NE(refusal, std::string::npos) << out;
    EXPECT_LT(identity, refusal);
    EXPECT_NE(out.find("Callsign: spot-7"), std::string::npos);
    EXPECT_NE(out.find("Subsystem: arm"), std::string::npos);
    EXPECT_NE(out.find("Please run with the -d or --daemon option to run the agent. Alternatively, run with the "
                       "--init option to re-initialize the agent."),
              std::string::npos);
    EXPECT_NE(out.find("Tarvo Agent v"), std::string::npos);
    EXPECT_NE(out.find("System Time Zone: "), std::string::npos);
    // Standard output is a pipe here: the lines for people come without
    // colours among the JSON lines.
    EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
    if (args.size() == 2) {
      auto invalid = agent->With("invalid arg supplied to profiling flag");
      ASSERT_EQ(invalid.size(), 1u) << out;
      EXPECT_EQ(invalid[0]["prof"], "heap");
      EXPECT_EQ(invalid[0]["level"], "error");
    }
  }
}

TEST_F(ProgramTest, DaemonStopsWithStatusZeroOnEitherSignal) {
  WriteStatic(Static(Registered()));
  for (int signal : {SIGTERM, SIGINT}) {
    auto agent = Run({"--daemon", "--multi", "-v", "5"});
    WaitUntilRunning(*agent);
    agent->Signal(signal);
    auto status = agent->Wait(30s);
    ASSERT_TRUE(status.has_value()) << agent->Describe();
    EXPECT_EQ(*status, 0) << agent->Describe();
    auto stopped = agent->With("shut down in response to signal");
    ASSERT_EQ(stopped.size(), 1u) << agent->Describe();
    EXPECT_EQ(stopped[0]["signal"], signal == SIGTERM ? "terminated" : "interrupt");
    EXPECT_EQ(stopped[0]["level"], "info");
    EXPECT_EQ(agent->With("timesync disabled").size(), 1u) << agent->Describe();
    auto level = agent->With("log level set");
    ASSERT_EQ(level.size(), 1u) << agent->Describe();
    EXPECT_EQ(level[0]["log-level"], "debug");
    EXPECT_NE(agent->Out().find("Callsign: spot-7"), std::string::npos);
  }
}

TEST_F(ProgramTest, ParsingStopsSilentlyAtAnUndefinedFlag) {
  WriteStatic(Static(Registered()));
  auto agent = Run({"-dm", "--no-such-flag", "-v", "5"});
  WaitUntilRunning(*agent);
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(30s), 0) << agent->Describe();
  // -v 5 came after the undefined flag: the configured level 4 stays.
  EXPECT_TRUE(agent->With("log level set").empty()) << agent->Describe();
  EXPECT_EQ(agent->Err().find("no-such-flag"), std::string::npos) << agent->Err();
}

TEST_F(ProgramTest, SecondAgentIsRefusedUnlessMulti) {
  WriteStatic(Static(Registered()));
  auto first = Run({"-d", "-m"});
  WaitUntilRunning(*first);
  auto [status, second] = RunToEnd({"-d"});
  EXPECT_EQ(status, 1) << second->Describe();
  auto refused = second->With("an instance of the tarvo agent is already running, exiting");
  ASSERT_EQ(refused.size(), 1u) << second->Describe();
  EXPECT_EQ(refused[0]["level"], "fatal");

  auto third = Run({"-d"}, {{"TARVO_MULTI", "1"}});
  WaitUntilRunning(*third);
  third->Signal(SIGTERM);
  first->Signal(SIGTERM);
  EXPECT_EQ(third->Wait(30s), 0) << third->Describe();
  EXPECT_EQ(first->Wait(30s), 0) << first->Describe();
}

TEST_F(ProgramTest, ARefusedSecondDaemonLeavesTheStoredTokenAlone) {
  // The running agent keeps its configuration elsewhere: the only thing the
  // two share is the host's process list.
  TempDir other;
  std::filesystem::create_directories(other.path() + "/tmp");
  Json other_doc = program_test::StaticDocument(*api_, other.path());
  other_doc.update(Registered());
  WriteFile(other.path() + "/agent.json", other_doc.dump(1, '\t'));
  auto first = Run({"-d", "-m"}, {{"TARVO_PATH_CONFIG_STATIC", other.path()}, {"TMPDIR", other.path() + "/tmp"}});
  WaitUntilRunning(*first);

  // An expired token: a second daemon that loaded it would refresh it, and
  // so rotate the refresh token, before it was refused.
  Json robot = Registered();
  robot["robot"]["token"] = ExpiredToken();
  WriteStatic(Static(robot));
  const std::string before = ReadFile(AgentJson());
  const std::size_t requests = rest_->Requests().size();
  auto [status, second] = RunToEnd({"-d"});
  EXPECT_EQ(status, 1) << second->Describe();
  EXPECT_EQ(second->With("an instance of the tarvo agent is already running, exiting").size(), 1u)
      << second->Describe();
  EXPECT_EQ(api_->Refreshes(), 0u);
  const auto after_requests = rest_->Requests();
  for (std::size_t i = requests; i < after_requests.size(); ++i) {
    EXPECT_NE(after_requests[i].path, "/projects/robots/token/refresh");
  }
  EXPECT_EQ(ReadFile(AgentJson()), before);
  EXPECT_EQ(second->Out().find("ProjectID: "), std::string::npos) << second->Out();

  // A registration that would go on into a second daemon is refused before
  // it registers anything or rewrites the file.
  api_->AddPAT("pat-1", "p-alpha");
  auto [pat_status, registering] = RunToEnd({"-i", "-d", "-f", "-c", "spot-8"}, {{"TARVO_PAT", "pat-1"}});
  EXPECT_EQ(pat_status, 1) << registering->Describe();
  EXPECT_EQ(registering->With("an instance of the tarvo agent is already running, exiting").size(), 1u)
      << registering->Describe();
  EXPECT_TRUE(api_->Robots("p-alpha").empty());
  EXPECT_EQ(ReadFile(AgentJson()), before);

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(30s), 0) << first->Describe();
}

TEST_F(ProgramTest, AStopSignalDuringTheStartUpEndsTheProcessWithStatusZero) {
  // A platform that takes the token refresh of the start-up and never
  // answers it.
  struct Gate {
    core::Mutex mu;
    std::condition_variable opened;
    bool open TARVO_GUARDED_BY(mu) = false;
    void Open() {
      core::MutexLock lock(mu);
      open = true;
      opened.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  rest_->Handle("POST", "/projects/robots/token/refresh", [gate](const tarvo::testing::HttpRequest&) {
    core::UniqueLock lock(gate->mu);
    lock.WaitFor(gate->opened, 60s, [&]() TARVO_REQUIRES(gate->mu) { return gate->open; });
    return tarvo::testing::HttpResponse{503, "", "text/plain", {}};
  });
  // The held request is let go whatever happens, so that the double stops.
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->Open(); }
  } opener{gate};
  Json robot = Registered();
  robot["robot"]["token"] = ExpiredToken();
  WriteStatic(Static(robot));
  // With a profile running, which the early exit writes out too.
  auto agent = Run({"-d", "-m", "--prof", "cpu"});
  const bool waiting = Eventually(
      [&] {
        for (const auto& r : rest_->Requests()) {
          if (r.path == "/projects/robots/token/refresh") {
            return true;
          }
        }
        return false;
      },
      60s);
  ASSERT_TRUE(waiting) << agent->Describe();
  const auto sent = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  auto status = agent->Wait(20s);
  ASSERT_TRUE(status.has_value()) << agent->Describe();
  EXPECT_EQ(*status, 0) << agent->Describe();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
  auto stopped = agent->With("shut down in response to signal");
  ASSERT_EQ(stopped.size(), 1u) << agent->Describe();
  EXPECT_EQ(stopped[0]["signal"], "terminated");
  bool profile_written = false;
  for (const auto& entry : agent->Entries()) {
    profile_written |= entry.value("source", "") == "stdlog" &&
                       entry.value("msg", "").find("profiling disabled, ") != std::string::npos;
  }
  EXPECT_TRUE(profile_written) << agent->Describe();
}

TEST_F(ProgramTest, AVerbosityOutsideTheLevelsRunsAtTheDefaultWithAWarning) {
  for (const Json& value : {Json("loud"), Json(9), Json(-2)}) {
    SCOPED_TRACE(value.dump());
    Json doc = Static(Registered());
    doc["verbosity"] = value;
    WriteStatic(doc);
    auto [status, agent] = RunToEnd({"--prof", "heap"});
    EXPECT_EQ(status, 1) << agent->Describe();
    auto warned = agent->With("invalid verbosity; using the default level");
    ASSERT_EQ(warned.size(), 1u) << agent->Describe();
    EXPECT_EQ(warned[0]["level"], "warn");
    EXPECT_EQ(warned[0]["verbosity"], value.dump());
    EXPECT_EQ(warned[0]["log-level"], "info");
    // Error entries reach the output at the default level.
    EXPECT_EQ(agent->With("invalid arg supplied to profiling flag").size(), 1u) << agent->Describe();
  }
}

TEST_F(ProgramTest, RegistrationWithStandardInputAtItsEndFailsInsteadOfAskingForEver) {
  // The login takes the empty code that the end of the input gives; the
  // default callsign of this machine is taken.
  char host[HOST_NAME_MAX + 1] = {};
  const std::string taken = robots::safeCallsign(::gethostname(host, sizeof host - 1) == 0 ? host : "");
  if (taken.starts_with("robot-")) {
    GTEST_SKIP() << "this host name gives a new random callsign at every call";
  }
  api_->AddUser("", clientkit::common::test_tokens::MakeToken(
                        {{clientkit::common::TenantClaim(), {{"name", "Ada"}, {"userEmail", "ada@example.org"}}}},
                        std::chrono::duration_cast<std::chrono::seconds>(
                            (std::chrono::system_clock::now() + 1h).time_since_epoch())
                            .count()),
                {{"accounts", {{{"id", "a-1"}, {"name", "Acme"},
                                {"projects", {{{"id", "p-main"}, {"name", "Main"}, {"description", ""}}}}}}}});
  api_->SetRobotDefinitions("p-main", Json::array({{{"id", "def-1"}, {"name", "Spot"}, {"description", ""}}}));
  api_->AddRobot("p-main", {taken, "Taken", "def-1", "physical"});
  WriteStatic(Static());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--init"}, {"--init", "--force"}}) {
    SCOPED_TRACE(args.back());
    auto [status, agent] = RunToEnd(args, {}, 60s);
    EXPECT_EQ(status, 1) << agent->Describe();
    EXPECT_NE(agent->Out().find("the link robot process failed: failed to capture user selection"), std::string::npos)
        << agent->Describe();
    EXPECT_NE(agent->Out().find("Setup failed.\n"), std::string::npos) << agent->Describe();
  }
  std::size_t checks = 0;
  for (const auto& r : rest_->Requests()) {
    checks += r.path == "/projects/p-main/robots/" + taken ? 1 : 0;
  }
  EXPECT_LE(checks, 2u);
  EXPECT_FALSE(Json::parse(ReadFile(AgentJson())).contains("robot"));
}

}  // namespace
}  // namespace tarvo::entry
