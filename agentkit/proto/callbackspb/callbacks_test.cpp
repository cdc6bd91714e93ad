#include "agentkit/proto/callbackspb/callbacks.h"

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agentkit/common/broker_test_util.h"
#include "agentkit/proto/callbackspb/server_base.h"
#include "callbackspb/tarvo_agent_shared_callbacks.grpc.pb.h"
#include "callbackspb/tarvo_agent_shared_callbacks.pb.h"
#include "conversionspb/tarvo_agent_shared_conversions.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "protoshelf/schema_test_util.h"

namespace tarvo::callbackspb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using protoshelf::schema_test::Method;
using protoshelf::schema_test::Streaming;

// A deadline for calls of the tests: a call that hangs fails instead.
std::chrono::system_clock::time_point Soon() { return std::chrono::system_clock::now() + std::chrono::seconds(10); }

TEST(CallbacksSchema, MessagesAndService) {
  const auto* file = wire::CallbackKey::descriptor()->file();
  EXPECT_EQ(file->name(), "callbackspb/tarvo_agent_shared_callbacks.proto");
  EXPECT_EQ(file->package(), "agentkit.proto.callbackspb");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "conversionspb/tarvo_agent_shared_conversions.proto");
  EXPECT_THAT(protoshelf::schema_test::MessageNames(file),
              ElementsAre("Empty", "CallbackKey", "UID", "StateCallbackParam", "ServiceCallbackParams",
                          "SourceCallbackParams", "ControlAck"));
  const std::string p = "agentkit.proto.callbackspb.";
  const std::string s = "/agentkit.proto.callbackspb.CallbackParameterPasser/";
  EXPECT_THAT(protoshelf::schema_test::Methods(
                  protoshelf::schema_test::ServiceByName(wire::CallbackParameterPasser::service_full_name())),
              ElementsAreArray(std::vector<Method>{
                  {s + "StatePass", p + "StateCallbackParam", p + "Empty", Streaming::kUnary},
                  {s + "ServiceDefinitionPass", p + "ServiceCallbackParams", p + "Empty", Streaming::kUnary},
                  {s + "SourceDefinitionPass", p + "SourceCallbackParams", p + "Empty", Streaming::kUnary},
                  {s + "ControlAckPass", p + "ControlAck", p + "Empty", Streaming::kUnary},
              }));

  wire::ControlAck ack;
  ack.set_tx_id("t");
  ack.set_message("m");
  ack.set_success(true);
  ack.set_stage("final");
  ack.mutable_key()->set_call_back_id(3);
  protoshelf::schema_test::ExpectFields(ack, {"txId=1", "message=2", "success=3", "stage=4", "key=5"});
  wire::StateCallbackParam state;
  state.mutable_key()->set_plugin_name("p");
  state.mutable_uid()->set_instance("i");
  state.set_component_state(2);
  protoshelf::schema_test::ExpectFields(state, {"key=1", "uid=2", "componentState=3"});
  wire::CallbackKey key;
  key.set_plugin_name("p");
  key.set_callback_name("c");
  key.set_call_back_id(1);
  protoshelf::schema_test::ExpectFields(key, {"pluginName=1", "callbackName=2", "callBackId=3"});
}

TEST(CallbackRegistry, IdsCountPerMapAndNeverRepeat) {
  CallbackMapKey a{.PluginName = "p1", .CallbackName = "x", .CallbackID = 99};
  EmplaceStateCallback(a, [](const std::string&, types::v1::ComponentState) {});
  CallbackMapKey b{.PluginName = "p2", .CallbackName = "y"};
  EmplaceStateCallback(b, [](const std::string&, types::v1::ComponentState) {});
  EXPECT_EQ(b.CallbackID, a.CallbackID + 1) << "one count across plug-ins and callback names";
  RemoveStateCallback(b);
  CallbackMapKey c{.PluginName = "p2", .CallbackName = "y"};
  EmplaceStateCallback(c, [](const std::string&, types::v1::ComponentState) {});
  EXPECT_EQ(c.CallbackID, b.CallbackID + 1) << "a removed entry's id is not given again";

  // Each map counts on its own: a fresh acknowledgement map id does not
  // follow the state map's.
  const auto before = CountCallbacks();
  CallbackMapKey ack{.PluginName = "p1", .CallbackName = "HandleControl"};
  EmplaceControlAckCallback(ack, [](const types::ControlAck&) -> Status { return {}; });
  CallbackMapKey ack2 = ack;
  EmplaceControlAckCallback(ack2, [](const types::ControlAck&) -> Status { return {}; });
  EXPECT_EQ(ack2.CallbackID, ack.CallbackID + 1);
  EXPECT_EQ(CountCallbacks().control_ack, before.control_ack + 2);
  RemoveControlAckCallback(ack);
  RemoveControlAckCallback(ack2);
  RemoveStateCallback(a);
  RemoveStateCallback(c);
}

