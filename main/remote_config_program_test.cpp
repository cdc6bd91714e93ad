// The daemon against the platform double's configuration receiver: the
// tarvo-agent program runs as a child process with a registered robot whose
// configuration address is the double's gRPC side on loopback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "edmund/v2/edmund.pb.h"
#include "main/program_test_util.h"
#include "testing/double_control.h"
#include "testing/platform_double.h"
#include "testing/platform_rest_api.h"
#include "testing/support/temp_dir.h"

namespace tarvo::entry::remote_config_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
namespace pb = ::edmund::v2;

// Full gRPC method paths in package.Service/Method form. The double's records, call counts and
// pushes are all looked up by these exact strings, and the second test also searches for the first
// one in the control client's stream listing.
constexpr char kStream[] = "/edmund.v2.ConfigReceiver/RegisterReceiver";
constexpr char kAttributes[] = "/edmund.v2.ConfigReceiver/SetAttributes";

// One run of the program, its output going to files in the run's directory.
class DaemonProcess {
 public:
  // A failed spawn is not reported here; it leaves pid_ at -1, so a test asserts pid() > 0 before
  // it uses the object.
  DaemonProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& dir)
      : out_(dir + "/daemon.out"), err_(dir + "/daemon.err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An empty stdin gives the child end of file at once instead of the test runner's terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the child in the order they were added, so the output files are opened
    // before the working directory changes. A relative dir would therefore still resolve against
    // the parent's directory for them.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // Held in a named local so that the arrays behind argv() and envp() live until posix_spawn has
    // returned.
    const program_test::ProgramCommand command(args, env);
    const int rc = ::posix_spawn(&pid_, command.argv()[0], &actions, nullptr, command.argv(), command.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // posix_spawn leaves the pid unspecified on failure, and the destructor relies on a
      // non-positive value to mean that there is nothing to kill.
      pid_ = -1;
    }
  }
  ~DaemonProcess() {
    // Matters when an ASSERT leaves the test body early: the child is killed and then reaped, so
    // it neither outlives the test nor stays a zombie. Once status_ is set the child has been
    // reaped and its pid may belong to another process, so no signal is sent.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)Wait(10s);
    }
  }
  // A copy would hold the same pid, and two destructors would each try to kill and reap it.
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Call only for a started child that has not been reaped: kill with pid -1 addresses every
  // process the user may signal.
  void Signal(int signal) const { ::kill(pid_, signal); }

  // The exit status (-signal when a signal ended it), or nothing while it
  // still runs after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    // Polls with WNOHANG, which returns 0 while the child runs, so the timeout can take effect. An
    // exit code of 0 gives 0 and a death by SIGKILL gives -9. The status can be collected from the
    // kernel only once; a later call gets an error from waitpid but still returns the stored
    // value.
    const bool ended = Eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
          }
          return status_.has_value();
        },
        timeout);
    return ended ? status_ : std::nullopt;
  }

  // Reads the files at the time of the call, so it also works while the daemon is running.
  // Streamed into an assertion, it is evaluated only if that assertion fails.
  std::string Describe() const { return "stdout:\n" + ReadFile(out_) + "\nstderr:\n" + ReadFile(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  // Empty until the child has been reaped; both Wait and the destructor decide by it.
  std::optional<int> status_;
};

// Each test gets its own double and directory, so acknowledgement counts start at zero. The daemon
// is a local of the test body and is gone before TearDown stops the double.
class RemoteConfigProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = tarvo::testing::PlatformDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    platform_ = std::move(*started);
    api_ = std::make_unique<tarvo::testing::PlatformRestApi>(platform_->rest());
    // The daemon's TMPDIR points here, so the directory is made before any child starts.
    std::filesystem::create_directories(dir_.path() + "/tmp");
  }
  void TearDown() override { platform_->Stop(); }

  // Rebuilt on each call from all messages received on the stream so far. The list is cumulative,
  // which is why the tests wait for a size of 1 and then 2 and read the newest entry by index.
  std::vector<pb::ConfigGroupAck> Acks() const {
    std::vector<pb::ConfigGroupAck> acks;
    for (const auto& r : platform_->Received<pb::ConfigRequest>(kStream)) {
      if (r.has_ack()) {
        acks.push_back(r.ack());
      }
    }
    return acks;
  }
  // True once any registration of the group has been seen. An unsubscribe request does not count
  // as one, nor does it cancel an earlier registration.
  bool Registered(const std::string& group) const {
    for (const auto& r : platform_->Received<pb::ConfigRequest>(kStream)) {
      if (r.has_parameters() && r.parameters().configgroup() == group && !r.parameters().unsubscribe()) {
        return true;
      }
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<tarvo::testing::PlatformDouble> platform_;
  std::unique_ptr<tarvo::testing::PlatformRestApi> api_;
};

TEST_F(RemoteConfigProgramTest, PushedSettingsAreStoredAcknowledgedAndAPushOfTheSameIsNoChange) {
  json doc = program_test::StaticDocument(*api_, dir_.path());
  doc["configaddress"] = platform_->grpc_address();
  // The same callsign and project go into the document's robot entry below, so the identity there
  // matches the one the token was issued for.
  auto [token, refresh] = api_->IssueRobotToken("spot-7", "p-alpha");
  doc["robot"] = {{"callsign", "spot-7"}, {"projectId", "p-alpha"}, {"subsystem", ""},
                  {"token", token},       {"refreshToken", refresh}};
  WriteFile(dir_.path() + "/agent.json", doc.dump(1, '\t'));
  // A group from the settings directory is only ever changed through its file.
  std::filesystem::create_directories(dir_.path() + "/agent-settings.d");
  WriteFile(dir_.path() + "/agent-settings.d/extra.json", R"({"configgroup":"extra","configitems":{}})");

  DaemonProcess agent({"--daemon", "--multi"},
                      {{"TARVO_PATH_CONFIG_STATIC", dir_.path()}, {"TMPDIR", dir_.path() + "/tmp"}}, dir_.path());
  ASSERT_GT(agent.pid(), 0);

  // The platform speaks first; then the daemon registers its settings group.
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 1, 60s)) << agent.Describe();
  // The mutable accessor is called for its side effect: it marks the empty heartbeat as present.
  // Without it the message would carry no content.
  pb::ConfigStreamResponse heartbeat;
  heartbeat.mutable_heartbeat();
  ASSERT_TRUE(platform_->Push(kStream, heartbeat));
  ASSERT_TRUE(Eventually([&] { return Registered("agent-settings"); }, kTestWait)) << agent.Describe();

  pb::ConfigStreamResponse push;
  auto* settings = push.mutable_settings();
  settings->set_configgroup("agent-settings");
  settings->set_profile("fleet-default");
  settings->set_version("v3");
  settings->set_username("ops@example");
  // Too large for 32 bits, so a truncation on the way to the acknowledgement or the stored file
  // would fail the comparisons below.
  settings->set_dateupdated(1700000000000);
  ASSERT_TRUE(platform_->Push(kStream, push));
  ASSERT_TRUE(Eventually([&] { return Acks().size() == 1; }, kTestWait)) << agent.Describe();
  EXPECT_EQ(Acks()[0].status(), pb::SUCCESS);
  EXPECT_EQ(Acks()[0].msg(), "");
  EXPECT_EQ(Acks()[0].dateapplied(), 1700000000000);

  const std::string file = dir_.path() + "/agent-settings.json";
  // Checked without polling: by the time the success acknowledgement arrives, the file must
  // already be written.
  ASSERT_TRUE(std::filesystem::exists(file)) << agent.Describe();
  const json stored = json::parse(ReadFile(file));
  EXPECT_EQ(stored["configgroup"], "agent-settings");
  EXPECT_EQ(stored["profile"], "fleet-default");
  EXPECT_EQ(stored["version"], "v3");
  EXPECT_EQ(stored["dateupdated"], 1700000000000);

  // The identical message again. Both acknowledgements report SUCCESS, so only the text tells an
  // applied push from an unchanged one.
  ASSERT_TRUE(platform_->Push(kStream, push));
  ASSERT_TRUE(Eventually([&] { return Acks().size() == 2; }, kTestWait)) << agent.Describe();
  EXPECT_EQ(Acks()[1].status(), pb::SUCCESS);
  EXPECT_EQ(Acks()[1].msg(), "no changes to existing local config");

  ASSERT_TRUE(platform_->WaitForCalls(kAttributes, 1, kTestWait)) << agent.Describe();
  std::map<std::string, std::string> attributes;
  const auto requests = platform_->Received<pb::SetAttributesRequest>(kAttributes);
  ASSERT_FALSE(requests.empty());
  for (const auto& a : requests[0].attributes()) {
    attributes[a.key()] = a.value();
  }
  // Holds only if the spawned process itself reports the attributes; a daemon that forked into the
  // background would send a different pid.
  EXPECT_EQ(attributes["host.pid"], std::to_string(agent.pid()));
  // A missing key yields an empty string here, so an absent fingerprint fails with size 0.
  EXPECT_EQ(attributes["host.fingerprint"].size(), 32u);

  // Neither the static group nor a group of the settings directory was
  // registered by now.
  for (const auto& r : platform_->Received<pb::ConfigRequest>(kStream)) {
    // Acknowledgements travel on the same stream and carry no parameters.
    if (r.has_parameters()) {
      const std::string& group = r.parameters().configgroup();
      EXPECT_TRUE(group == "agent-settings" || group == "credentials") << group << " is never managed remotely";
    }
  }

  agent.Signal(SIGTERM);
  // Requires an orderly shutdown: a daemon simply ended by the signal would give -15, and one
  // still running after 30 seconds gives no value.
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Describe();
}

