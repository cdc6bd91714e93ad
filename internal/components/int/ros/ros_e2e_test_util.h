// The end-to-end fixture of the "ros" kind: Debian's rosmaster on a free
// port (stopped and started again on the same port for a restart), the
// agent harness running the kind against it with the telemetry sender, and
// the rospy peers of testing/ros.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/uri.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/components/int/ros/component.h"
#include "roswire/ros/peers_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"

namespace tarvo::kinds::ros::e2e {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
namespace peer = ::tarvo::ros::peertest;

// The gRPC method whose open stream Push waits for.
inline constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";

// A derived fixture sets its flags in its constructor, or in its own SetUp before calling this
// one, because the package path and the master are made from them here. The master and the agent
// run when a case begins, but the "ros" instance exists only once the case pushes its settings.
class RosBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // with_actions_ is tested first, so with_log_type_ has no effect when it is set.
    types_ = with_actions_ ? std::make_unique<peer::DebianTypes>(
                                 dir_, std::initializer_list<const char*>{"std_msgs", "geometry_msgs", "rosgraph_msgs",
                                                                          "actionlib_msgs", "move_base_msgs"})
             : with_log_type_ ? std::make_unique<peer::DebianTypes>(
                                    dir_, std::initializer_list<const char*>{"std_msgs", "geometry_msgs", "sensor_msgs",
                                                                             "std_srvs", "rosgraph_msgs"})
                              : std::make_unique<peer::DebianTypes>(
                                    dir_, std::initializer_list<const char*>{"std_msgs", "std_srvs"});
    // A port chosen earlier is kept: UnderRoscore has already written its own into ROS_MASTER_URI.
    if (port_ == 0) {
      port_ = peer::FreePort();
    }
    // A failed ASSERT leaves only StartMaster; the wrapper makes SetUp stop too.
    ASSERT_NO_FATAL_FAILURE(StartMaster());
    auto started = AgentHarness::Start({.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(1s)}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }
  // Peers and agent go while the master still runs. Doing it here also puts it before the
  // destruction of a derived fixture's members, such as the environment settings of UnderRoscore.
  void TearDown() override {
    peers_.clear();
    agent_.reset();
    master_.reset();
  }

  std::string MasterURI() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Env() const { return peer::RosEnv(dir_, port_); }

  void StartMaster() {
    // The new process is started before the assignment releases the old one, and both would use
    // the same port, so a restart calls StopMaster first.
    master_ = roscore_ ? peer::Start({"roscore", "-p", std::to_string(port_)}, Env())
                       : peer::Start({"rosmaster", "--core", "-p", std::to_string(port_)}, Env());
    ASSERT_TRUE(master_);
    // A started process may not be listening yet, so the master counts as up only when it answers
    // a ping.
    ASSERT_TRUE(Eventually([&] { return ::tarvo::ros::PingMasterURI(MasterURI()); }, 30s)) << "no master";
  }
  void StopMaster() { master_.reset(); }

