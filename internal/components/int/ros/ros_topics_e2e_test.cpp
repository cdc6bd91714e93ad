// "ros" end to end, topics: discovery offers a rospy talker's topic with its
// type's schema, a subscription with a send interval is paced by the flow
// control while the talker runs at 100 Hz, two queries share one ROS
// subscriber that the last unsubscription removes, and a topic whose type
// has no definition is offered with the fallback schema and refused.
#include <algorithm>
#include <filesystem>

#include "roswire/msgdefs/msgdefs_test_util.h"

#include "internal/components/int/ros/naming.h"
#include "internal/components/int/ros/ros_e2e_test_util.h"

namespace tarvo::kinds::ros::e2e {
namespace {

// The bridge's subscriber lines in `rostopic info`.
int BridgeSubscriptions(const std::string& info) {
  const auto subscribers = info.find("Subscribers:");
  if (subscribers == std::string::npos) {
    return 0;
  }
  int n = 0;
  for (auto at = info.find("/tarvo-agent-ros", subscribers); at != std::string::npos;
       at = info.find("/tarvo-agent-ros", at + 1)) {
    ++n;
  }
  return n;
}

// Without "rosLogLevel" the node logs nothing below fatal: a publisher its
// subscriber refuses is told in the agent's log, once, while the topic's
// other publisher goes on delivering.
TEST_F(RosBridge, ARefusedPublisherIsToldOnceInTheAgentsLog) {
  ASSERT_NO_FATAL_FAILURE(Push());
  ASSERT_NE(Talker("string_talker", 20, "/mixed:std_msgs/String"), nullptr);
  ASSERT_TRUE(WaitForSource("mixed"));
  // A second talker of the same topic with another type: the master lists
  // it beside the first, whose type the topic keeps.
  ASSERT_NE(Talker("int_talker", 20, "/mixed:std_msgs/Int32"), nullptr);
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "ros", {"mixed"}));
  ASSERT_TRUE(agent_->WaitForLogged({"ROS publisher refused", "/mixed", "std_msgs/Int32"}));
  auto received = [&] {
    return tarvo::testing::ReceivedFrom(agent_->platform(), tarvo::testing::kTelemetryStream, "/ros/mixed").size();
  };
  const std::size_t before = received();
  ASSERT_TRUE(Eventually([&] { return received() >= before + 20; }, kTestWait));
  EXPECT_EQ(agent_->Logged({"ROS publisher refused"}), 1u);
}

// A 640x480 cloud's JSON form (6.5 MB) is more than the uplink takes in one
// message (4 MiB): it is dropped at the sender and told once with its size
// and the limit, and the other topics go on reaching the platform.
TEST_F(RosBridge, ACloudLargerThanTheUplinkTakesIsToldOnceAndOtherTopicsGoOn) {
  ASSERT_NO_FATAL_FAILURE(Push());
  ASSERT_NE(Talker("cloud_talker", 2, "/cloud:sensor_msgs/PointCloud2:640x480"), nullptr);
  ASSERT_NE(Talker("chatter_talker", 10, "/chatter:std_msgs/String"), nullptr);
  ASSERT_TRUE(WaitForSource("cloud"));
  ASSERT_TRUE(WaitForSource("chatter"));
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "ros", {"cloud", "chatter"}));
  const char* const kTold = "telemetry message larger than the uplink takes; dropped";
  ASSERT_TRUE(agent_->WaitForLogged({kTold, "cloud", "4194304"}));
  auto received = [&](const char* source) {
    return tarvo::testing::ReceivedFrom(agent_->platform(), tarvo::testing::kTelemetryStream, source).size();
  };
  const std::size_t chatter = received("/ros/chatter");
  EXPECT_TRUE(Eventually([&] { return received("/ros/chatter") >= chatter + 10; }, kTestWait));
  EXPECT_EQ(received("/ros/cloud"), 0u);
  EXPECT_EQ(agent_->Logged({kTold}), 1u);
}

