// "ros" end to end, action calls: Debian's actionlib serving move_base
// becomes the callable "move_base" with the goal's and the result's
// schemas; each outcome of the server gives its responses, feedback streams
// back as progress and silence as empty progress, cancelling a call reaches
// the server's preempt, concurrent calls end with their own goals'
// outcomes, an action listed without a server behind it times out, and an
// idle client goes after actionClientTimeout while its status topic keeps
// serving telemetry.
#include "internal/components/int/ros/ros_e2e_test_util.h"

namespace tarvo::kinds::ros::e2e {
namespace {

constexpr const char* kSucceeded = "the goal was achieved successfully by the action server (Terminal State)";

class RosActions : public RosBridge {
 protected:
  void SetUp() override {
    with_actions_ = true;
    RosBridge::SetUp();
  }
  // The server, and the callable once discovery offered it.
  peer::Peer* Server(const std::string& mode = "", const std::string& callable = "move_base") {
    peer::Peer* server = mode.empty() ? StartPeer({TARVO_ROS_ACTION_PEER, "move_base"})
                                      : StartPeer({TARVO_ROS_ACTION_PEER, "move_base", mode});
    EXPECT_NE(server, nullptr);
    EXPECT_TRUE(Eventually([&] { return Bridge() != nullptr && Bridge()->KnownActions().contains(callable); },
                           kTestWait));
    return server;
  }
  static std::string Goal(const std::string& mode) {
    return R"({"target_pose":{"header":{"frame_id":")" + mode + R"("}}})";
  }
  // The server's next line.
  static std::string Line(peer::Peer& server) {
    return peer::ReadFd(server.out.get(), std::chrono::steady_clock::now() + kTestWait, true);
  }
  // Every response of a call started already, until the bridge closes it.
  static std::vector<types::CallableResponse> Drain(AgentHarness::OpenCall& call) {
    std::vector<types::CallableResponse> got;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    while (auto r = call.queue->receive(ctx)) {
      got.push_back(std::move(*r));
    }
    EXPECT_FALSE(ctx.done()) << "the call did not end";
    call.end();
    return got;
  }
};

TEST_F(RosActions, OutcomesProgressAndRefusals) {
  ASSERT_NO_FATAL_FAILURE(Push());
  peer::Peer* server = Server();
  ASSERT_NE(server, nullptr);
  auto def = Bridge()->GetCallableDefinition("move_base");
  ASSERT_TRUE(def.has_value());
  const json request = json::parse((*def)->Schema.RequestSchema);
  EXPECT_EQ(request["$id"], "/ros/move_base");
  EXPECT_TRUE(request["properties"].contains("target_pose")) << request.dump();
  EXPECT_EQ(json::parse((*def)->Schema.ResponseSchema)["$id"], "/ros/move_base");

  // A goal that does not fit is refused and never sent.
  for (const char* bad : {"", R"({"target_pose":7})"}) {
    auto refused = agent_->Call("ros", "move_base", bad);
    ASSERT_TRUE(refused) << refused.error().what();
    ASSERT_EQ(refused->size(), 1u);
    EXPECT_EQ((*refused)[0].Status, types::CallableStatusFailed);
    EXPECT_EQ((*refused)[0].Msg, "failed to unmarshal the action goal");
  }

  auto ok = agent_->Call("ros", "move_base", Goal("succeed"));
  ASSERT_TRUE(ok) << ok.error().what();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Status, types::CallableStatusSuccess);
  EXPECT_EQ((*ok)[0].Msg, kSucceeded);
  EXPECT_EQ(json::parse((*ok)[0].Payload), json::object());
  // The first goal the server saw is this call's: nothing went out before.
  EXPECT_EQ(Line(*server).rfind("goal succeed ", 0), 0u);

  auto aborted = agent_->Call("ros", "move_base", Goal("abort"));
  ASSERT_TRUE(aborted) << aborted.error().what();
  ASSERT_EQ(aborted->size(), 1u);
  EXPECT_EQ((*aborted)[0].Status, types::CallableStatusFailed);
  EXPECT_EQ((*aborted)[0].Msg, "the goal returned as done even though the goal has the status ABORTED");

