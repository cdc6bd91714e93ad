// The agent's stub, its plug-in-side server and its callback service against
// an independent peer in Node (testdata/plugin_peer.js on @grpc/grpc-js and
// @grpc/proto-loader, from the cache scripts/install-deps fills), loading the
// schema files themselves.
#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/common/broker_test_util.h"
#include "agentkit/common/client.h"
#include "agentkit/common/plugin_test_util.h"
#include "agentkit/common/server.h"
#include "agentkit/proto/componentpb/server_base.h"
#include "internal/shared/process/process.h"
#include "testing/support/peer_cache.h"

namespace tarvo::common {
namespace {

using nlohmann::json;

std::string ModulesDir() { return ::tarvo::testing::PeerCacheDir() + "/grpc-peers/node_modules"; }

// The peer's process and its output, read a line at a time.
class Peer {
 public:
  static std::unique_ptr<Peer> Start(std::vector<std::string> args) {
    const std::string modules = ModulesDir();
    for (const char* package : {"@grpc/grpc-js", "@grpc/proto-loader"}) {
      if (!std::filesystem::exists(modules + "/" + package)) {
        ADD_FAILURE() << "the npm package " << package << " is not installed in " << modules
                      << ": run scripts/install-deps";
        return nullptr;
      }
    }
    std::vector<std::string> argv = {"/usr/bin/env", "NODE_PATH=" + modules, "node", TARVO_PLUGIN_PEER_SCRIPT,
                                     TARVO_PLUGIN_PROTO_DIR};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = process::Process::Start(
        {.Argv = argv, .Stdin = process::Stream::kPipe, .Stdout = process::Stream::kPipe,
         .Stderr = process::Stream::kInherit});
    if (!child) {
      ADD_FAILURE() << child.error().what();
      return nullptr;
    }
    auto peer = std::unique_ptr<Peer>(new Peer());
    peer->process_ = std::move(*child);
    peer->stdin_ = peer->process_->TakeStdin();
    peer->stdout_ = peer->process_->TakeStdout();
    return peer;
  }

