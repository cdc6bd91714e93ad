/*
 * Drives the frame end to end through a small counting member: settings, lifecycle, token
 * refusals, the web endpoint, limits and resource use. Most cases start a Gateway, which ties the
 * member to a test identity provider and a log kept in memory, and call it with RawCall over gRPC
 * and with WebClient over gRPC-Web. Where a call must not reach service code, the member's run
 * counters are checked as well as the status. Some cases hand the calling to Node scripts, a
 * browser or a second run of this program, and judge them by their JSON lines or exit code.
 */
#include "internal/shared/gateway/frame.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <unistd.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "internal/webrtc/testpeers/veth_namespaces.h"
#include "testing/gateway/counter_member.h"
#include "testing/gateway/gatewaytest/v1/counter.grpc.pb.h"
#include "testing/gateway/identity_provider.h"
#include "testing/gateway/node_peer.h"
#include "testing/gateway/web_client.h"
#include "internal/shared/http/test_server.h"
#include "testing/support/log_entries.h"
#include "testing/support/network_namespace.h"
#include "testing/support/peer_cache.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::gateway {
namespace {

using gatewaytest::v1::Answer;
using gatewaytest::v1::Ask;
using testing::Eventually;
using testing::LogEntriesWith;
using testing::gateway::CounterMember;
using testing::gateway::IdentityProvider;
using testing::gateway::WebAnswer;
using testing::gateway::WebClient;
using types::v1::ComponentState;

// The fixed ID is what the "started server" line must carry as its id; it's separate from the
// instance name, which comes from the settings.
types::v1::ComponentConfig Config(nlohmann::json settings) {
  types::v1::ComponentConfig config;
  config.ID = "counter-gateway";
  config.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
  return config;
}

// A gateway of the test schema with its identity provider and its log.
struct Gateway {
  IdentityProvider idp;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // Every level goes into memory, so a line missing from out was either never logged or held back
  // by the component's own level.
  logging::Logger root = logging::Root().with_output(out).with_level(logging::Severity::kTrace);
  std::vector<ComponentState> states;
  // Guards states, which the state callback writes and a test reads at its end.
  std::mutex states_mu;
  std::unique_ptr<CounterMember> gw;  // last: it stops before what its callbacks touch goes

  explicit Gateway(FrameOptions options = {}, bool callback_api = false) {
    // Set before the member is made, because the frame keeps a const copy of its options and would
    // not see a later change.
    options.root_log = root;
    gw = std::make_unique<CounterMember>(options, callback_api);
    // The callback holds this, so a Gateway has to stay where it was made. The mutex member
    // already rules out copying and moving.
    gw->RegisterStateCB("test", [this](const types::v1::ComponentUID&, ComponentState s) {
      const std::lock_guard lock(states_mu);
      states.push_back(s);
    });
  }
  // Port 0 on both addresses lets the system pick free ports, so cases don't collide. The real
  // ones are read from GrpcPort and WebPort after the start.
  nlohmann::json Settings() const {
    return {{"address", "127.0.0.1:0"}, {"webAddress", "127.0.0.1:0"}, {"webGateway", true}, {"authAddress", idp.url()}};
  }
  // Started, and holding the key set unless told not to wait for it (until
  // then every token is refused).
  void Start(const nlohmann::json& settings, bool wait_for_keys = true) {
    // A failed ASSERT returns from this helper only; the calling test goes on with a gateway that
    // isn't running and then fails at its own checks.
    ASSERT_TRUE(gw->SetConfig(Config(settings)));
    ASSERT_TRUE(gw->Start(Context::Background()));
    ASSERT_EQ(gw->State(), types::v1::ComponentStarted);
    // With the check off from the first start there is no key-set client to wait on, so the wait
    // has to be skipped.
    if (wait_for_keys && gw->authenticate()) {
      ASSERT_TRUE(gw->token_check()->Client()->WaitFirst(Context::Background()));
    }
  }
  void Start() { Start(Settings()); }
  std::size_t Lines(std::string_view msg) const { return LogEntriesWith(*out, msg).size(); }

  std::shared_ptr<grpc::Channel> Channel(const std::string& host = "127.0.0.1") const {
    grpc::ChannelArguments args;
    // -1 lifts the client's own limits. Without it the default receive limit of 4 MB would refuse
    // large answers in the client, and the limit tests would not measure the server.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    return grpc::CreateCustomChannel(host + ":" + std::to_string(gw->GrpcPort()), grpc::InsecureChannelCredentials(),
                                     args);
  }
  // The token is issued for p1 and cs1, and the two metadata values repeat them. All three have to
  // agree: a token for p2 with these values is refused.
  std::vector<std::pair<std::string, std::string>> RobotHeaders() {
    return {{"authorization", idp.RobotToken("p1", "cs1")}, {"r-p", "p1"}, {"r-cs", "cs1"}};
  }
};

// One call of any kind through the generic stub: one empty message, then
// the half-close; the answers counted and the status kept.
class RawCall : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // On the wire each gRPC method is a stream, so one bidirectional call can stand for all four
  // kinds. An empty message parses as any protobuf message with default fields, so it's valid
  // input for every method.
  RawCall(grpc::GenericStub& stub, const std::string& method,
          const std::vector<std::pair<std::string, std::string>>& metadata) {
    for (const auto& [k, v] : metadata) {
      context_.AddMetadata(k, v);
    }
    // Bounds Wait: a call the server never finishes ends with a deadline error instead of hanging
    // the test.
    context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::Slice empty("");
    out_ = grpc::ByteBuffer(&empty, 1);
    stub.PrepareBidiStreamingCall(&context_, method, grpc::StubOptions(), this);
    // The first write and read are queued before StartCall and begin with it. out_ and in_ are
    // members because gRPC uses them until the matching callback has come.
    StartWrite(&out_);
    StartRead(&in_);
    StartCall();
  }
  // Blocks until OnDone has set the status. It can be called only once per object, since a promise
  // gives out its future a single time.
  grpc::Status Wait() { return done_.get_future().get(); }
  // The half-close follows the single write whatever its result, because a method that reads a
  // client stream may answer only once that stream has ended.
  void OnWriteDone(bool /*ok*/) override { StartWritesDone(); }
  // Each answer asks for the next. A false ok means no more messages will come, so the chain ends
  // there and OnDone brings the status.
  void OnReadDone(bool ok) override {
    if (ok) {
      ++answers;
      StartRead(&in_);
    }
  }
  void OnDone(const grpc::Status& status) override { done_.set_value(status); }
  std::atomic<int> answers{0};

 private:
  grpc::ClientContext context_;
  grpc::ByteBuffer out_, in_;
  std::promise<grpc::Status> done_;
};