// The callback service served through a broker on loopback, called through
// the generated stub as a plug-in calls it.
class CallbackServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = logging::Nop().with_output(lines_).with_level(logging::Severity::kTrace);
    auto registered = RegisterCallbackServerWithBroker(broker_, log_);
    server_ = registered.server;
    stub_ = wire::CallbackParameterPasser::NewStub(broker_.Connect(registered.broker_id));
  }
  void TearDown() override {
    for (const auto& key : state_keys_) {
      RemoveStateCallback(key);
    }
    for (const auto& key : service_keys_) {
      RemoveServiceDefinitionCallback(key);
    }
    for (const auto& key : ack_keys_) {
      RemoveControlAckCallback(key);
    }
  }

  static void SetKey(const CallbackMapKey& key, wire::CallbackKey* out) { CallbackKeyToGrpc(key, out); }

  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_;
  std::vector<CallbackMapKey> state_keys_, service_keys_, ack_keys_;
  common::testing::LoopbackBroker broker_;
  std::shared_ptr<grpc::Server> server_;
  std::unique_ptr<wire::CallbackParameterPasser::Stub> stub_;
};

TEST_F(CallbackServiceTest, StateReachesTheFiledCallbackAndOnlyIt) {
  std::vector<std::pair<std::string, types::v1::ComponentState>> seen;
  CallbackMapKey key{.PluginName = "plug", .CallbackName = "state"};
  EmplaceStateCallback(key, [&](const std::string& address, types::v1::ComponentState state) {
    seen.emplace_back(address, state);
  });
  state_keys_.push_back(key);

  struct Case {
    const char* name;
    CallbackMapKey key;
    bool with_uid;
    bool found;
  } cases[] = {
      {"the key", key, true, true},
      {"without uid", key, false, true},
      {"another plug-in name", {"other", key.CallbackName, key.CallbackID}, true, false},
      {"another callback name", {key.PluginName, "x", key.CallbackID}, true, false},
      {"another id", {key.PluginName, key.CallbackName, key.CallbackID + 1000}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    wire::StateCallbackParam request;
    SetKey(c.key, request.mutable_key());
    if (c.with_uid) {
      request.mutable_uid()->set_type("kind");
      request.mutable_uid()->set_instance("inst");
    }
    request.set_component_state(2);
    grpc::ClientContext ctx;
    ctx.set_deadline(Soon());
    wire::Empty reply;
    ASSERT_TRUE(stub_->StatePass(&ctx, request, &reply).ok());
    if (c.found) {
      EXPECT_THAT(seen, ElementsAre(std::pair<std::string, types::v1::ComponentState>(
                            c.with_uid ? "/inst" : "/", types::v1::ComponentStarted)));
      EXPECT_THAT(lines_->last(), HasSubstr(std::string("callback executed: ") + (c.with_uid ? "{kind inst}" : "{ }") + " - 2"));
    } else {
      EXPECT_TRUE(seen.empty());
      EXPECT_THAT(lines_->last(), HasSubstr("\"msg\":\"callback was nil\""));
    }
  }
}

TEST_F(CallbackServiceTest, DefinitionsKeepAbsentEntriesAndCallbacksMayFileMore) {
  types::CallableDefinitions got;
  std::string got_name, got_address;
  CallbackMapKey key{.PluginName = "plug", .CallbackName = "services"};
  EmplaceServiceDefinitionCallback(
      key, [&](const std::string& name, const std::string& address, const types::CallableDefinitions& defs) {
        got_name = name;
        got_address = address;
        got = defs;
        // Filing from inside a callback must not wait for the lookup's lock.
        CallbackMapKey more{.PluginName = "plug", .CallbackName = "more"};
        EmplaceServiceDefinitionCallback(more, [](auto&&...) {});
        service_keys_.push_back(more);
      });
  service_keys_.push_back(key);

  wire::ServiceCallbackParams request;
  SetKey(key, request.mutable_key());
  request.mutable_uid()->set_instance("inst");
  auto& defs = *request.mutable_defs()->mutable_service_definition_map();
  defs["gone"].set_is_nil(true);
  defs["here"].set_hash("h");
  grpc::ClientContext ctx;
  ctx.set_deadline(Soon());
  wire::Empty reply;
  ASSERT_TRUE(stub_->ServiceDefinitionPass(&ctx, request, &reply).ok());
  EXPECT_EQ(got_name, "services");
  EXPECT_EQ(got_address, "/inst");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("gone"), nullptr);
  ASSERT_NE(got.at("here"), nullptr);
  EXPECT_EQ(got.at("here")->Hash, "h");
  EXPECT_EQ(service_keys_.size(), 2u);
}

