// tarvo-robot-double, the robot double as a program: the Spot component of
// the whole agent logs in with the login the program writes, trusting the
// root it names, starts against it and reports the robot's state to the
// platform; the login file is its user's only; a wrong password is refused;
// SIGTERM ends the program with status 0.
#include <sys/stat.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/auth.grpc.pb.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/shared/process/process.h"
#include "spotapi/authorities.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::testing {
namespace {

using nlohmann::json;
namespace spot = ::tarvo::kinds::spot;
namespace testutil = ::tarvo::kinds::spot::testutil;

// Each test gets its own program process and its own directory for the login file. dir_ is
// declared first and so destroyed last, after the process handle.
class RobotDoubleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    login_file_ = dir_.path() + "/login.json";
    process::Options options;
    options.Argv = {TARVO_ROBOT_DOUBLE_PROGRAM, "--login-file", login_file_};
    auto started = process::Process::Start(options);
    ASSERT_TRUE(started.has_value()) << started.error().what();
    program_ = std::move(*started);
    // The file is whole once it parses.
    ASSERT_TRUE(Eventually([&] {
      std::ifstream in(login_file_);
      // The program may not have written the file yet, or only half of it. With exceptions turned
      // off, parse then returns a discarded value, which is no object, and the next poll reads the
      // file afresh.
      login_ = json::parse(in, nullptr, false);
      return login_.is_object() && login_.contains("root_pem");
    }, kTestWait));
  }
  // Runs even when SetUp failed, so program_ may still be null. A program the test has not ended
  // itself is killed and then waited for, so none outlives its test.
  void TearDown() override {
    if (program_ != nullptr && !program_->Exited()) {
      (void)program_->Signal(SIGKILL);
      (void)program_->Wait();
    }
  }

  // A login with this password at the program's auth service.
  bosdyn::api::GetAuthTokenResponse::Status Login(const std::string& password) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = login_["root_pem"].get<std::string>();
    grpc::ChannelArguments args;
    // The certificate is checked against the auth service's authority instead of the address
    // dialled.
    args.SetSslTargetNameOverride(std::string(spotapi::AuthorityOf("bosdyn.api.AuthService")));
    auto stub = bosdyn::api::AuthService::NewStub(
        grpc::CreateCustomChannel(login_["address"].get<std::string>(), grpc::SslCredentials(tls), args));
    bosdyn::api::GetAuthTokenRequest request;
    request.mutable_header()->set_client_name("program-test");
    request.set_username(login_["username"].get<std::string>());
    request.set_password(password);
    bosdyn::api::GetAuthTokenResponse response;
    grpc::ClientContext ctx;
    // A program that hangs fails the test after ten seconds instead of blocking it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    const grpc::Status status = stub->GetAuthToken(&ctx, request, &response);
    // A refused password is still a successful RPC; the refusal is in the response's status. If
    // the RPC itself fails, the response keeps its default status, which matches neither result
    // the tests expect.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status();
  }

  TempDir dir_;
  std::string login_file_;
  json login_;
  std::unique_ptr<process::Process> program_;
};

TEST_F(RobotDoubleProgram, TheSpotComponentStartsAgainstItWithTheLoginItWrote) {
  // The root must be in place before the component connects, so it is set before the agent starts.
  spot::SetRobotRootForTests(login_["root_pem"].get<std::string>());
  auto started = AgentHarness::Start({.kinds = {}, .timing = {}});
  ASSERT_TRUE(started.has_value()) << started.error().what();
  std::unique_ptr<AgentHarness> agent = std::move(*started);
  agent->RegisterIdentity("token-1");
  const json spot_entry = {{"id", spot::kKind},
                           {"enabled", true},
                           {"settings",
                            {{"address", login_["address"]},
                             {"username", login_["username"]},
                             {"password", login_["password"]},
                             {"tabletServiceIP", "127.0.0.1"}}}};
  // A fatal failure inside a helper only returns from that helper; the macro around each call is
  // what ends the test here.
  ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(
      *agent, json::array({spot_entry, testutil::ReceiverEntry(), testutil::TelemetrySenderEntry(*agent)})));
  ASSERT_NO_FATAL_FAILURE(testutil::KeepTelemetryStreamAlive(*agent));
  ASSERT_NO_FATAL_FAILURE(testutil::PushSubscriptions(*agent, {"robot_state/power_state"}));
  // The motors are off until a power command: the state the robot reports.
  EXPECT_TRUE(Eventually([&] {
    // Only the latest message counts, and the emptiness check must come first because back() needs
    // an element. A message without the key reads as -1 and cannot match.
    const auto got = ReceivedOn(agent->platform(), spot::kKind, "robot_state/power_state");
    return !got.empty() && got.back().value("motor_power_state", -1) == 1;
  }, kTestWait)) << ::testing::PrintToString(ReceivedOn(agent->platform(), spot::kKind, "robot_state/power_state"));
  // The agent goes first, so the root does not change under a running component. The root is not
  // part of the harness and would otherwise stay set for later tests.
  agent.reset();
  spot::SetRobotRootForTests("");
}

TEST_F(RobotDoubleProgram, ItsLoginFileIsItsUsersOnlyAndOnlyItsPasswordLogsIn) {
  struct stat st{};
  ASSERT_EQ(::stat(login_file_.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string password = login_["password"].get<std::string>();
  EXPECT_GE(password.size(), 32u);
  EXPECT_EQ(Login(password), bosdyn::api::GetAuthTokenResponse::STATUS_OK);
  // The right password was accepted just before, so this refusal comes from the one added
  // character. It also shows that a matching beginning is not enough.
  EXPECT_EQ(Login(password + "x"), bosdyn::api::GetAuthTokenResponse::STATUS_INVALID_LOGIN);

  // The signal goes out after both logins, which need the program running.
  ASSERT_TRUE(program_->Signal(SIGTERM).has_value());
  const auto status = program_->Wait();
  EXPECT_TRUE(status.Success()) << status.String();
}

}  // namespace
}  // namespace tarvo::testing
