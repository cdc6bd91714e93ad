// The command gateway as a component: its settings, the token check in
// front of the relay, and one receiver table for every command gateway.
#include "internal/components/int/command-gateway/component.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "testing/gateway/identity_provider.h"
#include "testing/gateway/method_walk.h"
#include "tusker/server/server.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::command_gateway {
namespace {

using namespace std::chrono_literals;
namespace pb = tusker::server::pb;
using Metadata = std::vector<std::pair<std::string, std::string>>;

types::v1::ComponentConfig Config(nlohmann::json settings) {
  types::v1::ComponentConfig config;
  config.ID = kKind;
  config.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
  return config;
}

struct Gateway {
  explicit Gateway(const testing::gateway::IdentityProvider& idp) {
    EXPECT_TRUE(gw->SetConfig(Config({{"address", "127.0.0.1:0"}, {"authAddress", idp.url()}})));
    EXPECT_TRUE(gw->Start(Context::Background()));
    EXPECT_EQ(gw->State(), types::v1::ComponentStarted);
    EXPECT_TRUE(gw->token_check()->Client()->WaitFirst(Context::Background()));
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(gw->GrpcPort()), grpc::InsecureChannelCredentials());
  }
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<C> gw = std::make_unique<C>(
      gateway::FrameOptions{.root_log = logging::Root().with_output(out).with_level(logging::Severity::kTrace)});
  std::shared_ptr<grpc::Channel> channel;
};

void Identify(grpc::ClientContext& call, const Metadata& md) {
  call.set_deadline(std::chrono::system_clock::now() + 30s);
  for (const auto& [k, v] : md) {
    call.AddMetadata(k, v);
  }
}

TEST(CommandGateway, SettingsAndReceiverKind) {
  C gw;
  EXPECT_TRUE(gw.IsReceiver());
  for (const nlohmann::json& settings : {nlohmann::json::object(), nlohmann::json{{"address", 7000}}}) {
    auto configured = gw.SetConfig(Config(settings));
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().what(), "address must be set for the teleop gateway component");
  }
}

// The start's own checks, in their order, each leaving the component failed
// without starting anything; a web endpoint that is set starts with its line.
TEST(CommandGateway, StartRefusesAMisconfiguredGateway) {
  struct Case {
    std::optional<nlohmann::json> settings;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "attempted to start misconfigured component: component has not been configured"},
      {nlohmann::json{{"address", "127.0.0.1:0"}, {"webGateway", true}, {"webAddress", ""}},
       "attempted to start misconfigured component: webAddress is empty, but webGateway is enabled"},
      {nlohmann::json{{"address", "127.0.0.1:0"}, {"webGateway", true}, {"webAddress", "127.0.0.1:0"},
                      {"authenticate", false}},
       nullptr},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<logging::MemoryOutput>();
    C gw(gateway::FrameOptions{.root_log = logging::Root().with_output(out).with_level(logging::Severity::kTrace)});
    if (c.settings) {
      ASSERT_TRUE(gw.SetConfig(Config(*c.settings)));
    }
    auto started = gw.Start(Context::Background());
    if (c.error == nullptr) {
      ASSERT_TRUE(started);
      EXPECT_EQ(gw.State(), types::v1::ComponentStarted);
      EXPECT_NE(gw.WebPort(), 0);
      EXPECT_EQ(out->count("started web server"), 1u);
      ASSERT_TRUE(gw.Stop());
      EXPECT_EQ(out->count("stopped command gateway"), 1u);
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().what(), c.error);
    EXPECT_EQ(gw.State(), types::v1::ComponentFailed);
    EXPECT_EQ(out->count("starting command gateway"), 0u);
    EXPECT_EQ(gw.GrpcPort(), 0);
  }
}