grpc::Status Raw(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                 const std::vector<std::pair<std::string, std::string>>& metadata) {
  grpc::GenericStub stub(channel);
  RawCall call(stub, method, metadata);
  return call.Wait();
}

// Every method of every service the gateway serves, from the descriptors.
std::vector<std::string> EveryMethod(const Frame& gw) {
  // Gives paths such as "/gatewaytest.v1.Counter/Unary". The walk starts from the names the frame
  // registered, so a method added to the schema is covered without a change here. ServiceNames is
  // empty after a stop, so the gateway has to be running.
  std::vector<std::string> methods;
  for (const auto& name : gw.ServiceNames()) {
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
    EXPECT_NE(service, nullptr) << name;
    // A service without a descriptor has already failed the expectation above; the null test in
    // the condition only keeps the loop from using it.
    for (int i = 0; service != nullptr && i < service->method_count(); ++i) {
      methods.push_back("/" + service->full_name() + "/" + service->method(i)->name());
    }
  }
  return methods;
}

// Each row gets a fresh Gateway, so neither an earlier address nor an earlier log line can satisfy
// its checks. After the table, one gateway is configured twice to show what carries over.
TEST(FrameSettingsTest, SettingsAndTheirChecks) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    const char* error;        // nullptr: configured
    const char* logged;       // the error line
    const char* web_address;  // when configured
  };
  // The number 7000 is refused like a missing address because only strings count. An empty or
  // senseless webAddress is accepted here, since it isn't parsed until the web endpoint listens.
  const Case cases[] = {
      {"no address", nlohmann::json::object(), "address must be set for the counter gateway component",
       "address must be set for the counter gateway component", nullptr},
      {"a number", {{"address", 7000}}, "address must be set for the counter gateway component",
       "address must be set for the counter gateway component", nullptr},
      {"no port", {{"address", "gw.local"}}, "invalid port \"\"", "could not parse port", nullptr},
      {"a port that is no number", {{"address", "gw.local:http"}}, nullptr, nullptr, nullptr},
      {"all interfaces", {{"address", "0.0.0.0:7000"}}, nullptr, nullptr, "0.0.0.0:7001"},
      {"IPv6", {{"address", "[::1]:7000"}}, nullptr, nullptr, "[::1]:7001"},
      {"empty web address", {{"address", "0.0.0.0:7000"}, {"webAddress", ""}, {"webGateway", true}}, nullptr, nullptr,
       ""},
      {"web address as given", {{"address", "0.0.0.0:7000"}, {"webAddress", "nonsense"}}, nullptr, nullptr,
       "nonsense"},
  };
  for (const auto& c : cases) {
    Gateway g;
    auto st = g.gw->SetConfig(Config(c.settings));
    if (std::string(c.name) == "a port that is no number") {
      // The URL reading or the port conversion refuses it; either way it
      // is logged and the component stays unconfigured.
      ASSERT_FALSE(st) << c.name;
      // The sum must be exactly one: the refusal is logged by one of the two steps, not by both
      // and not by neither.
      EXPECT_EQ(g.Lines("could not parse address") + g.Lines("could not parse port"), 1u) << c.name;
    } else if (c.error != nullptr) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().what(), c.error) << c.name;
      const auto lines = LogEntriesWith(*g.out, c.logged);
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0]["level"], "error") << c.name;
    } else {
      ASSERT_TRUE(st) << c.name << ": " << st.error().what();
      EXPECT_EQ(g.gw->address(), c.settings["address"].get<std::string>()) << c.name;
      EXPECT_EQ(g.gw->web_address(), c.web_address) << c.name;
    }
    // misconfigured_start is off in this Gateway, so the refusal comes from the lifecycle base
    // with its own text and still leaves the state Failed.
    if (!st) {
      // Unconfigured: the start fails and says why.
      auto start = g.gw->Start(Context::Background());
      ASSERT_FALSE(start);
      EXPECT_EQ(start.error().what(), "attempted to start component without configuration loaded");
      EXPECT_EQ(g.gw->State(), types::v1::ComponentFailed);
    }
  }

  Gateway g;
  // Values of the wrong type fall back to the careful side: "yes" doesn't turn the web endpoint
  // on, and "no" doesn't turn the token check off. A level of 2.9 has to drop the warning and keep
  // the error.
  ASSERT_TRUE(g.gw->SetConfig(Config({{"address", "127.0.0.1:7000"},
                                      {"name", "site"},
                                      {"logLevel", 2.9},
                                      {"webGateway", "yes"},
                                      {"authenticate", "no"}})));
  EXPECT_EQ(g.gw->InstanceName(), "site");
  EXPECT_FALSE(g.gw->web_gateway());
  EXPECT_TRUE(g.gw->authenticate());
  g.gw->GetLog().warn("below the level");
  g.gw->GetLog().error("at the level");
  const auto lines = testing::LogEntries(*g.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["msg"], "at the level");
  EXPECT_EQ(lines.back()["component"], "counter-gateway:site");
  EXPECT_EQ(g.Lines("below the level"), 0u);
  // A real boolean false does turn the check off. This configuration has no name, so "site" from
  // the one before must stay.
  ASSERT_TRUE(g.gw->SetConfig(Config({{"address", "127.0.0.1:7000"}, {"authenticate", false}})));
  EXPECT_FALSE(g.gw->authenticate());
  EXPECT_EQ(g.gw->InstanceName(), "site");
}

