// "ros" end to end, control messages and service calls: a Twist published
// on any topic reaches a rospy listener with exactly one acknowledgement,
// every refusal is answered in its own words and leaves the publishers as
// they were, and a rospy SetBool server becomes a callable, published with
// its type's documents, that answers its response.
#include <future>

#include "internal/components/int/ros/ros_e2e_test_util.h"

namespace tarvo::kinds::ros::e2e {
namespace {

// The next "got TOPIC JSON" line of a listener, as JSON.
json NextGot(peer::Peer& listener, const std::string& topic) {
  const auto deadline = std::chrono::steady_clock::now() + kTestWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string line = peer::ReadFd(listener.out.get(), deadline, true);
    if (line.empty()) {
      break;
    }
    const std::string prefix = "got " + topic + " ";
    if (line.rfind(prefix, 0) == 0) {
      return json::parse(line.substr(prefix.size()), nullptr, false);
    }
  }
  return nullptr;
}

TEST_F(RosBridge, ControlMessagesArePublishedOnAnyTopicAndRefusalsChangeNoPublisher) {
  ASSERT_NO_FATAL_FAILURE(Push({{"delayNewPubs", 300}}));
  peer::Peer* listener =
      StartPeer({TARVO_ROS_TOPIC_PEER, "listen", "listener", "/turtle1/cmd_vel:geometry_msgs/Twist"});
  ASSERT_NE(listener, nullptr);
  auto bridge = Bridge();
  ASSERT_NE(bridge, nullptr);

  const std::string twist = R"({"linear":{"x":1.5,"y":0,"z":0},"angular":{"x":0,"y":0,"z":-0.25}})";
  const auto before = std::chrono::steady_clock::now();
  const types::ControlAck ack = Control("turtle1/cmd_vel", {{"ros.type", "geometry_msgs/Twist"}}, twist);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms) << "the first message waits delayNewPubs";
  EXPECT_EQ(ack, (types::ControlAck{"tx-1", "ok", true, "final"}));
  const json got = NextGot(*listener, "/turtle1/cmd_vel");
  ASSERT_TRUE(got.is_object()) << "nothing reached the listener";
  EXPECT_EQ(got["linear"]["x"], 1.5);
  EXPECT_EQ(got["angular"]["z"], -0.25);
  EXPECT_EQ(bridge->ControlPublishers(), (std::set<std::string>{"turtle1/cmd_vel"}));

  struct Refusal {
    std::string topic;
    std::map<std::string, std::string> meta;
    std::string payload;
    std::string message;  // the whole text, or its beginning with a cause after it
    bool prefix = false;
  };
  const std::vector<Refusal> refusals = {
      {"other/topic", {}, twist, "missing ros type metadata in ros control message"},
      {"other/topic", {{"ros.type", "acme_msgs/Nothing"}}, twist, "could not instantiate ros.type"},
      {"other/topic", {{"ros.type", "geometry_msgs/Twist"}}, R"({"linear":"fast"})", "couldn't unmarshal payload: ", true},
      {"other/topic", {{"ros.type", "geometry_msgs/Twist"}}, "", "couldn't unmarshal payload: ", true},
  };
  for (const Refusal& r : refusals) {
    const types::ControlAck refused = Control(r.topic, r.meta, r.payload);
    EXPECT_FALSE(refused.Success) << r.message;
    EXPECT_EQ(refused.Stage, "final");
    EXPECT_EQ(refused.TxID, "tx-1");
    if (r.prefix) {
      EXPECT_TRUE(refused.Message.starts_with(r.message) && refused.Message.size() > r.message.size())
          << refused.Message;
    } else {
      EXPECT_EQ(refused.Message, r.message);
    }
  }
  EXPECT_EQ(bridge->ControlPublishers(), (std::set<std::string>{"turtle1/cmd_vel"}));

  // A byte given a text decodes from JSON but cannot be written: refused,
  // never answered "ok".
  const types::ControlAck unwritable = Control("flags", {{"ros.type", "std_msgs/UInt8"}}, R"({"data":"AAEC"})");
  EXPECT_FALSE(unwritable.Success);
  EXPECT_TRUE(unwritable.Message.starts_with("failed to serialize message")) << unwritable.Message;

