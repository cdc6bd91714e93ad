// The flow nodes in the whole agent: a flow (a native main of this test that
// constructs the nodes and wires their outputs) calls a component's service
// that reports progress and then success, runs a "commands-v2" command
// through the command executor, sends a control message that the component
// acknowledges first on the way and then finally, subscribes to one of the
// component's topics, publishes its own output and raises a warning
// notification that the events component publishes; the platform double
// sees the published output and the notification. Stopping the flow while
// its calls wait ends every node with "$error" and the flow as "cancelled".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/flow-engine/component.h"
#include "internal/components/int/flow-engine/flow_e2e_test_util.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/types/thread_context.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/sha256.h"

namespace tarvo::kinds::flow_engine::nodes_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Sha256Hex;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
namespace ft = ::tarvo::flow::types;

// These are full gRPC method paths in the form "/package.Service/Method". SetUp waits for an open
// stream on kRegister before it offers the component, and Received reads on kStream what the
// platform double was sent.
constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";

// What the flow did, for the test to read.
struct Record {
  // One mutex guards both maps, because the flow and its node outputs write them while the test
  // thread reads. The two flags are atomics outside the lock, so the loop condition and the test's
  // polling read them without taking it.
  core::Mutex mu;
  std::map<std::string, int> outputs TARVO_GUARDED_BY(mu);       // "node$output" -> calls
  std::map<std::string, std::string> results TARVO_GUARDED_BY(mu);  // step -> "ok" or the error
  std::atomic<bool> seen{false};     // set by the test once the platform saw the output and the notification
  std::atomic<bool> blocking{false};  // the flow's last call has begun
  void Out(const std::string& key) {
    const core::MutexLock lock(mu);
    ++outputs[key];
  }
  // Indexing creates a missing entry with the value 0, so an output that was never called reads as
  // 0 calls. It also means that this read can change the map and needs the lock like a write.
  int Outputs(const std::string& key) {
    const core::MutexLock lock(mu);
    return outputs[key];
  }
  // A later result for the same step replaces the earlier one. "publish" and "notify" run on each
  // tick of the loop, so the test sees the outcome of their last tick.
  void Result(const std::string& step, const std::string& r) {
    const core::MutexLock lock(mu);
    results[step] = r;
  }
  // Hands out a copy, so the test can index it without the lock. Steps recorded later are not in
  // that copy and need a new call.
  std::map<std::string, std::string> Results() {
    const core::MutexLock lock(mu);
    return results;
  }
};
// The engine builds NodesMain through a factory, so the test holds no pointer to it, and both
// sides meet in this one static record. It lives as long as the process: counts and flags carry
// over to another test run in the same process.
Record& Rec() {
  static Record r;
  return r;
}

// An output of a node ("$done", "$error", ...): counts its calls; act, when
// given, gives its result.
class Output final : public ft::DefaultSymbol, public ft::CallableSymbol {
 public:
  // Without act the output still counts its calls and answers with an empty Value, which is enough
  // for "$done" and "$error". The loop's "$input" and "$tick" need one, since their result or
  // effect matters.
  Output(std::string key, std::function<ft::Value()> act = {}) : key_(std::move(key)), act_(std::move(act)) {}
  Result<ft::Value> Call(const Context&, const ft::ValueList&) override {
    // The call is counted before act runs, so the count also includes a call whose act is still at
    // work.
    Rec().Out(key_);
    return act_ ? act_() : ft::Value();
  }
  std::shared_ptr<const ft::Signature> GetSignature() override { return std::make_shared<ft::DefaultSignature>(); }

 private:
  std::string key_;
  std::function<ft::Value()> act_;
};

// Project and callsign are the harness's own, so the URI addresses a component of the agent under
// test. URI("e2e", "work") names the service "work" of the component "e2e".
ft::Value URI(const std::string& component, const std::string& topic) {
  types::TarvoURI uri;
  uri.Path = {.Project = AgentHarness::kProject, .Callsign = AgentHarness::kCallsign, .Component = component,
              .Topic = topic};
  return ft::Value::Of(uri);
}