TEST(FrameLifecycleTest, StateTableAndARestartWithANewServer) {
  Gateway g;
  // A stop before the first start is an error and must not touch the state: the list compared at
  // the end begins with Starting.
  auto stop = g.gw->Stop();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().what(), "attempted to stop component which is not started");
  g.Start();
  const int first_port = g.gw->GrpcPort();
  EXPECT_GT(first_port, 0);
  EXPECT_GT(g.gw->WebPort(), 0);
  auto again = g.gw->Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "attempted to start component which is already started");
  // Settings are read without a lock by the running frame, so they may change only while it's
  // stopped. Both refusals here have to leave the server running.
  auto config = g.gw->SetConfig(Config(g.Settings()));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().what(), "attempted to load configuration while started");
  const auto started = LogEntriesWith(*g.out, "started server");
  // Exactly one line, although Start was called twice: the refused second start must not bind
  // another server. The logged address is the configured one, with its port 0, not the port that
  // was bound.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["id"], "counter-gateway");
  EXPECT_EQ(started[0]["address"], "127.0.0.1:0");
  EXPECT_EQ(g.Lines("started web server at"), 1u);
  EXPECT_EQ(g.Lines("starting counter gateway"), 1u);

  ASSERT_TRUE(g.gw->Stop());
  EXPECT_EQ(g.gw->State(), types::v1::ComponentStopped);
  EXPECT_EQ(g.Lines("stopping counter gateway..."), 1u);
  EXPECT_EQ(g.Lines("stopped counter gateway"), 1u);
  auto web = WebClient(g.gw->WebPort() == 0 ? 1 : g.gw->WebPort());
  // Dials the port the first server had. The call doesn't wait for the channel to become ready, so
  // a refused connection ends it with UNAVAILABLE well before its deadline.
  EXPECT_EQ(Raw(grpc::CreateChannel("127.0.0.1:" + std::to_string(first_port), grpc::InsecureChannelCredentials()),
                "/gatewaytest.v1.Counter/Unary", g.RobotHeaders())
                .error_code(),
            grpc::StatusCode::UNAVAILABLE);

  // Started again: a new server that serves.
  ASSERT_TRUE(g.gw->Start(Context::Background()));
  ASSERT_EQ(g.gw->State(), types::v1::ComponentStarted);
  // No wait for keys is needed after the restart: the key-set client is kept from the first start
  // and already holds them. The channel is new because the port may have changed.
  EXPECT_TRUE(Raw(g.Channel(), "/gatewaytest.v1.Counter/Unary", g.RobotHeaders()).ok());
  ASSERT_TRUE(g.gw->Stop());
  const std::lock_guard lock(g.states_mu);
  // Two full rounds of four states. The refused Stop, Start and SetConfig calls above must have
  // added none.
  EXPECT_EQ(g.states, (std::vector<ComponentState>{types::v1::ComponentStarting,
                                                   types::v1::ComponentStarted, types::v1::ComponentStopping,
                                                   types::v1::ComponentStopped, types::v1::ComponentStarting,
                                                   types::v1::ComponentStarted, types::v1::ComponentStopping,
                                                   types::v1::ComponentStopped}));
}

TEST(FrameLifecycleTest, ListenFailuresShowInTheLogAndTheState) {
  Gateway taken;
  taken.Start();
  // The first gateway stays up and holds both ports. Port reuse is switched off on the server, so
  // a second bind to the same address has to fail.
  const std::string busy = "127.0.0.1:" + std::to_string(taken.gw->GrpcPort());
  const std::string busy_web = "127.0.0.1:" + std::to_string(taken.gw->WebPort());

  Gateway g;
  auto settings = g.Settings();
  settings["address"] = busy;
  ASSERT_TRUE(g.gw->SetConfig(Config(settings)));
  // Start reports success even though nothing listens: OnStart logs the failure, sets the state to
  // Failed and returns Ok. A caller has to look at the state.
  EXPECT_TRUE(g.gw->Start(Context::Background()));
  EXPECT_EQ(g.gw->State(), types::v1::ComponentFailed);
  EXPECT_EQ(g.Lines("couldn't listen"), 1u);

  // A web endpoint that cannot listen is logged; the gRPC server serves.
  Gateway w;
  settings = w.Settings();
  settings["webAddress"] = busy_web;
  // The helper asserts the Started state, so this also shows that a web endpoint without a port
  // doesn't fail the component.
  w.Start(settings);
  const auto lines = LogEntriesWith(*w.out, "couldn't listen");
  ASSERT_EQ(lines.size(), 1u);
  // Only the web endpoint's failure line carries an address field, so this tells it from the gRPC
  // server's line with the same message.
  EXPECT_EQ(lines[0]["address"], busy_web);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_TRUE(Raw(w.Channel(), "/gatewaytest.v1.Counter/Unary", w.RobotHeaders()).ok());
}

TEST(FrameAuthTest, EveryMethodIsRefusedWithoutAValidTokenOnBothTransports) {
  // Handlers come through the guard by two routes, Checked for the synchronous API and
  // CheckedReactor for callbacks, so the whole walk runs once for each.
  for (const bool callback_api : {false, true}) {
    SCOPED_TRACE(callback_api ? "callback API" : "synchronous API");
    Gateway g({}, callback_api);
    g.Start();
    const auto methods = EveryMethod(*g.gw);
    ASSERT_EQ(methods.size(), 4u);
    // In order: no token at all, text that is no token, a valid token behind a "Bearer " prefix,
    // which isn't accepted because the bare token is expected, and a valid token for another
    // project than "r-p" names.
    const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
        {},
        {{"authorization", "not-a-token"}, {"r-p", "p1"}, {"r-cs", "cs1"}},
        {{"authorization", "Bearer " + g.idp.RobotToken("p1", "cs1")}, {"r-p", "p1"}, {"r-cs", "cs1"}},
        {{"authorization", g.idp.RobotToken("p2", "cs1")}, {"r-p", "p1"}, {"r-cs", "cs1"}},
    };
    auto channel = g.Channel();
    WebClient web(g.gw->WebPort());
    for (const auto& method : methods) {
      for (const auto& md : refused) {
        const auto st = Raw(channel, method, md);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << method << " " << st.error_message();
        // The list with one empty string sends one empty message, the same input RawCall sends, so
        // both transports are compared on equal terms.
        auto answer = web.Call(method, {""}, md);
        ASSERT_TRUE(answer) << method;
        EXPECT_EQ(answer->grpc_status, grpc::StatusCode::UNAUTHENTICATED) << method;
        EXPECT_TRUE(answer->messages.empty()) << method;
      }
    }
    // Four methods with four sets of metadata over two transports make 32 refused calls, and not
    // one may have entered a handler.
    EXPECT_EQ(g.gw->runs().total(), 0);
    // With a valid token every method runs its own code, on both transports.
    for (const auto& method : methods) {
      EXPECT_TRUE(Raw(channel, method, g.RobotHeaders()).ok()) << method;
      auto answer = web.Call(method, {""}, g.RobotHeaders());
      ASSERT_TRUE(answer) << method;
      EXPECT_EQ(answer->grpc_status, 0) << method << " " << answer->grpc_message;
    }
    // Two runs of each method: one over gRPC and one over gRPC-Web.
    EXPECT_EQ(g.gw->runs().unary, 2);
    EXPECT_EQ(g.gw->runs().server_stream, 2);
    EXPECT_EQ(g.gw->runs().client_stream, 2);
    EXPECT_EQ(g.gw->runs().bidi, 2);
  }
}

