// The Spot component's control handler against the robot double: a robot
// command in protobuf's JSON form reaches the robot with the time-to-live of
// its "spot.ttl", and every refused message is answered once, finally, with
// its text while nothing reaches the robot.
#include "internal/components/int/spot/component.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "internal/components/int/spot/component_fixture_test_util.h"
#include "testing/spot/robot_double_commands.h"

namespace tarvo::kinds::spot {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A standing-still velocity command: the command client
// gives it an end time of now plus the time-to-live, and it needs no power-on.
constexpr const char* kStillVelocity =
    R"({"command":{"synchronizedCommand":{"mobilityCommand":{"se2VelocityRequest":)"
    R"({"velocity":{"linear":{"x":0,"y":0},"angular":0}}}}}})";

struct Answer {
  std::optional<types::ControlAck> ack;
  int acks = 0;
  Status status;
};

class SpotControl : public testutil::ReadyComponent {
 protected:
  // A robot whose motors are on, and the component holding its lease.
  void StartReady() {
    ASSERT_NO_FATAL_FAILURE(ReadyComponent::StartReady({{"takeControlAtStartUp", true}}, false, [this](testutil::Robot& robot) {
      commands_ = ::tarvo::testing::CommandModel::Install(*robot.robot);
      commands_->FollowLease([lease = robot.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
      commands_->SetMotorsOn(true);
    }));
  }

  // Sends one control message to a topic of the component and collects its
  // acknowledgements.
  Answer Control(std::string payload, std::map<std::string, std::string> meta = {}) {
    types::TarvoURI endpoint;
    endpoint.Path.Topic = "move";
    Answer answer;
    answer.status = component_->HandleControl(
        types::NewControlMessage(std::move(payload), std::move(meta), endpoint, "tx-7"),
        [&answer](const types::ControlAck* ack) -> Status {
          ++answer.acks;
          if (ack != nullptr) {
            answer.ack = *ack;
          }
          return Ok();
        });
    return answer;
  }

  // The time-to-live the robot saw in the last accepted command: its end
  // time less the robot's clock at its arrival.
  std::chrono::nanoseconds SeenTTL() const {
    const auto end = commands_->LastEndTime();
    const auto arrival = commands_->LastEndTimeArrival();
    if (!end || !arrival) {
      return std::chrono::nanoseconds::min();
    }
    return *end - *arrival;
  }

  std::shared_ptr<::tarvo::testing::CommandModel> commands_;
};

// A text that parses is the time-to-live as given; anything else is 1 s.
TEST_F(SpotControl, ACommandReachesTheRobotWithTheTimeToLiveOfItsMetadata) {
  ASSERT_NO_FATAL_FAILURE(StartReady());
  struct Case {
    std::optional<std::string> ttl;
    std::chrono::nanoseconds want;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"2s", 2s, false}, {"2500ms", 2500ms, false}, {std::nullopt, 1s, false}, {"soon", 1s, true}, {"", 1s, true},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl.value_or("<none>"));
    std::map<std::string, std::string> meta = {{"other", "x"}};
    if (c.ttl) {
      meta["spot.ttl"] = *c.ttl;
    }
    const std::size_t warnings = env_.lines->count("failed to parse ttl duration in command");
    const Answer answer = Control(kStillVelocity, meta);
    ASSERT_TRUE(answer.status.has_value()) << answer.status.error().what();
    ASSERT_EQ(answer.acks, 1);
    ASSERT_TRUE(answer.ack.has_value());
    EXPECT_EQ(*answer.ack, (types::ControlAck{"tx-7", "ok", true, "final"}));
    EXPECT_EQ(commands_->Accepted(), ++accepted);
    // The end time is stamped just before the send: at most the time-to-live
    // and not much less.
    const auto seen = SeenTTL();
    EXPECT_LE(seen, c.want);
    EXPECT_GT(seen, c.want - 500ms);
    EXPECT_EQ(env_.lines->count("failed to parse ttl duration in command"), warnings + (c.warned ? 1 : 0));
  }
  // The warning names the text it could not read.
  bool named = false;
  for (const auto& line : env_.lines->lines()) {
    if (line.find("failed to parse ttl duration in command") != std::string::npos) {
      named = named || line.find("\"ttl\":\"soon\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(named);
}

// Zero and negative time-to-live are used as given, not replaced: the
// command's deadline has passed before it is sent, so the robot never sees it.
TEST_F(SpotControl, AZeroOrNegativeTimeToLiveIsUsedAsGiven) {
  ASSERT_NO_FATAL_FAILURE(StartReady());
  for (const char* ttl : {"0s", "-1s", "0"}) {
    SCOPED_TRACE(ttl);
    const Answer answer = Control(kStillVelocity, {{"spot.ttl", ttl}});
    ASSERT_FALSE(answer.status.has_value());
    ASSERT_EQ(answer.acks, 1);
    ASSERT_TRUE(answer.ack.has_value());
    EXPECT_FALSE(answer.ack->Success);
    EXPECT_EQ(answer.ack->Stage, "final");
    EXPECT_TRUE(answer.ack->Message.starts_with("error sending command to robot: ")) << answer.ack->Message;
    EXPECT_EQ(answer.ack->Message, std::string(answer.status.error().what()));
  }
  EXPECT_EQ(commands_->Accepted(), 0);
  EXPECT_EQ(env_.lines->count("failed to parse ttl duration in command"), 0u);
}

// Every refused message: one final acknowledgement with the text, the same
// error returned, nothing at the robot.
TEST_F(SpotControl, ARefusedMessageIsAnsweredWithItsTextAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartReady());
  struct Case {
    const char* name;
    std::string payload;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"not json", "stand up", "error unmarshalling message from json: "},
      {"empty", "", "error unmarshalling message from json: "},
      {"unknown field", R"({"command":{"synchronizedCommand":{}},"speed":3})",
       "error unmarshalling message from json: "},
      {"unknown nested field", R"({"command":{"stand":true}})", "error unmarshalling message from json: "},
      {"no command", "{}", "error sending command to robot: invalid robot command request; nil pointer to command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Control(c.payload, {{"spot.ttl", "2s"}});
    ASSERT_FALSE(answer.status.has_value());
    ASSERT_EQ(answer.acks, 1);
    ASSERT_TRUE(answer.ack.has_value());
    EXPECT_EQ(answer.ack->TxID, "tx-7");
    EXPECT_FALSE(answer.ack->Success);
    EXPECT_EQ(answer.ack->Stage, "final");
    EXPECT_TRUE(answer.ack->Message.starts_with(c.prefix)) << answer.ack->Message;
    EXPECT_GT(answer.ack->Message.size(), std::string("error unmarshalling message from json: ").size());
    EXPECT_EQ(answer.ack->Message, std::string(answer.status.error().what()));
  }
  EXPECT_EQ(commands_->Accepted(), 0);
  // The component still takes a good command afterwards.
  const Answer good = Control(kStillVelocity);
  ASSERT_TRUE(good.status.has_value()) << good.status.error().what();
  EXPECT_EQ(commands_->Accepted(), 1);
}

// Every topic of the component lands in the one handler, and the handler is
// gone once the component stops.
TEST_F(SpotControl, TheHandlerServesEveryTopicWhileTheComponentRuns) {
  ASSERT_NO_FATAL_FAILURE(StartReady());
  for (const char* topic : {"", "robot_state/idle", "no/such/topic"}) {
    SCOPED_TRACE(topic);
    types::TarvoURI endpoint;
    endpoint.Path.Topic = topic;
    int acks = 0;
    const auto status = component_->HandleControl(types::NewControlMessage(kStillVelocity, {}, endpoint, "tx-1"),
                                                  [&acks](const types::ControlAck* ack) -> Status {
                                                    acks += (ack != nullptr && ack->Success) ? 1 : 0;
                                                    return Ok();
                                                  });
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(acks, 1);
  }
  EXPECT_EQ(commands_->Accepted(), 3);
  // The stop powers the motors off with a command of its own.
  ASSERT_TRUE(component_->Stop().has_value());
  const int stopped = commands_->Accepted();
  const Answer after = Control(kStillVelocity);
  ASSERT_FALSE(after.status.has_value());
  EXPECT_EQ(std::string(after.status.error().what()), "missing controllable handler");
  EXPECT_EQ(commands_->Accepted(), stopped);
}

}  // namespace
}  // namespace tarvo::kinds::spot
