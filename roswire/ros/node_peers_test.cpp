// The node end to end against real peers on loopback: Debian's ROS master
// (rosmaster --core, and roscore where /rosout is needed) with the ROS
// command-line tools, rospy talkers and listeners (TCPROS of their own), and
// an independent XML-RPC peer on Python's standard library that calls every
// slave method and plays odd and hostile masters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/strings/strings.h"
#include "internal/shared/process/process.h"
#include "roswire/msgdefs/msgdefs_test_util.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/node.h"
#include "roswire/ros/node_internal.h"
#include "roswire/ros/node_test_util.h"
#include "roswire/ros/peers_test_util.h"
#include "roswire/ros/shared_context.h"
#include "roswire/xmlrpc/xmlrpc_test_util.h"
#include "testing/ros/tcpros_relay.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros {
namespace {

using namespace std::chrono_literals;
using xmlrpc::List;
using xmlrpc::Struct;
using xmlrpc::Value;

// Both paths come from macros that no header here defines, so the build has to supply them. Each
// script is run with kPython and takes its role as the first argument: kPeer is started as "slave"
// or "master", kTopicPeer as "talk" or "listen".
const char* const kPeer = TARVO_ROS_XMLRPC_PEER;
const char* const kTopicPeer = TARVO_ROS_TOPIC_PEER;
using peertest::DebianTypes;
using peertest::kPython;
using peertest::MasterSuite;
using peertest::Peer;
using peertest::Ran;
using peertest::ReadFd;
using peertest::RosEnv;
using peertest::RunTool;
using peertest::Start;
using xmlrpc::testing::FreePort;

// One master serves the whole suite, so what a test leaves registered or set on it is visible to
// the tests after it. The tests therefore give their nodes different names and shut them down at
// the end; a new test should do the same. Topic names may recur, as /chatter does, as long as the
// type stays std_msgs/String.
class WithRosMaster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite.Begin(false); }
  static void TearDownTestSuite() { suite.End(); }
  static MasterSuite suite;
};
// A static data member that is not inline needs this definition outside the class. The object
// exists before main runs, but the master itself is started only by Begin in SetUpTestSuite.
MasterSuite WithRosMaster::suite;

TEST_F(WithRosMaster, PingTellsAMasterFromNothing) {
  EXPECT_TRUE(PingMasterURI(suite.uri));
  const auto start = std::chrono::steady_clock::now();
  // The port was free a moment ago, so the connection should be refused. The bound below holds the
  // ping to a quick false: it may not sit out a long timeout or keep retrying.
  EXPECT_FALSE(PingMasterURI("http://127.0.0.1:" + std::to_string(FreePort())));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(WithRosMaster, ParametersAreSeenByRosparam) {
  // Three kinds of argument meet here. The namespace makes the node /robot/agent, the leading
  // underscore marks a parameter to be set at start, and the last remaps the name gain, so that
  // later calls with "gain" act on /tuned/gain.
  std::unique_ptr<Node> node = suite.NewNode("agent", {"__ns:=/robot", "_rate:=10", "gain:=/tuned/gain"});
  ASSERT_TRUE(node);
  // A private argument's key is sent as it is: the master places it in the
  // node's namespace.
  Ran rate = RunTool({"rosparam", "get", "/robot/rate"}, suite.env);
  EXPECT_TRUE(rate.ok);
  // The quotes matter: rosparam prints YAML and quotes a text that would otherwise read as a
  // number. The argument thus arrived as the string 10 and was not turned into an integer on its
  // way.
  EXPECT_EQ(strings::Trim(rate.out), "'10'");

  // The remapped name sends the struct to /tuned/gain. The master keeps a struct as a subtree,
  // which is why the tool can read the member p on its own below.
  ASSERT_TRUE(node->SetParam("gain", Struct{{"p", 1.5}, {"list", List{1, "two"}}}));
  // A leading ~ resolves against the node's full name, giving /robot/agent/mode. That differs from
  // the _rate argument above, which ended one level higher at /robot/rate.
  ASSERT_TRUE(node->SetParam("~mode", "auto"));
  Ran gain = RunTool({"rosparam", "get", "/tuned/gain/p"}, suite.env);
  EXPECT_EQ(strings::Trim(gain.out), "1.5");
  Ran mode = RunTool({"rosparam", "get", "/robot/agent/mode"}, suite.env);
  EXPECT_EQ(strings::Trim(mode.out), "auto");

  Result<Value> back = node->GetParam("gain");
  // Google Test evaluates the streamed text only when the assertion fails, so error() is not
  // called on a result that holds a value. The other assertions that stream an error rely on this
  // too.
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, Value(Struct{{"p", 1.5}, {"list", List{1, "two"}}}));
  EXPECT_EQ(node->HasParam("~mode").value(), true);
  // The search starts in the caller's own namespace and walks upwards: /robot/agent/rate does not
  // exist, /robot/rate does, and the full name of the match is returned rather than its value.
  EXPECT_EQ(node->SearchParam("rate").value(), "/robot/rate");
  ASSERT_TRUE(node->DeleteParam("~mode"));
  EXPECT_EQ(node->HasParam("~mode").value(), false);
  Result<Value> gone = node->GetParam("~mode");
  ASSERT_FALSE(gone);
  // The master answers a parameter that is not set with status -1 instead of a fault. The node has
  // to turn that status into an error, not hand back the placeholder value that comes with it.
  EXPECT_NE(gone.error().what().find("ROS Master API call failed with code -1"), std::string::npos)
      << gone.error().what();
  EXPECT_FALSE(RunTool({"rosparam", "get", "/robot/agent/mode"}, suite.env).ok);
  node->Shutdown();
}

TEST_F(WithRosMaster, TheGraphShowsAPublishingTool) {
  std::unique_ptr<Node> node = suite.NewNode("watcher");
  ASSERT_TRUE(node);
  // With -r the tool goes on publishing, five times a second, until Stop is called below. It
  // therefore stays registered while the graph is queried.
  std::unique_ptr<Peer> pub =
      Start({"rostopic", "pub", "-r", "5", "/chatter", "std_msgs/String", "data: 'hi'"}, suite.env);
  ASSERT_TRUE(pub);
  const auto has = [](const List& rows, const List& want) {
    for (const Value& row : rows) {
      if (row == Value(want)) {
        return true;
      }
    }
    return false;
  };
  // Start returns before the tool has registered with the master, so the first queries may find no
  // such row. Once the row has been seen, the calls after it can be checked without waiting.
  EXPECT_TRUE(testing::Eventually([&] { return has(node->GetTopicTypes(), List{"/chatter", "std_msgs/String"}); },
                                  20s));
  Result<List> state = node->GetSystemState();
  ASSERT_TRUE(state) << state.error().what();
  // The master's state is a list of three lists: publishers, subscribers and services. Each row
  // inside begins with the topic or service name, followed by the nodes, so at(0) with entry.at(0)
  // yields the names of published topics.
  ASSERT_EQ(state->size(), 3u);
  bool published = false;
  for (const Value& row : *state->at(0).get_if<List>()) {
    const List& entry = *row.get_if<List>();
    published = published || entry.at(0) == Value("/chatter");
  }
  EXPECT_TRUE(published) << xmlrpc::DebugText(Value(*state));
  Result<std::map<std::string, std::string>> topics = node->GetPublishedTopics("");
  ASSERT_TRUE(topics);
  EXPECT_EQ(topics->at("/chatter"), "std_msgs/String");
  Result<std::vector<std::string>> services = node->GetServiceList();
  ASSERT_TRUE(services);
  pub->Stop();
  node->Shutdown();
}