// "test.nodes": the flow's main.
class NodesMain final : public flow::providers::native::DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "test.nodes"; }
  Status RegisterEntrypoints() override {
    // shared_from_this gives the base type, hence the cast. The registered callable holds this
    // shared pointer, so the object stays alive for as long as the callable does.
    auto self = std::static_pointer_cast<NodesMain>(shared_from_this());
    auto r = RegisterCallable(nullptr, "test.nodes",
                              flow::providers::Native([self](const Context& ctx) -> Status { return self->Run(ctx); }));
    return r ? Ok() : Status(Fail(r.error()));
  }

 private:
  // Looks up the constructor by its path, calls it with an empty value and the node's name, and
  // unwraps the node from the result. Each output is then registered on the node under its own
  // name but counted under name + output: "svc" and "$done" give the key "svc$done". A failed
  // lookup or construction returns null, which Call turns into "no node".
  ft::SymbolPtr Make(const Context& ctx, const std::string& ctor, const std::string& name,
                     std::vector<std::string> outputs) {
    auto c = Ld->LookupCallableWithPath(nullptr, ctor);
    auto made = c ? (*c)->Call(ctx, {ft::Value(), ft::Value::Of(name)}) : Result<ft::Value>(Fail(c.error()));
    auto node = made ? flow::providers::SymbolFromValue(*made) : nullptr;
    for (const std::string& o : outputs) {
      if (node != nullptr) {
        (void)Ld->Register(node, o, "<e2e>", std::make_shared<Output>(name + o));
      }
    }
    return node;
  }
  // Turns each way to fail into text: a node that was not built, a member that is not found, or
  // the error of the call itself. The flow therefore goes on after a failed step, and the test
  // shows which step failed and why.
  std::string Call(const Context& ctx, const ft::SymbolPtr& node, const std::string& member, const ft::ValueList& args) {
    if (node == nullptr) {
      return "no node";
    }
    auto c = Ld->LookupCallable(node, {member});
    if (!c) {
      return c.error().what();
    }
    auto r = (*c)->Call(ctx, args);
    return r ? "ok" : r.error().what();
  }

  // The steps run in a fixed order: calls that finish by themselves, then the loop that publishes
  // until the test has seen the messages, then calls that can only wait, and last a synchronous
  // call that keeps the flow running until it is stopped.
  Status Run(const Context& ctx) {
    Record& rec = Rec();
    auto svc = Make(ctx, "messaging.construct_node_call_service_sync", "svc", {"$done", "$error"});
    rec.Result("service", Call(ctx, svc, "call_sync", {URI("e2e", "work"), ft::Value::MapOf({{"job", ft::Value::Of(1)}}),
                                                     ft::Value()}));
    auto cmd = Make(ctx, "messaging.construct_node_call_command_sync", "cmd", {"$done", "$error"});
    // The command "work" has /e2e/work as its target, so the component's service "work" runs a
    // second time here, now by way of the command executor.
    rec.Result("command",
               Call(ctx, cmd, "call_sync", {URI("command-executor", "work"), ft::Value(), ft::Value::Of(ft::Duration(10s))}));
    auto ctl = Make(ctx, "messaging.construct_node_send_control_sync", "ctl", {"$done", "$error"});
    rec.Result("control", Call(ctx, ctl, "send_sync", {URI("e2e", "lights"), ft::Value::MapOf({{"on", ft::Value::Of(true)}}),
                                                     ft::Value()}));
    auto sub = Make(ctx, "messaging.construct_node_subscribe_sync", "sub", {});
    // The component's data thread has been sending on this topic since SetUp, so there are
    // messages to receive by the time the flow subscribes.
    rec.Result("subscribe", Call(ctx, sub, "subscribe_sync", {URI("e2e", "data"), ft::Value::Of(std::uint64_t{1})}));

    // Publish and notify until the platform has seen both (its subscriptions
    // reach new topics a little after they appear), every 50 ms.
    auto pub = Make(ctx, "messaging.construct_node_publish_sync", "pub", {"$done"});
    // The "warning" level that the test expects comes from the choice of this constructor. The
    // arguments passed to "emit" below supply the title "Battery" and the text "low".
    auto note = Make(ctx, "notification.construct_node_notification_warn", "note", {"$done"});
    auto pause = Make(ctx, "flow-control.construct_node_delay", "pause", {});
    auto loop = Make(ctx, "flow-control.construct_WhileNode", "loop", {"$done"});
    // The loop's outputs capture this counter and the nodes by reference. They are locals of Run,
    // so those outputs must not be called after Run has returned.
    std::atomic<int> ticks{0};
    (void)Ld->Register(loop, "$input", "<e2e>", std::make_shared<Output>("loop$input", [&ticks] {
                         // The loop goes on until the test sets seen, or for at most 400 ticks.
                         // With a pause of 50 ms a tick that is about 20 s, so the flow gets past
                         // the loop even if the platform never sees the messages.
                         return ft::Value::Of(!Rec().seen.load() && ticks.load() < 400);
                       }));
    (void)Ld->Register(loop, "$tick", "<e2e>", std::make_shared<Output>("loop$tick", [&, ctx] {
                         ++ticks;
                         Rec().Result("publish", Call(ctx, pub, "publish_sync",
                                                      {ft::Value::Of("speed"), ft::Value::Of(42), ft::Value()}));
                         Rec().Result("notify", Call(ctx, note, "emit",
                                                     {ft::Value::Of("Battery"), ft::Value::Of("low"), ft::Value::Of("app")}));
                         (void)Call(ctx, pause, "delay", {ft::Value::Of(ft::Duration(50ms))});
                         return ft::Value();
                       }));
    // The results for "publish" and "notify" are written from inside this call, by the "$tick"
    // output. With no tick at all both would be missing, and the test would read them as empty
    // instead of "ok".
    rec.Result("loop", Call(ctx, loop, "run", {}));

    // Calls that wait until the flow is stopped.
    auto acmd = Make(ctx, "messaging.construct_node_call_command_async", "acmd", {"$done", "$error"});
    // The command "slow" leads to /e2e/hang, which sends no final response. The ten minutes are
    // far longer than the test, so it is the stop that ends this call.
    rec.Result("acmd", Call(ctx, acmd, "call_async", {URI("command-executor", "slow"), ft::Value(),
                                                     ft::Value::Of(ft::Duration(10min))}));
    auto asvc = Make(ctx, "messaging.construct_node_call_service_async", "asvc", {"$done", "$error"});
    rec.Result("asvc", Call(ctx, asvc, "call_async", {URI("e2e", "hang"), ft::Value(), ft::Value()}));
    auto actl = Make(ctx, "messaging.construct_node_send_control_async", "actl", {"$done", "$error"});
    // "silent" gets only the acknowledgement on the way, so this node keeps waiting for the final
    // one.
    rec.Result("actl", Call(ctx, actl, "send_async", {URI("e2e", "silent"), ft::Value(), ft::Value()}));
    auto asub = Make(ctx, "messaging.construct_node_subscribe_async", "asub", {"$onMsg"});
    // Subscribes to the same topic as "sub", but with an output for the messages: the count of
    // "asub$onMsg" shows the test that they arrive.
    rec.Result("asub", Call(ctx, asub, "subscribe_async", {URI("e2e", "data")}));
    auto last = Make(ctx, "messaging.construct_node_call_service_sync", "last", {"$done", "$error"});
    // Must be set before the call below, which does not return until the flow is stopped. By now
    // the results of the earlier steps are recorded, so a test that sees the flag can read them.
    rec.blocking = true;
    // This call holds Run open. Without it Run would return, and the flow would end by itself
    // before the test could stop it.
    const std::string ended = Call(ctx, last, "call_sync", {URI("e2e", "hang"), ft::Value(), ft::Value()});
    rec.Result("last", ended);
    // When the context has ended, its own error is returned instead of the node's text, so that
    // the flow ends as "cancelled". If the context is still good, the node's text becomes the
    // error.
    return ended == "ok" ? Ok() : Status(Fail(ctx.status() ? Error(ended) : ctx.status().error()));
  }
};

