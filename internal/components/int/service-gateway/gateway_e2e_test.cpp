// The service gateway on the agent, pushed as a group document like any
// component, with the token check against the test's identity provider:
// grpc-js receivers and callers, connect-node's gRPC-Web calls as a
// browser's, reflection and health, all peers of another implementation on
// loopback.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/agent_harness.h"
#include "testing/gateway/agent_site.h"
#include "testing/gateway/identity_provider.h"
#include "testing/gateway/node_peer.h"
#include "testing/kinds/echo/definition.h"
#include "testing/support/network_namespace.h"
#include "testing/support/peer_cache.h"
#include "internal/shared/http/test_server.h"
#include "protoshelf/placemat/v1/placemat.grpc.pb.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::service_gateway {
namespace {

using nlohmann::json;
namespace pb = ::placemat::v1;
using tarvo::testing::gateway::GrpcPeersInstalled;
using tarvo::testing::gateway::NodeModules;
using tarvo::testing::gateway::NodePeer;
using tarvo::testing::gateway::ReservedPort;
using tarvo::testing::gateway::StartAgent;

// A reserved port whose next port is free as well (the health server's),
// kept bound while the object lives.
struct PortPair {
  std::unique_ptr<ReservedPort> held;
  int port = 0;
  // Tries up to 50 candidates. A rejected one is released at the end of its turn, so only the
  // accepted port stays bound; if none fits, port remains 0, which the caller has to check.
  PortPair() {
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
      auto candidate = std::make_unique<ReservedPort>();
      const int p = candidate->port();
      // A failed socket gives -1, on which bind fails too, so the candidate is simply rejected.
      const int next = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(p + 1));
      // The upper limit matters: for 65535 the cast above wraps p + 1 to 0, and binding port 0
      // succeeds on whatever port the system picks. The probe is closed straight after, so that a
      // server can later bind p + 1 itself.
      const bool free = p != 0 && p < 65535 && ::bind(next, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      ::close(next);
      if (free) {
        held = std::move(candidate);
        port = p;
      }
    }
  }
};

// An object without "said" counts as having heard nothing, so a comparison reports a mismatch
// instead of throwing.
std::vector<std::string> Said(const json& line) {
  return line.value("said", std::vector<std::string>{});
}

