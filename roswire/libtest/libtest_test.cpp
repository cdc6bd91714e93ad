// The self-tests and the compiled std_msgs/String: the bytes test against
// Debian's definitions and without them, and the node tests against
// Debian's roscore (which sets "/rosdistro") and a bare rosmaster.
#include "roswire/libtest/rttest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "roswire/libtest/std_msgs_string.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/node_test_util.h"
#include "roswire/ros/peers_test_util.h"
#include "roswire/ros/wire.h"
#include "roswire/xmlrpc/xmlrpc_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros::libtest {
namespace {

using peertest::DebianTypes;
using peertest::MasterSuite;
using testing::ScopedEnv;
using namespace std::chrono_literals;

TEST(CompiledString, WireFormAndTypeMatchTheDefinition) {
  String abc("abc");
  std::string bytes;
  ASSERT_TRUE(abc.Serialize(bytes));
  // The length 3 in four bytes, low byte first, then the text. The size 7 is given because the
  // literal holds NUL bytes, at which a plain conversion would stop.
  EXPECT_EQ(bytes, std::string("\3\0\0\0abc", 7));
  String back;
  ByteReader reader(bytes);
  ASSERT_TRUE(back.Deserialize(reader));
  EXPECT_EQ(back.Data, "abc");
  // Compares addresses: a message refers to the one shared type object, not to an equal copy.
  EXPECT_EQ(&back.Type(), &MsgString());
  EXPECT_EQ(dynamic_cast<String&>(*MsgString().NewMessage()).Data, "");

  // A length past the bytes there fails without taking them.
  const std::string cut("\x10\0\0\0ab", 6);
  // The prefix announces 16 bytes and only 2 follow.
  ByteReader short_reader(cut);
  EXPECT_FALSE(back.Deserialize(short_reader));

  // The compiled type is the one Debian's definition makes at run time.
  testing::TempDir dir;
  DebianTypes types(dir, {"std_msgs"});
  std::shared_ptr<const DynamicMessageType> runtime = types.Type("std_msgs/String");
  ASSERT_TRUE(runtime);
  // The compiled sum is a literal, so it is held against the one worked out from the definition;
  // the next check pins the value itself, in case both should change together.
  EXPECT_EQ(MsgString().MD5Sum(), runtime->MD5Sum());
  EXPECT_EQ(MsgString().MD5Sum(), "992ce8a1687cec8c8bd883ec73ca41d1");
  EXPECT_EQ(MsgString().Name(), runtime->Name());
  EXPECT_EQ(MsgString().Text(), "string data\n");
}

// The first half needs both packages. The second leaves out geometry_msgs, so the test must stop
// at its first lookup with exactly one failure rather than go on without a type.
TEST(BytesTest, PassesOnDebiansDefinitionsAndStopsAtAMissingOne) {
  testing::TempDir dir;
  {
    DebianTypes types(dir, {"std_msgs", "geometry_msgs"});
    TestHandle t;
    bytes::RTTest(t);
    EXPECT_FALSE(t.Failed()) << ::testing::PrintToString(t.Failures());
  }
  testing::TempDir bare;
  DebianTypes onlyStd(bare, {"std_msgs"});
  TestHandle t;
  bytes::RTTest(t);
  ASSERT_EQ(t.Failures().size(), 1U) << ::testing::PrintToString(t.Failures());
  // Two spaces: one ends the message's own text, the other is put in by Error between its values.
  EXPECT_TRUE(t.Failures()[0].starts_with("failed to get message definition;  ")) << t.Failures()[0];
}

// The port is one that was free a moment before, so calls to the master fail. The nodes themselves
// are still made, which is why the failures come from the calls that follow.
TEST(NodeTests, RecordTheirFailuresWhenNoMasterAnswers) {
  testing::TempDir dir;
  DebianTypes types(dir, {"std_msgs"});
  ScopedEnv master("ROS_MASTER_URI", "http://127.0.0.1:" + std::to_string(xmlrpc::testing::FreePort()));
  ScopedEnv ip("ROS_IP", "127.0.0.1");
  ScopedEnv home("ROS_HOME", dir.path());
  TestHandle pubsubT;
  pubsub::RTTest(pubsubT);
  // One failure for each of the two runs, as a run returns at its first failed publisher.
  ASSERT_EQ(pubsubT.Failures().size(), 2U) << ::testing::PrintToString(pubsubT.Failures());
  for (const std::string& f : pubsubT.Failures()) {
    EXPECT_TRUE(f.starts_with("NewPublisher failed;  ")) << f;
  }
  TestHandle dynamicT;
  dynamicmessage::RTTest(dynamicT);
  // The dynamic test returns at the publisher too, so the whole list can be compared.
  EXPECT_EQ(dynamicT.Failures(), std::vector<std::string>{"failed to make publisher with dynamic message type"});
  TestHandle paramsT;
  params::RTTest(paramsT);
  const std::vector<std::string> failures = paramsT.Failures();
  // The parameter test makes six calls and goes on after a failure. A failed call skips the check
  // of its value, so each adds one entry, in the order of the prefixes below.
  ASSERT_EQ(failures.size(), 6U) << ::testing::PrintToString(failures);
  const char* const prefixes[] = {"HasParam api call failed ", "SearchParam api call failed ",
                                  "GetParam api call failed ", "SetParam api call failed ",
                                  "GetParam api call failed ", "DeleteParam failed: "};
  // The size assertion above keeps the index within the six prefixes.
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_TRUE(failures[i].starts_with(prefixes[i])) << failures[i];
  }
}

