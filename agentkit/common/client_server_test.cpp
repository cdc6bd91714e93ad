// The agent-side client against the plug-in-side server over loopback, with
// a component double inside the "plug-in" and a process double that can exit.
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/common/client.h"
#include "agentkit/common/plugin_test_util.h"
#include "agentkit/common/server.h"
#include "agentkit/proto/conversionspb/conversions.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/task.h"

namespace tarvo::common {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeComponent;
using testing::FakeConsole;
using testing::FakeProcess;
using testing::NoBroker;

// Runs the client and server halves in one process over a real loopback connection. A test sets
// fields on component_ or process_, calls client_, then checks both the returned value and what
// the component double recorded.
class PluginTest : public ::testing::Test {
 protected:
  // The client and the server get the same log_, so lines_ collects the output of both sides and a
  // test can look for a server message after a client call.
  void SetUp() override {
    log_ = logging::Nop().with_output(lines_).with_level(logging::Severity::kTrace);
    server_impl_ = std::make_unique<GRPCServer>(component_, plugin_broker_, log_);
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, which BuildAndStart writes into port. The channel
    // must therefore be created after the server has started, or it would dial port 0.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(server_impl_->Service());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    client_ = std::make_unique<GRPCClient>(channel_, agent_broker_, process_, std::make_shared<FakeConsole>());
    client_->SetLogger(ctx_, log_);
  }
  void TearDown() override {
    component_->tasks.stop();
    // Shutdown waits for calls still in progress and cancels those left after five seconds, so a
    // stuck handler cannot hang the test run.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    // Filed callbacks are counted by a free function, not per client. Entries left behind would
    // still be counted in later tests of the same process.
    client_->RemoveFiledCallbacks();
  }

  Context ctx_;
  // Kept as a shared pointer beside the logger that writes to it, so tests can count and read
  // lines after the calls.
  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_;
  std::shared_ptr<FakeComponent> component_ = std::make_shared<FakeComponent>();
  std::shared_ptr<FakeProcess> process_ = std::make_shared<FakeProcess>();
  std::shared_ptr<ConnectionBroker> agent_broker_ = std::make_shared<NoBroker>();
  std::shared_ptr<ConnectionBroker> plugin_broker_ = std::make_shared<NoBroker>();
  // Declared before server_ and so destroyed after it: grpc::Server keeps a plain pointer to the
  // registered service, which has to outlive it.
  std::unique_ptr<GRPCServer> server_impl_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<GRPCClient> client_;
};

// Walks through the plain calls once each, apart from Start and State, which run twice with
// different answers. The recorded call list at the end proves that each one crossed the
// connection, in order.
TEST_F(PluginTest, LifecycleAndIdentity) {
  EXPECT_TRUE(client_->Start(ctx_));
  // Scripts the double's next answer; the error text must come back to the caller unchanged, with
  // nothing from gRPC wrapped around it.
  component_->start_result = Fail("attempted to start component which is already started");
  auto started = client_->Start(ctx_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), "attempted to start component which is already started");
  EXPECT_EQ(client_->State(ctx_), types::v1::ComponentStopped);
  component_->state = types::v1::ComponentStarted;
  EXPECT_EQ(client_->State(ctx_), types::v1::ComponentStarted);
  EXPECT_EQ(client_->ComponentID(ctx_), "kind");
  EXPECT_EQ(client_->InstanceName(ctx_), "inst");
  EXPECT_EQ(client_->Destination(ctx_), "/dest");
  EXPECT_TRUE(client_->Stop(ctx_));
  auto subscribed = client_->Subscribe(ctx_, "topic?int=1");
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().what(), "unknown source");
  // Returns nothing, so the entry in the recorded calls is the only evidence that it arrived.
  client_->Unsubscribe(ctx_, "topic");
  EXPECT_TRUE(client_->PassCallbacksBrokerID(ctx_, 7));
  EXPECT_TRUE(client_->PassLoggingBrokerID(ctx_, 8));
  EXPECT_TRUE(client_->PassTelemetryRouterOutBrokerID(ctx_, 9));
  EXPECT_TRUE(client_->PassPluginPath(ctx_, "/opt/p"));
  EXPECT_TRUE(client_->StartPluginClients(ctx_));
  EXPECT_TRUE(client_->StopPlugin(ctx_));
  // The broker passed in is not the one returned: the client answers with its own agent_broker_,
  // and the component receives the server's plugin_broker_. A broker object cannot travel over the
  // connection, so each side supplies its own.
  EXPECT_EQ(client_->PassBroker(ctx_, std::make_shared<NoBroker>()), agent_broker_);
  EXPECT_EQ(component_->passed_broker, plugin_broker_) << "the server hands over its own broker";
  // The double's call list is filled in while the server handles requests, on other threads than
  // this one, hence the lock for reading it.
  const std::lock_guard lock(component_->mu);
  // ElementsAre demands the exact order and length, so a call sent twice or an additional request
  // fails here. Refused calls, such as the second Start and Subscribe, are listed too.
  EXPECT_THAT(component_->calls,
              ElementsAre("Start", "Start", "State", "State", "ComponentID", "InstanceName", "Destination", "Stop",
                          "Subscribe topic?int=1", "Unsubscribe topic", "PassCallbacksBrokerID 7",
                          "PassLoggingBrokerID 8", "PassTelemetryRouterOutBrokerID 9", "PassPluginPath /opt/p",
                          "StartPluginClients", "StopPlugin", "PassBroker"));
}