// The standard output of a peer command, which must exit with 0; one JSON
// object a line.
std::string RunNode(const std::string& command) {
  // Starts at -1, so a run that never sets the status fails the check as well.
  int status = -1;
  std::string out = testing::gateway::RunNode(command, &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

std::vector<nlohmann::json> JsonLines(const std::string& out) {
  auto lines = testing::gateway::JsonLines(out);
  // A stray line that is no object would otherwise be taken for a result with empty fields. The
  // full output goes into the failure message.
  for (const auto& line : lines) {
    EXPECT_TRUE(line.is_object()) << out;
  }
  return lines;
}

// The walk again, by an independent client: grpc-js with the schema's
// own .proto file, every method the loaded definition lists.
TEST(FrameAuthTest, AGrpcJsClientIsRefusedOnEveryMethodWithoutAValidToken) {
  const std::string modules = testing::PeerCacheDir() + "/grpc-peers/node_modules";
  // A missing package fails the case instead of skipping it, so the check by another client can't
  // drop out unnoticed.
  ASSERT_TRUE(std::filesystem::exists(modules + "/@grpc/grpc-js") &&
              std::filesystem::exists(modules + "/@grpc/proto-loader"))
      << "@grpc/grpc-js and @grpc/proto-loader are not installed in " << modules << ": run scripts/install-deps";
  Gateway g;
  g.Start();
  ASSERT_TRUE(g.gw->token_check()->Client()->WaitFirst(Context::Background()));
  // The values are put between single quotes for the shell, so none of them may contain a single
  // quote itself.
  const std::string command = fmt::format("NODE_PATH='{}' node '{}' '{}' 127.0.0.1:{} '{}'", modules,
                                          TARVO_GATEWAY_GRPC_JS_PEER, TARVO_GATEWAY_PROTO_DIR, g.gw->GrpcPort(),
                                          g.idp.RobotToken("p1", "cs1"));
  const std::string out = RunNode(command);
  std::map<std::string, int> valid_calls;
  int lines = 0;
  for (const auto& line : JsonLines(out)) {
    ++lines;
    if (line["case"] == "valid") {
      EXPECT_EQ(line["code"], 0) << line.dump();
      EXPECT_GE(line["answers"].get<int>(), 1) << line.dump();
      ++valid_calls[line["method"].get<std::string>()];
    } else {
      EXPECT_EQ(line["code"], grpc::StatusCode::UNAUTHENTICATED) << line.dump();
      // The two refusals read differently: a call without a token is told that it's not present,
      // and every other refused case gets the same text without a closer reason.
      EXPECT_EQ(line["details"], line["case"] == "none" ? "token not present" : "invalid token") << line.dump();
      EXPECT_EQ(line["answers"], 0) << line.dump();
    }
  }
  const auto methods = EveryMethod(*g.gw);
  // Three lines for each method, one per case. Together with the count of one valid call per
  // method below, this catches a method the peer skipped or called twice.
  EXPECT_EQ(lines, static_cast<int>(methods.size()) * 3);
  for (const auto& method : methods) {
    // Indexing the map adds a zero for a method the peer never called, so such a method fails here
    // by name.
    EXPECT_EQ(valid_calls[method], 1) << method;
  }
  // Only the valid calls may have run a handler: with four methods, 12 lines but 4 runs.
  EXPECT_EQ(g.gw->runs().total(), static_cast<int>(methods.size()));
}

// A gRPC-Web client of another implementation: connect-node's transport
// over HTTP/1.1, the service read from a descriptor set protoc writes.
TEST(FrameWebTest, AConnectNodeClientIsServedAndRefusedAsOverGrpc) {
  const std::string modules = testing::PeerCacheDir() + "/gateway-peers/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/@connectrpc/connect-node"))
      << "@connectrpc/connect-node is not installed in " << modules << ": run scripts/install-deps";
  testing::TempDir dir;
  const std::string descriptors = dir.path() + "/counter.desc";
  // The peer reads the schema from this file while it runs, so dir has to stay in scope until
  // RunNode returns.
  ASSERT_TRUE(testing::gateway::WriteDescriptorSet(descriptors, TARVO_GATEWAY_PROTO_DIR, "gatewaytest/v1/counter.proto"));
  Gateway g;
  g.Start();
  ASSERT_TRUE(g.gw->token_check()->Client()->WaitFirst(Context::Background()));
  const std::string out = RunNode(fmt::format("NODE_PATH='{}' node '{}' '{}' http://127.0.0.1:{} '{}'", modules,
                                              TARVO_GATEWAY_CONNECT_WEB_PEER, descriptors, g.gw->WebPort(),
                                              g.idp.RobotToken("p1", "cs1")));
  int lines = 0;
  for (const auto& line : JsonLines(out)) {
    ++lines;
    if (line["case"] == "valid") {
      EXPECT_EQ(line["code"], 0) << line.dump();
      // The unary call gives one answer; the other call is a server stream that has to deliver all
      // three.
      EXPECT_EQ(line["answers"], line["call"] == "Unary" ? 1 : 3) << line.dump();
      EXPECT_EQ(line["text"], "from connect") << line.dump();
    } else {
      EXPECT_EQ(line["code"], grpc::StatusCode::UNAUTHENTICATED) << line.dump();
      EXPECT_EQ(line["message"], line["case"] == "none" ? "token not present" : "invalid token") << line.dump();
      EXPECT_EQ(line["answers"], 0) << line.dump();
    }
  }
  // Two methods with three cases each. Only the valid case of each method may reach its handler,
  // so each counter below ends at one.
  EXPECT_EQ(lines, 6) << out;
  EXPECT_EQ(g.gw->runs().unary, 1);
  EXPECT_EQ(g.gw->runs().server_stream, 1);
}