  // Feedback every 500 ms: one progress each (the text of its fields), no
  // empty one.
  auto fed = agent_->Call("ros", "move_base", Goal("feedback"));
  ASSERT_TRUE(fed) << fed.error().what();
  ASSERT_GE(fed->size(), 2u);
  EXPECT_EQ(fed->back().Status, types::CallableStatusSuccess);
  for (std::size_t i = 0; i + 1 < fed->size(); ++i) {
    EXPECT_EQ((*fed)[i].Status, types::CallableStatusProgress);
    EXPECT_EQ((*fed)[i].Msg.rfind("map[base_position:geometry_msgs/PoseStamped::map[header:", 0), 0u) << (*fed)[i].Msg;
    EXPECT_TRUE((*fed)[i].Payload.empty());
  }
  EXPECT_NE((*fed)[0].Msg.find("frame_id:fb"), std::string::npos) << (*fed)[0].Msg;

  // 5 s of silence: two empty progress responses, then the result.
  auto silent = agent_->Call("ros", "move_base", Goal("silent"), 20s);
  ASSERT_TRUE(silent) << silent.error().what();
  ASSERT_EQ(silent->size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((*silent)[i].Status, types::CallableStatusProgress);
    EXPECT_EQ((*silent)[i].Msg, "");
  }
  EXPECT_EQ((*silent)[2].Status, types::CallableStatusSuccess);
}

TEST_F(RosActions, CancelsAndConcurrentCallsEndWithTheirOwnGoals) {
  ASSERT_NO_FATAL_FAILURE(Push());
  peer::Peer* server = Server();
  ASSERT_NE(server, nullptr);

  // Cancelling the call cancels its goal: the server's preempt, no further
  // response, the stream closed.
  auto held = agent_->StartCall("ros", "move_base", Goal("hold"));
  ASSERT_TRUE(held) << held.error().what();
  const std::string goalLine = Line(*server);
  ASSERT_EQ(goalLine.rfind("goal hold ", 0), 0u) << goalLine;
  const std::string id = goalLine.substr(std::string("goal hold ").size());
  held->end();
  EXPECT_EQ(Line(*server), "preempted " + id);
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kTestWait);
    while (auto r = held->queue->receive(ctx)) {
      EXPECT_EQ(r->Status, types::CallableStatusProgress) << r->Msg;
    }
    EXPECT_FALSE(ctx.done()) << "the stream was not closed";
  }

  // A second goal preempts the first on the single-goal server: the first
  // call ends with the cancel outcome, the second with its success.
  auto first = agent_->StartCall("ros", "move_base", Goal("preempt"));
  ASSERT_TRUE(first) << first.error().what();
  ASSERT_EQ(Line(*server).rfind("goal preempt ", 0), 0u);
  auto second = agent_->StartCall("ros", "move_base", Goal("succeed"));
  ASSERT_TRUE(second) << second.error().what();
  const std::vector<types::CallableResponse> a = Drain(*first);
  const std::vector<types::CallableResponse> b = Drain(*second);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(a.back().Status, types::CallableStatusCancelled);
  EXPECT_EQ(a.back().Msg,
            "the goal received a cancel request after it started executing and has since completed its execution "
            "(Terminal State: PREEMPTED)");
  EXPECT_EQ(b.back().Status, types::CallableStatusSuccess);
  EXPECT_EQ(b.back().Msg, kSucceeded);
}