TEST_F(PluginTest, SettingsReachThePluginAsDoublesOrNotAtAll) {
  types::v1::ComponentConfig config;
  config.ID = "plugin";
  config.Enabled = true;
  // Integers at the top level and inside a nested object, one of them negative, to show that the
  // conversion to doubles goes all the way down.
  config.Settings = std::make_shared<const json>(json::parse(R"({"name": "p1", "port": 8080, "nested": {"gain": -1}})"));
  config.AgentVersion = "2.1";
  config.Hash = 42;
  ASSERT_TRUE(client_->SetConfig(ctx_, config));
  EXPECT_EQ(component_->config.ID, "plugin");
  EXPECT_TRUE(component_->config.Enabled);
  EXPECT_EQ(component_->config.AgentVersion, "2.1");
  EXPECT_EQ(component_->config.Hash, 42u);
  const json& settings = *component_->config.Settings;
  EXPECT_EQ(settings, json::parse(R"({"name": "p1", "port": 8080.0, "nested": {"gain": -1.0}})"));
  // nlohmann compares an integer and a float by value, so 8080 equals 8080.0 and the comparison
  // above would pass without any conversion. The type has to be checked separately.
  EXPECT_TRUE(settings["port"].is_number_float());

  // Counted before the refused call, so the check below holds however many requests the test has
  // already made.
  const auto before = component_->Count();
  // Builds the object {"list": [1,2]}. An array has no supported form among the settings, and the
  // client refuses the whole configuration before sending it.
  config.Settings = std::make_shared<const json>(json{{"list", {1, 2}}});
  auto refused = client_->SetConfig(ctx_, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "unsupported variable [1,2], type:(array)");
  EXPECT_EQ(component_->Count(), before) << "nothing reaches the plug-in";
}