  // The next line of output, or nothing after 20 s or at its end.
  std::optional<std::string> Line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      pollfd fd{stdout_.get(), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = read(stdout_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next request echo of the serving peer for rpc.
  json Request(const std::string& rpc) {
    while (auto line = Line()) {
      auto echo = json::parse(*line, nullptr, false);
      if (echo.is_object() && echo.value("rpc", "") == rpc) {
        return echo["request"];
      }
    }
    ADD_FAILURE() << "the peer did not report " << rpc;
    return json();
  }

  // Ends a serving peer (its input closes) and waits for it.
  void End() {
    stdin_.reset();
    (void)process_->Wait();
  }

 private:
  Peer() = default;
  std::unique_ptr<process::Process> process_;
  process::Fd stdin_;
  process::Fd stdout_;
  std::string buffer_;
};

TEST(PluginPeer, AgentClientAgainstANodePlugin) {
  auto peer = Peer::Start({"serve"});
  ASSERT_NE(peer, nullptr);
  const auto listening = peer->Line();
  ASSERT_TRUE(listening && listening->rfind("listening ", 0) == 0) << listening.value_or("no output");
  const std::string port = listening->substr(10);
  auto client = std::make_unique<GRPCClient>(
      grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials()), nullptr,
      std::make_shared<testing::FakeProcess>(), nullptr);
  const Context ctx;

  EXPECT_TRUE(client->Start(ctx));
  EXPECT_EQ(client->State(ctx), types::v1::ComponentStarted);
  EXPECT_EQ(client->ComponentID(ctx), "node-kind");
  EXPECT_EQ(client->Destination(ctx), "") << "a failed Destination answers an empty text";

  types::v1::ComponentConfig config;
  config.ID = "plugin";
  config.Settings = std::make_shared<const json>(json::parse(R"({"port": 8080, "name": "n"})"));
  ASSERT_TRUE(client->SetConfig(ctx, config));
  auto settings = peer->Request("SetConfig")["settings"]["interface_map"];
  EXPECT_EQ(settings["port"]["dbl"], 8080);
  EXPECT_EQ(settings["port"]["fields"], "dbl");
  EXPECT_EQ(settings["name"]["str"], "n");

  // The bare query in one registration, the wrapper in the other, as the
  // peer decodes them from the schema.
  const types::TreelikeQuery query{.Type = 1, .Data = std::make_shared<const json>(json{{"path", "x"}})};
  client->RegisterServiceDefinitionsCB(ctx, {"node", "services", 77}, query, [](auto&&...) {});
  auto services = peer->Request("RegisterServiceDefinitionsCB");
  EXPECT_EQ(services["query"]["type"], 1);
  EXPECT_EQ(services["query"]["data"]["interface_map"]["path"]["str"], "x");
  EXPECT_EQ(services["cb_key"]["callback_name"], "services");
  EXPECT_NE(services["cb_key"].value("call_back_id", 0), 77) << "the registry's id, not the caller's";
  client->RegisterSourceDefinitionsCB(ctx, {"node", "sources", 0}, query, [](auto&&...) {});
  auto sources = peer->Request("RegisterSourceDefinitionsCB");
  EXPECT_EQ(sources["query"]["query"]["type"], 1);
  EXPECT_EQ(sources["query"]["query"]["data"]["interface_map"]["path"]["str"], "x");

  // The bare map of GetSourceDefinitions.
  const auto definitions = client->GetSourceDefinitions(ctx, query);
  ASSERT_EQ(definitions.size(), 2u);
  EXPECT_EQ(definitions.at("gone"), nullptr);
  ASSERT_NE(definitions.at("t"), nullptr);
  EXPECT_EQ(definitions.at("t")->Hash(), "h6");
  EXPECT_EQ(definitions.at("t")->CalculateHash(), "h6");
  EXPECT_EQ(definitions.at("t")->Depth(), 2);
  EXPECT_TRUE(definitions.at("t")->Children().empty());
  auto [service, found] = client->GetCallableDefinition(ctx, "x");
  EXPECT_EQ(service, nullptr);
  EXPECT_TRUE(found);

  auto message = types::NewControlMessageAtTimeFromTopic("go", {}, types::TimePoint(std::chrono::seconds(3)),
                                                         "c.p/arm/move", "tx");
  ASSERT_TRUE(client->HandleControlWithAck(ctx, message, {"node", "HandleControl", 3}));
  auto control = peer->Request("HandleControlWithAck");
  EXPECT_EQ(control["end_point"], "c.p/arm/move");
  EXPECT_EQ(control["cb_key"]["call_back_id"], 3);
  EXPECT_EQ(control["created"]["seconds"], 3);

  time::TimeSyncManagerParameters params;
  params.ClockOffset = std::chrono::nanoseconds(5);
  params.TimeSyncPeriod = std::chrono::seconds(1);
  ASSERT_TRUE(client->UpdateTimeSyncManager(ctx, params));
  auto clock = peer->Request("UpdateTimeSyncManager");
  EXPECT_EQ(clock["offset"], 5);
  EXPECT_EQ(clock["time_sync_period"], 1'000'000'000);
  EXPECT_FALSE(clock.contains("unhealthy_time_sync_period"));
  EXPECT_FALSE(clock.contains("healthy_time_sync_period"));

  auto request = std::make_shared<types::DefaultCallableRequest>(std::make_shared<types::TarvoURI>(), "", "tx-5",
                                                                 std::map<std::string, std::string>{},
                                                                 types::TimePoint());
  auto none = client->HandleCall(ctx, "none", request);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "plugin ended the call without a response");
  for (const auto& [name, count] : std::vector<std::pair<std::string, std::size_t>>{{"one", 1}, {"many", 3}}) {
    auto queue = client->HandleCall(ctx, name, request);
    ASSERT_TRUE(queue) << name << ": " << queue.error().what();
    std::vector<types::CallableResponse> got;
    while (auto r = (*queue)->receive()) {
      got.push_back(*r);
    }
    ASSERT_EQ(got.size(), count) << name;
    EXPECT_EQ(got.front().Msg, "r0");
    EXPECT_EQ(got.front().TxID, "tx-5");
    EXPECT_EQ(got.back().Status, types::CallableStatusSuccess);
  }
  auto refused = client->HandleCall(ctx, "refuse", request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "refused by node");
  EXPECT_EQ(peer->Request("HandleCall")["callable"], "none");

  client->RemoveFiledCallbacks();
  client.reset();
  peer->End();
}

TEST(PluginPeer, NodeAgentAgainstThePluginServer) {
  auto component = std::make_shared<testing::FakeComponent>();
  component->by_name["none"] = {};
  component->by_name["one"] = {{.Status = types::CallableStatusSuccess, .Payload = "p0", .TxID = "tx-1"}};
  component->by_name["many"] = {{.Status = types::CallableStatusProgress, .Msg = "ack"},
                                {.Status = types::CallableStatusSuccess, .Payload = "a"},
                                {.Status = types::CallableStatusSuccess, .Payload = "b"}};
  GRPCServer plugin(component, std::make_shared<testing::NoBroker>(), logging::Nop());
  componentpb::ComponentServicesBase base;
  int port = 0, base_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(plugin.Service());
  auto server = builder.BuildAndStart();
  grpc::ServerBuilder base_builder;
  base_builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &base_port);
  base_builder.RegisterService(&base);
  auto base_server = base_builder.BuildAndStart();

  auto peer = Peer::Start({"drive-component", std::to_string(port), std::to_string(base_port)});
  ASSERT_NE(peer, nullptr);
  const auto line = peer->Line();
  ASSERT_TRUE(line);
  const json out = json::parse(*line);
  peer->End();

