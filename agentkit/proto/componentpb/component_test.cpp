#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentkit/proto/componentpb/server_base.h"
#include "componentpb/tarvo_agent_shared_component.grpc.pb.h"
#include "componentpb/tarvo_agent_shared_component.pb.h"
#include "protoshelf/schema_test_util.h"

namespace tarvo::componentpb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace protoshelf::schema_test;

TEST(ComponentSchema, FileImportsAndMessagesInOrder) {
  const auto* file = wire::Empty::descriptor()->file();
  EXPECT_EQ(file->name(), "componentpb/tarvo_agent_shared_component.proto");
  EXPECT_EQ(file->package(), "agentkit.proto.componentpb");
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/timestamp.proto");
  EXPECT_EQ(file->dependency(1)->name(), "conversionspb/tarvo_agent_shared_conversions.proto");
  EXPECT_EQ(file->dependency(2)->name(), "callbackspb/tarvo_agent_shared_callbacks.proto");
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_THAT(MessageNames(file),
              ElementsAre("Empty", "String", "ComponentIDOut", "InstanceNameOut", "ComponentState", "ComponentUID",
                          "RegisterStateCBInputs", "ComponentConfig", "TimeOffsetParams", "Topic",
                          "GetCallableDefinitionOut", "GetCallableDefinitionsOut",
                          "RegisterServiceDefinitionsCBInputs", "HandleCallInputs", "GetSourceDefinitionOut",
                          "RegisterSourceDefinitionsCBInput", "Source", "TarvoMessage", "ControlMessage",
                          "BrokerID"));
  EXPECT_EQ(wire::TarvoMessage::descriptor()->FindFieldByName("meta")->message_type()->full_name(),
            "agentkit.proto.componentpb.TarvoMessage.MetaEntry");
  EXPECT_EQ(wire::ControlMessage::descriptor()->FindFieldByName("meta")->message_type()->full_name(),
            "agentkit.proto.componentpb.ControlMessage.MetaEntry");
  // The two query fields: the bare query against the wrapper.
  EXPECT_EQ(wire::RegisterServiceDefinitionsCBInputs::descriptor()->FindFieldByNumber(2)->message_type()->full_name(),
            "agentkit.proto.conversionspb.TreelikeQuery");
  EXPECT_EQ(wire::RegisterSourceDefinitionsCBInput::descriptor()->FindFieldByNumber(2)->message_type()->full_name(),
            "agentkit.proto.conversionspb.Query");
}

TEST(ComponentSchema, ServiceMethods) {
  const std::string c = "agentkit.proto.componentpb.";
  const std::string v = "agentkit.proto.conversionspb.";
  const std::string s = "/agentkit.proto.componentpb.ComponentServices/";
  const auto u = Streaming::kUnary;
  EXPECT_THAT(Methods(ServiceByName(wire::ComponentServices::service_full_name())),
              ElementsAreArray(std::vector<Method>{
                  {s + "Start", c + "Empty", c + "Empty", u},
                  {s + "Stop", c + "Empty", c + "Empty", u},
                  {s + "State", c + "Empty", c + "ComponentState", u},
                  {s + "RegisterStateCB", c + "RegisterStateCBInputs", c + "Empty", u},
                  {s + "ComponentID", c + "Empty", c + "ComponentIDOut", u},
                  {s + "InstanceName", c + "Empty", c + "InstanceNameOut", u},
                  {s + "SetConfig", c + "ComponentConfig", c + "Empty", u},
                  {s + "UpdateTimeSyncManager", c + "TimeOffsetParams", c + "Empty", u},
                  {s + "GetCallableDefinition", c + "Topic", c + "GetCallableDefinitionOut", u},
                  {s + "GetCallableDefinitions", v + "Query", c + "GetCallableDefinitionsOut", u},
                  {s + "RegisterServiceDefinitionsCB", c + "RegisterServiceDefinitionsCBInputs", c + "Empty", u},
                  {s + "HandleCall", c + "HandleCallInputs", v + "ServiceResponse", Streaming::kServer},
                  {s + "GetSourceDefinition", c + "Topic", c + "GetSourceDefinitionOut", u},
                  {s + "GetSourceDefinitions", v + "Query", v + "SourceDefinitionMap", u},
                  {s + "RegisterSourceDefinitionsCB", c + "RegisterSourceDefinitionsCBInput", c + "Empty", u},
                  {s + "Subscribe", c + "Source", c + "Empty", u},
                  {s + "Unsubscribe", c + "Source", c + "Empty", u},
                  {s + "HandleControl", c + "ControlMessage", c + "Empty", u},
                  {s + "HandleControlWithAck", c + "ControlMessage", c + "Empty", u},
                  {s + "Destination", c + "Empty", c + "String", u},
                  {s + "PassBroker", c + "Empty", c + "Empty", u},
                  {s + "PassTelemetryRouterOutBrokerID", c + "BrokerID", c + "Empty", u},
                  {s + "PassLoggingBrokerID", c + "BrokerID", c + "Empty", u},
                  {s + "PassCallbacksBrokerID", c + "BrokerID", c + "Empty", u},
                  {s + "PassPluginPath", c + "String", c + "Empty", u},
                  {s + "StartPluginClients", c + "Empty", c + "Empty", u},
                  {s + "StopPlugin", c + "Empty", c + "Empty", u},
              }));
}