TEST_F(PluginTest, DefinitionsAndQueries) {
  // The pointer and the flag are carried separately. A caller that tests only the flag would
  // dereference null for "missing", where the flag is true and the definition absent.
  auto [known, known_ok] = client_->GetCallableDefinition(ctx_, "known");
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(*known, (types::CallableDefinition{.Schema = {"req", "res"}, .Children = {"c"}, .Hash = "h"}));
  EXPECT_TRUE(known_ok);
  auto [missing, missing_ok] = client_->GetCallableDefinition(ctx_, "missing");
  EXPECT_EQ(missing, nullptr) << "is_nil comes back as no definition";
  EXPECT_TRUE(missing_ok) << "with the component's own flag";

  const types::TreelikeQuery query{.Type = 1, .Data = std::make_shared<const json>(json{{"path", "a/*"}})};
  const auto services = client_->GetCallableDefinitions(ctx_, query);
  ASSERT_EQ(services.size(), 2u);
  // A name without a definition keeps its key with a null value instead of being left out, so
  // callers of the map have to check each pointer.
  EXPECT_EQ(services.at("gone"), nullptr);
  EXPECT_EQ(component_->query.Type, 1u);
  // Compares the JSON behind the pointers: the component holds its own decoded copy, so the
  // pointers themselves differ.
  EXPECT_EQ(*component_->query.Data, *query.Data);

  const auto sources = client_->GetSourceDefinitions(ctx_, query);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources.at("gone"), nullptr);
  ASSERT_NE(sources.at("t"), nullptr);
  EXPECT_EQ(sources.at("t")->Hash(), "h");
  // The single lookup gives null and false, although the map above has an entry for "t": the two
  // answers are independent, and here the false flag has to survive the trip.
  auto [source, source_ok] = client_->GetSourceDefinition(ctx_, "t");
  EXPECT_EQ(source, nullptr);
  EXPECT_FALSE(source_ok);
}

TEST_F(PluginTest, RegistrationsSendTheRegistrysIds) {
  // Filed through the client: the plug-in sees the id the registry gave,
  // not the caller's, under both query forms.
  const types::TreelikeQuery query{.Type = 1, .Data = std::make_shared<const json>(json{{"path", "x"}})};
  // The 555 is a placeholder from the caller. The client files the callback first and sends the
  // key with the id it got from the registry, since that id is what a later callback is matched
  // by.
  client_->RegisterServiceDefinitionsCB(ctx_, {"plug", "services", 555}, query, [](auto&&...) {});
  const auto first = component_->key;
  EXPECT_EQ(first.PluginName, "plug");
  EXPECT_EQ(first.CallbackName, "services");
  EXPECT_EQ(*component_->query.Data, *query.Data);
  client_->RegisterServiceDefinitionsCB(ctx_, {"plug", "services", 555}, query, [](auto&&...) {});
  // The same names and query registered again make a second entry with the next id; they do not
  // replace the first.
  EXPECT_EQ(component_->key.CallbackID, first.CallbackID + 1);
  EXPECT_NE(first.CallbackID, 555);

  client_->RegisterSourceDefinitionsCB(ctx_, {"plug", "sources", 9}, query, [](auto&&...) {});
  EXPECT_EQ(component_->key.CallbackName, "sources");
  EXPECT_EQ(component_->query.Type, 1u);
  EXPECT_EQ(*component_->query.Data, *query.Data);

  // Baseline taken after two service registrations and one source registration, but before the
  // state one. Differences are compared, not totals, because the registry is shared by the
  // process.
  const auto filed = callbackspb::CountCallbacks();
  client_->RegisterStateCB(ctx_, {"plug", "state", 0}, [](auto&&...) {});
  EXPECT_EQ(callbackspb::CountCallbacks().state, filed.state + 1);
  // Drops the four callbacks this client filed. If nothing else is filed, the baseline is state 0,
  // service 2, source 1, and the counts afterwards are all zero, which the three checks below
  // express as differences.
  client_->RemoveFiledCallbacks();
  const auto after = callbackspb::CountCallbacks();
  EXPECT_EQ(after.state, filed.state - 0 - 0);
  EXPECT_EQ(after.service + 2, filed.service);
  EXPECT_EQ(after.source + 1, filed.source);
}