  EXPECT_EQ(out["state"]["reply"], json::object()) << "a stopped component's state travels as an empty message";
  EXPECT_EQ(component->key.CallbackName, "sources");
  EXPECT_EQ(component->key.CallbackID, 6);
  EXPECT_EQ(component->query.Type, 1u);
  EXPECT_EQ(*component->query.Data, (json{{"path", "b/*"}}));
  EXPECT_TRUE(out["sources"]["reply"]["source_definition_map"].contains("t"));
  EXPECT_EQ(out["sources"]["reply"]["source_definition_map"]["gone"]["is_nil"], true);
  EXPECT_EQ(out["services"]["reply"]["out"]["service_definition_map"]["gone"]["is_nil"], true);

  EXPECT_EQ(out["none"]["responses"].size(), 0u);
  EXPECT_EQ(out["none"]["code"], 0);
  EXPECT_EQ(out["one"]["responses"].size(), 1u);
  EXPECT_EQ(out["one"]["responses"][0]["payload"], "p0");
  ASSERT_EQ(out["many"]["responses"].size(), 3u);
  EXPECT_EQ(out["many"]["responses"][0]["status"], 2);
  EXPECT_EQ(out["many"]["responses"][2]["payload"], "b");
  ASSERT_EQ(out["refused"]["responses"].size(), 1u);
  EXPECT_EQ(out["refused"]["responses"][0]["status"], 1);
  EXPECT_EQ(out["refused"]["responses"][0]["msg"], "refused by the component");
  EXPECT_EQ(out["refused"]["details"], "refused by the component");
  EXPECT_NE(out["refused"]["code"], 0);

  for (const char* method : {"Start", "SetConfig", "GetSourceDefinitions", "StopPlugin", "HandleCall"}) {
    EXPECT_EQ(out["unimplemented"][method]["code"], 12) << method;
    EXPECT_EQ(out["unimplemented"][method]["details"], std::string("method ") + method + " not implemented");
  }
  component->tasks.stop();
  server->Shutdown();
  base_server->Shutdown();
}

TEST(PluginPeer, NodePluginCallsTheCallbackService) {
  common::testing::LoopbackBroker broker;
  auto registered = callbackspb::RegisterCallbackServerWithBroker(broker, logging::Nop());

  std::vector<std::string> seen;
  std::mutex mu;
  callbackspb::CallbackMapKey state{.PluginName = "node", .CallbackName = "state"};
  callbackspb::EmplaceStateCallback(state, [&](const std::string& address, types::v1::ComponentState s) {
    const std::lock_guard lock(mu);
    seen.push_back("state " + address + " " + std::to_string(s));
  });
  callbackspb::CallbackMapKey sources{.PluginName = "node", .CallbackName = "sources"};
  callbackspb::EmplaceSourceDefinitionCallback(
      sources, [&](const std::string& name, const std::string& address, const types::SourceDefinitionMap& defs) {
        const std::lock_guard lock(mu);
        seen.push_back("sources " + name + " " + address + " " + std::to_string(defs.size()) +
                       (defs.at("gone") == nullptr ? " gone" : ""));
      });
  callbackspb::CallbackMapKey ack{.PluginName = "node", .CallbackName = "HandleControl"};
  callbackspb::EmplaceControlAckCallback(ack, [&](const types::ControlAck& a) -> Status {
    const std::lock_guard lock(mu);
    seen.push_back("ack " + a.TxID + " " + a.Message);
    return Fail("the waiter has gone");
  });
  const auto filed = callbackspb::CountCallbacks();
  auto key_json = [](const callbackspb::CallbackMapKey& k) {
    return json{{"plugin_name", k.PluginName}, {"callback_name", k.CallbackName}, {"call_back_id", k.CallbackID}};
  };
  const json keys = {{"state", key_json(state)}, {"sources", key_json(sources)}, {"ack", key_json(ack)}};

  auto peer = Peer::Start({"drive-callbacks", std::to_string(broker.Port(registered.broker_id)), keys.dump()});
  ASSERT_NE(peer, nullptr);
  const auto line = peer->Line();
  ASSERT_TRUE(line);
  const json out = json::parse(*line);
  peer->End();

  for (const char* call : {"stored", "unknown", "sources", "failing"}) {
    EXPECT_EQ(out[call]["reply"], json::object()) << call << " is answered with Empty: " << out[call].dump();
  }
  {
    const std::lock_guard lock(mu);
    EXPECT_THAT(seen, ::testing::ElementsAre("state /node-1 2", "sources sources /node-1 2 gone", "ack tx-9 nope"));
  }
  EXPECT_EQ(callbackspb::CountCallbacks().control_ack, filed.control_ack - 1) << "the final acknowledgement ends it";
  callbackspb::RemoveStateCallback(state);
  callbackspb::RemoveSourceDefinitionCallback(sources);
}

}  // namespace
}  // namespace tarvo::common