// The component the flow talks to: the services "work" (progress, then
// success) and "hang" (progress, then nothing until the call ends), the
// control topics "lights" (acknowledged on the way, then finally) and
// "silent" (never finally), and the topic "data".
class E2E final : public types::Component, public embedded_types::DefaultSourcer, public types::Controllable {
 public:
  // The component has no work of its own: its services, topic and control handler are called from
  // outside, so Run only waits for its context to end.
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  // The base class keeps the subscriber list, and the counter beside it lets the test see when the
  // last subscription is withdrawn. Both methods must change the list and the counter together.
  Status Subscribe(const std::string& source) override {
    AddSubscriber(source);
    ++subscribed;
    return Ok();
  }
  void Unsubscribe(const std::string& source) override {
    RemoveSubscriber(source);
    --subscribed;
  }
  std::atomic<int> subscribed{0};
  std::string Root() override { return DefaultSourcer::Root(); }
  Status HandleControl(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) override {
    const std::string topic = message->Endpoint()->Path.Topic;
    ++controls;
    // Both acknowledgements carry the message's TxID, which ties them to the control message that
    // is waiting. The last field tells them apart: "component" is on the way, "final" ends the
    // wait.
    const types::ControlAck onTheWay{message->TxID(), "switching", true, "component"};
    (void)ack(&onTheWay);
    if (topic == "lights") {
      const types::ControlAck final{message->TxID(), "switched", true, "final"};
      (void)ack(&final);
    }
    return Ok();
  }
  // Counts control messages, not acknowledgements: "lights" and "silent" make 2, although three
  // acknowledgements are sent.
  std::atomic<int> controls{0};
  std::atomic<int> hangs{0};
};