TEST(ComponentSchema, FieldNumbersOnTheWire) {
  wire::ComponentState stopped;
  stopped.set_component_state(0);
  EXPECT_EQ(stopped.SerializeAsString(), "") << "a stopped component replies with an empty message";
  wire::ComponentState started;
  started.set_component_state(2);
  ExpectFields(started, {"componentState=1"});

  wire::ComponentConfig config;
  config.set_id("k");
  config.set_enabled(true);
  (*config.mutable_settings()->mutable_interface_map())["a"].set_str("b");
  config.set_agent_version("1.0");
  config.set_hash(7);
  ExpectFields(config, {"id=1", "enabled=2", "settings=3", "agentVersion=4", "hash=5"});

  wire::TimeOffsetParams params;
  params.set_offset(-5);
  params.set_clock_sync_state(true);
  params.mutable_time_last_sync()->set_seconds(1);
  params.mutable_time_next_sync()->set_seconds(2);
  params.set_unhealthy_time_sync_period(3);
  params.set_healthy_time_sync_period(4);
  params.set_time_sync_period(5);
  params.mutable_last_check_wall_clock_time()->set_seconds(6);
  ExpectFields(params, {"offset=1", "clockSyncState=2", "timeLastSync=3", "timeNextSync=4",
                        "unhealthyTimeSyncPeriod=5", "healthyTimeSyncPeriod=6", "timeSyncPeriod=7",
                        "lastCheckWallClockTime=8"});

  wire::ControlMessage control;
  control.set_end_point("a/b");
  control.set_payload("p");
  control.set_tx_id("t");
  (*control.mutable_meta())["k"] = "v";
  control.mutable_created()->set_seconds(1);
  ExpectFields(control, {"endPoint=1", "payload=2", "txId=3", "meta=4", "created=5"});
  control.mutable_cb_key()->set_call_back_id(1);
  ExpectFields(control, {"endPoint=1", "payload=2", "txId=3", "meta=4", "created=5", "cbKey=6"});

  wire::GetCallableDefinitionOut out;
  out.mutable_service_definition()->set_is_nil(true);
  out.set_ok(true);
  ExpectFields(out, {"serviceDefinition=1", "ok=2"});
  wire::RegisterSourceDefinitionsCBInput source_cb;
  source_cb.mutable_cb_key()->set_plugin_name("p");
  source_cb.mutable_query()->mutable_query()->set_type(1);
  ExpectFields(source_cb, {"cbKey=1", "query=2"});
  wire::HandleCallInputs call;
  call.set_callable("svc");
  call.mutable_request()->set_tx_id("t");
  ExpectFields(call, {"callable=1", "request=2"});
  wire::BrokerID broker;
  broker.set_broker_id(3);
  ExpectFields(broker, {"brokerId=1"});
  wire::ComponentUID uid;
  uid.set_type("k");
  uid.set_instance("i");
  ExpectFields(uid, {"type=1", "instance=2"});
  wire::TarvoMessage message;
  message.set_end_point("e");
  message.set_payload("p");
  message.set_tx_id("t");
  (*message.mutable_meta())["k"] = "v";
  message.mutable_created()->set_nanos(1);
  ExpectFields(message, {"endPoint=1", "payload=2", "txId=3", "meta=4", "created=5"});
}