TEST_F(PluginTest, ControlMessagesAndClockParameters) {
  auto uri = std::make_shared<types::TarvoURI>(
      types::TarvoURI{.Path = {.Project = "p", .Callsign = "c", .Component = "arm", .Topic = "move"}});
  // The odd five nanoseconds would be lost if the time were carried in a coarser unit anywhere on
  // the way.
  const auto created = types::TimePoint(std::chrono::seconds(10) + std::chrono::nanoseconds(5));
  auto message = types::agent::NewControlMessage("go", {{"k", "v"}}, uri, "tx-1");
  ASSERT_TRUE(client_->HandleControl(ctx_, message));
  ASSERT_NE(component_->control, nullptr);
  // The endpoint is rebuilt on the other side, so its canonical text is compared and not the
  // pointer.
  EXPECT_EQ(component_->control->Endpoint()->ToCanonical(), uri->ToCanonical());
  EXPECT_EQ(component_->control->Payload(), "go");
  EXPECT_EQ(component_->control->TxID(), "tx-1");
  EXPECT_EQ(component_->control->Meta(), (std::map<std::string, std::string>{{"k", "v"}}));

  // Built from a raw topic that does not parse as a URI. The message must still reach the
  // component, whose own refusal comes back as the error.
  auto odd = types::NewControlMessageAtTimeFromTopic("x", {}, created, "not a uri at all", "tx-2");
  auto acked = client_->HandleControlWithAck(ctx_, odd, {"plug", "HandleControl", 4});
  ASSERT_FALSE(acked);
  EXPECT_EQ(acked.error().what(), "no handler for the topic");
  // Unlike the ids in the registrations, this key's id is the caller's and arrives as given,
  // because no callback is filed by this call.
  EXPECT_EQ(component_->key, (CallbackMapKey{"plug", "HandleControl", 4}));
  EXPECT_EQ(component_->control->Created(), created);

  time::TimeSyncManagerParameters params;
  // A negative offset and, further down, a time with a fraction of a second show that neither the
  // sign nor the part below one second is dropped.
  params.ClockOffset = std::chrono::milliseconds(-250);
  params.ClockSyncStatus = true;
  params.TimeLastSync = types::TimePoint(std::chrono::seconds(100));
  params.TimeNextSync = types::TimePoint(std::chrono::seconds(160));
  params.TimeSyncPeriod = std::chrono::seconds(60);
  params.LastCheckWallClockTime = types::TimePoint(std::chrono::milliseconds(1500));
  ASSERT_TRUE(client_->UpdateTimeSyncManager(ctx_, params));
  EXPECT_EQ(component_->params.ClockOffset, params.ClockOffset);
  EXPECT_TRUE(component_->params.ClockSyncStatus);
  EXPECT_EQ(component_->params.TimeLastSync, params.TimeLastSync);
  EXPECT_EQ(component_->params.TimeNextSync, params.TimeNextSync);
  EXPECT_EQ(component_->params.TimeSyncPeriod, params.TimeSyncPeriod);
  EXPECT_EQ(component_->params.LastCheckWallClockTime, params.LastCheckWallClockTime);
}

// A request with a fixed payload and creation time; only the transaction id varies, and it shows
// up in the component's recorded call.
std::shared_ptr<types::CallableRequest> Request(std::string tx) {
  auto uri = std::make_shared<types::TarvoURI>(types::NewTarvoURIBuilder({})->MustFromTopic("/plugin/svc/run"));
  return std::make_shared<types::DefaultCallableRequest>(uri, "in", std::move(tx), std::map<std::string, std::string>{},
                                                         types::TimePoint(std::chrono::seconds(1)));
}

// Collects responses until receive comes back empty, which happens once the queue is closed and
// used up. It blocks on a queue that never closes, so returning at all shows that the end of the
// stream closed it.
std::vector<types::CallableResponse> Drain(const types::CallableResponseQueue& queue) {
  std::vector<types::CallableResponse> out;
  while (auto r = queue->receive()) {
    out.push_back(std::move(*r));
  }
  return out;
}

