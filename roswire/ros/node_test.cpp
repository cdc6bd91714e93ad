// The node against a scripted master of our own (the agent's XML-RPC server
// answering what each case needs) and raw service providers on loopback:
// construction from arguments and environment, the master API client's
// checks and listings, the service probe, the slave API and interrupts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "corelib/platform/platform.h"
#include "roswire/ros/connection_header.h"
#include "roswire/ros/node.h"
#include "roswire/ros/node_internal.h"
#include "roswire/ros/node_test_util.h"
#include "roswire/xmlrpc/client.h"
#include "roswire/xmlrpc/handler.h"
#include "roswire/xmlrpc/xmlrpc_test_util.h"
#include "corelib-shared/logging/memory_output.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using xmlrpc::List;
using xmlrpc::Struct;
using xmlrpc::Value;

using nodetest::CleanEnv;
using nodetest::Inner;
using nodetest::Ok;
using nodetest::ScriptedMaster;

// Each argument is sorted by its key: a plain key is a remapping, one leading underscore a
// parameter whose underscore is dropped, two a special that keeps them. A repeated key takes its
// last value, so "a:=b" then "a:=c" leaves a mapped to c. An empty value still counts ("__log:="),
// while a second ":=" as in "k:=v:=w" makes the argument an ordinary one.
TEST(ProcessArguments, SplitsByKeyKind) {
  ProcessedArguments a = processArguments({"a:=b", "_rate:=10", "__ns:=x", "plain", "k:=v:=w", "a:=c", "__log:="});
  EXPECT_EQ(a.remapping, (NameMap{{"a", "c"}}));
  EXPECT_EQ(a.params.size(), 1u);
  EXPECT_EQ(a.params.at("rate"), "10");
  EXPECT_EQ(a.specials.size(), 2u);
  EXPECT_EQ(a.specials.at("__ns"), "x");
  EXPECT_EQ(a.specials.at("__log"), "");
  EXPECT_EQ(a.others, (std::vector<std::string>{"plain", "k:=v:=w"}));
  EXPECT_TRUE(processArguments({}).others.empty());
}

// An IPv6 host needs brackets because its own colons would otherwise run into the one before the
// port. An empty host is kept as it is, which the "empty host name" construction case below relies
// on.
TEST(SlaveURIs, BracketIPv6Hosts) {
  EXPECT_EQ(SlaveURI("fd00::5", 4000), "http://[fd00::5]:4000");
  EXPECT_EQ(SlaveURI("robot.local", 4000), "http://robot.local:4000");
  EXPECT_EQ(SlaveURI("", 4000), "http://:4000");
}