// The ROS tools find a node through the master: the test registers the
// agent's node as a publisher, as its publishers will.
void Register(const MasterSuite& suite, Node& node) {
  // The call goes straight to the master under the node's own name and slave URI, so tools that
  // look the node up are sent to its real XML-RPC server. The node itself knows nothing of this
  // publisher: /agent_topic exists only in the master's tables. The cast requires that the Node is
  // a defaultNode.
  const xmlrpc::XMLClient client(xmlrpc::ClientSettings{});
  const defaultNode& n = static_cast<defaultNode&>(node);
  Result<Value> r = callRosAPI(client, suite.uri, "registerPublisher",
                               {n.QualifiedName(), "/agent_topic", "std_msgs/String", n.xmlrpcURI});
  ASSERT_TRUE(r) << r.error().what();
}

TEST_F(WithRosMaster, RosnodeInfoPingAndKill) {
  std::unique_ptr<Node> node = suite.NewNode("agent_node");
  ASSERT_TRUE(node);
  Register(suite, *node);
  const std::string uri = static_cast<defaultNode&>(*node).xmlrpcURI;

  Ran ping = RunTool({"rosnode", "ping", "-c", "1", "/agent_node"}, suite.env);
  EXPECT_TRUE(ping.ok) << ping.out;
  EXPECT_NE(ping.out.find("xmlrpc reply from " + uri), std::string::npos) << ping.out;

  // The tool asks the node for its bus information, which the node does
  // not implement: it reports that after what the master knows.
  Ran info = RunTool({"rosnode", "info", "/agent_node"}, suite.env);
  // Only the text is checked, not the tool's exit status, because the tool is expected to run into
  // the unimplemented call. The three finds follow its output: the node's name, the publication
  // known to the master, and the attempt to contact the node.
  EXPECT_NE(info.out.find("Node [/agent_node]"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(" * /agent_topic [std_msgs/String]"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("contacting node " + uri), std::string::npos) << info.out;

  EXPECT_TRUE(node->OK());
  // The owner spins until the node is told to stop.
  std::thread spinning([&] { node->Spin(); });
  // The tool sends its request to the node's slave API, so it is served while the spinning thread
  // sits in Spin. By the time the tool returns, OK must already be false; the check below does not
  // wait.
  Ran kill = RunTool({"rosnode", "kill", "/agent_node"}, suite.env);
  EXPECT_TRUE(kill.ok) << kill.out;
  EXPECT_NE(kill.out.find("killed"), std::string::npos) << kill.out;
  EXPECT_FALSE(node->OK());
  // The join returns only once Spin has ended because of the kill. Nothing else in the test has
  // told the node to stop by then, so a node that ignored the request would hang here.
  spinning.join();
  // This is a shutdown after a shutdown from outside, so it has to work on a node whose OK is
  // already false.
  node->Shutdown();
}

// std_msgs/String built at run time from a package of the test's own.
std::shared_ptr<const MessageType> StringType(const testing::TempDir& dir) {
  // The definition is written to the test's own directory and found through the package path, so
  // the type does not depend on the message packages installed. The path set here outlasts this
  // function, and the tests that use it reset it at their end. On failure the result is null,
  // after a recorded failure, and callers must check for that.
  msgdefs::testutil::WritePackage(dir.path() + "/pkgs/std_msgs", "std_msgs", {{"msg/String.msg", "string data\n"}});
  SetRosPkgPath(dir.path() + "/pkgs");
  Result<DynamicMessageType> type = NewDynamicMessageTypeLiteral("std_msgs/String");
  EXPECT_TRUE(type) << type.error().what();
  return type ? std::make_shared<const DynamicMessageType>(*type) : nullptr;
}

TEST_F(WithRosMaster, RostopicEchoAndInfoSeeThePublisher) {
  testing::TempDir dir;
  std::shared_ptr<const MessageType> type = StringType(dir);
  ASSERT_TRUE(type);
  std::unique_ptr<Node> node = suite.NewNode("agent_talker");
  ASSERT_TRUE(node);
  Result<std::shared_ptr<Publisher>> pub = node->NewPublisher("/chatter", type);
  ASSERT_TRUE(pub) << pub.error().what();

  // With -n 2 the tool leaves by itself after two messages. It is started after the publisher
  // exists, so the master can tell it at once where to connect.
  std::unique_ptr<Peer> echo = Start({"rostopic", "echo", "-n", "2", "/chatter"}, suite.env);
  ASSERT_TRUE(echo);
  std::shared_ptr<Message> msg = type->NewMessage();
  std::static_pointer_cast<DynamicMessage>(msg)->Data()["data"] = std::string("hi");
  // Published until the tool has printed two messages and left.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // A message published before the tool has connected reaches nobody, so a fixed number of
  // publishes would not do. Each round publishes once and then collects output with a deadline 100
  // ms ahead, which also paces the publishing.
  while (std::chrono::steady_clock::now() < deadline && out.find("data: \"hi\"\n---\ndata: \"hi\"") == std::string::npos) {
    ASSERT_TRUE((*pub)->TryPublish(*msg));
    out += ReadFd(echo->out.get(), std::chrono::steady_clock::now() + 100ms);
  }
  EXPECT_NE(out.find("data: \"hi\"\n---\ndata: \"hi\"\n---"), std::string::npos) << out;
  echo->Stop();

  Ran info = RunTool({"rostopic", "info", "/chatter"}, suite.env);
  EXPECT_NE(info.out.find("Type: std_msgs/String"), std::string::npos) << info.out;
  // The tool prints each publisher as its name and slave URI in brackets. Matching both shows that
  // the node registered the address it really serves, not just its name.
  EXPECT_NE(info.out.find(" * /agent_talker (" + static_cast<defaultNode&>(*node).xmlrpcURI), std::string::npos)
      << info.out;
  // The tool is asked right after this returns, with no wait, so the master must have dropped the
  // publisher by then. Removing a subscriber is different: the next test has to wait for that
  // withdrawal.
  node->RemovePublisher("/chatter");
  Ran gone = RunTool({"rostopic", "info", "/chatter"}, suite.env);
  EXPECT_EQ(gone.out.find("/agent_talker"), std::string::npos) << gone.out;
  node->Shutdown();
  SetRosPkgPath("");
}

TEST_F(WithRosMaster, TheSubscriberReceivesWhatRostopicPublishes) {
  testing::TempDir dir;
  std::shared_ptr<const MessageType> type = StringType(dir);
  ASSERT_TRUE(type);
  std::unique_ptr<Node> node = suite.NewNode("agent_listener");
  ASSERT_TRUE(node);
  // The callback writes seen and event without a lock while the loop below reads seen. That holds
  // only because callbacks run inside SpinOnce, on this thread; a callback run elsewhere would
  // need a mutex.
  std::vector<std::string> seen;
  MessageEvent event;
  Result<std::shared_ptr<Subscriber>> sub = node->NewSubscriber(
      "/chatter_in", type,
      std::function<void(const std::shared_ptr<Message>&, const MessageEvent&)>(
          [&](const std::shared_ptr<Message>& m, const MessageEvent& e) {
            const auto& data = std::static_pointer_cast<DynamicMessage>(m)->Data();
            seen.push_back(std::get<std::string>(data.at("data")));
            event = e;
          }));
  ASSERT_TRUE(sub) << sub.error().what();
  // The tool starts after the subscription: the master's publisherUpdate
  // brings it.
  std::unique_ptr<Peer> talker =
      Start({"rostopic", "pub", "-r", "5", "/chatter_in", "std_msgs/String", "data: 'hi'"}, suite.env);
  ASSERT_TRUE(talker);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && seen.size() < 2) {
    (void)node->SpinOnce();
  }
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen[0], "hi");
  EXPECT_EQ((*sub)->GetNumPublishers(), 1);
  // Searching backwards from position 0 can match only at position 0, so this is a test for a
  // prefix. The rest of the name varies: rostopic adds digits of its own to stay unique.
  EXPECT_EQ(event.PublisherName.rfind("/rostopic_", 0), 0U) << event.PublisherName;
  ASSERT_NE(event.ConnectionHeader, nullptr);
  EXPECT_EQ(event.ConnectionHeader->at("type"), "std_msgs/String");

  Ran info = RunTool({"rostopic", "info", "/chatter_in"}, suite.env);
  EXPECT_NE(info.out.find(" * /agent_listener ("), std::string::npos) << info.out;
  // The tool going away is seen on the connection.
  talker->Stop();
  // SpinOnce is not called while this waits, so the count has to fall by what the connection
  // itself reports, without the owner's help.
  EXPECT_TRUE(testing::Eventually([&] { return (*sub)->GetNumPublishers() == 0; }, 20s));
  node->RemoveSubscriber("/chatter_in");
  // The withdrawal runs behind the removal: the master drops the node first.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        Result<List> state = node->GetSystemState();
        // Index 1 holds the subscribers. Searching the printed form of the whole list is enough
        // here, since the node's name must not occur in it at all.
        return state && xmlrpc::DebugText(Value(state->at(1))).find("/agent_listener") == std::string::npos;
      },
      20s));
  Ran gone = RunTool({"rostopic", "info", "/chatter_in"}, suite.env);
  EXPECT_EQ(gone.out.find("/agent_listener"), std::string::npos) << gone.out;
  node->Shutdown();
  SetRosPkgPath("");
}