// One Node process runs the checks against the gateway and prints a JSON line for each. The test
// gathers the lines by name while the process runs and judges them after it has exited, so one
// failed expectation does not hide the others.
TEST(ServiceGatewayE2E, GrpcJsAndGrpcWebPeersThroughTheTokenCheck) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  for (const char* package : {"/@grpc/reflection", "/grpc-health-check"}) {
    ASSERT_TRUE(std::filesystem::exists(NodeModules("grpc-peers") + package)) << "run scripts/install-deps";
  }
  const std::string webModules = NodeModules("gateway-peers");
  ASSERT_TRUE(std::filesystem::exists(webModules + "/@connectrpc/connect-node")) << "run scripts/install-deps";
  testing::TempDir dir;
  const std::string descriptors = dir.path() + "/placemat.desc";
  ASSERT_TRUE(testing::gateway::WriteDescriptorSet(descriptors, TARVO_SERVICE_GATEWAY_PROTO_DIR,
                                                   "placemat/v1/placemat.proto"));
  testing::gateway::IdentityProvider idp;
  // The peer looks for the health server at port + 1, so the gRPC port needs a free neighbour. The
  // web port is configured by its own address and needs none.
  PortPair grpcPort;
  ASSERT_NE(grpcPort.port, 0);
  const ReservedPort webHeld;
  const int port = grpcPort.port;
  const int webPort = webHeld.port();
  ASSERT_NE(webPort, 0);

  auto site = StartAgent("robot-site");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->PushSettings({testing::gateway::GatewayItem(
                                     "service-gateway", "gw", port,
                                     {{"authAddress", idp.url()},
                                      {"health", true},
                                      {"webGateway", true},
                                      {"webAddress", "127.0.0.1:" + std::to_string(webPort)}})})
                  .has_value());
  ASSERT_TRUE(site->WaitForState("service-gateway:gw", "running"));

  // rover and other share a callsign but belong to p1 and p2, and the user has p1 alone. The
  // listing further down can therefore show that records of p2 stay hidden from that user.
  const json tokens = {{"rover", idp.RobotToken("p1", "rover")},
                       {"other", idp.RobotToken("p2", "rover")},
                       {"user", idp.Sign(idp.UserClaims({{"p1"}}))}};
  // The token JSON is wrapped in single quotes so that the shell leaves its double quotes intact.
  // NODE_PATH joins both module trees with a colon. The arguments are positional, so the script
  // and this list must change together.
  NodePeer peer(fmt::format("NODE_PATH='{}:{}' node '{}' '{}' /usr/include '{}' 127.0.0.1:{} http://127.0.0.1:{} "
                            "127.0.0.1:{} '{}'",
                            NodeModules("grpc-peers"), webModules, TARVO_SERVICE_GATEWAY_PEER,
                            TARVO_SERVICE_GATEWAY_PROTO_DIR, descriptors, port, webPort, port + 1, tokens.dump()));
  std::map<std::string, json> checks;
  // Ends when Next yields nothing more. A second line with the same check name would replace the
  // first.
  while (auto line = peer.Next()) {
    ASSERT_TRUE(line->is_object()) << peer.output();
    checks[(*line)["check"].get<std::string>()] = *line;
    // This has to happen inside the loop: the peer is still running with its Watch stream open,
    // and the NOT_SERVING it later reports under "watched" needs the gateway to stop in the
    // meantime.
    if ((*line)["check"] == "watching") {
      // The gateway stops: the health watcher sees it.
      ASSERT_TRUE(site->PushSettings(json::array(), "2").has_value());
    }
  }
  ASSERT_EQ(peer.Close(), 0) << peer.output();
  // The lookups below use [], which adds a null for a missing name. Testing for "done" first shows
  // that the peer got to its end.
  ASSERT_TRUE(checks.contains("done")) << peer.output();

  EXPECT_EQ(checks["no-token"]["code"], 16) << "Unauthenticated";
  // Compared as an ordered list, so a result that overtakes an ack or the return fails as well.
  EXPECT_EQ(Said(checks["grpc-call"]),
            (std::vector<std::string>{"ack:g1", "ack:g1", "return:g1", "result:g1"}));
  EXPECT_EQ(checks["web-call"]["code"], 0) << checks["web-call"].dump();
  EXPECT_EQ(Said(checks["web-call"]), (std::vector<std::string>{"ack:w1:2", "ack:w1:0", "return:w1:echo:ping:w1",
                                                                "result:w1:0"}));
  EXPECT_EQ(checks["web-calls"]["code"], 0) << checks["web-calls"].dump();
  // Eight is twice the four entries of the single web-call above. Only the count is compared, so
  // the answers of different calls may come in any order.
  EXPECT_EQ(Said(checks["web-calls"]).size(), 8U) << checks["web-calls"].dump();
  EXPECT_EQ(checks["web-no-token"]["code"], 16) << checks["web-no-token"].dump();
  EXPECT_EQ(checks["web-foreign"]["code"], 16) << checks["web-foreign"].dump();
  // A missing token and a foreign project both give code 16, so the message is what shows that
  // this call was refused for its project.
  EXPECT_EQ(checks["web-foreign"]["message"], "Unauthorised to perform service call for the project");

  EXPECT_EQ(checks["web-cancel"]["code"], 0) << checks["web-cancel"].dump();
  EXPECT_EQ(Said(checks["web-cancel"]), (std::vector<std::string>{"ack:c1:2"}));
  // A single cancel of an unknown transaction fails the whole call with 3, whereas the batch in
  // web-cancels ends with 0 and acknowledges each uid it names.
  EXPECT_EQ(checks["web-cancel-unknown"]["code"], 3) << "InvalidArgument";
  EXPECT_EQ(checks["web-cancel-unknown"]["message"], "invalid transaction id");
  EXPECT_EQ(checks["web-cancels"]["code"], 0) << checks["web-cancels"].dump();
  EXPECT_EQ(Said(checks["web-cancels"]), (std::vector<std::string>{"ack:c1:2", "ack:nope:2"}));
  // Two entries for c1, matching the two cancels acknowledged for it above; "nope" was
  // acknowledged but does not appear here.
  EXPECT_EQ(checks["cancelled"]["uids"], json::array({"c1", "c1"}));
  // A user of p1 sees p1's receiver, not p2's.
  EXPECT_EQ(checks["web-list"]["records"], json::array({"p1/rover/main"})) << checks["web-list"].dump();

  // Reflection: the older stream needs no token, the newer one does.
  EXPECT_EQ(checks["reflection-v1alpha"]["code"], 0) << checks["reflection-v1alpha"].dump();
  // Kept for the comparison with the newer version below. The loop only asks that these four names
  // are present, so the gateway may list others too.
  const json services = checks["reflection-v1alpha"]["services"];
  for (const char* service : {"placemat.v1.ServiceReceiver", "placemat.v1.ServiceCaller",
                              "placemat.v1.WebServiceCaller", "grpc.reflection.v1alpha.ServerReflection"}) {
    EXPECT_NE(std::find(services.begin(), services.end(), service), services.end()) << services.dump();
  }
  EXPECT_EQ(checks["reflection-v1"]["code"], 16) << checks["reflection-v1"].dump();
  EXPECT_EQ(checks["reflection-v1-token"]["code"], 0) << checks["reflection-v1-token"].dump();
  // Array equality is ordered: both versions must list the same names in the same sequence.
  EXPECT_EQ(checks["reflection-v1-token"]["services"], services);
  EXPECT_EQ(checks["health"]["code"], 0) << checks["health"].dump();
  EXPECT_EQ(checks["health"]["status"], "SERVING");
  // The first status is the one the stream opened with, the second comes from the settings push
  // made in the loop. A stream that ended without writing its last change would show SERVING
  // alone.
  EXPECT_EQ(checks["watched"]["statuses"], json::array({"SERVING", "NOT_SERVING"})) << checks["watched"].dump();
}

