// Runs "tarvo-agent --init" on a pseudo-terminal, as a person installing the
// agent would: the program's standard input, output and error are the
// terminal, the test reads the prompts from it and types the answers line by
// line, against the platform's accounts and robots REST API on loopback.
//
// Every read from the terminal waits with a bound; the program and anything
// it started in its process group are killed when a test ends, whatever
// happened.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "clientkit/common/client.h"
#include "clientkit/common/test_tokens.h"
#include "corelib/auth/jwt.h"
#include "internal/setup/robots/robots.h"
#include "main/program_test_util.h"
#include "testing/platform_rest_api.h"
#include "testing/rest_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::entry::registration_pty {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::PlatformRestApi;
using tarvo::testing::ReadFile;
using tarvo::testing::RestDouble;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long one step of the dialogue may take: a prompt to appear, the
// program to end. Generous, since the program is a sanitized build.
constexpr std::chrono::milliseconds kStepBound = 30s;
// How long the first start's networking self-test may take: with the
// platform's time service refusing, its clock check would ask again twice,
// after back-offs of 5 to 10 s.
constexpr std::chrono::milliseconds kSelfTestBound = 60s;

// The program on the slave side of a pseudo-terminal, the test on the master
// side.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& cwd) {
    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls are allowed.
    const program_test::ProgramCommand command(args, env);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 160;
    // The child gets a new session whose controlling terminal is the slave,
    // on its standard input, output and error; the terminal keeps its
    // defaults (canonical input, echo, "\n" written as "\r\n").
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) {
      throw std::runtime_error(std::string("forkpty failed: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) == 0) {
        ::execve(command.argv()[0], command.argv(), command.envp());
      }
      ::_exit(127);
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    // The process as a descriptor that polls readable when it ends (this C
    // library's header declares pidfd_open without C linkage).
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
      const int err = errno;
      Kill();
      ::close(master_);
      throw std::runtime_error(std::string("pidfd_open failed: ") + std::strerror(err));
    }
  }

  ~TerminalRun() {
    Kill();
    ::close(pidfd_);
    ::close(master_);
  }

  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  // Reads from the terminal until the text appears after the end of the
  // previous match, and moves past it. False when the program's output ends
  // or the bound passes first.
  bool Expect(std::string_view text, std::chrono::milliseconds within = kStepBound) {
    const auto until = Clock::now() + within;
    while (true) {
      const std::string screen = Screen();
      if (const auto at = screen.find(text, cursor_); at != std::string::npos) {
        cursor_ = at + text.size();
        return true;
      }
      if (closed_ || !ReadSome(until)) {
        return false;
      }
    }
  }

  // Types one line and its line end, as a person at the keyboard does. A
  // line this short always fits the terminal's input queue, so the write
  // does not wait.
  void Type(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(master_, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EINTR) {
        throw std::runtime_error(std::string("cannot type on the terminal: ") + std::strerror(errno));
      }
    }
  }

  // Ends the input as a person does with Ctrl-D at the start of a line: the
  // program's next read sees the end of its input.
  void EndInput() {
    const char eof = '\x04';
    while (::write(master_, &eof, 1) < 0 && errno == EINTR) {
    }
  }

  // Waits for the end of the program, reading its output meanwhile; its exit
  // status, or -signal; nothing when it has not ended within the bound.
  std::optional<int> Wait(std::chrono::milliseconds within = kStepBound) {
    const auto until = Clock::now() + within;
    // Its last output is read to the end of the terminal's output as well,
    // so that nothing the program wrote is missed.
    while (!status_ || !closed_) {
      if (!ReadSome(until)) {
        break;
      }
    }
    return status_;
  }

  // Everything the terminal showed so far, with its line ends as "\n".
  std::string Screen() const {
    std::string screen;
    screen.reserve(raw_.size());
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      if (!(raw_[i] == '\r' && i + 1 < raw_.size() && raw_[i + 1] == '\n')) {
        screen.push_back(raw_[i]);
      }
    }
    return screen;
  }

 private:
  // Waits for output or for the program's end, whichever comes first, and
  // takes it. False when the bound passed, or when nothing more can come.
  bool ReadSome(Clock::time_point until) {
    if (closed_ && status_) {
      return false;
    }
    pollfd fds[2] = {{closed_ ? -1 : master_, POLLIN, 0}, {status_ ? -1 : pidfd_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    if (ready <= 0) {
      return ready < 0;  // interrupted: try again; timed out: the bound passed
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        raw_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        closed_ = true;  // EIO: every holder of the slave side has closed it
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      Reap(0);
    }
    return true;
  }

  void Reap(int options) {
    int status = 0;
    if (::waitpid(pid_, &status, options) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
  }

  void Kill() {
    if (!status_) {
      // The program leads its own session and process group: end the group.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      Reap(0);
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int pidfd_ = -1;
  std::string raw_;
  std::size_t cursor_ = 0;
  bool closed_ = false;
  std::optional<int> status_;
};

// One exchange of the dialogue: wait for the text, then type the answer
// (nothing typed when the answer is absent).
struct Step {
  std::string expect;
  std::optional<std::string> answer;
};

void Converse(TerminalRun& run, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    ASSERT_TRUE(run.Expect(step.expect)) << "waiting for: " << step.expect << "\n" << run.Screen();
    if (step.answer) {
      run.Type(*step.answer);
    }
  }
}

// A user token of Ada, valid for an hour by its dates.
std::string UserToken() {
  const auto later = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() + 1h).time_since_epoch())
                         .count();
  return clientkit::common::test_tokens::MakeToken(
      {{clientkit::common::TenantClaim(), {{"name", "Ada"}, {"userEmail", "ada@example.org"}}}}, later);
}

Json Project(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"description", ""}};
}
Json Account(const std::string& id, const std::string& name, Json projects) {
  return {{"id", id}, {"name", name}, {"projects", std::move(projects)}};
}
Json OneAccountOneProject() {
  return {{"accounts", Json::array({Account("a-1", "Acme", Json::array({Project("p-main", "Main")}))})}};
}