// The lines of a rospy peer (testing/ros/topic_peer.py) as they come.
class PeerLines {
 public:
  // Keeps a reference, so the peer must outlive this object. Reading takes the text out of the
  // pipe: lines read through one PeerLines are not seen by a second one on the same peer.
  explicit PeerLines(Peer& peer) : peer_(peer) {}
  // Reads until a line satisfies want (true) or for the time given (false).
  bool Until(const std::function<bool(const std::string&)>& want, std::chrono::milliseconds within = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      // Takes complete lines only. With "ready\ngot /ch" in the buffer, "ready" is handed out and
      // "got /ch" stays until its newline has arrived. Lines behind a match also stay buffered,
      // for the next call.
      for (std::size_t end = buf_.find('\n'); end != std::string::npos; end = buf_.find('\n')) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 1);
        // The line is stored before it is judged, so Find also sees the line that ended the wait
        // and those that did not match.
        lines_.push_back(line);
        if (want(line)) {
          return true;
        }
      }
      // The time is checked only after the buffer has been searched. A line that came with the
      // last read before the deadline is therefore still looked at, and a very short wait still
      // examines what was already buffered.
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      const std::string more = ReadFd(peer_.out.get(), std::min(deadline, std::chrono::steady_clock::now() + 100ms));
      buf_ += more;
    }
  }
  // The JSON of the first line "WORD TOPIC JSON" read so far.
  std::optional<nlohmann::json> Find(std::string_view word, std::string_view topic) const {
    // The space at the end keeps one topic from matching another that begins with it: "got /wide1
    // " does not match a line for /wide10. The first matching line wins, so later messages on the
    // same topic do not change the result.
    const std::string prefix = std::string(word) + " " + std::string(topic) + " ";
    for (const std::string& line : lines_) {
      if (line.starts_with(prefix)) {
        return nlohmann::json::parse(line.substr(prefix.size()));
      }
    }
    return std::nullopt;
  }
  // Until stops at the "ready" line, so whatever a test looks up with Find straight afterwards,
  // such as the samples, must have been printed by the peer before it.
  bool Ready() {
    return Until([](const std::string& line) { return line == "ready"; });
  }

 private:
  Peer& peer_;
  std::string buf_;
  std::vector<std::string> lines_;
};

// Args begin with the role and the node's name; a talker then takes a number for its rate, and
// TOPIC:TYPE pairs follow. For example {"talk", "py_second", "5", "/count:std_msgs/String"}
// becomes the command line once the interpreter and the script have been put in front.
std::unique_ptr<Peer> TopicPeer(const MasterSuite& suite, std::vector<std::string> args) {
  args.insert(args.begin(), {kPython, kTopicPeer});
  return Start(std::move(args), suite.env);
}

// A message's JSON with its header's sequence number left out (rospy
// numbers the messages it publishes).
nlohmann::json Unnumbered(nlohmann::json value) {
  // A type without a header, such as Twist, passes through unchanged. The argument is a copy, so
  // the caller's value keeps its number.
  if (value.contains("header")) {
    value["header"].erase("seq");
  }
  return value;
}