TEST_F(RosActions, AnActionWithoutServerTimesOutUnderItsDisambiguatedName) {
  ASSERT_NO_FATAL_FAILURE(Push({{"disambiguateNames", true}, {"actionClientTimeout", "1s"}}));
  ASSERT_NE(Server("mute", "action/move_base"), nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto timedOut = agent_->Call("ros", "action/move_base", Goal("succeed"), 20s);
  ASSERT_TRUE(timedOut) << timedOut.error().what();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(timedOut->size(), 1u);
  EXPECT_EQ((*timedOut)[0].Status, types::CallableStatusFailed);
  EXPECT_EQ((*timedOut)[0].Msg, "timed out connecting to action server");
  // The client stays for the next call.
  EXPECT_TRUE(agent_->WaitForLogged({"timed out connecting to action server"}));
  EXPECT_TRUE(Bridge()->HasActionClient("action/move_base"));
}

// A result whose status no state of the protocol has ends the call with
// its own failure; no later notification would.
TEST_F(RosActions, AStatusOutsideTheProtocolEndsTheCall) {
  ASSERT_NO_FATAL_FAILURE(Push());
  ASSERT_NE(Server(), nullptr);
  auto odd = agent_->Call("ros", "move_base", Goal("odd"), 30s);
  ASSERT_TRUE(odd) << odd.error().what();
  ASSERT_FALSE(odd->empty());
  EXPECT_EQ(odd->back().Status, types::CallableStatusFailed);
  EXPECT_EQ(odd->back().Msg, "unknown ros action status");
}

// The client's idle countdown waits for the calls that run: a goal that
// takes longer than actionClientTimeout, sent while the countdown after a
// finished call is under way, ends with its own outcome, and the client
// goes only after it.
TEST_F(RosActions, ARunningCallHoldsOffTheClientsExpiry) {
  ASSERT_NO_FATAL_FAILURE(Push({{"actionClientTimeout", "1s"}}));
  ASSERT_NE(Server(), nullptr);
  auto quick = agent_->Call("ros", "move_base", Goal("succeed"));
  ASSERT_TRUE(quick) << quick.error().what();
  EXPECT_EQ(quick->back().Status, types::CallableStatusSuccess);
  const auto start = std::chrono::steady_clock::now();
  auto slow = agent_->Call("ros", "move_base", Goal("silent"), 30s);
  ASSERT_TRUE(slow) << slow.error().what();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(slow->empty());
  EXPECT_EQ(slow->back().Status, types::CallableStatusSuccess) << slow->back().Msg;
  EXPECT_EQ(agent_->Logged({"action client is shutting down since not being used"}), 0u);
  EXPECT_TRUE(agent_->WaitForLogged({"action client is shutting down since not being used", "move_base"}));
}

TEST_F(RosActions, AnIdleClientGoesAndItsTelemetryTopicStays) {
  ASSERT_NO_FATAL_FAILURE(Push({{"actionClientTimeout", "1s"}}));
  peer::Peer* server = Server();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(WaitForSource("move_base/status"));
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "ros", {"move_base/status"}));

  auto ok = agent_->Call("ros", "move_base", Goal("succeed"));
  ASSERT_TRUE(ok) << ok.error().what();
  ASSERT_EQ(ok->back().Status, types::CallableStatusSuccess);
  EXPECT_TRUE(Bridge()->HasActionClient("move_base"));
  ASSERT_TRUE(agent_->WaitForLogged({"action client is shutting down since not being used", "move_base", "1s"}));
  ASSERT_TRUE(Eventually([&] { return !Bridge()->HasActionClient("move_base"); }, kTestWait));

  // The status topic still reaches the bridge (the server sends it every
  // 200 ms); the result topic's subscriber is gone.
  const std::uint64_t before = Bridge()->MessagesReceived();
  EXPECT_TRUE(Eventually([&] { return Bridge()->MessagesReceived() > before + 2; }, kTestWait));
  EXPECT_TRUE(Eventually(
      [&] { return Tool({"rostopic", "info", "/move_base/result"}).out.find("tarvo-agent-ros") == std::string::npos; },
      kTestWait));

  // The next call makes a new client and succeeds.
  auto again = agent_->Call("ros", "move_base", Goal("succeed"));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->back().Status, types::CallableStatusSuccess);
}

}  // namespace
}  // namespace tarvo::kinds::ros::e2e