// A browser: a page of another origin calls the endpoint, Chromium sends
// the preflight and lets the page read what the answers expose.
TEST(FrameWebTest, ChromiumOnAPageOfAnotherOriginCallsTheEndpoint) {
  if (!testing::InOwnNetworkNamespace()) {
    return;  // ran again inside a namespace of its own
  }
  const std::string modules = testing::PeerCacheDir() + "/webrtc-peers/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/playwright-core"))
      << "playwright-core is not installed in " << modules << ": run scripts/install-deps";
  // access returns 0 when the file exists and may be executed, so an installed but unusable
  // browser is caught here too and not as an obscure failure of the script.
  ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is not installed: run scripts/install-deps";
  http::testing::TestServer pages;
  pages.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>page</title>", "text/html");
  });
  pages.Start();
  Gateway g;
  g.Start();
  const nlohmann::json args = {
      {"page", "http://localhost:" + std::to_string(pages.port()) + "/"},
      {"url", "http://127.0.0.1:" + std::to_string(g.gw->WebPort()) + "/gatewaytest.v1.Counter/Unary"},
      {"token", g.idp.RobotToken("p1", "cs1")}};
  const std::string out = RunNode(fmt::format("NODE_PATH='{}' node '{}' '{}'", modules, TARVO_GATEWAY_CHROMIUM_PEER,
                                              args.dump()));
  const auto lines = JsonLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // Refused trailers-only: the page reads the status from the exposed header.
  EXPECT_EQ(lines[0]["status"], 200) << lines[0].dump();
  // gRPC code 16 is UNAUTHENTICATED, here as header text. The HTTP status is 200 for the refusal
  // as well, because gRPC-Web carries the outcome in grpc-status and not in the HTTP status.
  EXPECT_EQ(lines[0]["grpcStatus"], "16") << lines[0].dump();
  // Served: the answer's frames end in the trailer with the status.
  EXPECT_EQ(lines[1]["status"], 200) << lines[1].dump();
  EXPECT_NE(lines[1]["trailer"].get<std::string>().find("grpc-status:0"), std::string::npos) << lines[1].dump();
  // One run for two calls: the refused one stopped at the guard.
  EXPECT_EQ(g.gw->runs().unary, 1);
}

TEST(FrameWebTest, AnswersAsFramesWithMetadataAndCors) {
  Gateway g;
  g.Start();
  WebClient web(g.gw->WebPort());
  Ask ask;
  // The member answers with the value of this metadata key. The header is sent as "X-Echo", while
  // gRPC keys are lower case, so the echo also shows that the endpoint lowers header names.
  ask.set_echo_key("x-echo");
  ask.set_count(3);
  ask.set_reply_bytes(10);
  auto headers = g.RobotHeaders();
  headers.emplace_back("X-Echo", "from the browser");
  headers.emplace_back("Origin", "http://page.example");
  // With text on, the body travels as base64, the grpc-web-text form. The expectations are the
  // same for both forms.
  for (const bool text : {false, true}) {
    auto unary = web.Call("/gatewaytest.v1.Counter/Unary", {ask.SerializeAsString()}, headers, text);
    ASSERT_TRUE(unary);
    EXPECT_EQ(unary->http_status, 200);
    EXPECT_EQ(unary->headers["access-control-allow-origin"], "http://page.example");
    EXPECT_NE(unary->headers["access-control-expose-headers"].find("grpc-status"), std::string::npos);
    ASSERT_EQ(unary->messages.size(), 1u);
    Answer answer;
    ASSERT_TRUE(answer.ParseFromString(unary->messages[0]));
    EXPECT_EQ(answer.text(), "from the browser");
    EXPECT_EQ(unary->grpc_status, 0);

    auto stream = web.Call("/gatewaytest.v1.Counter/ServerStream", {ask.SerializeAsString()}, headers, text);
    ASSERT_TRUE(stream);
    // count is 3 in both requests but matters only to the stream: the unary call above still gave
    // one message.
    EXPECT_EQ(stream->messages.size(), 3u);
    EXPECT_EQ(stream->grpc_status, 0);
    EXPECT_FALSE(stream->trailers_only);
  }
  // "grpc-timeout" is the call's deadline: a stream far longer than it ends
  // with DeadlineExceeded.
  Ask endless;
  // A million answers of 1000 bytes are about 1 GB, far more than can pass in the 200 ms that
  // "200m" allows, so the deadline is sure to end the stream.
  endless.set_count(1'000'000);
  endless.set_reply_bytes(1000);
  auto timed = g.RobotHeaders();
  timed.emplace_back("grpc-timeout", "200m");
  auto deadline = web.Call("/gatewaytest.v1.Counter/ServerStream", {endless.SerializeAsString()}, timed);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(deadline->grpc_status, grpc::StatusCode::DEADLINE_EXCEEDED) << deadline->grpc_message;
  // Whatever arrived before the deadline may be kept, so only the upper bound is checked.
  EXPECT_LT(deadline->messages.size(), 1'000'000u);

  // A refusal before anything was sent is trailers-only.
  auto refused = web.Call("/gatewaytest.v1.Counter/Unary", {ask.SerializeAsString()}, {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->trailers_only);
  EXPECT_EQ(refused->grpc_message, "token not present");

  // A preflight from another origin: the requested headers are allowed.
  ASSERT_TRUE(web.Send("OPTIONS /anything/at/all HTTP/1.1\r\nHost: gw\r\nOrigin: http://other.example\r\n"
                       "Access-Control-Request-Method: POST\r\n"
                       "Access-Control-Request-Headers: authorization, r-p, x-grpc-web\r\n\r\n"));
  auto preflight = web.ReadAnswer(false);
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->http_status, 204);
  EXPECT_EQ(preflight->headers["access-control-allow-origin"], "http://other.example");
  EXPECT_EQ(preflight->headers["access-control-allow-headers"], "authorization, r-p, x-grpc-web");
  // The same connection still serves calls.
  auto after = web.Call("/gatewaytest.v1.Counter/Unary", {ask.SerializeAsString()}, g.RobotHeaders());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->grpc_status, 0);
}