  // The settings every case gives, with its own on top.
  json Settings(const json& own) const {
    json s = {{"ROS_MASTER_URI", MasterURI()}, {"ROS_HOSTNAME", "127.0.0.1"}, {"pollingPeriod", 200}};
    // A key in own replaces the default's whole value: {"ROS_MASTER_URI": ""} leaves the address
    // empty.
    for (const auto& [key, value] : own.items()) {
      s[key] = value;
    }
    return s;
  }
  // Returns without waiting for the instance, so that cases with refused settings can watch it
  // fail. The list names both components; cases withdraw "ros" by pushing one without it.
  Status PushRos(const json& own) {
    return agent_->PushSettings({{{"id", "telemetry-sender"},
                                  {"enabled", true},
                                  {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                 {{"id", "ros"}, {"enabled", true}, {"settings", Settings(own)}}});
  }
  void Push(const json& own = json::object()) {
    ASSERT_TRUE(PushRos(own).has_value());
    ASSERT_TRUE(agent_->WaitForState("ros:ros", "running"));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }
  // Looked up afresh on each call and null while there is no instance. The shared pointer keeps
  // the component object alive while a case holds it.
  std::shared_ptr<C> Bridge() { return tarvo::testing::FindInstance<C>(agent_->context(), "ros"); }

  // A rospy peer running until the case ends; its first line "ready".
  peer::Peer* StartPeer(std::vector<std::string> argv) {
    argv.insert(argv.begin(), peer::kPython);
    std::unique_ptr<peer::Peer> p = peer::Start(std::move(argv), Env());
    if (p == nullptr) {
      return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string line;
    // Lines before "ready" are dropped. An empty read ends the loop, so a peer that gives no more
    // output is not polled until the deadline.
    while (std::chrono::steady_clock::now() < deadline &&
           (line = peer::ReadFd(p->out.get(), deadline, true)).rfind("ready", 0) != 0) {
      if (line.empty()) {
        break;
      }
    }
    // An ASSERT cannot be used in a function that returns a value, so a peer that never got ready
    // fails the case but is still kept and returned.
    EXPECT_EQ(line.rfind("ready", 0), 0u) << "the peer never got ready";
    peers_.push_back(std::move(p));
    // The pointer stays valid until peers_ is cleared: growth of the vector moves the owning
    // pointers, not the peers.
    return peers_.back().get();
  }
  peer::Peer* Talker(const std::string& node, int rate, const std::string& topic_type) {
    return StartPeer({TARVO_ROS_TOPIC_PEER, "talk", node, std::to_string(rate), topic_type});
  }
  peer::Ran Tool(std::vector<std::string> argv) { return peer::RunTool(std::move(argv), Env()); }

  bool WaitForSource(const std::string& source) {
    return Eventually(
        [&] {
          // Fetched inside the poll, because the instance may appear or be replaced during the
          // wait.
          auto bridge = Bridge();
          return bridge != nullptr && bridge->GetSourceDefinition(source) != nullptr;
        },
        kTestWait);
  }
  // Takes the callable name, so a disambiguated "/ns/set_flag" is awaited as
  // "service/ns/set_flag".
  bool WaitForService(const std::string& callable) {
    return Eventually(
        [&] {
          auto bridge = Bridge();
          return bridge != nullptr && bridge->KnownServices().contains(callable);
        },
        kTestWait);
  }
  std::string Schema(const std::string& source) {
    auto bridge = Bridge();
    auto def = bridge == nullptr ? nullptr : bridge->GetSourceDefinition(source);
    // Empty when the bridge or the definition is absent, which json::parse would throw on; wait
    // for the source first.
    return def == nullptr ? std::string() : def->Schema();
  }

  // A control message as the inward control router hands it on.
  types::ControlAck Control(const std::string& topic, std::map<std::string, std::string> meta, std::string payload) {
    types::ControlAck got;
    auto bridge = Bridge();
    EXPECT_NE(bridge, nullptr);
    if (bridge == nullptr) {
      return got;
    }
    // Checked as soon as HandleControl returns, so the acknowledgement must have come by then;
    // none or a second one fails the case.
    int acks = 0;
    types::TarvoURI uri;
    uri.Path.Component = "ros";
    uri.Path.Topic = topic;
    auto message = types::NewControlMessageAtTimeFromTopic(std::move(payload), std::move(meta), time::Now(),
                                                           uri.ToCanonical(), "tx-1");
    (void)bridge->HandleControl(message, [&](const types::ControlAck* ack) -> Status {
      got = *ack;
      ++acks;
      return Ok();
    });
    EXPECT_EQ(acks, 1) << "exactly one acknowledgement";
    return got;
  }

  ::tarvo::testing::TempDir dir_;
  // Set by a fixture before SetUp: the full roscore, the package path
  // without rosgraph_msgs (and so without a canary), a port chosen already.
  bool roscore_ = false;
  bool with_log_type_ = true;
  // The action packages (actionlib_msgs, move_base_msgs) on the path.
  bool with_actions_ = false;
  // Built in dir_, which is declared earlier and therefore destroyed later.
  std::unique_ptr<peer::DebianTypes> types_;
  int port_ = 0;
  std::unique_ptr<peer::Peer> master_;
  std::unique_ptr<AgentHarness> agent_;
  std::vector<std::unique_ptr<peer::Peer>> peers_;
};

}  // namespace tarvo::kinds::ros::e2e