  // The next message of the same type goes out at once; another type
  // replaces the publisher.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_TRUE(Control("turtle1/cmd_vel", {{"ros.type", "geometry_msgs/Twist"}}, twist).Success);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 300ms);
  ASSERT_TRUE(NextGot(*listener, "/turtle1/cmd_vel").is_object());
  EXPECT_TRUE(Control("turtle1/cmd_vel", {{"ros.type", "std_msgs/String"}}, R"({"data":"x"})").Success);
  EXPECT_TRUE(agent_->WaitForLogged({"removing old publisher", "geometry_msgs/Twist"}));
}

// The wait for a new publisher's subscribers is the instance's: its stop
// ends the wait, and the message is refused, not published later.
TEST_F(RosBridge, TheInstancesStopEndsTheWaitForANewPublishersSubscribers) {
  ASSERT_NO_FATAL_FAILURE(Push({{"delayNewPubs", 120000}}));
  auto answered = std::async(std::launch::async, [&] {
    return Control("slow/topic", {{"ros.type", "std_msgs/String"}}, R"({"data":"late"})");
  });
  ASSERT_TRUE(agent_->WaitForLogged({"creating new publisher", "slow/topic"}));
  ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}}},
                                   "2")
                  .has_value());
  ASSERT_EQ(answered.wait_for(kTestWait), std::future_status::ready) << "the wait outlived the instance";
  const types::ControlAck ack = answered.get();
  EXPECT_FALSE(ack.Success);
  EXPECT_EQ(ack.Message, "failed to create ROS publisher: component stopped");
  EXPECT_TRUE(agent_->WaitForGone("ros:ros"));
}

TEST_F(RosBridge, ARosServiceIsACallableThatAnswersItsResponse) {
  ASSERT_NO_FATAL_FAILURE(Push());
  peer::Peer* server = StartPeer({TARVO_ROS_SET_FLAG_PEER, "flagger", "/set_flag"});
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(WaitForService("set_flag"));

  // The published documents are the service type's own, whole: its request
  // and response fields under the service's id, nothing added.
  auto def = Bridge()->GetCallableDefinition("set_flag");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ((*def)->Schema.RequestSchema,
            R"({"$id":"/ros/set_flag","$schema":"http://json-schema.org/draft-07/schema#",)"
            R"("properties":{"data":{"type":"boolean"}},"type":"object"})");
  EXPECT_EQ((*def)->Schema.ResponseSchema,
            R"({"$id":"/ros/set_flag","$schema":"http://json-schema.org/draft-07/schema#",)"
            R"("properties":{"message":{"type":"string"},"success":{"type":"boolean"}},"type":"object"})");

  auto on = agent_->Call("ros", "set_flag", R"({"data":true})");
  ASSERT_TRUE(on) << on.error().what();
  ASSERT_EQ(on->size(), 1u);
  EXPECT_EQ((*on)[0].Status, types::CallableStatusSuccess);
  EXPECT_EQ((*on)[0].Msg, "");
  EXPECT_EQ(json::parse((*on)[0].Payload), json({{"success", true}, {"message", "flag on"}}));

  // An empty payload is the request with every field at its default.
  auto empty = agent_->Call("ros", "set_flag", "");
  ASSERT_TRUE(empty) << empty.error().what();
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(json::parse((*empty)[0].Payload), json({{"success", false}, {"message", "flag off"}}));

  auto wrong = agent_->Call("ros", "set_flag", R"({"data":"yes please"})");
  ASSERT_TRUE(wrong) << wrong.error().what();
  ASSERT_EQ(wrong->size(), 1u);
  EXPECT_EQ((*wrong)[0].Status, types::CallableStatusFailed);
  EXPECT_EQ((*wrong)[0].Msg, "failed to unmarshal request message");

  // The server gone: the call fails with the fixed text until discovery
  // withdraws the service.
  server->Stop();
  auto gone = agent_->Call("ros", "set_flag", R"({"data":true})");
  if (gone) {
    ASSERT_EQ(gone->size(), 1u);
    EXPECT_EQ((*gone)[0].Status, types::CallableStatusFailed);
    EXPECT_TRUE((*gone)[0].Msg == "failed to call service" || (*gone)[0].Msg == "failed to lookup service or action type")
        << (*gone)[0].Msg;
  }
  EXPECT_TRUE(Eventually([&] { return !Bridge()->KnownServices().contains("set_flag"); }, kTestWait));
}

}  // namespace
}  // namespace tarvo::kinds::ros::e2e
