#include "internal/components/int/command-receiver/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvo::kinds::command_receiver {
namespace {

namespace pb = ::tusker::v1;

// "ack PROGRESS half", "return 3 bytes msg", "result FATAL x", "-".
std::string Summary(const std::optional<pb::ResponseChannelMessage>& message) {
  if (!message) {
    return "-";
  }
  const auto& r = message->commandresponse();
  if (r.has_ack()) {
    return "ack " + pb::AckStatus_Name(r.ack().status()) + " " + r.ack().message();
  }
  if (r.has_return_()) {
    return "return " + r.return_().payload() + " " + r.return_().message() + " meta " +
           std::to_string(r.return_().meta_size());
  }
  return "result " + pb::ResultStatus_Name(r.result().status()) + " " + r.result().message();
}

TEST(CommandWireTest, EachStatusBecomesItsBodyAtTheLevelsThatLetItThrough) {
  struct Case {
    std::uint32_t status;
    std::vector<std::string> want;  // at the levels -1, ALL, RETURN_AND_RESULT, RESULT_ONLY, NONE, 7
  };
  const std::vector<Case> cases = {
      {0, {"ack RECEIVED m", "ack RECEIVED m", "-", "-", "-", "-"}},
      {1, {"ack PROGRESS m", "ack PROGRESS m", "-", "-", "-", "-"}},
      {2, {"return p m meta 0", "return p m meta 0", "return p m meta 0", "-", "-", "-"}},
      {3, {"result CANCELLED m", "result CANCELLED m", "result CANCELLED m", "result CANCELLED m", "-", "-"}},
      {4, {"result COMPLETE_SUCCESS m", "result COMPLETE_SUCCESS m", "result COMPLETE_SUCCESS m",
           "result COMPLETE_SUCCESS m", "-", "-"}},
      {5, {"result COMPLETE_ERROR m", "result COMPLETE_ERROR m", "result COMPLETE_ERROR m", "result COMPLETE_ERROR m",
           "-", "-"}},
      {6, {"result TIMED_OUT m", "result TIMED_OUT m", "result TIMED_OUT m", "result TIMED_OUT m", "-", "-"}},
      {7, {"result REJECTED_ID m", "result REJECTED_ID m", "result REJECTED_ID m", "result REJECTED_ID m", "-", "-"}},
      {8, {"result REJECTED_PARAMS m", "result REJECTED_PARAMS m", "result REJECTED_PARAMS m",
           "result REJECTED_PARAMS m", "-", "-"}},
      {9, {"result REJECTED_PARAMS m", "result REJECTED_PARAMS m", "result REJECTED_PARAMS m",
           "result REJECTED_PARAMS m", "-", "-"}},
      {10, {"result FATAL m", "result FATAL m", "result FATAL m", "result FATAL m", "-", "-"}},
      {12,
       {"result FATAL unhandled command response status", "result FATAL unhandled command response status",
        "result FATAL unhandled command response status", "result FATAL unhandled command response status", "-",
        "-"}},
  };
  const std::vector<int> levels = {-1, pb::ALL, pb::RETURN_AND_RESULT, pb::RESULT_ONLY, pb::NONE, 7};
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
      SCOPED_TRACE("status " + std::to_string(c.status) + " level " + std::to_string(levels[i]));
      const types::CommandResponse response{
          .Tx = "tx-1", .Status = c.status, .Msg = "m", .Payload = "p", .Meta = {{"k", "v"}}};
      auto message = ResponseToTuskerResponse(response, levels[i]);
      EXPECT_EQ(Summary(message), c.want[i]);
      if (message) {
        EXPECT_EQ(message->commandresponse().txid(), "tx-1");
        if (message->commandresponse().has_ack()) {
          EXPECT_EQ(message->commandresponse().ack().stage(), pb::AGENT);
        }
      }
    }
  }
}

TEST(CommandWireTest, ARequestBecomesTheExecutorsCommand) {
  pb::CommandRequest request;
  request.set_txid("tx-9");
  auto* uri = request.mutable_uri();
  uri->set_scheme(pb::GRPC);
  uri->mutable_path()->set_project("p-alpha");
  uri->mutable_path()->set_callsign("rover7");
  uri->mutable_path()->set_component("command-executor");
  uri->mutable_path()->set_topic("dock");
  request.set_reslevel(pb::RESULT_ONLY);
  request.set_deadlinems(1500);
  auto command = ReadRequest(request);
  EXPECT_EQ(command.tx, "tx-9");
  EXPECT_EQ(command.uri.Scheme, "cmd");
  EXPECT_EQ(command.uri.Path.Project, "p-alpha");
  EXPECT_EQ(command.uri.Path.Callsign, "rover7");
  EXPECT_EQ(command.uri.Path.Subsystem, "");
  EXPECT_EQ(command.uri.Path.Component, "command-executor");
  EXPECT_EQ(command.uri.Path.Topic, "dock");
  EXPECT_FALSE(command.uri.Query.has_value() && !command.uri.Query->empty());
  EXPECT_TRUE(command.params.empty()) << "no parameters: an empty map";
  EXPECT_EQ(command.deadline, types::TimePoint(std::chrono::milliseconds(1500)));
  EXPECT_EQ(command.level, pb::RESULT_ONLY);
  EXPECT_EQ(LevelName(command.level), "RESULT_ONLY");
  EXPECT_EQ(LevelName(9), "9");

  (*request.mutable_parameters())["speed"] = "2";
  (*uri->mutable_query())["dry"] = "1";
  request.set_deadlinems(std::numeric_limits<std::uint64_t>::max());
  command = ReadRequest(request);
  EXPECT_EQ(command.params, (std::map<std::string, std::string>{{"speed", "2"}}));
  ASSERT_TRUE(command.uri.Query.has_value());
  EXPECT_EQ(command.uri.Query->at("dry"), std::vector<std::string>{"1"});
  EXPECT_EQ(command.deadline, types::TimePoint::max()) << "a huge deadline saturates";

  command = ReadRequest(pb::CommandRequest());
  EXPECT_EQ(command.deadline, types::TimePoint()) << "0 is the epoch, always past";
  EXPECT_EQ(command.uri.Path.Component, "");
}

}  // namespace
}  // namespace tarvo::kinds::command_receiver