TEST(NodeConstruction, FollowsThePrecedenceOfDefaultsEnvironmentAndArguments) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::string ns, qualified, master, log_dir, host, listen;
    // Values that do not parse take different paths: "__si:=maybe" turns interrupts off, although
    // they are on by default, while "__masterapitimeout:=soon" leaves the default 1000 ms.
    bool interrupts;
    std::chrono::milliseconds timeout;
    // Rows that omit the level expect kFatal. "__ll:=0" gives kDebug and "__ll:=-1" gives kTrace,
    // while 9 lies past the end of the scale and is expected to give kFatal too.
    logging::Severity level = logging::Severity::kFatal;
  } cases[] = {
      {"defaults", {{"ROS_HOSTNAME", "robot"}}, {}, "/", "/talker", "", "/home/op/.ros/log", "robot", "0.0.0.0",
       true, 1000ms},
      {"environment", {{"ROS_NAMESPACE", "robot1"}, {"ROS_MASTER_URI", "http://m:11311"}, {"ROS_HOME", "/rh"},
        {"ROS_IP", "127.0.1.1"}},
       {}, "/robot1", "/robot1/talker", "http://m:11311", "/rh/log", "127.0.1.1", "127.0.0.1", true, 1000ms},
      {"namespace kept as given", {{"ROS_NAMESPACE", "/robot1/"}, {"ROS_LOG_DIR", "/logs"}, {"ROS_IP", "127.0.0.1"}},
       {}, "/robot1/", "/robot1//talker", "", "/logs", "127.0.0.1", "127.0.0.1", true, 1000ms},
      {"arguments win", {{"ROS_NAMESPACE", "env"}, {"ROS_MASTER_URI", "http://env:1"}, {"ROS_IP", "127.0.0.1"}},
       {"__ns:=/arg", "__master:=http://arg:2", "__log:=", "__hostname:=robot.local", "__si:=false",
        "__masterapitimeout:=250ms"},
       "/arg", "/arg/talker", "http://arg:2", "", "robot.local", "0.0.0.0", false, 250ms},
      {"empty host name", {{"ROS_HOSTNAME", ""}}, {"__si:=maybe", "__masterapitimeout:=soon"}, "/", "/talker", "",
       "/home/op/.ros/log", "", "0.0.0.0", false, 1000ms},
      {"ip argument", {{"ROS_HOSTNAME", "robot"}}, {"__ip:=127.0.0.3", "__si:=0", "__name:=/ns/other"}, "/ns",
       "/ns/other", "", "/home/op/.ros/log", "127.0.0.3", "127.0.0.1", false, 1000ms},
      {"ip argument over environment", {{"ROS_HOSTNAME", "localhost"}}, {"__ip:=10.0.0.9", "__si:=true"}, "/",
       "/talker", "", "/home/op/.ros/log", "10.0.0.9", "0.0.0.0", true, 1000ms},
      {"hostname argument over ip", {}, {"__ip:=10.0.0.9", "__hostname:=localhost", "__ll:=0"}, "/", "/talker", "",
       "/home/op/.ros/log", "localhost", "127.0.0.1", true, 1000ms, logging::Severity::kDebug},
      {"IPv6 host", {{"ROS_IP", "fd00::5"}}, {"__ll:=-1"}, "/", "/talker", "", "/home/op/.ros/log", "fd00::5", "::",
       true, 1000ms, logging::Severity::kTrace},
      {"IPv6 loopback, log level beyond the scale", {{"ROS_IP", "::1"}}, {"__ll:=9"}, "/", "/talker", "",
       "/home/op/.ros/log", "::1", "::1", true, 1000ms},
  };
  for (const Case& c : cases) {
    // The clean environment comes first so that a row's variables are set on top of it. Locals are
    // destroyed in reverse order, so those variables go before the clean environment does.
    CleanEnv clean;
    // The settings are held by pointer in a vector because they must outlive the inner loop and
    // stay in force while the node is built and checked.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(k, v));
    }
    Result<std::unique_ptr<Node>> node = newDefaultNode("talker", c.args);
    ASSERT_TRUE(node) << c.label << ": " << node.error().what();
    const defaultNode& n = Inner(*node);
    EXPECT_EQ(n.ns, c.ns) << c.label;
    EXPECT_EQ(n.QualifiedName(), c.qualified) << c.label;
    EXPECT_EQ(n.masterURI, c.master) << c.label;
    EXPECT_EQ(n.logDir, c.log_dir) << c.label;
    EXPECT_EQ(n.hostname, c.host) << c.label;
    EXPECT_EQ(n.listenIP, c.listen) << c.label;
    EXPECT_EQ(n.enableInterrupts, c.interrupts) << c.label;
    EXPECT_EQ(n.xmlClient->settings().timeout, c.timeout) << c.label;
    EXPECT_TRUE(n.xmlrpcURI.starts_with(SlaveURI(c.host, 0).substr(0, SlaveURI(c.host, 0).size() - 1)))
        << c.label << ": " << n.xmlrpcURI;
    EXPECT_EQ(n.defaultLog.level(), c.level) << c.label;
    EXPECT_TRUE(n.OK());
    // Every listener takes a loopback peer, the one on every address too;
    // one on IPv6 loopback takes a peer given its advertised URI.
    const std::string port = n.xmlrpcURI.substr(n.xmlrpcURI.rfind(':') + 1);
    // The advertised host may not resolve on the test machine, so the call goes to loopback and
    // takes just the port from the URI. For a node listening on "::" this also requires that the
    // socket accept IPv4 peers.
    const std::string peer_uri = n.listenIP == "::1" ? n.xmlrpcURI : "http://127.0.0.1:" + port;
    EXPECT_TRUE(xmlrpc::XMLClient(xmlrpc::ClientSettings{}).Call(peer_uri, "getPid", {"/c"})) << c.label;
    (*node)->Shutdown();
  }
}

