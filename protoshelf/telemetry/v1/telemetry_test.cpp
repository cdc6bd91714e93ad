#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protoshelf/schema_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"

namespace tarvo::protoshelf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using namespace schema_test;

marmalade::v1::TelemetryMessage FullMessage() {
  marmalade::v1::TelemetryMessage m;
  m.set_source("/spot/robot/status?txp=UNARY");
  m.set_payload(std::string("\x00\x01\xff{}", 5));
  m.set_callsign("rover-1");
  m.set_created(1700000000000000000);  // 2023-11-14T22:13:20Z
  m.set_seq(18446744073709551615ULL);
  (*m.mutable_meta())["encoding"] = "JSON";
  (*m.mutable_meta())["t.tx.out"] = "17979cfe362a0000";
  m.set_uid("0123456789abcdef0123456789abcdef");
  return m;
}

TEST(TelemetryV1Schema, FileDeclaresTheTypesInOrder) {
  const auto* file = marmalade::v1::TelemetryMessage::descriptor()->file();
  EXPECT_EQ(file->name(), "telemetry/v1/telemetry.proto");
  EXPECT_EQ(file->package(), "marmalade.v1");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_THAT(MessageNames(file),
              ElementsAre("TelemetryMessage", "ReceiverStreamMessage", "TelemetryStreamMessage",
                          "TelemetryMessageAck", "TelemetryStreamAck", "ConfigMessage", "ConfigAction",
                          "TelemetryRequest", "TelemetryQueryRequest", "TelemetryAction", "SubscribeOperation",
                          "UnsubscribeOperation", "SubscribeOption", "UnsubscribeOption",
                          "ReceiverGroupSubscribeOption", "ReceiverGroupUnsubscribeOption", "TelemetryRequestAck",
                          "RegistrationMessage", "ServiceStatusRequest", "Query", "QueryOrPredicate", "Predicate",
                          "Heartbeat"));
  EXPECT_EQ(file->enum_type_count(), 4);
  EXPECT_EQ(file->service_count(), 2);
  EXPECT_TRUE(marmalade::v1::TelemetryMessage::descriptor()->FindFieldByName("meta")->is_map());
}

TEST(TelemetryV1Schema, EnumValues) {
  EXPECT_THAT(EnumValues(marmalade::v1::TelemetryAckStatus_descriptor()), ElementsAre(Pair("OK", 0), Pair("REJECT", 1)));
  EXPECT_THAT(EnumValues(marmalade::v1::LogicalOperation_descriptor()), ElementsAre(Pair("OR", 0)));
  EXPECT_THAT(EnumValues(marmalade::v1::ComparisonOperation_descriptor()), ElementsAre(Pair("EQUAL", 0)));
  EXPECT_THAT(EnumValues(marmalade::v1::PredicateAttribute_descriptor()), ElementsAre(Pair("TAG", 0)));
}

TEST(TelemetryV1Schema, ServiceMethods) {
  const std::string p = "marmalade.v1.";
  EXPECT_THAT(Methods(ServiceByName(marmalade::v1::TelemetryGateway::service_full_name())),
              ElementsAreArray(std::vector<Method>{
                  {"/marmalade.v1.TelemetryGateway/RegisterSender", p + "RegistrationMessage", p + "ConfigMessage",
                   Streaming::kServer},
                  {"/marmalade.v1.TelemetryGateway/RegisterReceiver", p + "RegistrationMessage",
                   p + "TelemetryMessage", Streaming::kServer},
                  {"/marmalade.v1.TelemetryGateway/SendTelemetry", p + "TelemetryMessage", p + "TelemetryStreamAck",
                   Streaming::kClient},
                  {"/marmalade.v1.TelemetryGateway/SendTelemetryMessage", p + "TelemetryMessage",
                   p + "TelemetryMessageAck", Streaming::kUnary},
                  {"/marmalade.v1.TelemetryGateway/RequestTelemetry", p + "TelemetryRequest",
                   p + "TelemetryRequestAck", Streaming::kUnary},
                  {"/marmalade.v1.TelemetryGateway/RequestTelemetryQuery", p + "TelemetryQueryRequest",
                   p + "TelemetryRequestAck", Streaming::kUnary},
                  {"/marmalade.v1.TelemetryGateway/RegisterServerStreamReceiverOverGRPC", p + "RegistrationMessage",
                   p + "TelemetryMessage", Streaming::kServer},
              }));
  EXPECT_THAT(Methods(ServiceByName(marmalade::v1::TelemetryReceiver::service_full_name())),
              ElementsAreArray(std::vector<Method>{
                  {"/marmalade.v1.TelemetryReceiver/RegisterStreamReceiver", p + "ReceiverStreamMessage",
                   p + "TelemetryStreamMessage", Streaming::kBidi},
                  {"/marmalade.v1.TelemetryReceiver/RequestTelemetry", p + "TelemetryRequest",
                   p + "TelemetryRequestAck", Streaming::kUnary},
                  {"/marmalade.v1.TelemetryReceiver/RequestTelemetryQuery", p + "TelemetryQueryRequest",
                   p + "TelemetryRequestAck", Streaming::kUnary},
              }));
}

TEST(TelemetryV1Schema, TelemetryMessageRoundTrips) {
  ExpectFields(FullMessage(), {"source=1", "payload=2", "callsign=3", "created=4", "seq=5", "meta=6", "uid=7"});
}