TEST(FrameWebTest, BadInputGetsAClearErrorAndReachesNothing) {
  Gateway g;
  g.Start();
  const auto headers = g.RobotHeaders();
  // A frame is one flag byte, four length bytes and the message, 11 bytes here. Cut to 8, it still
  // announces 6 message bytes but holds only 3.
  std::string beyond = grpcweb::Frame(grpcweb::kDataFlag, "abcdef");
  beyond.resize(8);
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool text;
    int status;
  };
  // Adds one header to the valid set, so the added header is the only thing wrong in those rows
  // and the token can't be the cause of the refusal.
  auto with = [&](std::string k, std::string v) {
    auto h = headers;
    h.emplace_back(std::move(k), std::move(v));
    return h;
  };
  // The expected numbers are gRPC codes: 3 is INVALID_ARGUMENT for input that can't be turned into
  // a call, 12 is UNIMPLEMENTED for a path that leads to no method, and 13 is INTERNAL for a
  // message the server can't parse.
  const Case cases[] = {
      {"length beyond the body", "/gatewaytest.v1.Counter/Unary", beyond, headers, false, 3},
      {"a trailer frame from the client", "/gatewaytest.v1.Counter/Unary", grpcweb::Frame(grpcweb::kTrailerFlag, ""),
       headers, false, 3},
      {"bad base64", "/gatewaytest.v1.Counter/Unary", "@@@@", headers, true, 3},
      {"unknown method", "/gatewaytest.v1.Counter/Nope", grpcweb::Frame(0, ""), headers, false, 12},
      {"unknown service", "/no.Such/Unary", grpcweb::Frame(0, ""), headers, false, 12},
      {"no method path", "/", grpcweb::Frame(0, ""), headers, false, 12},
      {"a key gRPC refuses", "/gatewaytest.v1.Counter/Unary", grpcweb::Frame(0, ""), with("x-bad!key", "v"), false, 3},
      {"a value gRPC refuses", "/gatewaytest.v1.Counter/Unary", grpcweb::Frame(0, ""), with("x-bad", "caf\xc3\xa9"),
       false, 3},
      {"a malformed timeout", "/gatewaytest.v1.Counter/Unary", grpcweb::Frame(0, ""), with("grpc-timeout", "soon"),
       false, 3},
      {"a message that is no Ask", "/gatewaytest.v1.Counter/Unary", grpcweb::Frame(0, "\xff\xff"), headers, false, 13},
  };
  WebClient web(g.gw->WebPort());
  for (const auto& c : cases) {
    auto answer = web.CallRaw(c.path, c.body, c.headers, c.text);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->grpc_status, c.status) << c.name << ": " << answer->grpc_message;
  }
  // The last row carries a valid token and a real method, yet it counts no run either: the message
  // is parsed before the handler is entered.
  EXPECT_EQ(g.gw->runs().total(), 0);

  // Not POST, not gRPC-Web: plain HTTP refusals.
  WebClient other(g.gw->WebPort());
  // These requests aren't gRPC-Web at all, so the answer is a plain HTTP status: 405 for the
  // method and 415 for the content type.
  ASSERT_TRUE(other.Send("GET /gatewaytest.v1.Counter/Unary HTTP/1.1\r\nHost: gw\r\n\r\n"));
  auto get = other.ReadAnswer(false);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->http_status, 405);
  WebClient json(g.gw->WebPort());
  ASSERT_TRUE(json.Send("POST /gatewaytest.v1.Counter/Unary HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n"
                        "Content-Length: 2\r\n\r\n{}"));
  auto json_answer = json.ReadAnswer(false);
  ASSERT_TRUE(json_answer);
  EXPECT_EQ(json_answer->http_status, 415);
}