// The namespace is kept in two forms: the qualified name joins it as given, hence the double
// slash, while the resolver works from the cleaned "/robot1".
TEST(NodeConstruction, ResolvesNamesUnderTheCanonicalNamespace) {
  CleanEnv clean;
  ScopedEnv ns("ROS_NAMESPACE", "/robot1/");
  Result<std::unique_ptr<Node>> node = newDefaultNode("talker", {"__si:=false", "chatter:=/other", "x", "y:=z:=w"});
  ASSERT_TRUE(node) << node.error().what();
  const defaultNode& n = Inner(*node);
  EXPECT_EQ(n.QualifiedName(), "/robot1//talker");
  EXPECT_EQ(n.nameResolver->resolve("rate"), "/robot1/rate");
  EXPECT_EQ(n.nameResolver->resolve("~rate"), "/robot1/talker/rate");
  // The key of a remapping is itself resolved: "chatter:=/other" is found under "/robot1/chatter",
  // so remap expects a name that has already been resolved.
  EXPECT_EQ(n.nameResolver->remap("/robot1/chatter"), "/other");
  EXPECT_EQ((*node)->NonRosArgs(), (std::vector<std::string>{"x", "y:=z:=w"}));
}

// Construction can fail early, on the name, or later, when the master refuses a private parameter.
// Both paths must release whatever threads and descriptors had been opened by then.
TEST(NodeConstruction, ABadNameOrAFailedParameterLeavesNothingBehind) {
  CleanEnv clean;
  ScopedEnv host("ROS_IP", "127.0.0.1");
  ScriptedMaster master;
  // Status 0 makes the master refuse each setParam, so every construction here that passes
  // "_rate:=10" fails, the warm-up one included.
  master.Reply("setParam", List{0, "refused", 0});
  // Warm up what the first node and the first master call make once per
  // process.
  (void)newDefaultNode("warm", {"__master:=" + master.uri(), "_rate:=10"});
  // The baseline has to follow the warm-up, or one-time allocations would be counted as leaks.
  const auto baseline = testing::ProcessResources::Now();
  // Several rounds make a leak add up instead of passing as a single leftover.
  for (int i = 0; i < 3; ++i) {
    for (const std::string name : {"", "~talker", "/", "//"}) {
      EXPECT_FALSE(newDefaultNode(name, {}));
    }
    Result<std::unique_ptr<Node>> refused = newDefaultNode("talker", {"__master:=" + master.uri(), "_rate:=10"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "ROS Master API call failed with code 0: refused");
  }
  // Threads may take a moment to end after the failure is returned, so the counts get up to 10 s
  // to come back, with no surplus allowed.
  EXPECT_TRUE(testing::BackToBaseline(baseline, 10s, {.threads = 0, .fds = 0}));
  const auto calls = master.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, "setParam");
  // The parameter is sent under its bare key and as text: "_rate:=10" arrives as "rate" with the
  // string "10", not the integer 10.
  EXPECT_EQ(calls.back().second, (List{"/talker", "rate", "10"}));
}

// When construction fails there is no node whose logger could be asked, so the failure has to show
// up on the logger that was passed in.
TEST(NodeConstruction, LogsOnTheGivenLoggerAfterConstructionAndItsFailure) {
  CleanEnv clean;
  auto out = std::make_shared<logging::MemoryOutput>();
  const logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kDebug);
  EXPECT_FALSE(newDefaultNodeWithLogs("~bad", log, {}));
  EXPECT_EQ(out->count("could not instantiate newDefaultNode"), 1u);
}

// Gives each test a fresh master and a node "/ns/node" built against it. Members are destroyed in
// reverse order, so the node goes while its master and its log output still exist, and the
// environment is restored last.
class NodeWithMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    // Interrupts are off so that these tests do not react to signals. The remapping "c:=/remapped"
    // is there for the tests that check which names reach the master.
    Result<std::unique_ptr<Node>> made =
        newDefaultNodeWithLogs("node", logging::Nop().with_output(logs).with_level(logging::Severity::kDebug),
                               {"__ns:=/ns", "__si:=false", "__ip:=127.0.0.1", "__master:=" + master.uri(),
                                "c:=/remapped"});
    ASSERT_TRUE(made) << made.error().what();
    node = std::move(*made);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, in which case there is no node to
    // shut down.
    if (node) {
      node->Shutdown();
    }
  }
  CleanEnv clean;
  ScriptedMaster master;
  // Shared with the node's logger, so a test can count messages while the node is still running.
  std::shared_ptr<logging::MemoryOutput> logs = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<Node> node;
};

