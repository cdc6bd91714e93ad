/*
 * Pins the schema that robots, callers and the relay share: message names and order, field
 * numbers, and the path, types and streaming kind of each service method. Descriptors are checked
 * first, then filled messages are compared with their expected field numbers. The last test covers
 * the messages that carry no data.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protoshelf/schema_test_util.h"
#include "quoits/quoits.grpc.pb.h"
#include "quoits/quoits.pb.h"

namespace tarvo::quoits_schema {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace protoshelf::schema_test;

TEST(QuoitsSchema, FileDeclaresTheTypesInOrder) {
  const auto* file = quoits::v1::ControlMessage::descriptor()->file();
  EXPECT_EQ(file->name(), "quoits.proto");
  EXPECT_EQ(file->package(), "quoits.v1");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_THAT(MessageNames(file), ElementsAre("ConnectRequest", "ControlMessage", "ControlEnd", "ControlAck",
                                              "ConnectAck", "StatusRequest", "StatusMessage"));
  EXPECT_EQ(quoits::v1::ControlMessage::descriptor()->FindFieldByName("meta")->message_type()->full_name(),
            "quoits.v1.ControlMessage.MetaEntry");
}

TEST(QuoitsSchema, ServiceMethods) {
  const std::string p = "quoits.v1.";
  // Clients address a method by this full path, so a renamed package, service or method cuts off
  // peers built against the old one. A changed streaming kind does the same.
  EXPECT_THAT(Methods(ServiceByName(quoits::v1::RobotControl::service_full_name())),
              ElementsAreArray(std::vector<Method>{
                  {"/quoits.v1.RobotControl/ConnectRobot", p + "ConnectRequest", p + "ControlMessage",
                   Streaming::kServer},
                  {"/quoits.v1.RobotControl/ConnectRobotWithAckStream", p + "ControlAck", p + "ControlMessage",
                   Streaming::kBidi},
                  {"/quoits.v1.RobotControl/ControlRobot", p + "ControlMessage", p + "ControlEnd", Streaming::kClient},
                  {"/quoits.v1.RobotControl/ControlRobotCall", p + "ControlMessage", p + "ControlAck",
                   Streaming::kUnary},
                  {"/quoits.v1.RobotControl/ControlRobotCallWithAckStream", p + "ControlMessage", p + "ControlAck",
                   Streaming::kServer},
                  {"/quoits.v1.RobotControl/Status", p + "StatusRequest", p + "StatusMessage", Streaming::kUnary},
              }));
}

TEST(QuoitsSchema, MessagesRoundTrip) {
  quoits::v1::ControlMessage control;
  control.set_destination("/spot/drive");
  // The payload contains a zero byte, so its length is given; built from the bare literal, the
  // string would end after the first byte.
  control.set_payload(std::string("\x01\x00\x02", 3));
  control.set_txid("tx-9");
  (*control.mutable_meta())["lease"] = "1";

  quoits::v1::ControlAck ack;
  ack.set_success(true);
  ack.set_stage("final");
  ack.set_message("done");
  ack.set_txid("tx-9");
  ack.set_seq(-2);

  quoits::v1::ControlEnd end;
  end.set_code(404);
  end.set_reason("robot not connected");

  quoits::v1::StatusMessage status;
  // The generated accessor is lower-cased, while the descriptor keeps the declared spelling, which
  // is why the table below expects ConnectedRobots.
  status.add_connectedrobots("p-1/rover-1");
  status.add_connectedrobots("p-1/rover-2");

  struct Case {
    // Refers to the locals above instead of copying them, and the base type lets one loop check
    // unrelated messages. The table must not outlive those locals.
    const google::protobuf::Message& message;
    std::vector<std::string> fields;
  } cases[] = {
      {control, {"destination=1", "payload=2", "txid=3", "meta=4"}},
      {ack, {"success=1", "stage=2", "message=3", "txid=4", "seq=5"}},
      {end, {"code=1", "reason=2"}},
      {status, {"ConnectedRobots=1"}},
  };
  for (const auto& c : cases) {
    ExpectFields(c.message, c.fields);
  }
}

TEST(QuoitsSchema, EmptyMessagesEncodeToNothing) {
  EXPECT_EQ(quoits::v1::ConnectRequest().SerializeAsString(), "");
  EXPECT_EQ(quoits::v1::ConnectAck().SerializeAsString(), "");
  EXPECT_EQ(quoits::v1::StatusRequest().SerializeAsString(), "");
  // A reader skips fields it does not know.
  quoits::v1::ConnectRequest request;
  // 0x0a is field 1, length-delimited (1 * 8 + 2 = 10), 0x02 its length and hb its two bytes.
  EXPECT_TRUE(request.ParseFromString(std::string("\x0a\x02hb", 4)));
}

}  // namespace
}  // namespace tarvo::quoits_schema