// Agents of this tree behind a gateway without the token check: one
// agent's "service-receiver" offers the "echo" kind's service, and a
// gRPC-Web call of connect-node reaches it.
TEST(ServiceGatewayE2E, AGrpcWebCallReachesAnAgentsServiceThroughAnOpenGateway) {
  const std::string webModules = NodeModules("gateway-peers");
  ASSERT_TRUE(std::filesystem::exists(webModules + "/@connectrpc/connect-node")) << "run scripts/install-deps";
  testing::TempDir dir;
  const std::string descriptors = dir.path() + "/placemat.desc";
  ASSERT_TRUE(testing::gateway::WriteDescriptorSet(descriptors, TARVO_SERVICE_GATEWAY_PROTO_DIR,
                                                   "placemat/v1/placemat.proto"));
  // Locals are destroyed in reverse order, so reservations declared before the agents outlast the
  // agents that use the ports.
  const ReservedPort portHeld;
  const ReservedPort webHeld;
  const int port = portHeld.port();
  const int webPort = webHeld.port();
  ASSERT_TRUE(port != 0 && webPort != 0);
  auto site = StartAgent("robot-site");
  // The echo kind is handed to this agent and not to the site, so an echoed answer shows that the
  // call travelled through the gateway to the other agent.
  auto robot = StartAgent("robot-served", {.kinds = {echo::Definition()}});
  ASSERT_TRUE(site && robot);
  json open = testing::gateway::OpenWebSettings(webPort);
  open["authAddress"] = "http://127.0.0.1:1/jwks";  // unused without the check, but always asked for
  ASSERT_TRUE(
      site->PushSettings({testing::gateway::GatewayItem("service-gateway", "open", port, open)}).has_value());
  ASSERT_TRUE(site->WaitForState("service-gateway:open", "running"));
  // Pushed only after the gateway is running, so that the receiver finds something to register
  // with. Its address is the gateway's gRPC port, while the Node caller below uses the web port.
  ASSERT_TRUE(robot
                  ->PushSettings({{{"id", "echo"}, {"enabled", true}, {"settings", {{"prefix", "> "}}}},
                                  {{"id", "service-receiver"},
                                   {"enabled", true},
                                   {"settings", {{"name", "rx"}, {"address", "127.0.0.1:" + std::to_string(port)}}}}})
                  .has_value());
  ASSERT_TRUE(robot->WaitForState("service-receiver:rx", "running"));
  NodePeer peer(fmt::format("NODE_PATH='{}' node '{}' '{}' http://127.0.0.1:{} '{}' robot-served hi", webModules,
                            TARVO_SERVICE_GATEWAY_WEB_ECHO_PEER, descriptors, webPort,
                            testing::AgentHarness::kProject));
  // The exit code is tested before the line itself, so a peer that dies early fails with its
  // output shown rather than with an empty line.
  auto line = peer.Next();
  ASSERT_EQ(peer.Close(), 0) << peer.output();
  ASSERT_TRUE(line && line->is_object()) << peer.output();
  EXPECT_EQ((*line)["code"], 0) << line->dump();
  // The peer is given "hi" and echo was set up with the prefix "> ", hence "> hi", followed by the
  // result.
  EXPECT_EQ((*line)["said"], json::array({"> hi", "result:0"})) << line->dump();
}