TEST_F(NodeWithMaster, CallRosAPIChecksTheReplyInOrder) {
  // Each row breaks one condition of the [status, message, value] triple. The status must be an
  // integer, so 1.0 is rejected although it equals 1, and any status other than 1 shown here turns
  // the message into the error.
  struct Case {
    Value reply;
    std::string error;  // empty: success with the value 5
  } cases[] = {
      {List{1, "", 5}, ""},
      {List{0, "no such key", 0}, "ROS Master API call failed with code 0: no such key"},
      {List{-1, "bad", 0}, "ROS Master API call failed with code -1: bad"},
      {List{1, ""}, "Malformed ROS API result. Length must be 3 but 2"},
      {List{1.0, "", 5}, "status code is not int"},
      {List{1, 7, 5}, "message is not string"},
      {"text", "malformed ROS API result"},
  };
  for (const Case& c : cases) {
    // A new reply for a method replaces the previous one, so each round sees its own row.
    master.Reply("getParam", c.reply);
    Result<Value> got = node->GetParam("k");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(*got, Value(5));
    } else {
      ASSERT_FALSE(got) << xmlrpc::DebugText(c.reply);
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
}

// With the node at /ns/node, "c" resolves to /ns/c and is remapped to /remapped, "~p" becomes
// /ns/node/p, and "/abs" stays. The searchParam key must go out bare, because the master does the
// search itself, starting from the caller's namespace.
TEST_F(NodeWithMaster, ParameterNamesAreRemappedExceptSearchParam) {
  master.Reply("setParam", Ok(0));
  master.Reply("hasParam", Ok(true));
  master.Reply("searchParam", Ok("/ns/found"));
  master.Reply("deleteParam", Ok(0));
  ASSERT_TRUE(node->SetParam("c", List{1, "x"}));
  EXPECT_EQ(node->HasParam("~p").value(), true);
  EXPECT_EQ(node->SearchParam("key").value(), "/ns/found");
  ASSERT_TRUE(node->DeleteParam("/abs"));
  const auto calls = master.calls();
  // Four calls for four requests also shows that building this node, which has no private
  // parameters, recorded no call on the master.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].second, (List{"/ns/node", "/remapped", List{1, "x"}}));
  EXPECT_EQ(calls[1].second, (List{"/ns/node", "/ns/node/p"}));
  EXPECT_EQ(calls[2].second, (List{"/ns/node", "key"}));
  EXPECT_EQ(calls[3].second, (List{"/ns/node", "/abs"}));

  // Result types are checked strictly: the integer 1 is not taken for a boolean, and a list is not
  // taken for a name.
  master.Reply("hasParam", Ok(1));
  EXPECT_FALSE(node->HasParam("p"));
  master.Reply("searchParam", Ok(List{}));
  EXPECT_FALSE(node->SearchParam("p"));
}

TEST_F(NodeWithMaster, ListingsOfTheWrongShapeNeverCrash) {
  // The state holds three lists, for publishers, subscribers and services, each with entries of a
  // name and its nodes. A lone inner list is wrapped in Value because braces around a single List
  // could otherwise be read as a copy of it, losing one level of nesting.
  const Value state = List{List{Value(List{"/t", List{"/a"}})}, List{}, List{List{"/s1", List{"/a"}}, List{"/s2", List{}}}};
  master.Reply("getSystemState", Ok(state));
  EXPECT_EQ(Value(node->GetSystemState().value()), state);
  EXPECT_EQ(node->GetServiceList().value(), (std::vector<std::string>{"/s1", "/s2"}));

  // The malformed spots are an empty publisher entry in a state of length 1, a service entry that
  // is a number, a services part that is text, and a service entry with no name. Each must come
  // back as an error, not as an out-of-range access.
  const Value bad_states[] = {Ok(List{Value(List{})}), Ok(List{List{}, List{}, List{5}}), Ok(List{List{}, List{}, "x"}),
                              Ok(List{List{}, List{}, List{Value(List{})}})};
  for (const Value& bad : bad_states) {
    master.Reply("getSystemState", bad);
    EXPECT_FALSE(node->GetServiceList()) << xmlrpc::DebugText(bad);
  }
  // Here the status is good but the value is no list at all. GetSystemState then succeeds with an
  // empty list, unlike GetServiceList above, which returns an error.
  master.Reply("getSystemState", Ok("not a list"));
  EXPECT_TRUE(node->GetSystemState().value().empty());

  master.Reply("getTopicTypes", Ok(List{Value(List{"/a", "std_msgs/String"})}));
  EXPECT_EQ(node->GetTopicTypes(), (List{Value(List{"/a", "std_msgs/String"})}));
  // GetTopicTypes returns a bare list with no room for an error, so a caller sees a reply of the
  // wrong shape as an empty listing. The log is where the difference shows.
  master.Reply("getTopicTypes", Ok(Struct{}));
  EXPECT_TRUE(node->GetTopicTypes().empty());

  // An entry must be a pair of texts: these are a number, a pair without its type, and a type that
  // is not text.
  const Value bad_topics[] = {Ok(List{5}), Ok(List{Value(List{"/a"})}), Ok(List{Value(List{"/a", 3})})};
  for (const Value& bad : bad_topics) {
    master.Reply("getPublishedTopics", bad);
    EXPECT_FALSE(node->GetPublishedTopics("")) << xmlrpc::DebugText(bad);
  }
  // Each is logged as an error on the node's logger.
  EXPECT_EQ(logs->count("malformed listing"), std::size(bad_states) + std::size(bad_topics));
  // These two match the replies above that were turned into empty lists: the text for
  // getSystemState and the struct for getTopicTypes.
  EXPECT_EQ(logs->count("result is not []string"), 2u);
}

// An action is recognised by its result, status and feedback topics together; the goal topic is
// not needed. Its type is that of the result topic without "ActionResult", so "p/DockActionResult"
// gives "p/Dock".
TEST_F(NodeWithMaster, PublishedActionsFollowTheirTopics) {
  // The second row lacks feedback and the third has feedback with an empty type, so neither yields
  // an action. In the last row "/a/result/result" loses both endings and is matched with /a/status
  // and /a/feedback, which gives "/a".
  struct Case {
    List topics;
    std::map<std::string, std::string> actions;
  } cases[] = {
      {{List{"/dock/result", "p/DockActionResult"}, List{"/dock/status", "actionlib_msgs/GoalStatusArray"},
        List{"/dock/feedback", "p/DockActionFeedback"}, List{"/dock/goal", "p/DockActionGoal"}},
       {{"/dock", "p/Dock"}}},
      {{List{"/dock/result", "p/DockActionResult"}, List{"/dock/status", "s/S"}}, {}},
      {{List{"/dock/result", "p/DockActionResult"}, List{"/dock/status", "s/S"}, List{"/dock/feedback", ""}}, {}},
      {{List{"/a/result/result", "p/AActionResult"}, List{"/a/status", "s/S"}, List{"/a/feedback", "f/F"}},
       {{"/a", "p/A"}}},
  };
  for (const Case& c : cases) {
    master.Reply("getPublishedTopics", Ok(c.topics));
    EXPECT_EQ(node->GetPublishedActions("/").value(), c.actions) << xmlrpc::DebugText(Value(c.topics));
  }
  const auto calls = master.calls();
  EXPECT_EQ(calls.back().second, (List{"/ns/node", "/"}));
}

TEST(MasterAPI, PingAndTimeoutsAgainstMastersThatDoNotAnswer) {
  CleanEnv clean;
  ScriptedMaster master;
  master.Reply("getUri", Ok(master.uri()));
  EXPECT_TRUE(PingMasterURI(master.uri()));
  // A ping has no node behind it, so the master's own URI is sent as the caller id.
  EXPECT_EQ(master.calls().at(0).second, (List{master.uri()}));

  // Nothing listens: refused at once. Silence: the 1 s bound.
  const xmlrpc::testing::LoopbackListener listener = xmlrpc::testing::ListenOnLoopback(16);
  ASSERT_GE(listener.fd, 0);
  const int quiet = listener.fd;
  const std::string silent = "http://127.0.0.1:" + std::to_string(listener.port) + "/";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(PingMasterURI(silent));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the ping waited for its timeout instead of failing at once; the
  // 100 ms below one second are slack.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(PingMasterURI("http://127.0.0.1:1/"));

  // Construction succeeds against a silent master because, without private parameters, it does not
  // depend on an answer.
  Result<std::unique_ptr<Node>> node =
      newDefaultNode("n", {"__si:=false", "__ip:=127.0.0.1", "__master:=" + silent, "__masterapitimeout:=250ms"});
  ASSERT_TRUE(node);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*node)->GetParam("x"));
  EXPECT_TRUE((*node)->GetTopicTypes().empty());
  took = std::chrono::steady_clock::now() - start;
  // Two calls at 250 ms each take about 500 ms. Had they used the default of one second each, they
  // would need about 2 s and miss this bound.
  EXPECT_LT(took, 1500ms);
  (*node)->Shutdown();
  ::close(quiet);
}