// A sample's values (genpy's JSON form) in the agent's JSON form.
nlohmann::json AgentForm(const DynamicMessageType& type, const nlohmann::json& sample) {
  // Two JSON texts may hold the same values in different forms. Reading the sample into a message
  // and writing it out again gives it the form that Seen keeps for received messages, so the two
  // can be compared directly. If writing fails the result is null, which equals no message.
  std::shared_ptr<DynamicMessage> message = type.NewDynamicMessage();
  Status read = message->UnmarshalJSON(sample.dump());
  EXPECT_TRUE(read) << read.error().what();
  Result<std::string> text = message->MarshalJSON();
  return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

// What the callbacks of a subscriber saw last, by topic.
struct Seen {
  // Guards last, which callbacks write and the test reads.
  std::mutex mu;
  std::map<std::string, nlohmann::json> last;
  // The callback keeps a plain pointer to this object, so the Seen has to live as long as the
  // callback can be called. The topic is copied into it, since callers pass a temporary.
  MessageCallback Keep(const std::string& topic) {
    return std::function<void(const std::shared_ptr<Message>&)>([this, topic](const std::shared_ptr<Message>& m) {
      Result<std::string> text = std::static_pointer_cast<DynamicMessage>(m)->MarshalJSON();
      std::lock_guard lock(mu);
      // Each message replaces the one before it. One that cannot be written as JSON is stored as
      // the text "unreadable", so that a comparison fails visibly instead of the test waiting as
      // if nothing had come.
      last[topic] = text ? nlohmann::json::parse(*text) : nlohmann::json("unreadable");
    });
  }
  // Returns a copy made under the lock, so the caller can use it while further messages arrive.
  // Before the first message it is empty, which the test uses as its sign to go on spinning.
  std::optional<nlohmann::json> Of(const std::string& topic) {
    std::lock_guard lock(mu);
    const auto it = last.find(topic);
    return it == last.end() ? std::nullopt : std::optional<nlohmann::json>(it->second);
  }
};

TEST_F(WithRosMaster, RospyPeersExchangeRunTimeTypesBothWaysWithEqualValues) {
  testing::TempDir dir;
  DebianTypes types(dir);
  // The short name yields two topics for each type, seen from the agent: /twist_in is sent by
  // rospy and /twist_out by the agent. Together with /chatter, which only the agent publishes, the
  // listener hears three topics, the number the loop further down waits for.
  const std::pair<std::string, std::string> kinds[] = {{"geometry_msgs/Twist", "twist"},
                                                       {"sensor_msgs/PointCloud2", "cloud"}};
  std::unique_ptr<Node> node = suite.NewNode("agent_peer");
  ASSERT_TRUE(node);
  Seen seen;
  std::vector<std::string> talk{"talk", "py_talker", "20"};
  std::vector<std::string> listen{"listen", "py_listener", "/chatter:std_msgs/String"};
  std::map<std::string, std::shared_ptr<Publisher>> pubs;
  for (const auto& [type_name, short_name] : kinds) {
    std::shared_ptr<const DynamicMessageType> type = types.Type(type_name);
    ASSERT_TRUE(type);
    ASSERT_TRUE(node->NewSubscriber("/" + short_name + "_in", type, seen.Keep("/" + short_name + "_in")));
    Result<std::shared_ptr<Publisher>> pub = node->NewPublisher("/" + short_name + "_out", type);
    ASSERT_TRUE(pub) << pub.error().what();
    pubs[short_name] = *pub;
    talk.push_back("/" + short_name + "_in:" + type_name);
    listen.push_back("/" + short_name + "_out:" + type_name);
  }
  Result<std::shared_ptr<Publisher>> chatter = node->NewPublisher("/chatter", types.Type("std_msgs/String"));
  ASSERT_TRUE(chatter);
  std::unique_ptr<Peer> listener = TopicPeer(suite, listen);
  std::unique_ptr<Peer> talker = TopicPeer(suite, talk);
  ASSERT_TRUE(listener && talker);
  PeerLines heard(*listener);
  PeerLines said(*talker);
  ASSERT_TRUE(heard.Ready());
  ASSERT_TRUE(said.Ready());

  // rospy to the agent: every value as rospy sent it.
  for (const auto& [type_name, short_name] : kinds) {
    const std::string topic = "/" + short_name + "_in";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!seen.Of(topic) && std::chrono::steady_clock::now() < deadline) {
      (void)node->SpinOnce();
    }
    ASSERT_TRUE(seen.Of(topic)) << topic;
    std::optional<nlohmann::json> sample = said.Find("sample", topic);
    ASSERT_TRUE(sample);
    // The received message is already in the agent's JSON form; the sample is in genpy's and is
    // converted first. Sequence numbers are dropped on both sides because rospy sets its own when
    // publishing.
    EXPECT_EQ(Unnumbered(*seen.Of(topic)), Unnumbered(AgentForm(*types.Type(type_name), *sample))) << type_name;
  }

  // The agent to rospy: messages made from the samples' JSON, and a String.
  std::shared_ptr<Message> hello = types.Type("std_msgs/String")->NewMessage();
  std::static_pointer_cast<DynamicMessage>(hello)->Data()["data"] = std::string("hello");
  std::map<std::string, std::shared_ptr<DynamicMessage>> out;
  for (const auto& [type_name, short_name] : kinds) {
    // The listener prints samples as well as what it receives. Building the message from its own
    // sample means that what it later reports can be compared with something rospy itself wrote.
    std::optional<nlohmann::json> sample = heard.Find("sample", "/" + short_name + "_out");
    ASSERT_TRUE(sample);
    out[short_name] = types.Type(type_name)->NewDynamicMessage();
    ASSERT_TRUE(out[short_name]->UnmarshalJSON(sample->dump()));
  }
  // Published until the listener has printed a message of each topic.
  std::set<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The listener connects to each publisher in its own time, and messages sent before that are
  // lost. All three are therefore published again in every round, and the set counts topics rather
  // than messages.
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& [short_name, message] : out) {
      pubs[short_name]->Publish(*message);
    }
    (*chatter)->Publish(*hello);
    (void)heard.Until(
        [&](const std::string& line) {
          if (line.starts_with("got ")) {
            // Cuts the topic out of "got TOPIC JSON". For "got /chatter {...}" the second space is
            // at index 12, so 12 - 4 = 8 characters from index 4 give "/chatter".
            got.insert(line.substr(4, line.find(' ', 4) - 4));
          }
          return got.size() == 3;
        },
        100ms);
  }
  ASSERT_EQ(got.size(), 3U) << "the rospy listener got messages of " << got.size() << " of 3 topics";
  EXPECT_EQ(heard.Find("got", "/chatter"), nlohmann::json({{"data", "hello"}}));
  for (const auto& [type_name, short_name] : kinds) {
    const std::string topic = "/" + short_name + "_out";
    // Both sides are rospy's own JSON, so AgentForm is not needed here; only the sequence number
    // has to go.
    EXPECT_EQ(Unnumbered(*heard.Find("got", topic)), Unnumbered(*heard.Find("sample", topic))) << type_name;
  }
  talker->Stop();
  listener->Stop();
  node->Shutdown();
}