const std::string kCode = "7Q4-K9X";
const std::string kSelfTestTitle = "Running agent self-tests";

// How often the text occurs in the screen.
std::size_t Count(const std::string& screen, const std::string& text) {
  std::size_t n = 0;
  for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

// A private static configuration directory (also the working directory and
// every "path-" directory of the run) and the platform's REST API on loopback.
class RegistrationPtyFixture {
 public:
  RegistrationPtyFixture() {
    auto started = RestDouble::Start();
    if (!started) {
      throw std::runtime_error(started.error().what());
    }
    rest = std::move(*started);
    api = std::make_unique<PlatformRestApi>(*rest);
    // The platform's time service tells this machine's time: the first
    // start's clock check then agrees at once instead of asking again after
    // its back-offs (a test that wants another platform clock replaces it).
    rest->Handle("GET", "/time", [](const tarvo::testing::HttpRequest&) { return program_test::PlatformTime(0h); });
    std::filesystem::create_directories(dir.path() + "/tmp");
    WriteStatic(Json::object());
  }
  ~RegistrationPtyFixture() { rest->Stop(); }

  // agent.json naming the double, with every directory in the test's own;
  // extra adds keys.
  void WriteStatic(const Json& extra) const {
    Json doc = program_test::StaticDocument(*api, dir.path());
    doc.update(extra);
    WriteFile(AgentJson(), doc.dump(1, '\t'));
  }
  std::string AgentJson() const { return dir.path() + "/agent.json"; }

  std::unique_ptr<TerminalRun> Start(const std::vector<std::string>& args) const {
    return std::make_unique<TerminalRun>(
        args,
        std::map<std::string, std::string>{{"TARVO_PATH_CONFIG_STATIC", dir.path()}, {"TMPDIR", dir.path() + "/tmp"}},
        dir.path());
  }

  std::size_t CodeVerifications() const { return RequestsTo("/users/agent-install/auth"); }
  std::size_t RequestsTo(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : rest->Requests()) {
      n += request.path == path ? 1 : 0;
    }
    return n;
  }

  TempDir dir;
  std::unique_ptr<RestDouble> rest;
  std::unique_ptr<PlatformRestApi> api;
  const std::string user_token = UserToken();
};