TEST_F(RosBridge, ATopicIsPacedByItsSubscribersAndSharesOneRosSubscriber) {
  ASSERT_NO_FATAL_FAILURE(Push());
  ASSERT_NE(Talker("talker", 100, "/chatter:std_msgs/String"), nullptr);
  ASSERT_TRUE(WaitForSource("chatter"));
  const json schema = json::parse(Schema("chatter"));
  EXPECT_EQ(schema["$id"], "/ros/chatter");
  EXPECT_TRUE(schema["properties"].contains("data")) << schema.dump();

  auto bridge = Bridge();
  ASSERT_NE(bridge, nullptr);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "ros", {"chatter?int=1s"}));
  auto received = [&] { return tarvo::testing::ReceivedFrom(agent_->platform(), tarvo::testing::kTelemetryStream, "/ros/chatter"); };
  ASSERT_TRUE(Eventually([&] { return received().size() >= 3; }, kTestWait));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto paced = received();
  // Three messages a second apart take two seconds at least; at 100 Hz
  // unpaced they would have come in 30 ms.
  EXPECT_GE(elapsed, 1800ms);
  EXPECT_LE(paced.size(), 4u);
  // The rest never left the subscriber: a message after each send at most,
  // against the two hundred and more the talker published meanwhile.
  EXPECT_LE(bridge->MessagesReceived(), 2 * paced.size() + 2);
  long previous = 0;
  for (const auto& m : paced) {
    const json body = json::parse(m.payload());
    ASSERT_TRUE(body.is_object() && body.size() == 1 && body["data"].is_string()) << m.payload();
    const long count = std::stol(body["data"].get<std::string>());
    // Between two sends the talker published about a hundred messages, all
    // dropped inside the subscriber.
    if (previous != 0) {
      EXPECT_GE(count - previous, 30) << "the messages between sends should have been dropped";
    }
    previous = count;
    EXPECT_EQ(m.meta().at("ros.type"), "std_msgs/String");
    EXPECT_EQ(m.meta().at("ros.node"), "/talker");
    for (const auto& [key, value] : m.meta()) {
      EXPECT_TRUE(!key.starts_with("ros.") || key == "ros.type" || key == "ros.node") << key;
    }
  }

  // A second subscription without an interval takes every message at once,
  // through the same ROS subscriber.
  const std::size_t before = received().size();
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "ros", {"chatter"}));
  EXPECT_TRUE(Eventually([&] { return received().size() >= before + 50; }, kTestWait));
  const peer::Ran info = Tool({"rostopic", "info", "/chatter"});
  ASSERT_TRUE(info.ok) << info.out;
  EXPECT_EQ(BridgeSubscriptions(info.out), 1) << info.out;

  // The first unsubscription keeps the ROS subscriber, the last removes it.
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("unsubscribe", {"/ros/chatter?dqp=FIFO&ttl=1m"}));
  ASSERT_TRUE(Eventually([&] { return bridge->GetSubscribers().size() == 1; }, kTestWait));
  EXPECT_TRUE(bridge->HasFlowControl("chatter"));
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("unsubscribe", {"/ros/chatter?int=1s&dqp=FIFO&ttl=1m"}));
  ASSERT_TRUE(Eventually([&] { return !bridge->HasFlowControl("chatter"); }, kTestWait));
  EXPECT_TRUE(bridge->GetSubscribers().empty());
  EXPECT_TRUE(Eventually(
      [&] {
        const peer::Ran after = Tool({"rostopic", "info", "/chatter"});
        return after.ok && BridgeSubscriptions(after.out) == 0;
      },
      kTestWait));
}

TEST_F(RosBridge, ATopicWithoutADefinitionGetsTheFallbackSchemaAndNoSubscriber) {
  ASSERT_NO_FATAL_FAILURE(Push());
  // Debian's diagnostic_msgs are not on the bridge's package path.
  ASSERT_NE(StartPeer({TARVO_ROS_TOPIC_PEER, "talk", "odd", "5", "/chatter:std_msgs/String"}), nullptr);
  std::unique_ptr<peer::Peer> odd = peer::Start(
      {"rostopic", "pub", "-r", "5", "/diag", "diagnostic_msgs/KeyValue", "{key: a, value: b}"}, Env());
  ASSERT_NE(odd, nullptr);
  ASSERT_TRUE(WaitForSource("diag"));
  EXPECT_EQ(Schema("diag"), FallbackSchema("diag", "diagnostic_msgs/KeyValue"));
  ASSERT_TRUE(WaitForSource("chatter"));

  auto bridge = Bridge();
  ASSERT_NE(bridge, nullptr);
  const Status no_type = bridge->Subscribe("diag?int=1s");
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().what(), "can't subscribe; no such topic diag");
  const Status no_source = bridge->Subscribe("nothing/here?int=1s");
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().what(), "cant subscribe, no such source nothing/here?int=1s");
  EXPECT_TRUE(bridge->GetSubscribers().empty());
  EXPECT_FALSE(bridge->HasFlowControl("diag"));

  // The package path the settings add (an entry with the package, and one
  // the path holds already) brings the type's definition.
  ::tarvo::testing::TempDir extra;
  const std::string root = extra.path() + "/diagnostic_msgs";
  msgdefs::testutil::WritePackage(root, "diagnostic_msgs", {});
  std::filesystem::copy("/usr/share/diagnostic_msgs/msg", root + "/msg", std::filesystem::copy_options::recursive);
  ASSERT_TRUE(PushRos({{"ROS_PACKAGE_PATH", extra.path() + ":" + dir_.path() + "/share"}}).has_value());
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string schema = Schema("diag");
        return !schema.empty() && json::parse(schema).value("$id", "") == "/ros/diag";
      },
      kTestWait))
      << Schema("diag");
  EXPECT_TRUE(json::parse(Schema("diag"))["properties"].contains("key")) << Schema("diag");
}

}  // namespace
}  // namespace tarvo::kinds::ros::e2e