// A service provider on loopback that answers a probe with the fields given
// (or holds it unanswered).
class Provider {
 public:
  // Serves a single connection on its own thread. The thread starts in the constructor body, when
  // every member is already built, so it may use the mutex and the buffer although they are
  // declared after it. Without an answer the connection is held open in silence.
  explicit Provider(std::optional<HeaderFields> answer) : answer_(std::move(answer)) {
    const xmlrpc::testing::LoopbackListener listener = xmlrpc::testing::ListenOnLoopback(4);
    EXPECT_GE(listener.fd, 0);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        return;
      }
      char buf[4096];
      // One read is taken as the whole probe, which suits a short header sent in one piece over
      // loopback.
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      {
        std::lock_guard lock(mu_);
        // A failed read returns -1, which is raised to 0 so that it does not become a huge length.
        // The bytes are stored before the answer is sent, so a caller that has its answer finds
        // them in received().
        received_.assign(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      }
      if (answer_) {
        const std::string out = EncodeConnectionHeader(*answer_);
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      // Waits until the peer closes or fails. Closing earlier would end the unanswered case with a
      // lost connection instead of a timeout.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept, and the descriptor is closed only after
  // the join, so its number cannot be reused while the thread still needs it. If a connection was
  // accepted, the join waits for the peer to close its end.
  ~Provider() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string uri() const { return "rosrpc://127.0.0.1:" + std::to_string(port_); }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::optional<HeaderFields> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

TEST_F(NodeWithMaster, ServiceTypeIsProbedFromTheProvider) {
  {
    // The field "type" appears twice on purpose: the later value, "p/S2", is the one expected in
    // the header.
    Provider provider(HeaderFields{{"callerid", "/srv_node"}, {"md5sum", "abc"}, {"request_type", "p/SReq"},
                                   {"response_type", "p/SRes"}, {"type", "p/S"}, {"type", "p/S2"}});
    master.Reply("lookupService", Ok(provider.uri()));
    Result<ServiceHeader> header = node->GetServiceType("c");
    ASSERT_TRUE(header) << header.error().what();
    EXPECT_EQ(header->Callerid, "/srv_node");
    EXPECT_EQ(header->Md5sum, "abc");
    EXPECT_EQ(header->RequestType, "p/SReq");
    EXPECT_EQ(header->ResponseType, "p/SRes");
    EXPECT_EQ(header->ServiceType, "p/S2");
    // The probe carries the remapped service name, the same one sent to lookupService, and "*" as
    // a checksum that matches any type.
    EXPECT_EQ(provider.received(), EncodeConnectionHeader({{"probe", "1"},
                                                           {"md5sum", "*"},
                                                           {"callerid", "/ns/node"},
                                                           {"service", "/remapped"}}));
    EXPECT_EQ(master.calls().back().second, (List{"/ns/node", "/remapped"}));
  }
  {
    // A well-formed header still counts as a failure when it holds an "error" field, and its text
    // is passed on to the caller.
    Provider provider(HeaderFields{{"error", "no such service"}});
    master.Reply("lookupService", Ok(provider.uri()));
    Result<ServiceHeader> header = node->GetServiceType("s");
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().what(), "error probing service type: [error=no such service]");
  }
  {
    // The provider reads the probe but stays silent, so the probe's own time limit has to end the
    // call, and in less than a second.
    Provider provider(std::nullopt);
    master.Reply("lookupService", Ok(provider.uri()));
    const auto start = std::chrono::steady_clock::now();
    Result<ServiceHeader> header = node->GetServiceType("s");
    ASSERT_FALSE(header);
    EXPECT_NE(header.error().what().find("timeout"), std::string::npos) << header.error().what();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // The last two failures come from the master, before any provider is contacted. The first
  // message names the resolved service, /ns/s, not the "s" that was asked for.
  master.Reply("lookupService", List{0, "no provider", ""});
  EXPECT_EQ(node->GetServiceType("s").error().what(),
            "failed to lookup service /ns/s : ROS Master API call failed with code 0: no provider");
  master.Reply("lookupService", Ok(5));
  EXPECT_EQ(node->GetServiceType("s").error().what(), "Result of 'lookupService' is not a string");
}

// Uses a plain client, so the replies are seen as raw triples, without the status check that the
// node applies to its own master calls.
TEST_F(NodeWithMaster, TheSlaveAPIAnswersEveryMethod) {
  const xmlrpc::XMLClient client(xmlrpc::ClientSettings{});
  const std::string uri = Inner(node).xmlrpcURI;
  ASSERT_TRUE(uri.starts_with("http://127.0.0.1:")) << uri;
  // Elements are checked before the topic is looked up: a publisher list holding 5 gives -1 even
  // though /chatter is unknown, while a well-formed one gives 0. An unknown topic in requestTopic
  // carries an empty text as its value, where publisherUpdate carries 0.
  struct Case {
    std::string method;
    List args;
    Value reply;
  } cases[] = {
      {"getBusStats", {"/c"}, List{-1, "Not implemented", 0}},
      {"getBusInfo", {"/c"}, List{-1, "Not implemented", 0}},
      {"getMasterUri", {"/c"}, List{1, "Success", master.uri()}},
      {"getPid", {"/c"}, List{1, "Success", static_cast<std::int32_t>(::getpid())}},
      {"getSubscriptions", {"/c"}, List{1, "Success", List{}}},
      {"getPublications", {"/c"}, List{1, "Success", List{}}},
      {"paramUpdate", {"/c", "/k", Struct{{"a", 1}}}, List{-1, "Not implemented", 0}},
      {"publisherUpdate", {"/c", "/ns/chatter", List{"http://a:1/"}}, List{0, "No such topic", 0}},
      {"publisherUpdate", {"/c", "/chatter", List{5}}, List{-1, "publisher URIs must be texts", 0}},
      {"requestTopic", {"/c", "/chatter", List{Value(List{"TCPROS"})}}, List{0, "No such topic", ""}},
      {"requestTopic", {"/c", "/chatter", List{"TCPROS"}},
       List{-1, "each protocol must be a list that begins with its name", 0}},
      {"requestTopic", {"/c", "/chatter", List{Value(List{})}},
       List{-1, "each protocol must be a list that begins with its name", 0}},
  };
  for (const Case& c : cases) {
    Result<Value> got = client.Call(uri, c.method, c.args);
    ASSERT_TRUE(got) << c.method << ": " << got.error().what();
    EXPECT_EQ(*got, c.reply) << c.method << " gave " << xmlrpc::DebugText(*got);
  }
  // A wrong number of arguments, a wrong argument type or an unknown method is answered with an
  // XML-RPC fault. Bad contents inside a list of the right type, as in the table above, come back
  // as an ordinary reply with status -1.
  const std::pair<std::string, List> faults[] = {
      {"getBusInfo", {}}, {"getPid", {5}}, {"publisherUpdate", {"/c", "/t", "not a list"}}, {"nope", {"/c"}}};
  for (const auto& [method, args] : faults) {
    Result<Value> got = client.Call(uri, method, args);
    ASSERT_FALSE(got) << method;
    EXPECT_NE(got.error().what().find("XMLRPC Fault: code=1"), std::string::npos) << got.error().what();
  }
  EXPECT_TRUE(node->OK());
  // A remote shutdown changes the node's state but does not stop the server, which is still
  // answering this very call.
  EXPECT_EQ(client.Call(uri, "shutdown", {"/c", "bye"}).value(), Value(List{1, "Success", 0}));
  EXPECT_FALSE(node->OK());
  // It still serves until its owner shuts it down.
  EXPECT_TRUE(client.Call(uri, "getPid", {"/c"}));
  // TearDown calls Shutdown once more after this, so a second call has to be harmless.
  node->Shutdown();
  EXPECT_FALSE(client.Call(uri, "getPid", {"/c"}));
}

TEST_F(NodeWithMaster, RequestTopicOffersTCPROSForAPublishedTopic) {
  defaultNode& n = Inner(node);
  {
    // Server threads read this map when a call arrives, so the write needs the lock. The block
    // releases it before the first request, whose handler would otherwise wait for it.
    core::WriterLock lock(n.publishersMutex);
    // The entry is planted directly, with no real publisher behind it; its port, 40123, is simply
    // what the replies must repeat.
    n.publishers["/ns/chatter"] = TopicEntry{"std_msgs/String", 40123, nullptr, nullptr};
  }
  const xmlrpc::XMLClient client(xmlrpc::ClientSettings{});
  // The offered protocols are searched for TCPROS, wherever it stands in the list and whatever
  // follows its name. An offer without it is still a success, but with empty parameters.
  const std::pair<List, Value> cases[] = {
      {List{Value(List{"TCPROS"})}, List{"TCPROS", "127.0.0.1", 40123}},
      {List{Value(List{"UDPROS", 1})}, List{}},
      {List{List{"UDPROS"}, List{"TCPROS", "extra"}}, List{"TCPROS", "127.0.0.1", 40123}},
  };
  for (const auto& [protocols, params] : cases) {
    EXPECT_EQ(client.Call(n.xmlrpcURI, "requestTopic", {"/c", "/ns/chatter", protocols}).value(),
              Value(List{1, "Success", params}));
  }
  // The slave API does not resolve names: "chatter" is not found although "/ns/chatter" is
  // published.
  EXPECT_EQ(client.Call(n.xmlrpcURI, "requestTopic", {"/c", "chatter", List{Value(List{"TCPROS"})}}).value(),
            Value(List{0, "No such topic", ""}));
  EXPECT_EQ(client.Call(n.xmlrpcURI, "getPublications", {"/c"}).value(),
            Value(List{1, "Success", List{Value(List{"/ns/chatter", "std_msgs/String"})}}));
}

TEST(NodeResources, AnIdleNodeHoldsOneThreadAndAnEndedOneNothing) {
  CleanEnv clean;
  ScopedEnv host("ROS_IP", "127.0.0.1");
  xmlrpc::XMLClient client(xmlrpc::ClientSettings{});
  // Runs one node from construction to shutdown. With check set it also compares the thread count
  // with that taken at the start: one more while idle, and again one more after a call has come
  // and gone.
  const auto session = [&](bool check) {
    const auto before = testing::ProcessResources::Now();
    Result<std::unique_ptr<Node>> node = newDefaultNode("idle", {});
    ASSERT_TRUE(node) << node.error().what();
    // The slave API's accept task; interrupts are served, not watched.
    if (check) {
      // Threads start and end on their own schedule, so the count is polled instead of read once.
      EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessResources::Now().threads == before.threads + 1; }))
          << testing::ProcessResources::Now().thread_names;
    }
    ASSERT_TRUE(client.Call(Inner(*node).xmlrpcURI, "getPid", {"/c"}));
    // The call's connection task ends with its connection.
    client.CloseIdleConnections();
    if (check) {
      EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessResources::Now().threads == before.threads + 1; }))
          << testing::ProcessResources::Now().thread_names;
    }
    (*node)->Shutdown();
  };
  session(false);  // what the first node and call make once per process
  const auto baseline = testing::ProcessResources::Now();
  for (int i = 0; i < 3; ++i) {
    session(true);
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline, 10s, {.threads = 0, .fds = 0}));
}