TEST_F(WithRosMaster, TheSubscriberSkipsToTheNewestAndFollowsTalkersAsTheyComeAndGo) {
  testing::TempDir dir;
  DebianTypes types(dir);
  std::unique_ptr<Node> node = suite.NewNode("agent_counter");
  ASSERT_TRUE(node);
  std::vector<int> counts;
  Result<std::shared_ptr<Subscriber>> sub = node->NewSubscriber(
      "/count", types.Type("std_msgs/String"),
      std::function<void(const std::shared_ptr<Message>&)>([&](const std::shared_ptr<Message>& m) {
        // The talker's messages carry a running number as text, so the received values show both
        // order and gaps. Text that is not a number would make stoi throw.
        counts.push_back(std::stoi(std::get<std::string>(std::static_pointer_cast<DynamicMessage>(m)->Data()["data"])));
        std::this_thread::sleep_for(20ms);  // a slow callback
      }));
  ASSERT_TRUE(sub);
  // As fast as rospy goes: a slow callback sees only the newest, nothing queues.
  std::unique_ptr<Peer> fast = TopicPeer(suite, {"talk", "py_fast", "0", "/count:std_msgs/String"});
  ASSERT_TRUE(fast);
  PeerLines fastLines(*fast);
  ASSERT_TRUE(fastLines.Ready());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (counts.size() < 20 && std::chrono::steady_clock::now() < deadline) {
    (void)node->SpinOnce();
  }
  ASSERT_GE(counts.size(), 20U);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << "messages out of order";
  // Without a gap, n messages span n - 1: the numbers 100 to 119 are 20 messages with a difference
  // of 19. A difference above n therefore means that at least two numbers were skipped.
  EXPECT_GT(counts.back() - counts.front(), static_cast<int>(counts.size())) << "nothing was skipped";
  EXPECT_EQ((*sub)->GetNumPublishers(), 1);

  // A second talker: the master's publisherUpdate brings it; its leaving
  // takes it away again.
  std::unique_ptr<Peer> second = TopicPeer(suite, {"talk", "py_second", "5", "/count:std_msgs/String"});
  ASSERT_TRUE(second);
  // The test does not spin while it waits here, so connecting to a new talker and noticing that
  // one has left must not depend on SpinOnce.
  EXPECT_TRUE(testing::Eventually([&] { return (*sub)->GetNumPublishers() == 2; }, 30s));
  second->Stop();
  EXPECT_TRUE(testing::Eventually([&] { return (*sub)->GetNumPublishers() == 1; }, 30s));
  fast->Stop();
  EXPECT_TRUE(testing::Eventually([&] { return (*sub)->GetNumPublishers() == 0; }, 30s));
  node->Shutdown();
}

TEST_F(WithRosMaster, MismatchedTypesAreRefusedBothWaysWithoutRetry) {
  testing::TempDir dir;
  DebianTypes types(dir);
  const auto logs = std::make_shared<logging::MemoryOutput>();
  // The node logs into memory, which lets the test count messages. A refusal has no other direct
  // sign: NewPublisher and NewSubscriber succeed, since the mismatch shows only when a peer
  // connects.
  std::unique_ptr<Node> node = suite.NewNode("agent_strict", {}, logs);
  ASSERT_TRUE(node);
  Result<std::shared_ptr<Publisher>> pub = node->NewPublisher("/strict_out", types.Type("std_msgs/String"));
  ASSERT_TRUE(pub);
  bool called = false;
  ASSERT_TRUE(node->NewSubscriber("/strict_in", types.Type("std_msgs/String"),
                                  std::function<void()>([&] { called = true; })));
  // rospy's listener expects Int32 from the agent's String publisher; its
  // talker sends Int32 to the agent's String subscriber.
  std::unique_ptr<Peer> listener = TopicPeer(suite, {"listen", "py_int_listener", "/strict_out:std_msgs/Int32"});
  std::unique_ptr<Peer> talker = TopicPeer(suite, {"talk", "py_int_talker", "10", "/strict_in:std_msgs/Int32"});
  ASSERT_TRUE(listener && talker);
  PeerLines heard(*listener);
  ASSERT_TRUE(heard.Ready());
  EXPECT_TRUE(testing::Eventually(
      [&] { return logs->count("incompatible message type: does not match for topic") > 0; }, 30s));
  // The subscriber must log this exactly once, whereas the publisher's line above may repeat,
  // because the remote listener decides how often it tries. The spelling "incompatable" has to
  // stay as it is: it is matched against the node's log text, and changing it only here would
  // leave the count at 0.
  EXPECT_TRUE(testing::Eventually(
      [&] { return logs->count("publisher provided incompatable message header") == 1; }, 30s));
  std::shared_ptr<Message> text = types.Type("std_msgs/String")->NewMessage();
  // Something that must not happen cannot be waited for, so the test gives it a second. Publishing
  // and spinning go on meanwhile, so that a wrongly accepted connection would have messages to
  // carry and a callback would get its turn.
  const auto quiet = std::chrono::steady_clock::now() + 1s;  // room for a retry that must not come
  while (std::chrono::steady_clock::now() < quiet) {
    (*pub)->Publish(*text);
    (void)node->SpinOnce();
  }
  EXPECT_EQ(logs->count("publisher provided incompatable message header"), 1U);
  EXPECT_FALSE(called);
  // A listener that was refused in the handshake must not be counted as a subscriber.
  EXPECT_EQ((*pub)->GetNumSubscribers(), 0);
  talker->Stop();
  listener->Stop();
  EXPECT_FALSE(heard.Find("got", "/strict_out")) << "rospy took a message of the wrong type";
  node->Shutdown();
}

// A rospy talker behind a relay that the test pauses: the talker runs on a
// master of its own, and the subscriber's master lists a stand-in for it
// whose slave API answers requestTopic with the relay's address.
class PausedTalker {
 public:
  explicit PausedTalker(MasterSuite& suite) : suite_(suite) {
    // If the talker were on the suite's master, the subscriber would be given its real address and
    // connect past the relay.
    hidden_.Begin(false);
    talker_ = Start({kPython, kTopicPeer, "talk", "py_paused", "10", "/paused:std_msgs/String"}, hidden_.env);
    if (talker_ == nullptr || !PeerLines(*talker_).Ready()) {
      ADD_FAILURE() << "the talker did not start";
      return;
    }
    const xmlrpc::XMLClient client(xmlrpc::ClientSettings{});
    // The hidden master returns the URI of the talker's slave API. The requestTopic call then goes
    // to that URI, as a subscriber's would, and the reply names the protocol, the host and the
    // port; at(2) below picks the port.
    Result<Value> node = callRosAPI(client, hidden_.uri, "lookupNode", {"/probe", "/py_paused"});
    Result<Value> address =
        node ? callRosAPI(client, *node->get_if<std::string>(), "requestTopic",
                          {"/probe", "/paused", List{Value(List{"TCPROS"})}})
             : Result<Value>(Fail(node.error()));
    if (!address) {
      ADD_FAILURE() << address.error().what();
      return;
    }
    relay = testing::TcprosRelay::Start(*address->get_if<List>()->at(2).get_if<std::int32_t>());
    front.Reply("requestTopic", nodetest::Ok(List{"TCPROS", "127.0.0.1", relay->port()}));
    Result<Value> listed =
        callRosAPI(client, suite_.uri, "registerPublisher", {"/py_paused", "/paused", "std_msgs/String", front.uri()});
    EXPECT_TRUE(listed) << listed.error().what();
  }
  ~PausedTalker() {
    const xmlrpc::XMLClient client(xmlrpc::ClientSettings{});
    (void)callRosAPI(client, suite_.uri, "unregisterPublisher", {"/py_paused", "/paused", front.uri()});
    relay.reset();
    talker_.reset();
    hidden_.End();
  }
  std::size_t Requests() {
    std::size_t n = 0;
    for (const auto& [method, args] : front.calls()) {
      n += method == "requestTopic" ? 1 : 0;
    }
    return n;
  }