// A master that registers every endpoint but never names a publisher to
// the subscriber: the messages never come, and each of the two runs gives up
// after its 10 s.
TEST(NodeTests, ThePublishSubscribeTestGivesUpWhenNoMessageComes) {
  testing::TempDir dir;
  DebianTypes types(dir, {"std_msgs"});
  nodetest::ScriptedMaster scripted;
  scripted.Reply("registerPublisher", nodetest::Ok(xmlrpc::List{}));
  scripted.Reply("registerSubscriber", nodetest::Ok(xmlrpc::List{}));
  scripted.Reply("unregisterPublisher", nodetest::Ok(1));
  scripted.Reply("unregisterSubscriber", nodetest::Ok(1));
  ScopedEnv master("ROS_MASTER_URI", scripted.uri());
  ScopedEnv ip("ROS_IP", "127.0.0.1");
  ScopedEnv home("ROS_HOME", dir.path());
  TestHandle t;
  const auto start = std::chrono::steady_clock::now();
  pubsub::RTTest(t);
  const auto took = std::chrono::steady_clock::now() - start;
  // One entry for each run, written when its loop runs out of time.
  EXPECT_EQ(t.Failures(), (std::vector<std::string>{"Node test failed", "Node test failed"}));
  // Two runs of 10 s each make at least 20 s. The upper bound leaves as much again for making and
  // shutting down the nodes, and would catch a wait that hangs for long.
  EXPECT_GE(took, std::chrono::seconds(20));
  EXPECT_LT(took, std::chrono::seconds(40));
}

// A master for the node tests, found by them through the environment.
class WithMaster : public ::testing::Test {
 protected:
  // The suite's address is read here, so its master must have been started before a fixture is
  // built; the derived classes do that in SetUpTestSuite, which runs ahead of the suite's first
  // test.
  explicit WithMaster(MasterSuite& suite)
      : master_("ROS_MASTER_URI", suite.uri), ip_("ROS_IP", "127.0.0.1"), home_("ROS_HOME", dir_.path()),
        types_(dir_, {"std_msgs"}) {}

  // Must stay the first member: the initializers of home_ and types_ use it, and members are built
  // in the order of declaration. It is also destroyed last, after those that use its path.
  testing::TempDir dir_;
  ScopedEnv master_;
  ScopedEnv ip_;
  ScopedEnv home_;
  DebianTypes types_;
};