TEST(FrameLimitsTest, MessagesAboveTheLimitAreRefusedInBothDirections) {
  Gateway g;
  g.Start();
  // The generated stub is used here because these calls need requests with content, while RawCall
  // sends only an empty message.
  auto stub = gatewaytest::v1::Counter::NewStub(g.Channel());
  auto call = [&](const Ask& ask) {
    grpc::ClientContext ctx;
    for (const auto& [k, v] : g.RobotHeaders()) {
      ctx.AddMetadata(k, v);
    }
    Answer answer;
    return stub->Unary(&ctx, ask, &answer);
  };
  Ask big;
  // The data alone is one byte over the limit of 10,000,000, before the field's own overhead. The
  // server refuses it on receipt, so the handler isn't entered.
  big.set_data(std::string(10'000'001, 'x'));
  EXPECT_EQ(call(big).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(g.gw->runs().unary, 0);
  Ask asks_big;
  asks_big.set_reply_bytes(10'000'001);
  EXPECT_EQ(call(asks_big).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  Ask fits;
  // Leaves 1000 bytes below the limit for the protobuf overhead around the reply, so the whole
  // message still fits.
  fits.set_reply_bytes(9'999'000);
  EXPECT_TRUE(call(fits).ok());

  // A web body above the limit is refused from its head, before it is sent.
  WebClient web(g.gw->WebPort());
  // The limit plus the 5 bytes of a frame's head is 10,000,005, so the announced length is one
  // byte more. No body follows: the refusal has to come from the head alone.
  ASSERT_TRUE(web.Send("POST /gatewaytest.v1.Counter/Unary HTTP/1.1\r\nHost: gw\r\n"
                       "Content-Type: application/grpc-web+proto\r\nContent-Length: 10000006\r\n\r\n"));
  auto answer = web.ReadAnswer(false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->grpc_status, grpc::StatusCode::RESOURCE_EXHAUSTED);
  // A chunked body is refused once it grows past the limit.
  WebClient chunked(g.gw->WebPort());
  std::string head = "POST /gatewaytest.v1.Counter/Unary HTTP/1.1\r\nHost: gw\r\n"
                     "Content-Type: application/grpc-web+proto\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each piece is 1 MiB. Nine make 9,437,184 bytes and still fit; the tenth reaches 10,485,760 and
  // passes the limit, so eleven are more than enough.
  const std::string piece(1 << 20, 'x');
  bool sent = chunked.Send(head);
  // The server may close its side once the limit is passed, which can make a later send fail. That
  // ends the loop and isn't an error; the answer is read either way.
  for (int i = 0; sent && i < 11; ++i) {
    sent = chunked.Send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
  }
  auto chunked_answer = chunked.ReadAnswer(false);
  ASSERT_TRUE(chunked_answer);
  EXPECT_EQ(chunked_answer->grpc_status, grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The two calls whose asks fitted; the answer too large was refused after its handler ran.
  EXPECT_EQ(g.gw->runs().unary, 2);
}

// Keep-alive enforcement: a client that pings every second is cut off (the
// server allows one ping per 5 s); its open stream ends.
TEST(FrameLimitsTest, AClientThatPingsTooOftenIsCutOff) {
  Gateway g;
  g.Start();
  grpc::ChannelArguments args;
  // One ping a second against the server's minimum of 5 s. The long ping timeout keeps the client
  // from giving up by itself, and 0 for pings without data lifts the client's own cap on them,
  // which would otherwise hide the server's rule.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(g.gw->GrpcPort()),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = gatewaytest::v1::Counter::NewStub(channel);
  grpc::ClientContext ctx;
  for (const auto& [k, v] : g.RobotHeaders()) {
    ctx.AddMetadata(k, v);
  }
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto stream = stub->Bidi(&ctx);
  Ask ask;
  // One full exchange first, so the stream is known to be open and past the token check before the
  // idle phase begins.
  ASSERT_TRUE(stream->Write(ask));
  Answer answer;
  ASSERT_TRUE(stream->Read(&answer));
  // Idle from here on but for the client's pings: the server's answer to
  // them ends the connection, and the read with it.
  const auto idle_since = std::chrono::steady_clock::now();
  // Blocks until the connection is dropped, since the server has nothing more to send.
  EXPECT_FALSE(stream->Read(&answer));
  const auto status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  // Well under the call's own deadline of 60 s, so the end can't be the deadline's doing. The
  // UNAVAILABLE status above says the same.
  EXPECT_LT(std::chrono::steady_clock::now() - idle_since, std::chrono::seconds(30));
}

TEST(FrameAuthTest, AnUnauthenticatedGatewayWarnsAndRefusesWebPages) {
  Gateway g;
  auto settings = g.Settings();
  // Bound to all interfaces, while the test still calls over loopback. The warning has to name the
  // address as configured.
  settings["address"] = "0.0.0.0:0";
  settings["authenticate"] = false;
  g.Start(settings);
  const auto warned = LogEntriesWith(*g.out, "the token check is off: calls are not authenticated");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["address"], "0.0.0.0:0");
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_TRUE(Raw(g.Channel(), "/gatewaytest.v1.Counter/Unary", {}).ok());
  WebClient web(g.gw->WebPort());
  // Without an Origin header the caller isn't a page in a browser, so the call is served even
  // though no token is checked.
  auto no_origin = web.Call("/gatewaytest.v1.Counter/Unary", {""}, {});
  ASSERT_TRUE(no_origin);
  EXPECT_EQ(no_origin->grpc_status, 0);
  // The preflight is refused as well as the call itself. Without a token check, a page on any site
  // could otherwise use a visitor's browser to reach the gateway.
  for (const char* method : {"POST", "OPTIONS"}) {
    WebClient page(g.gw->WebPort());
    ASSERT_TRUE(page.Send(std::string(method) +
                          " /gatewaytest.v1.Counter/Unary HTTP/1.1\r\nHost: gw\r\nOrigin: http://page.example\r\n"
                          "Content-Type: application/grpc-web+proto\r\nContent-Length: 0\r\n\r\n"));
    auto answer = page.ReadAnswer(false);
    ASSERT_TRUE(answer) << method;
    EXPECT_EQ(answer->http_status, 403) << method;
  }
  // One call over gRPC and one over the web without an Origin. The two page requests must not have
  // added any.
  EXPECT_EQ(g.gw->runs().unary, 2);
  // The key set is not fetched for a gateway that checks no token.
  EXPECT_EQ(g.idp.fetches(), 0u);
}

TEST(FrameAuthTest, TheIdentityProviderDownAtTheStartLocksNobodyOut) {
  // Made before the gateway, so the key-set client's timers run on this clock from the start, and
  // destroyed after it.
  ScopedManualClock clock;
  Gateway g;
  g.idp.SetStatus(500);
  // The keys can't arrive while the provider answers 500 and the clock stands still, so the helper
  // must not wait for them.
  g.Start(g.Settings(), false);
  auto channel = g.Channel();
  // A tokenless call dropped at once, before anything else: nothing follows from it.
  {
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    // One millisecond, so the call is most likely given up on the way. Its status is ignored, but
    // it's awaited, since the buffers and the promise are locals the callback may still use.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(1));
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/gatewaytest.v1.Counter/Unary", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status st) { done.set_value(st); });
    (void)done.get_future().get();
  }
  const auto begun = std::chrono::steady_clock::now();
  const auto st = Raw(channel, "/gatewaytest.v1.Counter/Unary", g.RobotHeaders());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "invalid token");
  // The refusal must come at once: without keys a token is simply invalid, and the call doesn't
  // wait for a fetch.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  // The retry has to be armed for one second ahead before the clock moves. Advancing earlier could
  // miss it and leave the client waiting for a time that has already passed.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + std::chrono::seconds(1)));
  g.idp.SetStatus(200);
  clock.Advance(std::chrono::seconds(1));
  // The fetch runs in the background after the clock has moved, so readiness is polled.
  ASSERT_TRUE(Eventually([&] { return g.gw->token_check()->Client()->Ready(); }));
  EXPECT_TRUE(Raw(channel, "/gatewaytest.v1.Counter/Unary", g.RobotHeaders()).ok());
  // One run: the refused call counted none, and the abandoned call had no token.
  EXPECT_EQ(g.gw->runs().unary, 1);
  ASSERT_TRUE(g.gw->Stop());
}

TEST(FrameResourcesTest, ThreadsAndDescriptorsComeBackAfterCallsAndConnections) {
  Gateway g;
  g.Start();
  const auto headers = g.RobotHeaders();
  // Each of the 50 rounds makes a new gRPC channel, a web connection that is used and one that is
  // dropped. An ASSERT in here leaves only the lambda, not the test.
  const auto session = [&] {
    for (int i = 0; i < 50; ++i) {
      auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(g.gw->GrpcPort()),
                                               grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
      ASSERT_TRUE(Raw(channel, "/gatewaytest.v1.Counter/ServerStream", headers).ok());
      WebClient web(g.gw->WebPort());
      auto answer = web.Call("/gatewaytest.v1.Counter/Unary", {""}, headers);
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->grpc_status, 0);
      // A connection that goes away in the middle of its request.
      WebClient dropped(g.gw->WebPort());
      // Announces 100 bytes, sends 2 and is destroyed at the end of the round, so the server is
      // left reading a body that never comes.
      ASSERT_TRUE(dropped.Send("POST /gatewaytest.v1.Counter/Unary HTTP/1.1\r\nContent-Length: 100\r\n\r\nab"));
    }
  };
  session();  // warms up gRPC's lazily made threads
  const auto baseline = testing::ProcessResources::Now();
  session();
  // The slack of four is small beside the 100 web connections of a session, so something left
  // behind by each connection would show. The 20 s give closed connections time to be cleared
  // away.
  EXPECT_TRUE(testing::BackToBaseline(baseline, std::chrono::seconds(20), {.threads = 4, .fds = 4}));
  ASSERT_TRUE(g.gw->Stop());
}

}  // namespace
}  // namespace tarvo::gateway