using RobotRecord = std::tuple<std::string, std::string, std::string>;  // callsign, name, profile

struct RegistrationCase {
  std::string name;
  std::vector<std::string> args;
  // The platform's side (the user, robots and profiles) and the static
  // configuration before the run.
  std::function<void(RegistrationPtyFixture&)> arrange;
  bool self_test;  // whether the first-start self-test runs
  std::vector<Step> dialogue;
  std::string callsign;
  std::string project;
  std::vector<RobotRecord> robots;  // the project's robots afterwards, sorted
};

void PrintTo(const RegistrationCase& c, std::ostream* out) { *out << c.name; }

const Json kProfiles = Json::array({
    {{"id", "def-spot"}, {"name", "Spot"}, {"description", ""}},
    {{"id", "def-drone"}, {"name", "Drone"}, {"description", "Quadcopter"}},
});

const std::vector<RegistrationCase>& Cases() {
  static const std::vector<RegistrationCase> cases = {
      {"NewRobotInTheOnlyProjectOfTheOnlyAccount",
       {"--init"},
       [](RegistrationPtyFixture& f) {
         f.api->AddUser(kCode, f.user_token, OneAccountOneProject());
         f.api->SetRobotDefinitions("p-main", kProfiles);
       },
       true,
       {{"Code: ", kCode},
        {"There is only one project in this account (Main - p-main), so selecting this one automatically.", {}},
        // No robot in the project yet: no question whether to link one.
        {"Give your new robot a callsign", {}},
        {"Callsign: ", "Yard-Bot.local"},
        {"Callsign set to yard-bot", {}},
        {"Enter a name for this robot or hit enter for default 'Yard Bot':", {}},
        {"Name: ", ""},
        {"Robot name set to Yard Bot", {}},
        {"[1] Spot\n[2] Drone - Quadcopter\n", {}},
        {"Profile: ", "2"},
        {"Robot profile Drone selected", {}},
        {"Creating yard-bot...", {}},
        {"Robot created.", {}}},
       "yard-bot",
       "p-main",
       {{"yard-bot", "Yard Bot", "def-drone"}}},

      {"LinkAnExistingRobotAfterChoosingAccountAndProject",
       {"--init"},
       [](RegistrationPtyFixture& f) {
         f.api->AddUser(kCode, f.user_token,
                        {{"accounts",
                          {Account("a-b", "beta", {Project("p-yard", "Yard"), Project("p-lab", "Lab")}),
                           Account("a-e", "Empty", Json::array()),
                           Account("a-a", "Alpha", Json::array({Project("p-alpha", "Main")}))}}});
         f.api->AddRobot("p-yard", {"spot-2", "Zulu", "def-spot", "physical"});
         f.api->AddRobot("p-yard", {"spot-9", "Alpha Dog", "def-spot", "physical"});
       },
       true,
       {{"Code: ", kCode},
        {"[1] Alpha (a-a)\n[2] beta (a-b)\n(1 accounts hidden as they had no projects)\n", {}},
        {"Enter the number of the account: ", "3"},  // the hidden account has no number
        {"Enter the number of the account: ", "2"},
        {"[1] Lab \n[2] Yard \n", {}},
        {"Enter the number of the project: ", "2"},
        {"[2] Link this robot to an existing robot in this project", {}},
        {"You choose: ", "2"},
        // Listed by name, not by callsign.
        {"[1] spot-9 - Alpha Dog\n[2] spot-2 - Zulu\n", {}},
        {"You choose: ", "1"},
        {"Linking this robot to existing callsign spot-9", {}}},
       "spot-9",
       "p-yard",
       {{"spot-2", "Zulu", "def-spot"}, {"spot-9", "Alpha Dog", "def-spot"}}},

      // A registered robot registered again: no identity lines, no self-test,
      // and --daemon without a personal access token starts no daemon.
      {"RegisteredRobotTakesOverATakenCallsignAndStartsNoDaemon",
       {"--init", "--daemon"},
       [](RegistrationPtyFixture& f) {
         f.api->AddUser(kCode, f.user_token, OneAccountOneProject());
         f.api->SetRobotDefinitions("p-main", kProfiles);
         f.api->AddRobot("p-main", {"spot-1", "Old Spot", "def-drone", "physical"});
         auto [token, refresh] = f.api->IssueRobotToken("old-bot", "p-old");
         f.WriteStatic({{"robot",
                         {{"callsign", "old-bot"}, {"projectId", "p-old"}, {"subsystem", ""}, {"token", token},
                          {"refreshToken", refresh}}}});
       },
       false,
       {{"Code: ", kCode},
        {"[2] Link this robot to the existing robot 'spot-1' in this project", {}},
        {"You choose: ", "1"},
        {"Callsign: ", "Spot-1"},
        {"That callsign already exists", {}},
        {"You choose: ", "y"},
        {"Name: ", "Spot Again"},
        {"Profile: ", "1"},
        {"Creating spot-1...", {}},
        {"Robot updated.", {}}},
       "spot-1",
       "p-main",
       {{"spot-1", "Spot Again", "def-spot"}}},
  };
  return cases;
}

