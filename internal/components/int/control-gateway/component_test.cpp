// The control gateway as a component: its settings and start, the token
// check in front of the relay, and a new relay at every start.
#include "internal/components/int/control-gateway/component.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "testing/gateway/identity_provider.h"
#include "testing/gateway/method_walk.h"
#include "testing/support/log_entries.h"

namespace tarvo::kinds::control_gateway {
namespace {

using namespace std::chrono_literals;
namespace pb = quoits::server::pb;
using Metadata = std::vector<std::pair<std::string, std::string>>;

types::v1::ComponentConfig Config(nlohmann::json settings) {
  types::v1::ComponentConfig config;
  config.ID = kKind;
  config.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
  return config;
}

struct Gateway {
  testing::gateway::IdentityProvider idp;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<C> gw = std::make_unique<C>(
      gateway::FrameOptions{.root_log = logging::Root().with_output(out).with_level(logging::Severity::kTrace)});

  void Start() {
    ASSERT_TRUE(gw->SetConfig(Config({{"address", "127.0.0.1:0"}, {"authAddress", idp.url()}})));
    ASSERT_TRUE(gw->Start(Context::Background()));
    ASSERT_EQ(gw->State(), types::v1::ComponentStarted);
    ASSERT_TRUE(gw->token_check()->Client()->WaitFirst(Context::Background()));
  }
  std::unique_ptr<pb::RobotControl::Stub> Stub() const {
    return pb::RobotControl::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(gw->GrpcPort()), grpc::InsecureChannelCredentials()));
  }
  Metadata Robot() { return {{"authorization", idp.RobotToken("p1", "r1")}, {"r-p", "p1"}, {"r-cs", "r1"}}; }
};

void Identify(grpc::ClientContext& call, const Metadata& md) {
  call.set_deadline(std::chrono::system_clock::now() + 30s);
  for (const auto& [k, v] : md) {
    call.AddMetadata(k, v);
  }
}

TEST(ControlGateway, SettingsAndStartWithoutConfiguration) {
  Gateway gw;
  auto unconfigured = gw.gw->Start(Context::Background());
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().what(), "attempted to start misconfigured component: component has not been configured");
  EXPECT_EQ(gw.gw->State(), types::v1::ComponentFailed);
  EXPECT_EQ(gw.out->count("starting control gateway"), 0u);
  for (const nlohmann::json& settings : {nlohmann::json::object(), nlohmann::json{{"address", 7000}}}) {
    auto configured = gw.gw->SetConfig(Config(settings));
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().what(), "address must be set for the teleop gateway component");
  }
}

TEST(ControlGateway, CallsPassTheTokenCheckAndEveryStartHasAnEmptyTable) {
  Gateway gw;
  gw.Start();
  EXPECT_EQ(gw.out->count("starting control gateway"), 1u);
  auto stub = gw.Stub();
  {
    grpc::ClientContext call;
    Identify(call, {{"r-p", "p1"}, {"r-cs", "r1"}});
    pb::ControlAck ack;
    EXPECT_EQ(stub->ControlRobotCall(&call, pb::ControlMessage(), &ack).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
  }
  grpc::ClientContext robotCall;
  Identify(robotCall, gw.Robot());
  auto robot = stub->ConnectRobotWithAckStream(&robotCall);
  grpc::ClientContext callerCall;
  Identify(callerCall, gw.Robot());
  // The robot's bridge is filed once its stream has started: retry until then.
  std::vector<pb::ControlAck> acks;
  grpc::Status status;
  for (int i = 0; i < 200; ++i) {
    grpc::ClientContext probe;
    Identify(probe, gw.Robot());
    pb::ControlAck ack;
    status = stub->ControlRobotCall(&probe, pb::ControlMessage(), &ack);
    if (status.error_code() != grpc::StatusCode::NOT_FOUND) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status.ok()) << status.error_message();
  pb::ControlMessage got;
  ASSERT_TRUE(robot->Read(&got));
  auto caller = stub->ControlRobotCallWithAckStream(&callerCall, pb::ControlMessage());
  ASSERT_TRUE(robot->Read(&got));
  pb::ControlAck final;
  final.set_txid(got.txid());
  final.set_stage("final");
  ASSERT_TRUE(robot->Write(final));
  pb::ControlAck ack;
  while (caller->Read(&ack)) {
    acks.push_back(ack);
  }
  EXPECT_TRUE(caller->Finish().ok());
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].seq(), 1);

  // Stopping ends the robot's connection; the next start knows no robot.
  ASSERT_TRUE(gw.gw->Stop());
  (void)robot->Finish();
  ASSERT_TRUE(gw.gw->Start(Context::Background()));
  auto again = gw.Stub();
  grpc::ClientContext late;
  Identify(late, gw.Robot());
  EXPECT_EQ(again->ControlRobotCall(&late, pb::ControlMessage(), &ack).error_code(), grpc::StatusCode::NOT_FOUND);
}

// A token that passes the check but is not the robot's own (a user's of
// its project) connects no robot: refused, and logged without the token.
TEST(ControlGateway, ARobotConnectionWithAUsersTokenIsRefusedAndLogged) {
  Gateway gw;
  gw.Start();
  const std::string user = gw.idp.Sign(gw.idp.UserClaims({{"p1"}}));
  grpc::ClientContext call;
  Identify(call, {{"authorization", user}, {"r-p", "p1"}, {"r-cs", "r1"}});
  auto robot = gw.Stub()->ConnectRobotWithAckStream(&call);
  pb::ControlMessage m;
  EXPECT_FALSE(robot->Read(&m));
  const grpc::Status refused = robot->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error_message(), gateway::kRobotTokenRequired);
  const auto lines = ::tarvo::testing::LogEntriesWith(*gw.out, "refused a robot connection without the robot's own token");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["project"], "p1");
  EXPECT_EQ(lines[0]["callsign"], "r1");
  EXPECT_EQ(lines[0]["token"], "user");
  EXPECT_EQ(lines[0].dump().find(user), std::string::npos);
  EXPECT_EQ(gw.out->count("connect start"), 0u) << "no relay code ran";
}

// Every method of the robot-control service, over gRPC (grpc-js) and
// gRPC-Web (connect-node, and the hand-framed client for the streaming
// requests), is refused without a valid token, before any relay code.
TEST(ControlGateway, EveryMethodOfItsServiceRefusesABadTokenOverBothTransports) {
  Gateway g;
  ASSERT_TRUE(g.gw->SetConfig(Config({{"address", "127.0.0.1:0"},
                                      {"authAddress", g.idp.url()},
                                      {"webGateway", true},
                                      {"webAddress", "127.0.0.1:0"}})));
  ASSERT_TRUE(g.gw->Start(Context::Background()));
  ASSERT_TRUE(g.gw->token_check()->Client()->WaitFirst(Context::Background()));
  ASSERT_NE(g.gw->WebPort(), 0);
  EXPECT_EQ(g.gw->ServiceNames(), std::vector<std::string>{"quoits.v1.RobotControl"});
  testing::gateway::ExpectEveryMethodRefused({.grpc_port = g.gw->GrpcPort(),
                                              .web_port = g.gw->WebPort(),
                                              .services = g.gw->ServiceNames(),
                                              .proto_dirs = {TARVO_QUOITS_PROTO_DIR},
                                              .proto_files = {"quoits.proto"}},
                                             testing::gateway::BadTokens(g.idp));
  EXPECT_EQ(g.out->count("connect start"), 0u);
  EXPECT_EQ(g.out->count("call start"), 0u);
  EXPECT_EQ(g.out->count("status called"), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::control_gateway
