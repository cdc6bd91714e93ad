#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pipeline/lantern.grpc.pb.h"
#include "pipeline/lantern.pb.h"
#include "protoshelf/schema_test_util.h"

namespace tarvo::pipeline_schema {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace protoshelf::schema_test;

TEST(LanternSchema, FileDeclaresTheTypesInOrder) {
  const auto* file = pipeline::v1::DataMessage::descriptor()->file();
  EXPECT_EQ(file->name(), "lantern.proto");
  EXPECT_EQ(file->package(), "pipeline.v1");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_THAT(MessageNames(file), ElementsAre("Callsign", "DataMessage", "Data", "StreamDef", "StreamDefList",
                                              "Outcome", "Empty", "Status"));
  EXPECT_EQ(pipeline::v1::DataMessage::descriptor()->FindFieldByName("meta")->message_type()->full_name(),
            "pipeline.v1.DataMessage.MetaEntry");
}

TEST(LanternSchema, ServiceMethods) {
  const std::string p = "pipeline.v1.";
  EXPECT_THAT(Methods(ServiceByName(pipeline::v1::stream::service_full_name())),
              ElementsAreArray(std::vector<Method>{
                  {"/pipeline.v1.stream/data", p + "DataMessage", p + "Outcome", Streaming::kUnary},
                  {"/pipeline.v1.stream/definition", p + "Callsign", p + "StreamDefList", Streaming::kServer},
                  {"/pipeline.v1.stream/healthCheck", p + "Empty", p + "Status", Streaming::kUnary},
              }));
}

TEST(LanternSchema, MessagesRoundTrip) {
  pipeline::v1::DataMessage record;
  record.set_dataid("robot/status");
  record.set_payload(R"({"ok":true})");
  record.set_projectid("p-1");
  record.set_callsign("rover-1");
  record.set_datecreated(1700000000000);
  record.set_datereceived(1700000000500);
  record.set_streamid("always-on");
  record.set_sourceid("tarvo");
  record.set_messagelength(11);
  record.set_correlationid("c-1");
  (*record.mutable_meta())["encoding"] = "JSON";

  pipeline::v1::StreamDefList list;
  auto* stream = list.add_streamdeflist();
  stream->set_id("s1");
  stream->set_name("poses");
  auto* data = stream->add_data();
  data->set_sourceid("spot");
  data->set_dataid("pose");
  data->set_type("json");
  data->set_frequency(500);

  pipeline::v1::Outcome outcome;
  outcome.set_outcome("0");
  outcome.set_message("success");
  pipeline::v1::Status status;
  status.set_outcome("ok");
  status.set_error("none");
  pipeline::v1::Callsign callsign;
  callsign.set_callsign("rover-1");

  struct Case {
    const google::protobuf::Message& message;
    std::vector<std::string> fields;
  } cases[] = {
      {record,
       {"dataId=1", "payload=2", "projectId=3", "callsign=4", "dateCreated=5", "dateReceived=6", "streamId=7",
        "sourceId=8", "messageLength=9", "correlationId=10", "meta=11"}},
      {list, {"streamDefList=1"}},
      {*stream, {"id=1", "name=2", "data=3"}},
      {*data, {"sourceId=1", "dataId=2", "type=3", "frequency=4"}},
      {outcome, {"outcome=1", "message=2"}},
      {status, {"outcome=1", "error=2"}},
      {callsign, {"callsign=1"}},
  };
  for (const auto& c : cases) {
    ExpectFields(c.message, c.fields);
  }
}

TEST(LanternSchema, MetaEntriesOnTheWire) {
  pipeline::v1::DataMessage record;
  record.set_dataid("robot/status");
  EXPECT_THAT(WireFieldNumbers(record), ElementsAre(1));
  (*record.mutable_meta())["a"] = "1";
  (*record.mutable_meta())["b"] = "2";
  EXPECT_THAT(WireFieldNumbers(record), ElementsAre(1, 11, 11));
}

}  // namespace
}  // namespace tarvo::pipeline_schema