// A server built only from the base answers every RPC UNIMPLEMENTED with
// the RPC's name.
TEST(ComponentServerBase, AnswersEveryRpcUnimplemented) {
  ComponentServicesBase base;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&base);
  auto server = builder.BuildAndStart();
  auto stub = wire::ComponentServices::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto expect = [](const char* name, const grpc::Status& status) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(status.error_message(), std::string("method ") + name + " not implemented");
  };
#define TARVO_CALL(Name, Request, Reply) \
  {                                      \
    grpc::ClientContext ctx;             \
    Reply reply;                         \
    expect(#Name, stub->Name(&ctx, Request(), &reply)); \
  }
  TARVO_CALL(Start, wire::Empty, wire::Empty)
  TARVO_CALL(Stop, wire::Empty, wire::Empty)
  TARVO_CALL(State, wire::Empty, wire::ComponentState)
  TARVO_CALL(RegisterStateCB, wire::RegisterStateCBInputs, wire::Empty)
  TARVO_CALL(ComponentID, wire::Empty, wire::ComponentIDOut)
  TARVO_CALL(InstanceName, wire::Empty, wire::InstanceNameOut)
  TARVO_CALL(SetConfig, wire::ComponentConfig, wire::Empty)
  TARVO_CALL(UpdateTimeSyncManager, wire::TimeOffsetParams, wire::Empty)
  TARVO_CALL(GetCallableDefinition, wire::Topic, wire::GetCallableDefinitionOut)
  TARVO_CALL(GetCallableDefinitions, conversions_wire::Query, wire::GetCallableDefinitionsOut)
  TARVO_CALL(RegisterServiceDefinitionsCB, wire::RegisterServiceDefinitionsCBInputs, wire::Empty)
  TARVO_CALL(GetSourceDefinition, wire::Topic, wire::GetSourceDefinitionOut)
  TARVO_CALL(GetSourceDefinitions, conversions_wire::Query, conversions_wire::SourceDefinitionMap)
  TARVO_CALL(RegisterSourceDefinitionsCB, wire::RegisterSourceDefinitionsCBInput, wire::Empty)
  TARVO_CALL(Subscribe, wire::Source, wire::Empty)
  TARVO_CALL(Unsubscribe, wire::Source, wire::Empty)
  TARVO_CALL(HandleControl, wire::ControlMessage, wire::Empty)
  TARVO_CALL(HandleControlWithAck, wire::ControlMessage, wire::Empty)
  TARVO_CALL(Destination, wire::Empty, wire::String)
  TARVO_CALL(PassBroker, wire::Empty, wire::Empty)
  TARVO_CALL(PassTelemetryRouterOutBrokerID, wire::BrokerID, wire::Empty)
  TARVO_CALL(PassLoggingBrokerID, wire::BrokerID, wire::Empty)
  TARVO_CALL(PassCallbacksBrokerID, wire::BrokerID, wire::Empty)
  TARVO_CALL(PassPluginPath, wire::String, wire::Empty)
  TARVO_CALL(StartPluginClients, wire::Empty, wire::Empty)
  TARVO_CALL(StopPlugin, wire::Empty, wire::Empty)
#undef TARVO_CALL
  grpc::ClientContext ctx;
  auto reader = stub->HandleCall(&ctx, wire::HandleCallInputs());
  conversions_wire::ServiceResponse response;
  EXPECT_FALSE(reader->Read(&response));
  expect("HandleCall", reader->Finish());
  server->Shutdown();
}

}  // namespace
}  // namespace tarvo::componentpb