  nodetest::ScriptedMaster front;
  std::unique_ptr<testing::TcprosRelay> relay;

 private:
  MasterSuite& suite_;
  MasterSuite hidden_;
  std::unique_ptr<Peer> talker_;
};

TEST_F(WithRosMaster, ALinkPauseInsideAFrameIsWaitedOutAndALostPublisherIsAskedForAgain) {
  testing::TempDir dir;
  DebianTypes types(dir);
  PausedTalker talker(suite);
  ASSERT_TRUE(talker.relay);
  const auto logs = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<Node> node = suite.NewNode("agent_roaming", {}, logs);
  ASSERT_TRUE(node);
  std::vector<int> counts;
  const auto subscribe = [&] {
    // Emptied for each subscription, so that waiting for 3 messages means 3 from the new one and
    // not leftovers of the last.
    counts.clear();
    return node->NewSubscriber(
        "/paused", types.Type("std_msgs/String"),
        std::function<void(const std::shared_ptr<Message>&)>([&](const std::shared_ptr<Message>& m) {
          counts.push_back(
              std::stoi(std::get<std::string>(std::static_pointer_cast<DynamicMessage>(m)->Data()["data"])));
        }));
  };
  const auto spinUntil = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The bound n is the total size of counts, not a number of further messages. Whoever wants ten
    // more has to pass the present size plus ten, as the first part does.
    while (counts.size() < n && std::chrono::steady_clock::now() < deadline) {
      (void)node->SpinOnce();
    }
    return counts.size() >= n;
  };
  // This must match the node's log text; if the wording changes there, the counts of 0 would pass
  // without proving anything.
  const char* const kDropped = "connection closed - failed to read a message correctly";

  // A wireless link that stops for 300 ms in the middle of a message: the
  // connection is kept and the talker's messages go on arriving on it.
  ASSERT_TRUE(subscribe());
  ASSERT_TRUE(spinUntil(3));
  // This only arms the relay; WaitHolding then confirms that it has stopped inside a frame.
  // Sleeping without that confirmation could put the pause between two messages, where nothing is
  // tested.
  talker.relay->HoldInNextFrame();
  ASSERT_TRUE(talker.relay->WaitHolding(10s));
  std::this_thread::sleep_for(300ms);  // the pause itself
  talker.relay->Release();
  const std::size_t before = counts.size();
  EXPECT_TRUE(spinUntil(before + 10)) << counts.size() - before << " messages after the pause";
  EXPECT_EQ(logs->count(kDropped), 0U);
  // One connection accepted and one request made since the start: the messages after the pause
  // came over the original connection, not a quick replacement.
  EXPECT_EQ(talker.relay->Accepted(), 1U);
  EXPECT_EQ(talker.Requests(), 1U);
  node->RemoveSubscriber("/paused");

  // A link quiet inside a frame for longer than the bound ends the
  // connection; the master still lists the talker, so it is asked for again
  // and its messages come on a new connection.
  nodetest::Inner(node).subscriberLimits.frameStall = 200ms;
  // Subscribing again comes after the limit was lowered, so the new connection is made with it. At
  // 200 ms even the 300 ms pause of the first part would be too long.
  Result<std::shared_ptr<Subscriber>> sub = subscribe();
  ASSERT_TRUE(sub);
  ASSERT_TRUE(spinUntil(3));
  // The first part has already added to these counters, so the second part compares with values
  // taken now, once its own connection is up and delivering.
  const std::size_t asked = talker.Requests();
  const std::size_t dialled = talker.relay->Accepted();
  const std::size_t drops = logs->count(kDropped);
  talker.relay->HoldInNextFrame();
  ASSERT_TRUE(talker.relay->WaitHolding(10s));
  // The relay goes on holding until the loss is logged, so the stall limit alone ends the
  // connection. Releasing earlier could let the frame complete.
  ASSERT_TRUE(testing::Eventually([&] { return logs->count(kDropped) == drops + 1; }, 20s));
  talker.relay->Release();
  const int last = counts.back();
  counts.clear();
  EXPECT_TRUE(spinUntil(3)) << "nothing after the connection was lost";
  ASSERT_FALSE(counts.empty());
  // The talker's numbers keep rising, so a first value above the last one seen shows that nothing
  // was delivered twice or out of date across the two connections.
  EXPECT_GT(counts.front(), last);
  EXPECT_EQ(talker.Requests(), asked + 1);
  EXPECT_EQ(talker.relay->Accepted(), dialled + 1);
  EXPECT_EQ((*sub)->GetNumPublishers(), 1);
  node->Shutdown();
}

// Every node of the robot calls from the same address: a local process that
// holds a hundred connections to the slave API open and unused does not
// keep the master's publisherUpdate out.
TEST_F(WithRosMaster, IdleConnectionsOfOneLocalProcessDoNotLockTheMasterOut) {
  testing::TempDir dir;
  DebianTypes types(dir);
  std::unique_ptr<Node> node = suite.NewNode("agent_crowded");
  ASSERT_TRUE(node);
  int got = 0;
  Result<std::shared_ptr<Subscriber>> sub =
      node->NewSubscriber("/crowded", types.Type("std_msgs/String"), std::function<void()>([&] { ++got; }));
  ASSERT_TRUE(sub);
  const std::string slave = nodetest::Inner(node).xmlrpcURI;  // http://127.0.0.1:PORT/
  const int port = std::stoi(slave.substr(slave.rfind(':') + 1));
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    // The close-on-exec flag matters because a talker process is started later: it would otherwise
    // inherit all hundred descriptors and hold the connections open as well.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  // The talker comes after the crowd: the master tells the node of it.
  std::unique_ptr<Peer> talker = TopicPeer(suite, {"talk", "py_crowded", "10", "/crowded:std_msgs/String"});
  ASSERT_TRUE(talker);
  ASSERT_TRUE(PeerLines(*talker).Ready());
  // Well before the idle connections' own request deadline (10 s) ends them.
  const auto deadline = std::chrono::steady_clock::now() + 7s;
  while (got < 3 && std::chrono::steady_clock::now() < deadline) {
    (void)node->SpinOnce();
  }
  EXPECT_GE(got, 3);
  EXPECT_EQ((*sub)->GetNumPublishers(), 1);
  // Room was made by ending the oldest of the idle connections.
  char c;
  // A result of 0 means that the other side has closed the connection. On one still open, the call
  // would return -1 at once instead of blocking, thanks to MSG_DONTWAIT. The front of the list is
  // the connection made first.
  EXPECT_EQ(::recv(idle.front(), &c, 1, MSG_DONTWAIT), 0);
  for (int fd : idle) {
    ::close(fd);
  }
  talker->Stop();
  node->Shutdown();
}