class InteractiveRegistrationTest : public ::testing::TestWithParam<RegistrationCase> {
 protected:
  RegistrationPtyFixture f;
};

TEST_P(InteractiveRegistrationTest, OnATerminal) {
  const RegistrationCase& c = GetParam();
  c.arrange(f);
  const Json before = Json::parse(ReadFile(f.AgentJson()));

  auto run = f.Start(c.args);
  ASSERT_TRUE(run->Expect("Starting setup.", kSelfTestBound)) << run->Screen();
  ASSERT_TRUE(run->Expect("Once you have a code come back and enter it below:")) << run->Screen();
  ASSERT_TRUE(run->Expect(f.api->redirect_url() + "?code_challenge=")) << run->Screen();
  Converse(*run, c.dialogue);
  if (HasFatalFailure()) {
    return;
  }
  ASSERT_TRUE(run->Expect("The Tarvo Agent has been configured successfully.")) << run->Screen();
  ASSERT_TRUE(run->Expect("You can view this robot's details at " + std::string(program_test::kPortalAddress) +
                          "/project/" + c.project +
                          "/robots/" + c.callsign + "/dashboard\n"))
      << run->Screen();
  const auto status = run->Wait();
  ASSERT_TRUE(status.has_value()) << run->Screen();
  EXPECT_EQ(*status, 0) << run->Screen();

  const std::string screen = run->Screen();
  const auto setup_at = screen.find("Starting setup.");
  // On a first start without --daemon the network is tested before the
  // registration.
  const auto self_test_at = screen.find(kSelfTestTitle);
  EXPECT_EQ(self_test_at != std::string::npos, c.self_test) << screen;
  if (c.self_test) {
    EXPECT_LT(self_test_at, setup_at) << screen;
  }
  EXPECT_EQ(screen.find("ProjectID: "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Starting agent"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Setup failed."), std::string::npos) << screen;
  EXPECT_EQ(f.CodeVerifications(), 1u);

  // The robot's identity, with the tokens the platform issued for it.
  const std::string text = ReadFile(f.AgentJson());
  const Json stored = Json::parse(text, nullptr, false);
  ASSERT_TRUE(stored.is_object()) << text;
  const Json robot = stored.value("robot", Json::object());
  EXPECT_EQ(robot.value("callsign", ""), c.callsign) << text;
  EXPECT_EQ(robot.value("projectId", ""), c.project) << text;
  std::set<std::string> keys;
  for (const auto& [key, value] : robot.items()) {
    keys.insert(key);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"callsign", "projectId", "subsystem", "token", "refreshToken"})) << text;
  const std::string token = robot.value("token", "");
  const std::string refresh = robot.value("refreshToken", "");
  auto parsed = auth::jwt::ParseUnverified(token);
  ASSERT_TRUE(parsed.has_value()) << token;
  EXPECT_EQ(parsed->claims.value(clientkit::common::TenantClaim(), Json()),
            Json({{"robotAgent", {{"callsign", c.callsign}, {"projectId", c.project}}}}))
      << parsed->claims.dump();
  EXPECT_TRUE(refresh.starts_with("refresh-" + c.callsign + "-")) << text;
  // The rest of the static configuration is kept.
  for (const auto& [key, value] : before.items()) {
    if (key != "robot") {
      EXPECT_EQ(stored.value(key, Json()), value) << key;
    }
  }

  // The person's login ends with the registration: neither the code nor the
  // user token is stored, and no token is shown on the terminal.
  EXPECT_EQ(text.find(kCode), std::string::npos) << text;
  EXPECT_EQ(text.find(f.user_token), std::string::npos) << text;
  for (const std::string& secret : {f.user_token, token, refresh, std::string(program_test::kRelayPassword)}) {
    EXPECT_EQ(screen.find(secret), std::string::npos) << secret << "\n" << screen;
  }

  std::vector<RobotRecord> robots;
  for (const auto& r : f.api->Robots(c.project)) {
    robots.emplace_back(r.callsign, r.name, r.robotDefinition);
    EXPECT_EQ(r.mode, "physical") << r.callsign;
  }
  std::sort(robots.begin(), robots.end());
  EXPECT_EQ(robots, c.robots);
}

