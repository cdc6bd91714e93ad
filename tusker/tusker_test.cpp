#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protoshelf/schema_test_util.h"
#include "tusker/tusker.v1.grpc.pb.h"
#include "tusker/tusker.v1.pb.h"
#include "tusker/uri.v1.pb.h"

namespace tarvo::tusker_schema {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using namespace protoshelf::schema_test;

tusker::v1::CommandRequest FullRequest() {
  tusker::v1::CommandRequest r;
  r.set_txid("0123456789abcdef0123456789abcdef");
  auto* uri = r.mutable_uri();
  uri->set_authority("cmd.example:443");
  auto* path = uri->mutable_path();
  path->set_project("p-1");
  path->set_callsign("rover-1");
  path->set_subsystem("spot");
  path->set_component("tarvo");
  path->set_topic("reboot");
  (*uri->mutable_query())["a"] = "1";
  r.set_reslevel(tusker::v1::RESULT_ONLY);
  (*r.mutable_parameters())["delay"] = "5s";
  r.mutable_context()->set_executiontoken("tok");
  r.set_deadlinems(1700000000000);
  return r;
}

TEST(TuskerSchema, FilesDeclareTheTypesInOrder) {
  const auto* file = tusker::v1::CommandRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "tusker.v1.proto");
  EXPECT_EQ(file->package(), "tusker.v1");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "uri.v1.proto");
  EXPECT_THAT(MessageNames(file),
              ElementsAre("Heartbeat", "RequestChannelMessage", "ResponseChannelMessage",
                          "ExclusiveCommandChannelMessage", "CommandResponse", "Ack", "CommandReturn",
                          "CommandResult", "CommandRequest", "ExecutionContext"));
  const auto* uri = tusker::v1::TarvoUri::descriptor()->file();
  EXPECT_EQ(uri->name(), "uri.v1.proto");
  EXPECT_EQ(uri->package(), "tusker.v1");
  EXPECT_THAT(MessageNames(uri), ElementsAre("TarvoUri", "TarvoUriPath"));
  for (const char* entry :
       {"tusker.v1.CommandRequest.ParametersEntry", "tusker.v1.CommandReturn.MetaEntry", "tusker.v1.TarvoUri.QueryEntry"}) {
    EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(entry), nullptr) << entry;
  }
}

TEST(TuskerSchema, EnumValues) {
  EXPECT_THAT(EnumValues(tusker::v1::CommandResponseLevel_descriptor()),
              ElementsAre(Pair("ALL", 0), Pair("RETURN_AND_RESULT", 1), Pair("RESULT_ONLY", 2), Pair("NONE", 3)));
  EXPECT_THAT(EnumValues(tusker::v1::CommandReturnType_descriptor()), ElementsAre(Pair("COMMAND_OUTPUT", 0)));
  EXPECT_THAT(EnumValues(tusker::v1::AckStatus_descriptor()),
              ElementsAre(Pair("RECEIVED", 0), Pair("QUEUED", 1), Pair("PROGRESS", 2)));
  EXPECT_THAT(EnumValues(tusker::v1::ResultStatus_descriptor()),
              ElementsAre(Pair("COMPLETE_SUCCESS", 0), Pair("CANCELLED", 10), Pair("COMPLETE_ERROR", 11),
                          Pair("TIMED_OUT", 12), Pair("REJECTED_ID", 13), Pair("REJECTED_AUTH", 14),
                          Pair("REJECTED_PARAMS", 15), Pair("REJECTED_NO_RECEIVER", 16), Pair("FATAL", 17)));
  EXPECT_THAT(EnumValues(tusker::v1::Stage_descriptor()),
              ElementsAre(Pair("AGENT", 0), Pair("CLOUD_GATEWAY", 1), Pair("DEVICE_GATEWAY", 2)));
  EXPECT_THAT(EnumValues(tusker::v1::TarvoUriScheme_descriptor()), ElementsAre(Pair("GRPC", 0)));
}

TEST(TuskerSchema, ServiceMethods) {
  const std::string p = "tusker.v1.";
  EXPECT_THAT(Methods(ServiceByName(tusker::v1::CommandReceiver::service_full_name())),
              ElementsAreArray(std::vector<Method>{
                  {"/tusker.v1.CommandReceiver/RegisterReceiver", p + "ResponseChannelMessage",
                   p + "RequestChannelMessage", Streaming::kBidi},
              }));
  EXPECT_THAT(Methods(ServiceByName(tusker::v1::Command::service_full_name())),
              ElementsAreArray(std::vector<Method>{
                  {"/tusker.v1.Command/CallCommand", p + "CommandRequest", p + "ResponseChannelMessage",
                   Streaming::kServer},
              }));
}