TEST(NodeInterrupts, ASIGINTStopsTheNodeAndSIGTERMIsLeftToTheProgram) {
  CleanEnv clean;
  ScopedEnv host("ROS_IP", "127.0.0.1");
  Result<std::unique_ptr<Node>> first = newDefaultNode("first", {});
  Result<std::unique_ptr<Node>> deaf = newDefaultNode("deaf", {"__si:=false"});
  ASSERT_TRUE(first && deaf);
  // A channel of the test's own, subscribed after the node's: once a signal
  // reaches it, the node's consumer has had it too.
  const std::shared_ptr<Channel<int>> probe = platform::SetupSignals();
  const auto next_signal = [&] {
    // The time limit turns a signal that never arrives into a failed assertion instead of a
    // hanging test.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    return probe->receive(ctx);
  };
  std::raise(SIGTERM);
  // Each check of a node waits for the signal here first; looking right after raise could be too
  // early to see its effect.
  ASSERT_EQ(next_signal(), SIGTERM);
  EXPECT_TRUE((*first)->OK());
  std::raise(SIGINT);
  ASSERT_EQ(next_signal(), SIGINT);
  EXPECT_FALSE((*first)->OK());
  EXPECT_TRUE((*deaf)->OK());

  // An ended node hears nothing more; a new one does.
  (*first)->Shutdown();
  Result<std::unique_ptr<Node>> second = newDefaultNode("second", {});
  ASSERT_TRUE(second);
  // Shutdown has left the state not OK, so another signal could not be seen to change it. Setting
  // it back to true makes the check meaningful: if the ended node still listened, the next SIGINT
  // would turn it false again.
  RunState& ended = *Inner(*first).run;
  {
    core::WriterLock lock(ended.mu);
    ended.ok = true;
  }
  std::raise(SIGINT);
  ASSERT_EQ(next_signal(), SIGINT);
  EXPECT_FALSE((*second)->OK());
  EXPECT_TRUE(Inner(*first).run->OK());
  EXPECT_TRUE((*deaf)->OK());
}

}  // namespace
}  // namespace tarvo::ros
