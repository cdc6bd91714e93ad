#include "internal/components/int/service-receiver/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/components/int/service-receiver/receiver_test_util.h"

namespace tarvo::kinds::service_receiver {
namespace {

using testutil::Summary;

types::CallableResponse WireAnswer(types::CallableResultStatus status, std::string msg, std::string payload = "") {
  types::CallableResponse answer;
  answer.Status = status;
  answer.Msg = std::move(msg);
  answer.Payload = std::move(payload);
  answer.TxID = "tx-7";
  answer.Meta = {{"k", "v"}};
  answer.Created = types::TimePoint(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(900);
  return answer;
}

std::vector<std::string> SummariesOf(const std::vector<pb::ResponseChannelMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    out.push_back(Summary(message));
  }
  return out;
}

TEST(ServiceReceiverWireTest, LevelsFilterWholeAnswers) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    types::CallableResponse answer;
    V all, return_and_result, result_only;
  };
  const std::vector<Case> cases = {
      {"success without payload", WireAnswer(types::CallableStatusSuccess, ""), {}, {}, {}},
      {"success with payload",
       WireAnswer(types::CallableStatusSuccess, "", "data"),
       {"return data"},
       {"empty"},
       {"empty"}},
      {"failure",
       WireAnswer(types::CallableStatusFailed, "broken"),
       {"result COMPLETE_ERROR broken"},
       {"result COMPLETE_ERROR broken"},
       {"empty"}},
      {"progress",
       WireAnswer(types::CallableStatusProgress, "half way"),
       {"ack PROGRESS half way"},
       {"empty"},
       {"empty"}},
      {"received by agent",
       WireAnswer(types::CallableStatusProgress, kReceivedByAgent),
       {"ack RECEIVED"},
       {"empty"},
       {"empty"}},
      {"unknown status",
       WireAnswer(static_cast<types::CallableResultStatus>(9), "odd"),
       {"result FATAL odd"},
       {"result FATAL odd"},
       {"result FATAL odd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SummariesOf(AnswerMessages(c.answer, pb::ALL, 100)), c.all);
    EXPECT_EQ(SummariesOf(AnswerMessages(c.answer, pb::RETURN_AND_RESULT, 100)), c.return_and_result);
    EXPECT_EQ(SummariesOf(AnswerMessages(c.answer, pb::RESULT_ONLY, 100)), c.result_only);
    EXPECT_TRUE(AnswerMessages(c.answer, pb::NONE, 100).empty());
  }
}

TEST(ServiceReceiverWireTest, AReturnCarriesTheCallIdSecondsAndMetadata) {
  const auto messages = AnswerMessages(WireAnswer(types::CallableStatusSuccess, "", "data"), pb::ALL, 100);
  ASSERT_EQ(messages.size(), 1u);
  const auto& response = messages[0].responses().responses(0);
  EXPECT_EQ(response.uid().hash(), "tx-7");
  EXPECT_EQ(response.uid().version(), pb::HEADER_HASH_RAND);
  EXPECT_EQ(response.return_().header().created(), 1700000000);
  EXPECT_EQ(response.return_().header().meta().at("k"), "v");
}

TEST(ServiceReceiverWireTest, LargePayloadsGoInChunksOfTheChunkSize) {
  const auto big = WireAnswer(types::CallableStatusSuccess, "", std::string(250000, 'x'));
  EXPECT_EQ(SummariesOf(AnswerMessages(big, pb::ALL, 102400)),
            (std::vector<std::string>{"chunk 0/4 header", "chunk 1/4 body 102400", "chunk 2/4 body 102400",
                                      "chunk 3/4 body 45200"}));
  EXPECT_TRUE(AnswerMessages(big, pb::RETURN_AND_RESULT, 102400).empty());
  EXPECT_TRUE(AnswerMessages(big, pb::RESULT_ONLY, 102400).empty());
  EXPECT_TRUE(AnswerMessages(big, pb::NONE, 102400).empty());

  const auto chunks = AnswerMessages(big, pb::ALL, 102400);
  std::string joined;
  for (const auto& message : chunks) {
    ASSERT_EQ(message.chunks().chunks_size(), 1);
    EXPECT_EQ(message.chunks().chunks(0).uid().hash(), "tx-7");
    joined += message.chunks().chunks(0).payload();
  }
  EXPECT_EQ(joined, big.Payload);
  EXPECT_EQ(chunks[0].chunks().chunks(0).header().created(), 1700000000);

  EXPECT_EQ(
      SummariesOf(AnswerMessages(WireAnswer(types::CallableStatusSuccess, "", std::string(100, 'x')), pb::ALL, 100)),
      std::vector<std::string>{"return " + std::string(100, 'x')})
      << "a payload of exactly the chunk size is not chunked";
  EXPECT_EQ(
      SummariesOf(AnswerMessages(WireAnswer(types::CallableStatusSuccess, "", std::string(200, 'x')), pb::ALL, 100)),
      (std::vector<std::string>{"chunk 0/3 header", "chunk 1/3 body 100", "chunk 2/3 body 100"}))
      << "no empty piece";
}

TEST(ServiceReceiverWireTest, ALargeFailureIsOneFatalChunkWithoutThePayload) {
  const auto failed = WireAnswer(types::CallableStatusFailed, "too big", std::string(250, 'x'));
  for (auto level : {pb::ALL, pb::RETURN_AND_RESULT, pb::RESULT_ONLY}) {
    const auto messages = AnswerMessages(failed, level, 100);
    EXPECT_EQ(SummariesOf(messages), std::vector<std::string>{"chunk 0/4 result FATAL too big"});
    EXPECT_TRUE(CarriesResult(messages));
  }
  EXPECT_TRUE(AnswerMessages(failed, pb::NONE, 100).empty());
  EXPECT_FALSE(CarriesResult(AnswerMessages(WireAnswer(types::CallableStatusSuccess, "", "d"), pb::ALL, 100)));
}

TEST(ServiceReceiverWireTest, UnknownLevelsReadAsNone) {
  EXPECT_EQ(KnownLevel(2), pb::RESULT_ONLY);
  EXPECT_EQ(KnownLevel(42), pb::NONE);
}

TEST(ServiceReceiverWireTest, TheEndpointAlwaysHasTheSchemeSvcAndKeepsTheQuery) {
  ::uri::v1::TarvoURI wire;
  wire.set_authority("gw");
  wire.mutable_path()->set_project("p");
  wire.mutable_path()->set_callsign("c");
  wire.mutable_path()->set_component("arm");
  wire.mutable_path()->set_topic("stow");
  auto& ttl = (*wire.mutable_query())["ttl"];
  ttl.add_values("5s");
  ttl.add_values("1s");
  (*wire.mutable_query())["nohup"];
  const types::TarvoURI endpoint = EndpointFromWire(wire);
  EXPECT_EQ(endpoint.Scheme, "svc");
  EXPECT_EQ(endpoint.Authority, "gw");
  EXPECT_EQ(endpoint.Path.Component, "arm");
  ASSERT_TRUE(endpoint.Query.has_value());
  EXPECT_EQ(endpoint.Query->at("ttl"), (std::vector<std::string>{"5s", "1s"}));
  EXPECT_TRUE(endpoint.Query->at("nohup").empty());
}

TEST(ServiceReceiverWireTest, SentMessagesAreDescribedForTheLog) {
  pb::ResponseChannelMessage heartbeat;
  heartbeat.mutable_heartbeat();
  EXPECT_EQ(DescribeContent(heartbeat).type, "heartbeat");
  EXPECT_EQ(DescribeContent(heartbeat).len, 0u);

  auto responses = AckMessage("t", pb::RECEIVED, "");
  *responses.mutable_responses()->add_responses() =
      ResultMessage("t", pb::COMPLETE_ERROR, "bad").responses().responses(0);
  const Content described = DescribeContent(responses);
  EXPECT_EQ(described.type, "responses");
  EXPECT_EQ(described.len, 2u);
  EXPECT_EQ(described.content, "ack (RECEIVED)result (COMPLETE_ERROR:bad)");

  const auto chunks = AnswerMessages(WireAnswer(types::CallableStatusSuccess, "", std::string(150, 'x')), pb::ALL, 100);
  EXPECT_EQ(DescribeContent(chunks[0]).content, "header");
  EXPECT_EQ(DescribeContent(chunks[1]).content, "body (100 bytes)");
  EXPECT_EQ(DescribeContent(chunks[1]).type, "chunks");
}

}  // namespace
}  // namespace tarvo::kinds::service_receiver