TEST(TuskerSchema, MessagesRoundTrip) {
  tusker::v1::RequestChannelMessage request;
  *request.mutable_commandrequest() = FullRequest();
  tusker::v1::RequestChannelMessage heartbeat;
  heartbeat.mutable_heartbeat();

  tusker::v1::ResponseChannelMessage ack;
  ack.mutable_commandresponse()->set_txid("tx");
  auto* a = ack.mutable_commandresponse()->mutable_ack();
  a->set_stage(tusker::v1::CLOUD_GATEWAY);
  a->set_status(tusker::v1::PROGRESS);
  a->set_message("50%");
  tusker::v1::CommandResponse ret;
  ret.set_txid("tx");
  ret.mutable_return_()->set_message("line");
  ret.mutable_return_()->set_payload(std::string("\x00\x01", 2));
  (*ret.mutable_return_()->mutable_meta())["k"] = "v";
  tusker::v1::CommandResponse result;
  result.set_txid("tx");
  result.mutable_result()->set_status(tusker::v1::REJECTED_PARAMS);
  result.mutable_result()->set_message("missing delay");

  tusker::v1::ExclusiveCommandChannelMessage exclusive;
  *exclusive.mutable_uri() = FullRequest().uri();
  tusker::v1::ExclusiveCommandChannelMessage exclusive_request;
  *exclusive_request.mutable_commandrequest() = FullRequest();
  tusker::v1::ExclusiveCommandChannelMessage exclusive_heartbeat;
  exclusive_heartbeat.mutable_heartbeat();
  tusker::v1::ResponseChannelMessage response_heartbeat;
  response_heartbeat.mutable_heartbeat();

  struct Case {
    const google::protobuf::Message& message;
    std::vector<std::string> fields;
  } cases[] = {
      {request, {"commandRequest=2"}},
      {request.commandrequest(),
       {"txid=1", "uri=2", "resLevel=3", "parameters=10", "context=11", "deadlineMs=12"}},
      {request.commandrequest().uri(), {"authority=2", "path=3", "query=4"}},  // GRPC is the default
      {request.commandrequest().uri().path(),
       {"project=1", "callsign=2", "subsystem=3", "component=4", "topic=5"}},
      {request.commandrequest().context(), {"executionToken=1"}},
      {heartbeat, {"heartbeat=1"}},
      {ack, {"commandResponse=2"}},
      {response_heartbeat, {"heartbeat=1"}},
      {ack.commandresponse(), {"txid=1", "ack=2"}},
      {*a, {"stage=1", "status=2", "message=3"}},
      {ret, {"txid=1", "return=3"}},
      {ret.return_(), {"message=2", "payload=3", "meta=4"}},  // COMMAND_OUTPUT is the default
      {result, {"txid=1", "result=4"}},
      {result.result(), {"status=1", "message=2"}},
      {exclusive_heartbeat, {"heartbeat=1"}},
      {exclusive_request, {"commandRequest=2"}},
      {exclusive, {"uri=3"}},
  };
  for (const auto& c : cases) {
    ExpectFields(c.message, c.fields);
  }
}

TEST(TuskerSchema, EdgeEncodings) {
  tusker::v1::RequestChannelMessage none;
  ASSERT_TRUE(none.ParseFromString(""));
  EXPECT_EQ(none.content_case(), tusker::v1::RequestChannelMessage::CONTENT_NOT_SET);

  // CommandResult with status 5, which the enum does not name.
  tusker::v1::CommandResult result;
  ASSERT_TRUE(result.ParseFromString(std::string("\x08\x05", 2)));
  EXPECT_EQ(static_cast<int>(result.status()), 5);
  EXPECT_EQ(result.SerializeAsString(), std::string("\x08\x05", 2));

  // parameters, context and deadlineMs are fields 10, 11 and 12.
  EXPECT_THAT(WireFieldNumbers(FullRequest()), ElementsAre(1, 2, 3, 10, 11, 12));
}

}  // namespace
}  // namespace tarvo::tusker_schema