namespace tarvo::gateway {
namespace {

// The two variables carry what the peer's side needs: the target as host, gRPC port and web port
// joined by colons, and a valid token.
constexpr char kPeerTargetEnv[] = "TARVO_GATEWAY_PEER_TARGET";
constexpr char kPeerTokenEnv[] = "TARVO_GATEWAY_PEER_TOKEN";

// A peer on another host of the site: this program's peer case, in the
// second namespace of a veth pair, calls the gateway on its non-loopback
// address over both transports.
TEST(FramePeerTest, APeerOnAnotherHostMeetsTheSameChecks) {
  // The case runs twice. Outside the namespaces it only makes the pair and runs itself again
  // inside; the rest of the body belongs to that inner run. Where no pair can be made, the case is
  // skipped.
  if (!webrtc::testpeers::InAgentNamespace()) {
    auto pair = webrtc::testpeers::VethNamespaces::Make();
    if (!pair) {
      GTEST_SKIP() << pair.error().what();
    }
    EXPECT_EQ((*pair)->RunCase("FramePeerTest.APeerOnAnotherHostMeetsTheSameChecks"), 0);
    return;
  }
  Gateway g;
  auto settings = g.Settings();
  settings["address"] = std::string(webrtc::testpeers::kAgentNamespaceAddress) + ":0";
  settings["webAddress"] = std::string(webrtc::testpeers::kAgentNamespaceAddress) + ":0";
  g.Start(settings);
  ASSERT_TRUE(g.gw->token_check()->Client()->WaitFirst(Context::Background()));
  // The path of the running test binary, so the peer's side is the same build with another filter.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The words of the prefix go in front of the command and make it run in the pair's other
  // namespace.
  const auto prefix = webrtc::testpeers::OperatorPrefix();
  std::string command;
  for (const auto& part : prefix) {
    command += part + " ";
  }
  // The variables are set through env on the command line, so they take effect after the prefix
  // and only for the peer's process.
  command += fmt::format("env {}={}:{}:{} {}={} \"{}\" --gtest_filter=FramePeerTest.PeerSide", kPeerTargetEnv,
                         webrtc::testpeers::kAgentNamespaceAddress, g.gw->GrpcPort(), g.gw->WebPort(), kPeerTokenEnv,
                         g.idp.RobotToken("p1", "cs1"), self);
  const int status = std::system(command.c_str());
  // system returns a wait status and not an exit code, so a peer ended by a signal has to be told
  // apart before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The two valid calls, one per transport. This also proves that the peer's side did its work: a
  // skipped PeerSide would exit with 0 as well.
  EXPECT_EQ(g.gw->runs().unary, 2);
}

TEST(FramePeerTest, PeerSide) {
  const char* target = std::getenv(kPeerTargetEnv);
  const char* token = std::getenv(kPeerTokenEnv);
  // In an ordinary run of the whole program nothing sets the variables, so this half skips itself.
  if (target == nullptr || token == nullptr) {
    GTEST_SKIP() << "run by APeerOnAnotherHostMeetsTheSameChecks in its peer's namespace";
  }
  const std::string text(target);
  // Split from the right: "host:5000:6000" gives the gRPC target "host:5000" and web port 6000,
  // and the next split leaves "host".
  const auto last = text.rfind(':');
  const std::string grpc_target = text.substr(0, last);
  const int web_port = std::stoi(text.substr(last + 1));
  const std::string host = grpc_target.substr(0, grpc_target.rfind(':'));
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"authorization", token}, {"r-p", "p1"}, {"r-cs", "cs1"}};
  auto channel = grpc::CreateChannel(grpc_target, grpc::InsecureChannelCredentials());
  EXPECT_EQ(Raw(channel, "/gatewaytest.v1.Counter/Unary", {}).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(Raw(channel, "/gatewaytest.v1.Counter/Unary", valid).ok());
  WebClient web(web_port, host);
  // With the token check on, a page's origin isn't refused as such: the call gets as far as the
  // check and fails there for want of a token.
  auto refused = web.Call("/gatewaytest.v1.Counter/Unary", {""}, {{"origin", "http://page.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->grpc_status, grpc::StatusCode::UNAUTHENTICATED);
  auto passed = web.Call("/gatewaytest.v1.Counter/Unary", {""}, valid);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->grpc_status, 0);
}

}  // namespace
}  // namespace tarvo::gateway