TEST(CommandGateway, TwoGatewaysReachOneReceiverBehindTheTokenCheck) {
  testing::gateway::IdentityProvider idp;
  Gateway one(idp);
  Gateway two(idp);
  const Metadata robot{{"authorization", idp.RobotToken("p1", "r1")}, {"r-p", "p1"}, {"r-cs", "r1"}};

  grpc::ClientContext registration;
  Identify(registration, robot);
  auto receiver = pb::CommandReceiver::NewStub(one.channel)->RegisterReceiver(&registration);
  auto stub = pb::Command::NewStub(two.channel);
  pb::CommandRequest request;
  request.set_reslevel(pb::RESULT_ONLY);
  request.set_deadlinems(std::numeric_limits<std::uint64_t>::max());
  {
    grpc::ClientContext call;
    Identify(call, {{"r-p", "p1"}, {"r-cs", "r1"}});
    auto refused = stub->CallCommand(&call, request);
    pb::ResponseChannelMessage m;
    EXPECT_FALSE(refused->Read(&m));
    EXPECT_EQ(refused->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  // The registration is filed in the process's one table.
  auto shared = tusker::server::ReceiverManager::Shared(logging::Nop());
  (void)::tarvo::testing::Eventually([&] { return shared->GetReceiverBridge("p1", "r1") != nullptr; }, ::tarvo::testing::kTestWait);
  ASSERT_NE(shared->GetReceiverBridge("p1", "r1"), nullptr);
  grpc::ClientContext call;
  Identify(call, robot);
  request.set_txid("through-two");
  auto caller = stub->CallCommand(&call, request);
  pb::RequestChannelMessage got;
  do {
    ASSERT_TRUE(receiver->Read(&got));
  } while (!got.has_commandrequest());
  EXPECT_EQ(got.commandrequest().txid(), "through-two");
  pb::ResponseChannelMessage result;
  result.mutable_commandresponse()->set_txid("through-two");
  result.mutable_commandresponse()->mutable_result()->set_status(pb::COMPLETE_SUCCESS);
  ASSERT_TRUE(receiver->Write(result));
  pb::ResponseChannelMessage answer;
  ASSERT_TRUE(caller->Read(&answer));
  EXPECT_EQ(answer.commandresponse().txid(), "through-two");
  EXPECT_TRUE(answer.commandresponse().has_result());
  EXPECT_TRUE(caller->Finish().ok());

  // Stopping the gateway ends the registration, which leaves the table.
  ASSERT_TRUE(one.gw->Stop());
  (void)receiver->Finish();
  (void)::tarvo::testing::Eventually([&] { return shared->GetReceiverBridge("p1", "r1") == nullptr; }, ::tarvo::testing::kTestWait);
  EXPECT_EQ(shared->GetReceiverBridge("p1", "r1"), nullptr);
}

// Every method of both command services, over gRPC (grpc-js) and gRPC-Web
// (connect-node, and the hand-framed client for the streaming requests), is
// refused without a valid token, before any relay code.
TEST(CommandGateway, EveryMethodOfItsServicesRefusesABadTokenOverBothTransports) {
  testing::gateway::IdentityProvider idp;
  auto out = std::make_shared<logging::MemoryOutput>();
  C gw(gateway::FrameOptions{.root_log = logging::Root().with_output(out).with_level(logging::Severity::kTrace)});
  ASSERT_TRUE(gw.SetConfig(Config(
      {{"address", "127.0.0.1:0"}, {"authAddress", idp.url()}, {"webGateway", true}, {"webAddress", "127.0.0.1:0"}})));
  ASSERT_TRUE(gw.Start(Context::Background()));
  ASSERT_TRUE(gw.token_check()->Client()->WaitFirst(Context::Background()));
  ASSERT_NE(gw.WebPort(), 0);
  EXPECT_EQ(gw.ServiceNames(), (std::vector<std::string>{"tusker.v1.Command", "tusker.v1.CommandReceiver"}));
  testing::gateway::ExpectEveryMethodRefused({.grpc_port = gw.GrpcPort(),
                                              .web_port = gw.WebPort(),
                                              .services = gw.ServiceNames(),
                                              .proto_dirs = {TARVO_TUSKER_PROTO_DIR},
                                              .proto_files = {"tusker.v1.proto"}},
                                             testing::gateway::BadTokens(idp));
  EXPECT_EQ(out->count("RegisterReceiver called"), 0u);
  EXPECT_EQ(out->count("CallCommand called"), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::command_gateway
