// Service calls and served services end to end against Debian's ROS
// master, rosservice and rospy servers and clients (TCPROS of their own),
// with std_srvs types built at run time from Debian's definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "roswire/ros/dynamic_service.h"
#include "roswire/ros/node.h"
#include "roswire/ros/peers_test_util.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros {
namespace {

using namespace std::chrono_literals;
using peertest::DebianTypes;
using peertest::kPython;
using peertest::MasterSuite;
using peertest::Peer;
using peertest::ReadFd;
using peertest::RunTool;
using peertest::Start;

const char* const kServicePeer = TARVO_ROS_SERVICE_PEER;

class WithRosMaster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite.Begin(false); }
  static void TearDownTestSuite() { suite.End(); }
  static MasterSuite suite;

  WithRosMaster() : types_(dir_, {"std_msgs", "std_srvs"}) {
    Result<DynamicServiceType> type = newDynamicServiceTypeNested("std_srvs/SetBool", "");
    EXPECT_TRUE(type) << type.error().what();
    if (type) {
      setBool = std::make_shared<const DynamicServiceType>(*type);
    }
  }

  // A tool's standard output and error together.
  static std::string Tool(const std::string& command) {
    return RunTool({"/bin/sh", "-c", "exec " + command + " 2>&1"}, suite.env).out;
  }

  // The server's sessions ended because a peer missed one of the 10 ms
  // steps, as the server logged them.
  static std::vector<std::string> MissedSteps(const logging::MemoryOutput& logs) {
    std::vector<std::string> missed;
    for (const auto& entry : testing::LogEntriesWith(logs, "session error")) {
      if (const std::string text = entry.value("err", ""); text.find("i/o timeout") != std::string::npos) {
        missed.push_back(text);
      }
    }
    for (const auto& entry : testing::LogEntriesWith(logs, "failed to read connection header")) {
      missed.push_back(entry.value("err", ""));
    }
    return missed;
  }
  // Runs a peer against the agent's server until its output holds every
  // text of want.
  // A peer that missed one of the server's 10 ms steps (a loaded machine)
  // is reported with the server's texts and run again, twice at most; the
  // steps are never widened.
  static std::string Against(const std::function<std::string()>& run, const std::vector<std::string>& want,
                             const logging::MemoryOutput& logs) {
    std::string out;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::size_t before = MissedSteps(logs).size();
      out = run();
      if (std::all_of(want.begin(), want.end(), [&](const std::string& w) { return out.find(w) != std::string::npos; })) {
        return out;
      }
      const std::vector<std::string> missed = MissedSteps(logs);
      if (missed.size() == before) {
        return out;  // a real failure
      }
      for (std::size_t i = before; i < missed.size(); ++i) {
        std::cout << "a peer missed a 10 ms step of the server: " << missed[i] << std::endl;
      }
    }
    return out;
  }

  testing::TempDir dir_;
  DebianTypes types_;
  std::shared_ptr<const DynamicServiceType> setBool;
};
MasterSuite WithRosMaster::suite;

// The agent's SetBool handler: true succeeds, false fails; a request whose
// slow flag is set first takes two seconds.
Status AgentSetBool(Service& call, std::atomic<bool>& slow) {
  auto& req = static_cast<DynamicMessage&>(call.ReqMessage());
  auto& res = static_cast<DynamicMessage&>(call.ResMessage());
  if (slow.load()) {
    std::this_thread::sleep_for(2s);
  }
  if (!std::get<bool>(req.Data().at("data"))) {
    return Fail("agent refuses");
  }
  res.Data()["success"] = true;
  res.Data()["message"] = std::string("agent on");
  return Ok();
}