// A browser: a page of another origin calls CallService through the
// gateway's web endpoint with a user's token; Chromium sends the preflight
// and reads the streamed answers.
TEST(ServiceGatewayE2E, ChromiumOnAPageOfAnotherOriginCallsAService) {
  if (!testing::InOwnNetworkNamespace()) {
    return;  // ran again inside a namespace of its own
  }
  const std::string modules = testing::PeerCacheDir() + "/webrtc-peers/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/playwright-core")) << "run scripts/install-deps";
  ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "chromium is not installed: run scripts/install-deps";
  http::testing::TestServer pages;
  pages.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>page</title>", "text/html");
  });
  pages.Start();
  testing::gateway::IdentityProvider idp;
  const ReservedPort portHeld;
  const ReservedPort webHeld;
  const int port = portHeld.port();
  const int webPort = webHeld.port();
  ASSERT_TRUE(port != 0 && webPort != 0);
  auto site = StartAgent("robot-site");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->PushSettings({testing::gateway::GatewayItem(
                                     "service-gateway", "gw", port,
                                     {{"authAddress", idp.url()},
                                      {"webGateway", true},
                                      {"webAddress", "127.0.0.1:" + std::to_string(webPort)}})})
                  .has_value());
  ASSERT_TRUE(site->WaitForState("service-gateway:gw", "running"));

  const std::string user = idp.Sign(idp.UserClaims({{"p1"}}));
  // Used twice: as gRPC metadata in listed() and as the headers of the browser's request, so both
  // act as the same user.
  const json headers = {{"authorization", user}, {"r-p", "p1"}, {"r-cs", "ops"}, {"r-s", "ui"}};
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  // Returns -1 for a failed call, which keeps "refused or not reachable yet" apart from "no
  // receivers", 0. The first wait below relies on that difference.
  const auto listed = [&] {
    // A ClientContext serves a single call, so each try makes its own and fills in the metadata
    // again.
    grpc::ClientContext call;
    for (const auto& [k, v] : headers.items()) {
      call.AddMetadata(k, v.get<std::string>());
    }
    pb::ReceiverRecords records;
    const bool ok = pb::ServiceCaller::NewStub(channel)->ListKnownReceivers(&call, {}, &records).ok();
    return ok ? records.records_size() : -1;
  };
  // Once the gateway has the key set: a refused registration is not tried again.
  ASSERT_TRUE(testing::Eventually([&] { return listed() == 0; }));

  // The receiver: this test's stream, answering each request with a result.
  grpc::ClientContext rx;
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"r-p", "p1"}, {"r-cs", "rover"}, {"r-s", "main"}, {"authorization", idp.RobotToken("p1", "rover")}}) {
    rx.AddMetadata(k, v);
  }
  auto receiver = pb::ServiceReceiver::NewStub(channel)->RegisterReceiver(&rx);
  std::thread answering([&] {
    pb::RequestChannelMessage got;
    // Read blocks until a message comes and returns false once the stream is over, which is what
    // ends the thread.
    while (receiver->Read(&got)) {
      // Each of the gateway's heartbeats answered: the browser may take
      // longer than the gateway's watchdog to start on a loaded machine.
      if (got.has_heartbeat()) {
        pb::ResponseChannelMessage beat;
        *beat.mutable_heartbeat() = got.heartbeat();
        (void)receiver->Write(beat);
        continue;
      }
      for (const auto& request : got.requests().requests()) {
        // The result carries the uid of its request, which ties it to the call it answers. A
        // message with several requests gets one write for each.
        pb::ResponseChannelMessage result;
        auto* r = result.mutable_responses()->add_responses();
        *r->mutable_uid() = request.uid();
        r->mutable_result()->set_status(pb::COMPLETE_SUCCESS);
        (void)receiver->Write(result);
      }
    }
  });
  // Ends the thread on each way out, since a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process. Declared after rx, receiver and the
  // thread, it is destroyed before them, while all three can still be used.
  struct Joins {
    grpc::ClientContext& rx;
    std::thread& thread;
    ~Joins() {
      // Must come before the join: without the cancel, Read could wait for ever, and the join with
      // it.
      rx.TryCancel();
      thread.join();
    }
  } joins{rx, answering};
  // Waits until the gateway lists the receiver, so the browser's call does not arrive before there
  // is one to take it.
  ASSERT_TRUE(testing::Eventually([&] { return listed() == 1; }));

  pb::ServiceRequest request;
  request.mutable_uid()->set_hash("browser-1");
  // The path repeats what the receiver registered with in its metadata: p1, rover, main.
  auto* path = request.mutable_header()->mutable_source()->mutable_path();
  path->set_project("p1");
  path->set_callsign("rover");
  path->set_subsystem("main");
  const std::string message = request.SerializeAsString();
  // Builds the gRPC-Web frame by hand: one flag byte, left at 0 for an uncompressed message, then
  // the length in four bytes, highest first. A message of 300 bytes, 0x12c, would get the header
  // 00 00 00 01 2c.
  std::string frame(5, '\0');
  frame[1] = static_cast<char>((message.size() >> 24) & 0xff);
  frame[2] = static_cast<char>((message.size() >> 16) & 0xff);
  frame[3] = static_cast<char>((message.size() >> 8) & 0xff);
  frame[4] = static_cast<char>(message.size() & 0xff);
  frame += message;
  std::string hex;
  // JSON strings have to be valid UTF-8, which serialized bytes need not be, so the body travels
  // as hex. Padding to two digits keeps each byte the same width: 5 becomes 05.
  for (const unsigned char c : frame) {
    hex += fmt::format("{:02x}", c);
  }
  const json args = {{"page", "http://localhost:" + std::to_string(pages.port()) + "/"},
                     {"url", "http://127.0.0.1:" + std::to_string(webPort) + "/placemat.v1.WebServiceCaller/CallService"},
                     {"body", hex},
                     {"headers", headers}};
  NodePeer peer(fmt::format("NODE_PATH='{}' node '{}' '{}'", modules, TARVO_SERVICE_GATEWAY_CHROMIUM_PEER, args.dump()));
  auto line = peer.Next();
  EXPECT_EQ(peer.Close(), 0) << peer.output();
  ASSERT_TRUE(line && line->is_object()) << peer.output();
  EXPECT_EQ((*line)["status"], 200) << line->dump();
  EXPECT_EQ((*line)["frames"], 2) << "the gateway's ack and the result: " << line->dump();
  // HTTP status 200 alone does not prove success, as gRPC-Web reports the outcome of the call in
  // the trailer.
  EXPECT_NE((*line)["trailer"].get<std::string>().find("grpc-status:0"), std::string::npos) << line->dump();
}

}  // namespace
}  // namespace tarvo::kinds::service_gateway