TEST_F(CallbackServiceTest, AcknowledgementsFailingAndFinal) {
  std::vector<types::ControlAck> acks;
  CallbackMapKey key{.PluginName = "plug", .CallbackName = "HandleControl"};
  EmplaceControlAckCallback(key, [&](const types::ControlAck& ack) -> Status {
    acks.push_back(ack);
    if (ack.Stage == "sent") {
      return Fail("consumer gone");
    }
    return {};
  });
  ack_keys_.push_back(key);
  const auto filed = CountCallbacks().control_ack;

  auto pass = [&](const char* stage) {
    wire::ControlAck request;
    SetKey(key, request.mutable_key());
    request.set_tx_id("tx-1");
    request.set_message("m");
    request.set_success(true);
    request.set_stage(stage);
    grpc::ClientContext ctx;
    ctx.set_deadline(Soon());
    wire::Empty reply;
    return stub_->ControlAckPass(&ctx, request, &reply);
  };
  EXPECT_TRUE(pass("sent").ok()) << "a failing callback is still answered with Empty";
  EXPECT_THAT(lines_->lines(), ::testing::Contains(HasSubstr("\"msg\":\"control ack callback failed\"")));
  EXPECT_THAT(lines_->lines(), ::testing::Contains(HasSubstr("consumer gone")));
  EXPECT_EQ(CountCallbacks().control_ack, filed) << "a stage before the final one keeps the entry";
  EXPECT_TRUE(pass("final").ok());
  EXPECT_EQ(CountCallbacks().control_ack, filed - 1) << "the final stage ends the exchange";
  EXPECT_TRUE(pass("final").ok());
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1], (types::ControlAck{.TxID = "tx-1", .Message = "m", .Success = true, .Stage = "final"}));
  EXPECT_THAT(lines_->last(), HasSubstr("callback was nil"));
}

TEST_F(CallbackServiceTest, UndecodableRequestIsRefusedAndServingGoesOn) {
  grpc::GenericStub generic(broker_.Connect(1));
  grpc::ClientContext ctx;
  ctx.set_deadline(Soon());
  const std::string garbage = "\xff\xff\xff";
  grpc::Slice slice(garbage);
  grpc::ByteBuffer request(&slice, 1), reply;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  generic.UnaryCall(&ctx, "/agentkit.proto.callbackspb.CallbackParameterPasser/ControlAckPass", {}, &request, &reply,
                    [&](grpc::Status s) {
                      const std::lock_guard lock(mu);
                      status = std::move(s);
                      done = true;
                      cv.notify_all();
                    });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
  EXPECT_FALSE(status.ok());
  lock.unlock();

  grpc::ClientContext again;

  again.set_deadline(Soon());
  wire::Empty empty;
  EXPECT_TRUE(stub_->ControlAckPass(&again, wire::ControlAck(), &empty).ok());
}

TEST(CallbackRegistry, AcknowledgementMapStaysFlatOverManyMessages) {
  const auto before = CountCallbacks().control_ack;
  std::atomic<int> calls{0};
  for (int i = 0; i < 100'000; ++i) {
    CallbackMapKey key{.PluginName = "busy", .CallbackName = "HandleControl"};
    EmplaceControlAckCallback(key, [&](const types::ControlAck&) -> Status {
      ++calls;
      return {};
    });
    wire::ControlAck ack;
    CallbackKeyToGrpc(key, ack.mutable_key());
    ack.set_stage("final");
    PassControlAck(ack, logging::Nop());
  }
  EXPECT_EQ(calls.load(), 100'000);
  EXPECT_EQ(CountCallbacks().control_ack, before);
}

TEST(CallbackServerBase, AnswersEveryMethodUnimplemented) {
  CallbackParameterPasserBase base;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&base);
  auto server = builder.BuildAndStart();
  auto stub = wire::CallbackParameterPasser::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  wire::Empty reply;
  std::vector<std::pair<std::string, grpc::Status>> statuses;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(Soon());
    statuses.emplace_back("StatePass", stub->StatePass(&ctx, {}, &reply));
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(Soon());
    statuses.emplace_back("ServiceDefinitionPass", stub->ServiceDefinitionPass(&ctx, {}, &reply));
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(Soon());
    statuses.emplace_back("SourceDefinitionPass", stub->SourceDefinitionPass(&ctx, {}, &reply));
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(Soon());
    statuses.emplace_back("ControlAckPass", stub->ControlAckPass(&ctx, {}, &reply));
  }
  for (const auto& [name, status] : statuses) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(status.error_message(), "method " + name + " not implemented");
  }
  server->Shutdown();
}

}  // namespace
}  // namespace tarvo::callbackspb