TEST_F(WithRosMaster, RosserviceAndARospyClientCallTheAgentsServer) {
  ASSERT_TRUE(setBool);
  auto logs = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<Node> node = suite.NewNode("agent_server", {}, logs);
  ASSERT_TRUE(node);
  std::atomic<bool> slow{false};
  std::shared_ptr<ServiceServer> server =
      node->NewServiceServer("/agent/set_bool", setBool, [&](Service& call) { return AgentSetBool(call, slow); });
  ASSERT_TRUE(server);
  node->SpinInBackground();

  // info probes the server for its header.
  const std::string info = Against([] { return Tool("rosservice info /agent/set_bool"); }, {"Type: "}, *logs);
  EXPECT_NE(info.find("Node: /agent_server"), std::string::npos) << info;
  EXPECT_NE(info.find("Type: std_srvs/SetBool"), std::string::npos) << info;
  EXPECT_NE(info.find("Args: data"), std::string::npos) << info;

  const std::string on =
      Against([] { return Tool("rosservice call /agent/set_bool 'data: true'"); }, {"success: True"}, *logs);
  EXPECT_NE(on.find("success: True"), std::string::npos) << on;
  EXPECT_NE(on.find("message: \"agent on\""), std::string::npos) << on;
  const std::string refused =
      Against([] { return Tool("rosservice call /agent/set_bool 'data: false'"); }, {"agent refuses"}, *logs);
  EXPECT_NE(refused.find("agent refuses"), std::string::npos) << refused;

  // A handler past its second: the tool gets no answer.
  slow = true;
  const std::string late = Tool("rosservice call /agent/set_bool 'data: true'");
  EXPECT_EQ(late.find("success: True"), std::string::npos) << late;
  EXPECT_TRUE(testing::Eventually([&] {
    for (const auto& entry : testing::LogEntriesWith(*logs, "session error")) {
      if (entry.value("err", "").find("service callback timeout") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  slow = false;

  // A rospy client, refused and served on one proxy.
  const std::string rospy = Against(
      [] {
        return RunTool({kPython, kServicePeer, "call", "rospy_client", "/agent/set_bool", "false", "true"}, suite.env)
            .out;
      },
      {"agent refuses", "ok True agent on"}, *logs);
  EXPECT_NE(rospy.find("error service [/agent/set_bool] responded with an error: b'agent refuses'"), std::string::npos)
      << rospy;
  EXPECT_NE(rospy.find("ok True agent on"), std::string::npos) << rospy;

  // Withdrawn at the master once shut down.
  server->Shutdown();
  EXPECT_TRUE(testing::Eventually([&] {
    Result<std::vector<std::string>> services = node->GetServiceList();
    return services && std::find(services->begin(), services->end(), "/agent/set_bool") == services->end();
  }));
  node->Shutdown();
}

TEST_F(WithRosMaster, TheAgentsClientCallsRospyServers) {
  ASSERT_TRUE(setBool);
  std::unique_ptr<Peer> peer = Start({kPython, kServicePeer, "serve", "rospy_server"}, suite.env);
  ASSERT_TRUE(peer);
  const std::string ready = ReadFd(peer->out.get(), std::chrono::steady_clock::now() + 20s, true);
  ASSERT_EQ(ready, "ready\n");
  std::unique_ptr<Node> node = suite.NewNode("agent_client");
  ASSERT_TRUE(node);
  std::shared_ptr<ServiceClient> client = node->NewServiceClient("/peer/set_bool", setBool);

  const auto call = [&](ServiceClient& c, bool data) {
    std::unique_ptr<Service> s = setBool->NewService();
    static_cast<DynamicMessage&>(s->ReqMessage()).Data()["data"] = data;
    Status done = c.Call(*s);
    return std::make_pair(std::move(done), std::move(s));
  };
  auto [ok, served] = call(*client, true);
  ASSERT_TRUE(ok) << ok.error().what();
  const auto& res = static_cast<DynamicMessage&>(served->ResMessage());
  EXPECT_EQ(res.Data().at("success"), Value(true));
  EXPECT_EQ(res.Data().at("message"), Value(std::string("on")));
  // The server's failure text, as rospy sends it.
  auto [refused, unused] = call(*client, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "service cannot process request: refused by peer");
  // The client is still good after a failure.
  EXPECT_TRUE(call(*client, true).first);

  // A server of another type (and MD5) is refused before any request.
  std::shared_ptr<ServiceClient> wrong = node->NewServiceClient("/peer/trigger", setBool);
  auto [mismatch, unused2] = call(*wrong, true);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().what(), "incompatible message type");
  // A service nobody serves fails at the master.
  std::shared_ptr<ServiceClient> missing = node->NewServiceClient("/peer/none", setBool);
  EXPECT_FALSE(call(*missing, true).first);
  node->Shutdown();
}

}  // namespace
}  // namespace tarvo::ros