INSTANTIATE_TEST_SUITE_P(Cases, InteractiveRegistrationTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RegistrationCase>& info) { return info.param.name; });

TEST(RegistrationPtyTest, FiveWrongCodesEndTheRegistration) {
  RegistrationPtyFixture f;
  f.api->AddUser(kCode, f.user_token, OneAccountOneProject());
  auto run = f.Start({"--init"});
  ASSERT_TRUE(run->Expect(kSelfTestTitle)) << run->Screen();
  ASSERT_TRUE(run->Expect("Starting setup.", kSelfTestBound)) << run->Screen();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(run->Expect("Code: ")) << run->Screen();
    run->Type("wrong-" + std::to_string(attempt));
    ASSERT_TRUE(run->Expect("failed to authenticate agent: recieved invalid status 401")) << run->Screen();
  }
  for (const char* line : {"You have exceeded the maximum number of challenge attempts.",
                           "the user authentication process failed: challenge failed", "Setup failed.\n"}) {
    ASSERT_TRUE(run->Expect(line)) << line << "\n" << run->Screen();
  }
  const auto status = run->Wait();
  ASSERT_TRUE(status.has_value()) << run->Screen();
  EXPECT_EQ(*status, 1) << run->Screen();
  // No sixth code is asked for, and nothing was registered.
  EXPECT_EQ(Count(run->Screen(), "Code: "), 5u) << run->Screen();
  EXPECT_EQ(run->Screen().find("configured successfully"), std::string::npos) << run->Screen();
  EXPECT_EQ(f.CodeVerifications(), 5u);
  const Json stored = Json::parse(ReadFile(f.AgentJson()), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_FALSE(stored.contains("robot")) << stored.dump();
}

}  // namespace
}  // namespace tarvo::entry::registration_pty