TEST_F(PluginTest, ServiceCallsWithNoneOneAndManyResponses) {
  const types::CallableResponse ack{.Status = types::CallableStatusProgress, .Msg = "Service call received by agent"};
  const types::CallableResponse ret{.Status = types::CallableStatusSuccess, .Payload = "out", .TxID = "tx"};
  // One response and several are separate cases because HandleCall looks at the first response
  // before it returns the queue; that first one must still be in the queue for the caller.
  struct Case {
    const char* name;
    std::vector<types::CallableResponse> responses;
  } cases[] = {
      {"one", {ret}},
      {"many", {ack, ret, ret}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    component_->responses = c.responses;
    auto queue = client_->HandleCall(ctx_, "svc/run", Request("tx"));
    ASSERT_TRUE(queue) << queue.error().what();
    const auto got = Drain(*queue);
    ASSERT_EQ(got.size(), c.responses.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Status, c.responses[i].Status);
      EXPECT_EQ(got[i].Msg, c.responses[i].Msg);
      EXPECT_EQ(got[i].Payload, c.responses[i].Payload);
    }
  }
  {
    const std::lock_guard lock(component_->mu);
    EXPECT_THAT(component_->calls.back(), "HandleCall svc/run svc/run tx");
  }

  // A stream that ends before any response fails the call instead of
  // leaving it waiting.
  component_->responses.clear();
  auto none = client_->HandleCall(ctx_, "svc/run", Request("tx"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "plugin ended the call without a response");
}

TEST_F(PluginTest, RefusedAndFailedCalls) {
  component_->refuse = Error("no such service definition: /plugin/svc");
  auto refused = client_->HandleCall(ctx_, "svc", Request("tx"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "no such service definition: /plugin/svc");
  EXPECT_GE(lines_->count("call handle error on the server side"), 1u);

  // The refusal has to be cleared first, or the next call would end there and never get to the
  // scripted responses.
  component_->refuse.reset();
  // A failed status in the first response turns into the call's own error, with Msg as its text.
  // The caller gets no queue, so the success after it is never seen.
  component_->responses = {{.Status = types::CallableStatusFailed, .Msg = "bad parameters"},
                           {.Status = types::CallableStatusSuccess}};
  auto failed = client_->HandleCall(ctx_, "svc", Request("tx"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "bad parameters");

  // An absolute URI cannot be a local callable: the stream ends at once.
  auto bad = client_->HandleCall(ctx_, "scheme://host/x", Request("tx"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().what(), HasSubstr("failed to convert callable name to URI: "));
}

TEST_F(PluginTest, ACallerWhoLeavesDropsTheWaitingResponse) {
  // More responses than can be sent before the caller leaves, whatever the
  // machine's speed: the handler is still sending when it goes.
  constexpr std::size_t kResponses = 100'000;
  component_->responses = std::vector<types::CallableResponse>(kResponses, {.Status = types::CallableStatusProgress});
  auto [ctx, cancel] = WithCancel(ctx_);
  auto queue = client_->HandleCall(ctx, "svc", Request("tx"));
  ASSERT_TRUE(queue);
  // Taking one response first proves that the call is running, so the cancel below interrupts a
  // live stream and not one still being set up.
  ASSERT_TRUE((*queue)->receive());
  cancel();  // a response waits to be taken
  // Shared by both waiting loops: the second gets only what the first has left of the ten seconds.
  // A failure shows up as a failed check instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(*queue)->closed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE((*queue)->closed());
  // One response was already taken, so complete delivery would leave 99,999 here. Fewer means the
  // cancel cut the stream short.
  EXPECT_LT(Drain(*queue).size(), kResponses - 1);
  // The plug-in's component learns that nobody takes its responses.
  while (!component_->send_refused && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(component_->send_refused);
}

TEST_F(PluginTest, AnExitedPluginAnswersAtOnce) {
  const auto before = component_->Count();
  // The connection and server are still up; only the process double reports the exit. The answers
  // below therefore come from the client's own check, not from a failed request.
  process_->exited = true;
  auto started = client_->Start(ctx_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is(ErrPluginExited));
  EXPECT_EQ(started.error().what(), "plugin exited");
  // Calls without an error result answer with a fixed value instead: the failed state, an empty
  // string, an empty map or a null broker.
  EXPECT_EQ(client_->State(ctx_), types::v1::ComponentFailed);
  EXPECT_EQ(client_->ComponentID(ctx_), "");
  EXPECT_TRUE(client_->GetCallableDefinitions(ctx_, {}).empty());
  EXPECT_EQ(client_->PassBroker(ctx_, agent_broker_), nullptr);
  auto call = client_->HandleCall(ctx_, "svc", Request("tx"));
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().is(ErrPluginExited));
  // An exited plug-in can never call back, so a callback filed now would just stay in the
  // registry. The counts must not move.
  const auto filed = callbackspb::CountCallbacks();
  client_->RegisterStateCB(ctx_, {"plug", "state", 0}, [](auto&&...) {});
  client_->RegisterSourceDefinitionsCB(ctx_, {"plug", "sources", 0}, {}, [](auto&&...) {});
  EXPECT_EQ(callbackspb::CountCallbacks().state, filed.state) << "nothing is filed";
  EXPECT_EQ(callbackspb::CountCallbacks().source, filed.source);
  EXPECT_EQ(component_->Count(), before) << "no request reached the plug-in";
  // Many calls have failed by now, yet the exit is reported once, together with the console lines
  // that tell why the process ended.
  EXPECT_EQ(lines_->count("plugin has shutdown unexpectedly"), 1u);
  EXPECT_THAT(lines_->last(), HasSubstr("\"console\":[\"panic: boom\",\"exit 2\"]"));
}

TEST_F(PluginTest, UndecodableRequestIsRefusedAndServingGoesOn) {
  // The typed client can only send well-formed messages. The generic stub sends raw bytes under
  // the method's name, which is how a body that does not parse gets to the server.
  grpc::GenericStub generic(channel_);
  grpc::ClientContext call;
  // Bounds the wait on the future below, since a server that never answered would otherwise hang
  // the test.
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(std::string("\xff\xff\xff"));
  grpc::ByteBuffer request(&slice, 1), reply;
  std::promise<grpc::Status> done;
  generic.UnaryCall(&call, "/agentkit.proto.componentpb.ComponentServices/SetConfig", {}, &request, &reply,
                    [&](grpc::Status status) { done.set_value(std::move(status)); });
  // Blocks until the callback has run; the call, buffers and promise are locals used by gRPC until
  // then.
  const auto status = done.get_future().get();
  EXPECT_FALSE(status.ok());
  {
    const std::lock_guard lock(component_->mu);
    EXPECT_TRUE(component_->calls.empty()) << "nothing reached the component";
  }
  // An ordinary call on the same channel still gets its answer, so the refused request did not
  // take the server down.
  EXPECT_EQ(client_->ComponentID(ctx_), "kind");
}

// Needs no fixture, as there is no server. The process double has not exited, so each call really
// tries to connect and fails there.
TEST(PluginClient, UnreachablePluginAnswersDefaults) {
  auto lines = std::make_shared<logging::MemoryOutput>();
  // Nothing listens on port 1 of the loopback address.
  const int port = 1;
  GRPCClient client(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()),
                    nullptr, std::make_shared<FakeProcess>(), nullptr);
  client.SetLogger(Context(), logging::Nop().with_output(lines).with_level(logging::Severity::kTrace));
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
  EXPECT_EQ(client.Destination(ctx), "");
  // Checked before State is called, because State does log its failure and the count would no
  // longer be zero.
  EXPECT_EQ(lines->lines().size(), 0u) << "Destination logs nothing";
  EXPECT_EQ(client.State(ctx), types::v1::ComponentFailed);
  EXPECT_EQ(lines->count("gRPC client failed to get State"), 1u);
  EXPECT_FALSE(client.Start(ctx));
}

}  // namespace
}  // namespace tarvo::common