// Threads and socket descriptors of a process.
struct Held {
  std::size_t threads = 0;
  std::size_t sockets = 0;
};
// Linux lists one entry per thread in /proc/PID/task and one link per descriptor in /proc/PID/fd,
// where a socket's link reads like "socket:[12345]". If a directory cannot be opened, its count
// stays 0 instead of an exception being thrown.
Held HeldBy(pid_t pid) {
  Held held;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    (void)task;
    ++held.threads;
  }
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    // The process keeps running while it is counted, so a descriptor can vanish between the
    // listing and this read. The link then comes back empty and is not counted.
    std::error_code link;
    held.sockets += std::filesystem::read_symlink(fd.path(), link).string().starts_with("socket:") ? 1 : 0;
  }
  return held;
}

// A subscriber of ours costs a rospy publisher what a rospy subscriber does:
// its one TCPROS connection, not also an idle connection to its slave API
// with the thread that serves it.
TEST_F(WithRosMaster, SubscribersCostATalkerNoMoreThanRospyListenersDo) {
  testing::TempDir dir;
  DebianTypes types(dir);
  constexpr std::size_t kTopics = 10;
  std::vector<std::string> args = {"talk", "py_wide", "10"};
  std::vector<std::string> topics;
  for (std::size_t i = 0; i < kTopics; ++i) {
    topics.push_back("/wide" + std::to_string(i));
    args.push_back(topics.back() + ":std_msgs/String");
  }
  std::unique_ptr<Peer> talker = TopicPeer(suite, args);
  ASSERT_TRUE(talker);
  ASSERT_TRUE(PeerLines(*talker).Ready());
  const pid_t pid = talker->child->Pid();
  // Taken once the talker is ready but has no listeners, so its own threads and its sockets for
  // the master are included. Later counts mean something only as differences from this one.
  const Held idle = HeldBy(pid);

  // What rospy listeners of the same topics cost it, once each has heard
  // every topic.
  std::vector<std::string> listen = {"listen", "py_wide_listener"};
  for (const std::string& topic : topics) {
    listen.push_back(topic + ":std_msgs/String");
  }
  Held rospy;
  {
    std::unique_ptr<Peer> listener = TopicPeer(suite, listen);
    ASSERT_TRUE(listener);
    PeerLines heard(*listener);
    std::set<std::string> got;
    ASSERT_TRUE(heard.Until([&](const std::string& line) {
      if (line.starts_with("got ")) {
        got.insert(line.substr(4, line.find(' ', 4) - 4));
      }
      return got.size() == kTopics;
    }));
    // Counted while the listener is still connected and has heard all topics; after Stop its
    // connections would be closing.
    rospy = HeldBy(pid);
    listener->Stop();
  }
  // The talker lets go of the listener's sockets only after a while. Starting the node before they
  // are gone would charge them to the node.
  ASSERT_TRUE(testing::Eventually([&] { return HeldBy(pid).sockets == idle.sockets; }, 20s));

  std::unique_ptr<Node> node = suite.NewNode("agent_wide");
  ASSERT_TRUE(node);
  std::mutex mu;
  std::set<std::string> heard;
  for (const std::string& topic : topics) {
    ASSERT_TRUE(node->NewSubscriber(topic, types.Type("std_msgs/String"), std::function<void()>([&, topic] {
                                      std::lock_guard lock(mu);
                                      heard.insert(topic);
                                    })));
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (heard.size() < kTopics && std::chrono::steady_clock::now() < deadline) {
    (void)node->SpinOnce();
  }
  ASSERT_EQ(heard.size(), kTopics);
  // The answered requestTopic calls leave nothing behind at the talker.
  Held ours;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        ours = HeldBy(pid);
        return ours.threads - idle.threads <= rospy.threads - idle.threads &&
               ours.sockets - idle.sockets <= rospy.sockets - idle.sockets;
      },
      10s))
      << "ours: +" << ours.threads - idle.threads << " threads, +" << ours.sockets - idle.sockets
      << " sockets; rospy's listener: +" << rospy.threads - idle.threads << " threads, +"
      << rospy.sockets - idle.sockets << " sockets";
  // An absolute limit beside the comparison: at most one more socket per topic, so ten for ten
  // topics, whatever rospy's own listener needed.
  EXPECT_LE(ours.sockets - idle.sockets, kTopics);
  node->Shutdown();
  // Shutdown must close the connections, not merely stop using them. The talker's own descriptors
  // show whether that happened.
  EXPECT_TRUE(testing::Eventually([&] { return HeldBy(pid).sockets == idle.sockets; }, 20s));
  talker->Stop();
}

