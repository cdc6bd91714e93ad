#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protoshelf/schema_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "protoshelf/telemetry/v2/message.pb.h"
#include "protoshelf/telemetry/v2/sender.grpc.pb.h"

namespace tarvo::protoshelf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using namespace schema_test;

TEST(TelemetryV2Schema, FilesAndTypes) {
  const auto* message = telemetry::v2::TelemetryMessage::descriptor()->file();
  EXPECT_EQ(message->name(), "telemetry/v2/message.proto");
  EXPECT_EQ(message->package(), "telemetry.v2");
  EXPECT_THAT(MessageNames(message), ElementsAre("TelemetryMessage", "TelemetryMessageAck", "TelemetryStreamAck",
                                                 "ConfigMessage", "ConfigAction", "RegistrationMessage"));
  EXPECT_EQ(message->service_count(), 0);
  EXPECT_THAT(EnumValues(telemetry::v2::TelemetryAckStatus_descriptor()), ElementsAre(Pair("OK", 0), Pair("REJECT", 1)));

  const auto* sender = ServiceByName(telemetry::v2::TelemetrySender::service_full_name());
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->file()->name(), "telemetry/v2/sender.proto");
  ASSERT_EQ(sender->file()->dependency_count(), 1);
  EXPECT_EQ(sender->file()->dependency(0)->name(), "telemetry/v2/message.proto");
  EXPECT_EQ(sender->file()->message_type_count(), 0);
}

TEST(TelemetryV2Schema, ServiceMethods) {
  const std::string p = "telemetry.v2.";
  EXPECT_THAT(Methods(ServiceByName(telemetry::v2::TelemetrySender::service_full_name())),
              ElementsAreArray(std::vector<Method>{
                  {"/telemetry.v2.TelemetrySender/RegisterSender", p + "RegistrationMessage", p + "ConfigMessage",
                   Streaming::kServer},
                  {"/telemetry.v2.TelemetrySender/SendTelemetry", p + "TelemetryMessage", p + "TelemetryStreamAck",
                   Streaming::kClient},
                  {"/telemetry.v2.TelemetrySender/SendTelemetryMessage", p + "TelemetryMessage",
                   p + "TelemetryMessageAck", Streaming::kUnary},
              }));
}

TEST(TelemetryV2Schema, MessagesRoundTrip) {
  telemetry::v2::TelemetryMessage m;
  m.set_source("/spot/pose");
  m.set_payload("{\"x\":1}");
  m.set_callsign("rover-1");
  m.set_created(-5);
  m.set_seq(7);
  (*m.mutable_meta())["ttl"] = "48h0m0s";
  m.set_uid("u");

  telemetry::v2::TelemetryMessageAck ack;
  ack.set_uid("u");
  ack.set_status(telemetry::v2::REJECT);
  ack.set_noretry(true);

  telemetry::v2::ConfigMessage config;
  auto* action = config.add_requestedactions();
  action->set_operation("subscribe");
  action->add_sources("/spot/pose");

  struct Case {
    const google::protobuf::Message& message;
    std::vector<std::string> fields;
  } cases[] = {
      {m, {"source=1", "payload=2", "callsign=3", "created=4", "seq=5", "meta=6", "uid=7"}},
      {ack, {"uid=1", "status=2", "noRetry=3"}},
      {config, {"requestedActions=2"}},
      {*action, {"operation=1", "sources=2"}},
  };
  for (const auto& c : cases) {
    ExpectFields(c.message, c.fields);
  }
}

// A message of either version decodes as its twin of the other with every field.
TEST(TelemetryV2Schema, EncodesLikeTheFirstVersion) {
  marmalade::v1::TelemetryMessage v1;
  v1.set_source("/spot/pose?ttl=1m");
  v1.set_payload(std::string("\x00\xff", 2));
  v1.set_callsign("rover-1");
  v1.set_created(1700000000000000000);
  v1.set_seq(42);
  (*v1.mutable_meta())["encoding"] = "CBOR";
  (*v1.mutable_meta())["cid"] = "c-1";
  v1.set_uid("0123");

  telemetry::v2::TelemetryMessage v2;
  ASSERT_TRUE(v2.ParseFromString(v1.SerializeAsString()));
  EXPECT_TRUE(v2.GetReflection()->GetUnknownFields(v2).empty());
  EXPECT_EQ(v2.source(), v1.source());
  EXPECT_EQ(v2.payload(), v1.payload());
  EXPECT_EQ(v2.callsign(), v1.callsign());
  EXPECT_EQ(v2.created(), v1.created());
  EXPECT_EQ(v2.seq(), v1.seq());
  EXPECT_EQ(v2.meta().size(), 2u);
  EXPECT_EQ(v2.meta().at("cid"), "c-1");
  EXPECT_EQ(v2.uid(), v1.uid());

  marmalade::v1::TelemetryMessage back;
  ASSERT_TRUE(back.ParseFromString(v2.SerializeAsString()));
  EXPECT_TRUE(SameMessage(v1, back));

  telemetry::v2::ConfigMessage config;
  config.add_requestedactions()->set_operation("subscribe");
  config.mutable_requestedactions(0)->add_sources("/a");
  config.add_requestedactions()->set_operation("unsubscribe");
  config.mutable_requestedactions(1)->add_sources("/b");
  marmalade::v1::ConfigMessage config_v1;
  ASSERT_TRUE(config_v1.ParseFromString(config.SerializeAsString()));
  ASSERT_EQ(config_v1.requestedactions_size(), 2);
  EXPECT_EQ(config_v1.requestedactions(0).operation(), "subscribe");
  EXPECT_THAT(config_v1.requestedactions(0).sources(), ElementsAre("/a"));
  EXPECT_EQ(config_v1.requestedactions(1).operation(), "unsubscribe");
  EXPECT_THAT(config_v1.requestedactions(1).sources(), ElementsAre("/b"));
}

}  // namespace
}  // namespace tarvo::protoshelf
