// The robot-control client against the platform double, over plain text and
// over TLS.
#include "clientkit/control/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "corelib/auth/auth.h"
#include "quoits/quoits.pb.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::clientkit::control {
namespace {

using namespace std::chrono_literals;
namespace pb = ::quoits::v1;

constexpr const char* kMethod = "/quoits.v1.RobotControl/ControlRobotCallWithAckStream";

const tarvo::testing::TestCert& Cert() {
  static const tarvo::testing::TestCert cert = tarvo::testing::MakeTestCert();
  return cert;
}

// Before main, so that gRPC reads both at its first use (see the service
// receiver's TLS test): the native resolver and the test certificate as the
// default trust roots.
const bool kEnvironment = [] {
  static const tarvo::testing::TempDir dir;
  const std::string roots = dir.file("roots.pem");
  std::ofstream(roots) << Cert().cert_pem;
  ::setenv("GRPC_DNS_RESOLVER", "native", 1);
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", roots.c_str(), 1);
  return true;
}();

common::AuthFunc Robot(std::string token) {
  auto id = auth::NewRobotIdentity("rover7", "p-alpha", "", std::move(token), "");
  return [id]() -> std::shared_ptr<auth::Identity> { return id; };
}

pb::ControlAck WireAck(std::string stage, bool success, std::string message, int seq = 0) {
  pb::ControlAck ack;
  ack.set_stage(std::move(stage));
  ack.set_success(success);
  ack.set_message(std::move(message));
  ack.set_seq(seq);
  return ack;
}

ControlMessage ToArm() {
  return {.Destination = "/arm/move",
          .Payload = "{\"x\":1}",
          .Txid = "",
          .Meta = {{"k", "v"}},
          .ProjectID = "p-alpha",
          .Callsign = "rover8"};
}

struct Run {
  Status status = Ok();
  std::vector<Ack> acks;
  std::vector<std::string> errors;
};

Run Send(ControlClient& client, const ControlMessage& request, std::chrono::milliseconds within = 5s) {
  Run run;
  auto [ctx, end] = WithTimeout(Context(), within);
  run.status = client.SendControlMsg(ctx, request, [&](const Ack* ack, const Error* error) {
    if (ack != nullptr) {
      run.acks.push_back(*ack);
    }
    if (error != nullptr) {
      run.errors.push_back(error->what());
    }
  });
  end();
  return run;
}

TEST(ControlClientTest, TheMessageGoesUpWithTheTargetInTheMetadataAndAcksComeBackToTheFinal) {
  ASSERT_TRUE(kEnvironment);
  auto platform = tarvo::testing::PlatformDouble::Start();
  ASSERT_TRUE(platform.has_value());
  auto& double_ = **platform;
  // Three interim acknowledgements (seq ignored), the final one, and one
  // after it that is never read.
  for (const auto& ack : {WireAck("queued", true, "a", 7), WireAck("sent", true, "b"), WireAck("moving", false, "c"),
                          WireAck("final", true, "d"), WireAck("late", true, "e")}) {
    ASSERT_TRUE(double_.Push(kMethod, ack).has_value());
  }
  auto client = NewControlClient(Robot("token-1"), double_.grpc_address(), logging::Nop());
  ASSERT_TRUE(client.has_value()) << client.error().what();
  auto run = Send(**client, ToArm());
  ASSERT_TRUE(run.status.has_value()) << run.status.error().what();
  ASSERT_EQ(run.acks.size(), 4u);
  EXPECT_EQ(run.acks[0], (Ack{true, "queued", "a", "", 7}));
  EXPECT_EQ(run.acks[3].Stage, "final");
  EXPECT_TRUE(run.errors.empty());

  const auto sent = double_.Received<pb::ControlMessage>(kMethod);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination(), "/arm/move");
  EXPECT_EQ(sent[0].txid(), "");
  EXPECT_EQ(sent[0].payload(), "{\"x\":1}");
  EXPECT_EQ(sent[0].meta().at("k"), "v");
  const auto calls = double_.Calls(kMethod);
  EXPECT_EQ(calls[0].Metadata("r-cs"), "rover8");
  EXPECT_EQ(calls[0].Metadata("r-p"), "p-alpha");
  EXPECT_FALSE(calls[0].Metadata("authorization").has_value()) << "no token over plain text";
}

TEST(ControlClientTest, SilenceEndsInSuccessAtTheDeadlineAndFailuresReturnTheirError) {
  auto platform = tarvo::testing::PlatformDouble::Start();
  ASSERT_TRUE(platform.has_value());
  auto& double_ = **platform;
  auto client = NewControlClient(Robot(""), double_.grpc_address(), logging::Nop());
  ASSERT_TRUE(client.has_value());

  auto silent = Send(**client, ToArm(), 300ms);
  EXPECT_TRUE(silent.status.has_value()) << "no final acknowledgement in time is not a failure";
  EXPECT_TRUE(silent.acks.empty());

  ASSERT_TRUE(double_.FailNext(kMethod, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "wrong project")));
  auto refused = Send(**client, ToArm());
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_NE(refused.status.error().what().find("wrong project"), std::string::npos);
  ASSERT_EQ(refused.errors.size(), 1u) << "the callback sees the stream's error";
  EXPECT_TRUE(refused.acks.empty());

  EXPECT_EQ(NewControlClient(nullptr, double_.grpc_address(), logging::Nop()).error().what(), "invalid auth provided");
}

TEST(ControlClientTest, OverTlsTheRobotTokenGoesWithTheCall) {
  ASSERT_TRUE(kEnvironment);
  auto platform = tarvo::testing::PlatformDouble::StartTls(Cert().cert_pem, Cert().key_pem);
  ASSERT_TRUE(platform.has_value()) << platform.error().what();
  auto& double_ = **platform;
  ASSERT_TRUE(double_.Push(kMethod, WireAck("final", true, "ok")).has_value());
  auto client =
      NewControlClient(Robot("token-tls"), "localhost:" + std::to_string(double_.grpc_port()), logging::Nop());
  ASSERT_TRUE(client.has_value());
  auto run = Send(**client, ToArm());
  ASSERT_TRUE(run.status.has_value()) << run.status.error().what();
  ASSERT_EQ(run.acks.size(), 1u);
  const auto calls = double_.Calls(kMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Metadata("authorization"), "token-tls");
}

}  // namespace
}  // namespace tarvo::clientkit::control