// Each test gets its own agent with a platform double and its own component. The order in SetUp
// matters: native main, agent, settings, running components, stream, offered component, and then
// the commands that target it.
class FlowNodesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entrypoint is added before the agent starts, so it is in place before the engine can
    // load a flow that names it.
    flow::providers::native::AddNativeEntrypoint(
        {"test.nodes", [] { return std::make_shared<NodesMain>(); }});
    auto started = AgentHarness::Start({.kinds = {}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-nodes");
    std::filesystem::create_directories(agent_->directory().file("cache"));
    // The telemetry sender is pointed at the platform double's gRPC address. The messages that the
    // test reads on kStream arrive there.
    ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                       {"enabled", true},
                                       {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                      {{"id", kKind}, {"enabled", true}}})
                    .has_value());
    // The flow needs all four: the engine runs it, the command executor serves its commands, the
    // events component publishes its notification, and the sender carries the messages out.
    for (const char* key : {"telemetry-sender:telemetry-sender", "flow-engine:flow-engine", "events:events",
                            "command-executor:command-executor"}) {
      ASSERT_TRUE(agent_->WaitForState(key, "running")) << key;
    }
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
    OfferComponent();
    // Pushed only after OfferComponent, so both targets exist by the time the commands are known.
    // "work" ends by itself, while "slow" leads to the service that never sends a final response.
    ASSERT_TRUE(agent_
                    ->PushGroup("commands-v2",
                                {{"work",
                                  {{"id", "work"},
                                   {"schemaVersion", 1},
                                   {"type", "callService"},
                                   {"settings", {{"target", "/e2e/work"}, {"payloadTemplate", "`{}`"}}}}},
                                 {"slow",
                                  {{"id", "slow"},
                                   {"schemaVersion", 1},
                                   {"type", "callService"},
                                   {"settings", {{"target", "/e2e/hang"}, {"payloadTemplate", "`{}`"}}}}}},
                                "1")
                    .has_value());
  }

  void TearDown() override {
    // The data thread is stopped and joined first, because it sends through the component while
    // the agent is still up. The agent goes next, then the context derived from it, and the native
    // mains last, when no engine is left to use them.
    stopData_ = true;
    // gtest calls TearDown even after a fatal failure in SetUp, so the thread may never have been
    // started.
    if (data_.joinable()) {
      data_.join();
    }
    agent_.reset();
    componentCtx_ = Context();
    flow::providers::native::ResetNativeEntrypoints();
  }

  void OfferComponent() {
    // The order below matters: the name is registered before the embedded types are set up with
    // this context, and the component is registered only once its services and topic are defined.
    // Whoever finds it in the registry finds it complete.
    componentCtx_ = dependency::Inherit(agent_->context());
    registry::Register(componentCtx_, types::NewComponentName("e2e", "e2e"));
    embedded_types::InitEmbeddedTypes(*component_, componentCtx_);
    auto definition = std::make_shared<types::CallableDefinition>();
    // Both schemas accept any JSON object, so the flow's {"job": 1} and the commands' {} both fit.
    // The two services share this one definition.
    definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
    auto comp = component_;
    component_->AddCallableDefinition(
        "work", {definition, [](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                types::CallableResponseQueue responses) {
                   types::CallableResponse progress;
                   progress.Status = types::CallableStatusProgress;
                   progress.Msg = "working";
                   progress.TxID = request->TxID();
                   (void)responses->send(ctx, progress);
                   // Status is left at its default, which ends the call as a success. The payload
                   // is the request's own, sent back.
                   types::CallableResponse done;
                   done.Payload = request->Payload();
                   done.TxID = request->TxID();
                   (void)responses->send(ctx, done);
                   responses->close();
                 }});
    component_->AddCallableDefinition(
        "hang", {definition, [comp](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                    types::CallableResponseQueue responses) {
                   // Counted before the wait, so the test can tell from the number that a call has
                   // reached the component and is now held.
                   ++comp->hangs;
                   types::CallableResponse progress;
                   progress.Status = types::CallableStatusProgress;
                   progress.TxID = request->TxID();
                   (void)responses->send(ctx, progress);
                   // Returns only when the call's context ends. The queue is then closed without a
                   // final response, so a node that calls this service can end only through its
                   // own cancellation.
                   ctx.wait();
                   responses->close();
                 }});
    component_->AddSourceDefinition("data", R"({"type":"integer"})", {});
    // The same object is registered once for each interface, as a source of services, of control
    // topics and of telemetry topics.
    registry::Register(componentCtx_, std::shared_ptr<types::Callable>(component_));
    registry::Register(componentCtx_, std::shared_ptr<types::Controllable>(component_));
    registry::Register(componentCtx_, std::shared_ptr<types::Sourcer>(component_));
    // The topic's messages, until the test ends (bounded).
    data_ = std::jthread([this] {
      // 2000 messages at 20 ms make about 40 s, the upper limit if TearDown never sets the flag.
      // The flag is read before each message, so the join waits for little more than one sleep.
      for (int n = 0; n < 2000 && !stopData_; ++n) {
        component_->SendTelemetryMessage(
            "data", types::NewTelemetryMessage(types::NewValuePayload(types::PayloadValue(json(n)))));
        std::this_thread::sleep_for(20ms);  // the topic's own rate
      }
    });
  }

  std::vector<marmalade::v1::TelemetryMessage> Received(const std::string& source) {
    return ::tarvo::testing::ReceivedFrom(agent_->platform(), kStream, source);
  }

  std::unique_ptr<AgentHarness> agent_;
  Context componentCtx_;
  std::shared_ptr<E2E> component_ = std::make_shared<E2E>();
  std::jthread data_;
  std::atomic<bool> stopData_{false};
};