TEST(TelemetryV1Schema, SenderAndReceiverMessagesRoundTrip) {
  marmalade::v1::ConfigMessage config;
  auto* subscribe = config.add_requestedactions();
  subscribe->set_operation("subscribe");
  subscribe->add_sources("/events/**?txp=UNARY&dqp=FIFO&dl=1m&ttl=48h");
  subscribe->add_sources("/spot/pose");
  config.add_requestedactions()->set_operation("noop");

  marmalade::v1::TelemetryRequest request;
  request.set_subscriberid("f00d");
  auto* sub = request.add_requestedactions();
  sub->set_operation("subscribe");
  sub->add_callsigns("rover-1");
  sub->add_sources("/spot/pose");
  sub->mutable_subscribeoperation()->add_options()->mutable_receivergroupsubscribeoption()->set_startposition(-3);
  auto* unsub = request.add_requestedactions();
  unsub->set_operation("unsubscribe");
  unsub->mutable_unsubscribeoperation()->add_options()->mutable_receivergroupunsubscribeoption()->set_terminate(true);

  marmalade::v1::TelemetryQueryRequest query;
  query.set_subscriberid("f00d");
  query.set_operation("subscribe");
  query.add_sources("/spot/pose");
  auto* q = query.mutable_callsignquery();
  q->set_operation(marmalade::v1::OR);
  auto* predicate = q->add_queryorpredicates()->mutable_predicate();
  predicate->set_attribute(marmalade::v1::TAG);
  predicate->set_operation(marmalade::v1::EQUAL);
  predicate->set_value("outdoor");
  q->add_queryorpredicates()->mutable_query()->set_operation(marmalade::v1::OR);

  marmalade::v1::TelemetryStreamMessage down;
  *down.mutable_message() = FullMessage();
  down.set_isackable(true);

  marmalade::v1::ReceiverStreamMessage up;
  up.mutable_ack()->set_uid("u1");
  up.mutable_ack()->set_status(marmalade::v1::REJECT);
  up.mutable_ack()->set_noretry(true);

  marmalade::v1::TelemetryStreamMessage down_heartbeat;
  down_heartbeat.mutable_heartbeat();
  marmalade::v1::ReceiverStreamMessage up_heartbeat;
  up_heartbeat.mutable_heartbeat();

  struct Case {
    const google::protobuf::Message& message;
    std::vector<std::string> fields;
  } cases[] = {
      {config, {"requestedActions=2"}},
      {config.requestedactions(0), {"operation=1", "sources=2"}},
      {request, {"subscriberId=1", "requestedActions=2"}},
      {request.requestedactions(0), {"operation=1", "callsigns=2", "sources=3", "subscribeOperation=4"}},
      {request.requestedactions(1), {"operation=1", "unsubscribeOperation=5"}},
      {request.requestedactions(0).subscribeoperation(), {"options=1"}},
      {request.requestedactions(0).subscribeoperation().options(0), {"receivergroupSubscribeOption=1"}},
      {request.requestedactions(0).subscribeoperation().options(0).receivergroupsubscribeoption(),
       {"startPosition=1"}},
      {request.requestedactions(1).unsubscribeoperation(), {"options=1"}},
      {request.requestedactions(1).unsubscribeoperation().options(0), {"receivergroupUnsubscribeOption=1"}},
      {request.requestedactions(1).unsubscribeoperation().options(0).receivergroupunsubscribeoption(),
       {"terminate=1"}},
      {query, {"subscriberId=1", "operation=2", "callsignQuery=3", "sources=4"}},
      {query.callsignquery(), {"queryOrPredicates=2"}},  // OR is the default and is not sent
      {query.callsignquery().queryorpredicates(0), {"predicate=2"}},
      {query.callsignquery().queryorpredicates(1), {"query=1"}},
      {*predicate, {"value=3"}},  // TAG and EQUAL are the defaults
      {down, {"message=2", "isAckable=3"}},
      {down_heartbeat, {"heartbeat=1"}},
      {up, {"ack=2"}},
      {up_heartbeat, {"heartbeat=1"}},
      {up.ack(), {"uid=1", "status=2", "noRetry=3"}},
  };
  for (const auto& c : cases) {
    ExpectFields(c.message, c.fields);
  }
}

TEST(TelemetryV1Schema, KeepAliveCarriesOnlyItsSource) {
  marmalade::v1::TelemetryMessage noop;
  noop.set_source("noop");
  // An empty meta map is not on the wire at all.
  EXPECT_EQ(noop.SerializeAsString(), std::string("\x0a\x04noop"));

  marmalade::v1::TelemetryMessageAck ack;
  EXPECT_EQ(ack.SerializeAsString(), "");
}

TEST(TelemetryV1Schema, UndeclaredFieldOfConfigMessageIsKeptAndSentOn) {
  // Field 1 (a string "x") is not declared; field 2 holds one action "subscribe".
  const std::string wire("\x0a\x01x\x12\x0b\x0a\x09subscribe", 16);
  marmalade::v1::ConfigMessage config;
  ASSERT_TRUE(config.ParseFromString(wire));
  ASSERT_EQ(config.requestedactions_size(), 1);
  EXPECT_EQ(config.requestedactions(0).operation(), "subscribe");
  EXPECT_EQ(config.SerializeAsString().size(), wire.size());
  EXPECT_THAT(WireFieldNumbers(config), ElementsAre(2, 1));
}

TEST(TelemetryV1Schema, TelemetryActionKeepsTheLastOneofArmOnTheWire) {
  marmalade::v1::TelemetryAction subscribe;
  subscribe.mutable_subscribeoperation()->add_options();
  marmalade::v1::TelemetryAction unsubscribe;
  unsubscribe.mutable_unsubscribeoperation()->add_options();
  const std::string both = subscribe.SerializeAsString() + unsubscribe.SerializeAsString();

  marmalade::v1::TelemetryAction got;
  ASSERT_TRUE(got.ParseFromString(both));
  EXPECT_EQ(got.content_case(), marmalade::v1::TelemetryAction::kUnsubscribeOperation);
}

}  // namespace
}  // namespace tarvo::protoshelf