// One master serves the whole suite, since SetUpTestSuite and TearDownTestSuite run once for it
// and not around each test. It is a static member for that reason, and separate from the one of
// UnderBareMaster.
class UnderRoscore : public WithMaster {
 protected:
  UnderRoscore() : WithMaster(suite) {}
  static void SetUpTestSuite() { suite.Begin(true); }
  static void TearDownTestSuite() { suite.End(); }
  static MasterSuite suite;
};
MasterSuite UnderRoscore::suite;

TEST_F(UnderRoscore, TheNodeTestsPass) {
  // roscore sets "/rosdistro" once its launch has run.
  ASSERT_TRUE(::testing::AssertionResult(testing::Eventually([] {
    // Each try makes a new node and shuts it down again, so a try made too early, when no master
    // answers yet, leaves nothing behind for the next.
    Result<std::unique_ptr<Node>> probe = newDefaultNode("/distro_probe", {"__si:=false"});
    if (!probe) {
      return false;
    }
    Result<bool> has = (*probe)->HasParam("/rosdistro");
    (*probe)->Shutdown();
    // A failed call counts as not set yet, so the wait goes on.
    return has && *has;
  }, std::chrono::seconds(20))));
  struct Case {
    const char* name;
    void (*test)(TestHandle&);
  };
  const Case cases[] = {{"publish/subscribe", pubsub::RTTest},
                        {"dynamic message", dynamicmessage::RTTest},
                        {"parameters", params::RTTest}};
  for (const Case& c : cases) {
    // A new handle for each case, so that a failure is reported under the name of its own test.
    TestHandle t;
    c.test(t);
    EXPECT_FALSE(t.Failed()) << c.name << ": " << ::testing::PrintToString(t.Failures());
  }
}

class UnderBareMaster : public WithMaster {
 protected:
  UnderBareMaster() : WithMaster(suite) {}
  static void SetUpTestSuite() { suite.Begin(false); }
  static void TearDownTestSuite() { suite.End(); }
  static MasterSuite suite;
};
MasterSuite UnderBareMaster::suite;

// Without "/rosdistro" the three steps that look for it fail, while the three on "/test_param"
// succeed. Exactly three failures therefore show both that the missing parameter is noticed and
// that the later steps still run.
TEST_F(UnderBareMaster, TheParameterTestRunsEveryStepWithoutRosdistro) {
  TestHandle t;
  params::RTTest(t);
  const std::vector<std::string> failures = t.Failures();
  ASSERT_EQ(failures.size(), 3U) << ::testing::PrintToString(failures);
  EXPECT_EQ(failures[0], "No parameter set");
  // Accepts both outcomes of a search without a match: a call that fails, and one that succeeds
  // with some other name.
  EXPECT_TRUE(failures[1] == "No parameter found" || failures[1].starts_with("SearchParam api call failed ")) << failures[1];
  EXPECT_TRUE(failures[2].starts_with("GetParam api call failed ")) << failures[2];
  // "/test_param" was set, read back and deleted all the same.
  Result<std::unique_ptr<Node>> node = newDefaultNode("/checker", {"__si:=false"});
  ASSERT_TRUE(node);
  // Asked through a new node, so the answer comes from outside the node that deleted the
  // parameter.
  Result<bool> left = (*node)->HasParam("/test_param");
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left);
  (*node)->Shutdown();

  // No subscriber of "/chatter" but the test's own: it gets its message.
  TestHandle d;
  dynamicmessage::RTTest(d);
  EXPECT_FALSE(d.Failed()) << ::testing::PrintToString(d.Failures());

  // Each test's node ends with the test: no thread or descriptor is left.
  const auto baseline = testing::ProcessResources::Now();
  // Two rounds, so that something left behind by every run adds up.
  for (int i = 0; i < 2; ++i) {
    TestHandle again;
    dynamicmessage::RTTest(again);
    pubsub::RTTest(again);
    EXPECT_FALSE(again.Failed()) << ::testing::PrintToString(again.Failures());
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline, 10s, {.threads = 0, .fds = 0}));
}

}  // namespace
}  // namespace tarvo::ros::libtest