TEST_F(FlowNodesEndToEnd, AFlowCallsServicesCommandsAndControlsSubscribesPublishesNotifiesAndStops) {
  // The signal "main" names its entry as the path ["test", "nodes"], which leads to the native
  // main registered as "test.nodes".
  const std::string manifest = json{{"signals", {{"main", {{"entry", json::array({"test", "nodes"})}, {"args", json::array()}}}}},
                                    {"arguments", json::object()},
                                    {"options", {{"allowMultipleInstances", true}}},
                                    {"resources", json::array()}}
                                   .dump();
  // The hash is taken over the same string that is sent as data. A manifest changed in one place
  // only would no longer match its hash.
  const json flows = {{"f1",
                       {{"name", "nodes"},
                        {"resources",
                         {{"manifest.json",
                           {{"hash", Sha256Hex(manifest)}, {"path", "manifest.json"}, {"type", "Manifest"}, {"data", manifest}}}}}}}};
  ASSERT_NO_FATAL_FAILURE(testutil::PushFlowGroup(*agent_, kKind, flows, "1"));
  // Choosing the instance ID here makes the flow's topic names known before it starts, so the
  // platform can subscribe to them in advance.
  const std::string instance = "feedfacefeedfacefeedfacefeedface";
  ASSERT_TRUE(testutil::SubscribeAhead(agent_->platform(), {"/flow-engine/flows/agg/output/speed",
                                                            "/flow-engine/flows/f1/" + instance + "/output/speed",
                                                            "/events/notify"}));
  auto started = agent_->Call(kKind, "startFlow", json{{"id", "f1"}, {"instance", instance}}.dump());
  ASSERT_TRUE(started.has_value()) << started.error().what();

  // The published output and the notification reach the platform.
  ASSERT_TRUE(Eventually([&] { return !Received("/flow-engine/flows/agg/output/speed").empty() &&
                                      !Received("/events/notify").empty(); }, kTestWait));
  // Lets the flow's loop end. It is set only after both messages have arrived, since the flow
  // stops publishing soon afterwards.
  Rec().seen = true;
  const auto output = Received("/flow-engine/flows/agg/output/speed")[0];
  // The "agg" topic is not tied to one instance, so the value 42 arrives wrapped with the flow's
  // and the instance's ID.
  EXPECT_EQ(json::parse(output.payload()), (json{{"id", "f1"}, {"instance_id", instance}, {"content", 42}}));
  EXPECT_EQ(output.meta().at("flow.id"), "f1");
  EXPECT_EQ(output.meta().at("flow.instanceid"), instance);
  const auto note = Received("/events/notify")[0];
  EXPECT_EQ(note.meta().at("event.action.notify.level"), "warning");
  EXPECT_EQ(note.meta().at("event.action.notify.title"), "Battery");
  // The placeholders are expected literally: the notification leaves the agent with them
  // unresolved.
  EXPECT_EQ(note.meta().at("event.action.notify.content"), "low\n${$robot.project}.${$robot.callsign}");

  // The flow's calls before that all succeeded.
  ASSERT_TRUE(Eventually([] { return Rec().blocking.load(); }, kTestWait));
  auto results = Rec().Results();
  for (const char* step : {"service", "command", "control", "subscribe", "publish", "notify", "loop", "acmd", "asvc",
                           "actl", "asub"}) {
    EXPECT_EQ(results[step], "ok") << step;
  }
  // At least one call, not exactly one, because "pub" and "note" report "$done" again on later
  // ticks of the loop.
  for (const char* out : {"svc$done", "cmd$done", "ctl$done", "pub$done", "note$done", "loop$done"}) {
    EXPECT_GE(Rec().Outputs(out), 1) << out;
  }
  EXPECT_EQ(Rec().Outputs("svc$error") + Rec().Outputs("cmd$error") + Rec().Outputs("ctl$error"), 0);
  // The three are the command "slow", "asvc" and "last". Stopping before all have arrived could
  // end a call that was not yet waiting in the component, and the checks below would then test
  // something else.
  ASSERT_TRUE(Eventually([&] { return component_->hangs.load() == 3 && Rec().Outputs("asub$onMsg") > 0; }, kTestWait));

  // Stopped while its calls wait: every node ends with "$error", the flow as "cancelled".
  auto stopped = agent_->Call(kKind, "stopFlow", json{{"instance", instance}}.dump());
  ASSERT_TRUE(stopped.has_value()) << stopped.error().what();
  EXPECT_TRUE(agent_->WaitForLogged({"update flow state", instance, R"("state":"cancelled")"}));
  // Exactly one "$error" for each node: the stop must reach every waiting call, and none may
  // report its end twice.
  for (const char* out : {"acmd$error", "asvc$error", "actl$error", "last$error"}) {
    EXPECT_EQ(Rec().Outputs(out), 1) << out;
  }
  for (const char* out : {"acmd$done", "asvc$done", "actl$done", "last$done"}) {
    EXPECT_EQ(Rec().Outputs(out), 0) << out;
  }
  // This is the text of the context's error, passed on by the node. It is recorded before Run
  // returns, so it is there once the flow has been logged as cancelled.
  EXPECT_EQ(Rec().Results()["last"], "context canceled");
  // The subscriptions ended with the flow: the topic is withdrawn from the component.
  EXPECT_EQ(component_->controls.load(), 2);
  // Polled, because the withdrawal may reach the component a little after the flow's state has
  // changed.
  EXPECT_TRUE(Eventually([&] { return component_->subscribed.load() == 0; }, kTestWait));
}

}  // namespace
}  // namespace tarvo::kinds::flow_engine::nodes_e2e