namespace tarvo::entry::registration_pty {
namespace {

// The callsign the dialogue offers on this machine.
std::string DefaultCallsign() {
  char name[HOST_NAME_MAX + 1] = {};
  return robots::safeCallsign(::gethostname(name, sizeof name - 1) == 0 ? name : "");
}

// The platform's clock an hour ahead of this machine's, and a user token it
// issued just now: by the machine's clock the token is not valid yet, so the
// login synchronises the agent clock with the platform's before it judges
// the token again.
TEST(RegistrationPtyTest, AUserTokenFromAPlatformClockAheadIsAcceptedAfterOneSync) {
  RegistrationPtyFixture f;
  const auto platform_now = std::chrono::system_clock::now() + 1h;
  const auto seconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  f.rest->Handle("GET", "/time", [](const tarvo::testing::HttpRequest&) { return program_test::PlatformTime(1h); });
  const std::string ahead = clientkit::common::test_tokens::MakeToken(
      {{clientkit::common::TenantClaim(), {{"name", "Ada"}, {"userEmail", "ada@example.org"}}},
       {"iat", seconds(platform_now)},
       {"nbf", seconds(platform_now)}},
      seconds(platform_now + 1h));
  f.api->AddUser(kCode, ahead, OneAccountOneProject());
  f.api->SetRobotDefinitions("p-main", kProfiles);
  f.api->SetTokenLifetime(3h);  // the robot's token outlives the clock's correction

  // --daemon without a personal access token: the registration without the
  // first start's self-test, whose clock check would synchronise the agent
  // clock before the login does.
  auto run = f.Start({"--init", "--daemon"});
  Converse(*run, {{"Code: ", kCode},
                  {"There is only one project in this account (Main - p-main), so selecting this one automatically.",
                   {}},
                  {"Callsign: ", "clock-bot"},
                  {"Name: ", ""},
                  {"Profile: ", "1"},
                  {"Robot created.", {}},
                  {"The Tarvo Agent has been configured successfully.", {}}});
  if (HasFatalFailure()) {
    return;
  }
  const auto status = run->Wait();
  ASSERT_TRUE(status.has_value()) << run->Screen();
  EXPECT_EQ(*status, 0) << run->Screen();
  EXPECT_EQ(run->Screen().find("failed to authenticate agent"), std::string::npos) << run->Screen();
  EXPECT_EQ(run->Screen().find(kSelfTestTitle), std::string::npos) << run->Screen();
  EXPECT_GE(f.RequestsTo("/time"), 1u);
  EXPECT_EQ(f.CodeVerifications(), 1u);
}

// The default callsign is taken and the person ends the input at the
// callsign prompt: the dialogue ends with a failure instead of offering the
// taken default again and again.
TEST(RegistrationPtyTest, TheEndOfTheInputAtTheCallsignPromptEndsTheRegistration) {
  const std::string taken = DefaultCallsign();
  if (taken.starts_with("robot-")) {
    GTEST_SKIP() << "this host name gives a new random callsign at every call";
  }
  for (const bool force : {true, false}) {
    SCOPED_TRACE(force ? "--force" : "without --force");
    RegistrationPtyFixture f;
    f.api->AddUser(kCode, f.user_token, OneAccountOneProject());
    f.api->SetRobotDefinitions("p-main", kProfiles);
    f.api->AddRobot("p-main", {taken, "Taken", "def-spot", "physical"});
    // --daemon without a personal access token: the registration without the
    // first start's self-test, which the cases above cover.
    std::vector<std::string> args = {"--init", "--daemon"};
    if (force) {
      args.emplace_back("--force");
    }
    auto run = f.Start(args);
    Converse(*run, {{"Code: ", kCode}, {"You choose: ", "1"}, {"Callsign: ", {}}});
    if (HasFatalFailure()) {
      return;
    }
    run->EndInput();
    for (const char* line : {"error creating a new robot: failed to capture user selection",
                             "the link robot process failed: failed to capture user selection", "Setup failed.\n"}) {
      ASSERT_TRUE(run->Expect(line)) << line << "\n" << run->Screen();
    }
    const auto status = run->Wait();
    ASSERT_TRUE(status.has_value()) << run->Screen();
    EXPECT_EQ(*status, 1) << run->Screen();
    EXPECT_EQ(Count(run->Screen(), "Callsign: "), 1u) << run->Screen();
    EXPECT_LE(f.RequestsTo("/projects/p-main/robots/" + taken), 1u);
    const Json stored = Json::parse(ReadFile(f.AgentJson()), nullptr, false);
    EXPECT_FALSE(stored.contains("robot")) << stored.dump();
  }
}

}  // namespace
}  // namespace tarvo::entry::registration_pty