TEST_F(WithRosMaster, RostopicHzMeasuresThePublisher) {
  testing::TempDir dir;
  DebianTypes types(dir);
  std::unique_ptr<Node> node = suite.NewNode("agent_hz");
  ASSERT_TRUE(node);
  Result<std::shared_ptr<Publisher>> pub = node->NewPublisher("/hz", types.Type("std_msgs/String"));
  ASSERT_TRUE(pub);
  std::atomic<bool> stop{false};
  // The publisher needs a steady stream while this thread is blocked reading the tool's output, so
  // publishing gets a thread of its own and an atomic flag to end it. A pause of 20 ms gives at
  // most 1000 / 20 = 50 messages a second.
  std::thread publishing([&] {
    std::shared_ptr<Message> msg = types.Type("std_msgs/String")->NewMessage();
    while (!stop.load()) {
      (*pub)->Publish(*msg);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::unique_ptr<Peer> hz = Start({"rostopic", "hz", "/hz"}, suite.env);
  ASSERT_TRUE(hz);
  PeerLines lines(*hz);
  double rate = 0;
  EXPECT_TRUE(lines.Until([&](const std::string& line) {
    // The result is 1 only if the fixed text matches and a number follows, as in "average rate:
    // 49.9". Other lines the tool prints are skipped, and rate is set by the line that ends the
    // wait.
    return std::sscanf(line.c_str(), "average rate: %lf", &rate) == 1;
  }));
  // About 50 a second, with room for a loaded machine's sleeps.
  EXPECT_GT(rate, 5.0);
  EXPECT_LT(rate, 60.0);
  hz->Stop();
  // The order matters: the thread uses the publisher, so it has to be told to stop and joined
  // before the node is shut down.
  stop.store(true);
  publishing.join();
  node->Shutdown();
}

TEST_F(WithRosMaster, AnIndependentClientCallsEverySlaveMethod) {
  std::unique_ptr<Node> node = suite.NewNode("agent_slave");
  ASSERT_TRUE(node);
  const std::string uri = static_cast<defaultNode&>(*node).xmlrpcURI;
  Ran peer = RunTool({kPython, kPeer, "slave", uri}, {});
  EXPECT_TRUE(peer.ok) << peer.out;
  // The node runs inside the test's process, so getPid must report the test's own process ID.
  const std::string pid = std::to_string(::getpid());
  // The full output is compared, so the order of the calls counts too, and shutdown has to come
  // last because it ends the node. Two kinds of refusal are told apart: a malformed value gets a
  // normal reply with status -1, while a wrong number of arguments or an unknown method gets an
  // XML-RPC fault.
  const std::string want =
      "getBusStats [-1, 'Not implemented', 0]\n"
      "getBusInfo [-1, 'Not implemented', 0]\n"
      "getMasterUri [1, 'Success', '" + suite.uri + "']\n"
      "getPid [1, 'Success', " + pid + "]\n"
      "getSubscriptions [1, 'Success', []]\n"
      "getPublications [1, 'Success', []]\n"
      "paramUpdate [-1, 'Not implemented', 0]\n"
      "publisherUpdate [0, 'No such topic', 0]\n"
      "publisherUpdate:malformed [-1, 'publisher URIs must be texts', 0]\n"
      "requestTopic [0, 'No such topic', '']\n"
      "requestTopic:malformed [-1, 'each protocol must be a list that begins with its name', 0]\n"
      "requestTopic:wrong-arguments fault 1 Method 'requestTopic' called with invalid arguments.\n"
      "noSuchMethod fault 1 No method named 'noSuchMethod'.\n"
      "shutdown [1, 'Success', 0]\n";
  EXPECT_EQ(peer.out, want);
  // The peer's last call was shutdown, and the node must have acted on it, not just answered
  // Success.
  EXPECT_FALSE(node->OK());
  node->Shutdown();
}

TEST(OddMasters, AreAnsweredWithErrorsNeverACrashOrAnEndlessWait) {
  // The mode chooses how the Python master misbehaves, and error is a part of the text that
  // GetParam must then report. Matching the text shows that the call failed for the expected
  // reason and not, say, because it could not connect.
  struct Case {
    std::string mode, error;
    bool quick = true;  // the listings too, not only one call
  } cases[] = {
      {"two", "Malformed ROS API result. Length must be 3 but 2"},
      {"double", "status code is not int"},
      {"fault", "XMLRPC Fault: code=3 string=boom"},
      {"i8", "Not supported: t.Name.Local = i8"},
      {"huge", "response body larger than", false},
      {"deep", "XML nested deeper than", false},
      {"silent", "Sending request failed for", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Peer> master = Start({kPython, kPeer, "master", c.mode}, {});
    ASSERT_TRUE(master);
    // The peer prints the port it chose as a line of its own. The newline is still at the end, so
    // the URI below is built without the last character: "40123\n" becomes "40123".
    const std::string port = ReadFd(master->out.get(), std::chrono::steady_clock::now() + 20s, true);
    ASSERT_FALSE(port.empty()) << c.mode;
    const std::string uri = "http://127.0.0.1:" + port.substr(0, port.size() - 1);
    // An open port is not enough: the ping has to reject something that listens there but does not
    // answer as a master should.
    EXPECT_FALSE(PingMasterURI(uri)) << c.mode;
    // The node is created successfully even with such a master; the failure belongs to the calls
    // made later. The time limit of 3 seconds for a master call is what ends the wait in the
    // silent case.
    Result<std::unique_ptr<Node>> node =
        newDefaultNode("n", {"__master:=" + uri, "__ip:=127.0.0.1", "__si:=false", "__masterapitimeout:=3s"});
    ASSERT_TRUE(node);
    const auto start = std::chrono::steady_clock::now();
    Result<Value> got = (*node)->GetParam("x");
    ASSERT_FALSE(got) << c.mode;
    EXPECT_NE(got.error().what().find(c.error), std::string::npos) << c.mode << ": " << got.error().what();
    // Leaves 2 seconds above the configured 3. A call that repeated a timed-out request even once
    // would take about 6 and fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.mode;
    // The two listings fail differently: GetTopicTypes has no way to report an error and returns
    // an empty list, while GetSystemState returns the error.
    if (c.quick) {
      EXPECT_TRUE((*node)->GetTopicTypes().empty()) << c.mode;
      EXPECT_FALSE((*node)->GetSystemState()) << c.mode;
    }
    (*node)->Shutdown();
  }
}

// A suite with a master of its own, apart from WithRosMaster, because asking for a service type
// needs a running node that offers a service. The /rosout node does.
class WithRoscore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite.Begin(true); }
  static void TearDownTestSuite() { suite.End(); }
  static MasterSuite suite;
};
MasterSuite WithRoscore::suite;

TEST_F(WithRoscore, ServiceTypeOfRosout) {
  std::unique_ptr<Node> node = suite.NewNode("prober");
  ASSERT_TRUE(node);
  // The master can answer before the /rosout node has started and registered its services, so the
  // service is awaited first; asking for its type too early would fail.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        Result<std::vector<std::string>> services = node->GetServiceList();
        return services && std::find(services->begin(), services->end(), "/rosout/get_loggers") != services->end();
      },
      20s));
  // The type does not come from the master, which knows only where a service is. It is read from
  // the header the provider sends, so Callerid is the provider's name, /rosout, and not the
  // prober's.
  Result<ServiceHeader> header = node->GetServiceType("/rosout/get_loggers");
  ASSERT_TRUE(header) << header.error().what();
  EXPECT_EQ(header->ServiceType, "roscpp/GetLoggers");
  // ROS computes this sum from the service definition, so it stays the same as long as
  // roscpp/GetLoggers does.
  EXPECT_EQ(header->Md5sum, "32e97e85527d4678a8f9279894bb64b0");
  EXPECT_EQ(header->Callerid, "/rosout");
  EXPECT_EQ(header->RequestType, "roscpp/GetLoggersRequest");
  EXPECT_EQ(header->ResponseType, "roscpp/GetLoggersResponse");
  // This fails one step earlier, at the master's lookup, before there is any provider to connect
  // to. The error has to name the service that was asked for.
  Result<ServiceHeader> missing = node->GetServiceType("/no/such/service");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().what().find("failed to lookup service /no/such/service"), std::string::npos);
  node->Shutdown();
}

}  // namespace
}  // namespace tarvo::ros