// Runs the double's control client (tarvo-platform-double ctl) with the
// arguments; its exit status and standard output.
std::pair<int, std::string> Control(const std::vector<std::string>& args) {
  // Each argument is wrapped in single quotes for the shell, so spaces are fine but an argument
  // must not itself contain a single quote.
  std::string command = "'" + std::string(TARVO_PLATFORM_DOUBLE_PROGRAM) + "' ctl";
  for (const auto& a : args) {
    command += " '" + a + "'";
  }
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {-1, ""};
  }
  std::string out;
  char buf[512];
  // Ends on the first read of zero bytes. An output of 1300 bytes arrives as 512, 512 and 276.
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) {
    out.append(buf, n);
  }
  const int status = ::pclose(pipe);
  // A client ended by a signal gives -1, as a failed popen does, so neither can match the 0 or 1
  // the test expects.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The control client against the daemon, through the double's control
// interface: a pushed document reaches the agent, the client prints the
// agent's acknowledgement, and a second push of the same is no change; a
// wrong token changes nothing.
TEST_F(RemoteConfigProgramTest, TheControlClientPushesSettingsAndPrintsTheAgentsAcknowledgement) {
  json doc = program_test::StaticDocument(*api_, dir_.path());
  doc["configaddress"] = platform_->grpc_address();
  auto [token, refresh] = api_->IssueRobotToken("spot-7", "p-alpha");
  doc["robot"] = {{"callsign", "spot-7"}, {"projectId", "p-alpha"}, {"subsystem", ""},
                  {"token", token},       {"refreshToken", refresh}};
  WriteFile(dir_.path() + "/agent.json", doc.dump(1, '\t'));
  const std::string control_token = "ctl-test-token";
  tarvo::testing::DoubleControl::Mount(*platform_, control_token);
  const std::string control = dir_.path() + "/control.json";
  WriteFile(control, json{{"url", platform_->rest().base_url()}, {"token", control_token}}.dump());
  const std::string wrong = dir_.path() + "/wrong.json";
  // Differs from the valid control file in the token alone, so the refusal can be put down to
  // that.
  WriteFile(wrong, json{{"url", platform_->rest().base_url()}, {"token", "guess"}}.dump());
  const std::string settings = dir_.path() + "/pushed.json";
  WriteFile(settings, R"({"configitems": {"agent-settings": {"settings": []}}, "profile": "bench", "version": "v7"})");

  DaemonProcess agent({"--daemon", "--multi"},
                      {{"TARVO_PATH_CONFIG_STATIC", dir_.path()}, {"TMPDIR", dir_.path() + "/tmp"}}, dir_.path());
  ASSERT_GT(agent.pid(), 0);
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 1, 60s)) << agent.Describe();
  pb::ConfigStreamResponse heartbeat;
  heartbeat.mutable_heartbeat();
  ASSERT_TRUE(platform_->Push(kStream, heartbeat));
  ASSERT_TRUE(Eventually([&] { return Registered("agent-settings"); }, kTestWait)) << agent.Describe();

  // Done before the valid push, while no acknowledgement exists yet, so an empty list shows that
  // nothing reached the agent.
  const auto [refused, refused_out] = Control({"--control-file", wrong, "push", "agent-settings", settings});
  EXPECT_EQ(refused, 1) << refused_out;
  EXPECT_NE(refused_out.find("unauthorised"), std::string::npos) << refused_out;
  EXPECT_TRUE(Acks().empty());

  const auto [status, out] = Control({"--control-file", control, "push", "agent-settings", settings});
  ASSERT_EQ(status, 0) << out << agent.Describe();
  // With exceptions turned off, malformed output becomes a discarded value, and the next assertion
  // fails with the client's text instead of a throw.
  const json answer = json::parse(out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << out;
  EXPECT_EQ(answer["ack"]["status"], "SUCCESS") << out;
  EXPECT_EQ(answer["ack"]["version"], "v7") << out;
  // Read directly, since the client has already printed the agent's acknowledgement.
  const json stored = json::parse(ReadFile(dir_.path() + "/agent-settings.json"), nullptr, false);
  EXPECT_EQ(stored.value("profile", ""), "bench");
  EXPECT_EQ(stored.value("version", ""), "v7");

  const auto [again, again_out] = Control({"--control-file", control, "push", "agent-settings", settings});
  EXPECT_EQ(again, 0) << again_out;
  const json second = json::parse(again_out, nullptr, false);
  EXPECT_EQ(second["ack"]["msg"], "no changes to existing local config") << again_out;
  // One acknowledgement for each accepted push; the refused one added none.
  EXPECT_EQ(Acks().size(), 2u);

  // Asked before SIGTERM, while the daemon still holds its stream open.
  const auto [listed, streams] = Control({"--control-file", control, "streams"});
  EXPECT_EQ(listed, 0) << streams;
  EXPECT_NE(streams.find(kStream), std::string::npos) << streams;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Describe();
}

}  // namespace
}  // namespace tarvo::entry::remote_config_test
