// The action client end to end: against a move_base server on Debian's
// actionlib, and against a fake server of the test's own that sends
// hand-made status arrays and results, over Debian's ROS master.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "roswire/ros/action_client.h"
#include "roswire/ros/action_types.h"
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
using testing::Eventually;

// The script that Server() hands to the Python interpreter, with the action namespace as its one
// argument.
const char* const kActionPeer = TARVO_ROS_ACTION_PEER;

// One ROS master serves the whole suite, while each test gets its own message types, log store and
// nodes. Server() supplies the Python peer and NewNode() the client's side; both return null on
// failure, so a test checks them before use.
class Actions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite.Begin(false); }
  static void TearDownTestSuite() { suite.End(); }
  // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object: Begin runs
  // before the first test and End after the last. Names registered with the master are therefore
  // shared by the tests, which is why each one uses its own node names and action namespace.
  static MasterSuite suite;

  Actions() : types_(dir_, {"std_msgs", "geometry_msgs", "actionlib_msgs", "move_base_msgs"}) {
    // types_ is built before this body runs, so the definitions are in place when the nested
    // action type is looked up. Fatal assertions cannot be used in a constructor; a failure here
    // leaves moveBase_ null, and each test asserts on it first.
    Result<DynamicActionType> type = newDynamicActionTypeNested("move_base_msgs/MoveBase", "");
    EXPECT_TRUE(type) << type.error().what();
    if (type) {
      moveBase_ = std::make_unique<DynamicActionType>(*type);
    }
  }

  std::shared_ptr<Node> NewNode(const std::string& name) {
    std::shared_ptr<Node> node = suite.NewNode(name, {}, logs_);
    if (node != nullptr) {
      // Callbacks then run on a background thread while the test body blocks or polls. Whatever a
      // callback shares with the test needs a lock.
      node->SpinInBackground();
    }
    return node;
  }

  // The next line of the server's that is not a goal's.
  static std::string NextOutcome(Peer& server) {
    std::string line;
    do {
      // Each read gets a new 10 s deadline, so the limit is per line and not for the whole call.
      // The rfind with position 0 is a prefix test: "goal x" is skipped, "preempted mine-1" is
      // returned.
      line = ReadFd(server.out.get(), std::chrono::steady_clock::now() + 10s, true);
    } while (line.rfind("goal ", 0) == 0);
    return line;
  }

  // The server on namespace name; its "ready" line awaited.
  std::unique_ptr<Peer> Server(const std::string& name) {
    std::unique_ptr<Peer> peer = Start({kPython, kActionPeer, name}, suite.env);
    if (peer != nullptr) {
      // This expectation is not fatal: a peer that missed the 30 s deadline is still returned,
      // with the failure already recorded.
      EXPECT_EQ(ReadFd(peer->out.get(), std::chrono::steady_clock::now() + 30s, true), "ready\n");
    }
    return peer;
  }

  // A goal whose frame picks the server's behaviour.
  std::shared_ptr<DynamicMessage> Goal(const std::string& mode) {
    std::shared_ptr<DynamicMessage> goal = *moveBase_->GoalType().NewGoalMessage().GetGoal();
    // The mode is pasted into the JSON without escaping, so it must be a plain word. "hold" gives
    // {"target_pose":{"header":{"frame_id":"hold"}}}; the goal's other fields are left out.
    EXPECT_TRUE(goal->UnmarshalJSON(R"({"target_pose":{"header":{"frame_id":")" + mode + R"("}}})"));
    return goal;
  }

  // Members are built in this order and destroyed in reverse: types_ is constructed from dir_, so
  // dir_ must stay above it.
  testing::TempDir dir_;
  DebianTypes types_;
  // Every node made by NewNode logs here, which lets a test find messages that are refused inside
  // a callback and so never reach a caller.
  std::shared_ptr<logging::MemoryOutput> logs_ = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<DynamicActionType> moveBase_;
};
MasterSuite Actions::suite;

// ROS 1 peers compare MD5 sums when they connect and refuse a mismatch, so the sums computed here
// must equal those of the Python classes. Python's print puts one space between its arguments and
// a newline at the end, hence the shape of the expected string.
TEST_F(Actions, WrapperSumsMatchDebiansGeneratedMessages) {
  ASSERT_TRUE(moveBase_);
  const peertest::Ran ran = RunTool({kPython, "-c",
                                     "from move_base_msgs.msg import *\n"
                                     "print(MoveBaseActionGoal._md5sum, MoveBaseActionFeedback._md5sum, "
                                     "MoveBaseActionResult._md5sum)"},
                                    suite.env);
  ASSERT_TRUE(ran.ok) << ran.out;
  EXPECT_EQ(ran.out, moveBase_->GoalType().MD5Sum() + " " + moveBase_->FeedbackType().MD5Sum() + " " +
                         moveBase_->ResultType().MD5Sum() + "\n");
}

// A single client sends all its goals to one server in turn, so the id counter and the current
// goal carry over from step to step. The node's name matters too, because generated ids begin with
// it.
TEST_F(Actions, SimpleClientAgainstActionlibServer) {
  ASSERT_TRUE(moveBase_);
  std::unique_ptr<Peer> server = Server("move_base");
  ASSERT_TRUE(server);
  std::shared_ptr<Node> node = NewNode("client");
  ASSERT_TRUE(node);
  Result<std::unique_ptr<SimpleActionClient>> made = newSimpleActionClient(node, "move_base", *moveBase_);
  ASSERT_TRUE(made) << made.error().what();
  SimpleActionClient& client = **made;

  // Nothing sent yet.
  EXPECT_EQ(client.GetState().error().what(), std::string("called get state when no goal running"));
  // With no current goal, cancelling succeeds and does nothing, whereas GetState fails.
  EXPECT_TRUE(client.CancelGoal());
  // Before the server is found, a goal is refused and nothing is tracked.
  EXPECT_EQ(client.SendGoal(Goal("succeed"), {}, {}, {}, "").error().what(),
            std::string("failed to publish action goal: action client not started"));
  // The handle is tracked before the publish, so zero here shows that the failed publish took it
  // off the list again. The id it used is not given back.
  EXPECT_EQ(client.Client().NumHandlers(), 0U);
  ASSERT_TRUE(client.WaitForServer(Duration(20, 0)));

  // Filled by callbacks on the node's side and read by the test, so each access takes the mutex.
  struct Outcome {
    std::mutex mu;
    std::vector<int> statuses;
    int actives = 0;
    std::vector<double> feedback;
  };
  // The callbacks share ownership, so one that runs late still writes to a live object.
  auto seen = std::make_shared<Outcome>();
  const Callback done = [seen](std::uint8_t status, const std::shared_ptr<Message>& result) {
    const std::lock_guard lock(seen->mu);
    // Stored as int, so that the list compares with plain numbers and prints as numbers when a
    // check fails.
    seen->statuses.push_back(status);
    EXPECT_NE(result, nullptr);
  };
  const Callback active = [seen] {
    const std::lock_guard lock(seen->mu);
    ++seen->actives;
  };
  const Callback feedback = [seen](const std::shared_ptr<Message>& msg) {
    auto fb = std::dynamic_pointer_cast<DynamicMessage>(msg);
    // A fatal assertion in a lambda leaves only the lambda: the callback ends and the test goes
    // on.
    ASSERT_NE(fb, nullptr);
    // The value is reached through base_position.pose.position.x, one nested message per step;
    // std::get throws if a field holds another kind.
    const auto& pose = std::get<std::shared_ptr<DynamicMessage>>(fb->Data().at("base_position"));
    const auto& p = std::get<std::shared_ptr<DynamicMessage>>(
        std::get<std::shared_ptr<DynamicMessage>>(pose->Data().at("pose"))->Data().at("position"));
    const std::lock_guard lock(seen->mu);
    seen->feedback.push_back(std::get<JsonFloat64>(p->Data().at("x")).F);
  };

  // The outcomes of Debian's server, each through the done callback and
  // the state.
  struct Case {
    const char* mode;
    std::uint8_t status;
  };
  std::string firstID;
  for (const Case c : {Case{"succeed", goal_status::SUCCEEDED}, Case{"abort", goal_status::ABORTED},
                       Case{"feedback", goal_status::SUCCEEDED}}) {
    ASSERT_TRUE(client.SendGoal(Goal(c.mode), done, active, feedback, "")) << c.mode;
    // The goal that ended before is no longer tracked.
    ASSERT_EQ(client.Client().Handlers().size(), 1U) << c.mode;
    if (firstID.empty()) {
      // ID() belongs to the concrete handle and not to the interface, hence the cast. The id is
      // copied in the first round, because the next SendGoal replaces this handle.
      firstID = dynamic_cast<clientGoalHandler&>(*client.Client().Handlers()[0]).ID();
    }
    ASSERT_TRUE(client.WaitForResult(Duration(20, 0))) << c.mode;
    EXPECT_EQ(*client.GetState(), c.status) << c.mode;
  }
  // The done notification is posted before the done callback runs.
  ASSERT_TRUE(Eventually([&] {
    const std::lock_guard lock(seen->mu);
    return seen->statuses.size() == 3;
  }));
  {
    const std::lock_guard lock(seen->mu);
    // 3 is SUCCEEDED and 4 is ABORTED, in the order the goals were sent.
    EXPECT_EQ(seen->statuses, (std::vector<int>{3, 4, 3}));
    EXPECT_EQ(seen->actives, 3);
    // Feedback may be dropped by the node when it comes faster than it is
    // taken, never reordered.
    ASSERT_FALSE(seen->feedback.empty());
    // Gaps pass and disorder does not: 0, 1, 3 is sorted, 0, 2, 1 is not.
    EXPECT_TRUE(std::is_sorted(seen->feedback.begin(), seen->feedback.end()));
  }
  EXPECT_EQ(*client.GetGoalStatusText(), "");

  // Cancelling reaches the server's preempt with this goal's id.
  ASSERT_TRUE(client.SendGoal(Goal("hold"), {}, {}, {}, "mine-1"));
  // The cancel must wait for ACTIVE, since the protocol lets a goal cancelled while pending end as
  // recalled instead of preempted. An error reads as 0, PENDING, and so keeps the poll going.
  ASSERT_TRUE(Eventually([&] { return client.GetState().value_or(0) == goal_status::ACTIVE; }, 10s));
  ASSERT_TRUE(client.CancelGoal());
  EXPECT_EQ(NextOutcome(*server), "preempted mine-1\n");
  ASSERT_TRUE(client.WaitForResult(Duration(10, 0)));
  EXPECT_EQ(*client.GetState(), goal_status::PREEMPTED);

  // A goal that does not finish in time is cancelled and ends preempted.
  Result<std::uint8_t> waited = client.SendGoalAndWait(Goal("hold"), Duration(0, 300'000'000), Duration(10, 0));
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, goal_status::PREEMPTED);
  // Only the prefix is compared, because the rest of a generated id holds the count and the time.
  EXPECT_EQ(NextOutcome(*server).rfind("preempted client-", 0), 0U);

  // The ids the client made carry the node's name and count from 1; the
  // refused first goal took 1.
  EXPECT_EQ(firstID.rfind("client-2-", 0), 0U) << firstID;
  // A finished goal stays tracked until another takes its place, so the last one is still listed.
  EXPECT_EQ(client.Client().Handlers().size(), 1U);
  node->Shutdown();
}

TEST_F(Actions, WaitForServerWithoutServerTimesOut) {
  ASSERT_TRUE(moveBase_);
  std::shared_ptr<Node> node = NewNode("lonely");
  ASSERT_TRUE(node);
  Result<std::unique_ptr<defaultActionClient>> client = newDefaultActionClient(node, "nobody", *moveBase_);
  ASSERT_TRUE(client) << client.error().what();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*client)->WaitForServer(Duration(0, 50'000'000)));
  // The lower bound shows that the call really waited and did not give up at the first look. There
  // is no upper bound, as a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // A timed-out wait leaves the client not started, the state in which it refuses goals.
  EXPECT_FALSE((*client)->Started());
  node->Shutdown();
}

// A server of the test's own: it takes goals and cancels and sends the
// status arrays and results the test makes.
class FakeServer {
 public:
  // All five topics are opened because WaitForServer needs a publisher on status, result and
  // feedback and a subscriber on goal and cancel. The feedback publisher and the empty goal
  // callback serve only that purpose.
  FakeServer(const std::shared_ptr<Node>& node, const std::string& ns, const DynamicActionType& type)
      : arrayType_(*GoalStatusArrayType()), type_(type) {
    status_ = *node->NewPublisher(ns + "/status", std::make_shared<DynamicActionStatusArrayType>(arrayType_));
    result_ = *node->NewPublisher(ns + "/result", std::make_shared<DynamicActionResultType>(type.ResultType()));
    feedback_ = *node->NewPublisher(ns + "/feedback", std::make_shared<DynamicActionFeedbackType>(type.FeedbackType()));
    goals_ = *node->NewSubscriber(ns + "/goal", std::make_shared<DynamicActionGoalType>(type.GoalType()),
                                  std::function<void(const std::shared_ptr<Message>&)>([](const auto&) {}));
    // The callback captures the log and not the server object, so a cancel that arrives late still
    // finds a live log. The member's default initializer has already run by the time this body
    // starts.
    auto cancels = cancels_;
    cancel_ = *node->NewSubscriber(ns + "/cancel", std::make_shared<DynamicActionGoalIDType>(*GoalIDType()),
                                   std::function<void(const std::shared_ptr<Message>&)>(
                                       [cancels](const std::shared_ptr<Message>& m) {
                                         auto id = GoalIDType()->NewGoalIDMessageFromInterface(m);
                                         const std::lock_guard lock(cancels->mu);
                                         // One string holds both fields: id "goal-a" stamped at
                                         // second 17 becomes "goal-a@17", and an empty id with a
                                         // zero stamp becomes "@0".
                                         cancels->ids.push_back(id.GetID() + "@" + std::to_string(id.GetStamp().Sec));
                                       }));
  }

  // The list is the server's whole view of its goals: a goal left out of it counts as unknown to
  // the server, which is how the test makes one lost.
  void SendStatus(const std::vector<std::pair<std::string, std::uint8_t>>& goals) {
    DynamicActionStatusArray array = arrayType_.NewStatusArrayMessage();
    std::vector<DynamicActionStatus> list;
    for (const auto& [id, status] : goals) {
      list.push_back(Entry(id, status));
    }
    array.SetStatusArray(list);
    status_->Publish(*array.Dynamic());
  }
  void SendResult(const std::string& id, std::uint8_t status) {
    DynamicActionResult result = type_.ResultType().NewResultMessage();
    result.SetStatus(Entry(id, status));
    result_->Publish(*result.Dynamic());
  }
  std::vector<std::string> Cancels() {
    // The lock covers the copy, so callers can examine the returned list while more cancels
    // arrive.
    const std::lock_guard lock(cancels_->mu);
    return cancels_->ids;
  }

 private:
  static DynamicActionStatus Entry(const std::string& id, std::uint8_t status) {
    DynamicActionStatus s = GoalStatusType()->NewStatusMessage();
    DynamicActionGoalID gid = GoalIDType()->NewGoalIDMessage();
    gid.SetID(id);
    s.SetGoalID(gid);
    s.SetStatus(status);
    return s;
  }
  struct CancelLog {
    std::mutex mu;
    std::vector<std::string> ids;
  };
  DynamicActionStatusArrayType arrayType_;
  DynamicActionType type_;
  std::shared_ptr<Publisher> status_, result_, feedback_;
  std::shared_ptr<Subscriber> goals_, cancel_;
  std::shared_ptr<CancelLog> cancels_ = std::make_shared<CancelLog>();
};

TEST_F(Actions, GoalHandlesFollowHandMadeStatusArrays) {
  ASSERT_TRUE(moveBase_);
  std::shared_ptr<Node> serverNode = NewNode("fake");
  std::shared_ptr<Node> node = NewNode("n");
  ASSERT_TRUE(serverNode && node);
  FakeServer server(serverNode, "fake_action", *moveBase_);
  Result<std::unique_ptr<defaultActionClient>> made = newDefaultActionClient(node, "fake_action", *moveBase_);
  ASSERT_TRUE(made) << made.error().what();
  defaultActionClient& client = **made;
  // A zero time-out waits without limit, so the test goes on only when all five topics are
  // connected.
  ASSERT_TRUE(client.WaitForServer(Duration()));

  struct Seen {
    std::mutex mu;
    std::vector<std::string> states;
  };
  auto seen = std::make_shared<Seen>();
  // Runs once for each state entered, while the client holds its handle list for reading. It may
  // query the handle, but must not send or delete goals on this client.
  const Callback transition = [seen](const std::shared_ptr<ClientGoalHandler>& h) {
    const std::lock_guard lock(seen->mu);
    seen->states.push_back(String(h->GetCommState().value_or(CommState::LOST)));
  };
  const auto states = [&] {
    const std::lock_guard lock(seen->mu);
    return seen->states;
  };
  int twoParams = 0;
  // A transition offers one argument, the handle. Callback::Call finds fewer arguments than the
  // two declared and returns false without calling, so the counter stays 0.
  const Callback wrongArity = [&twoParams](const std::shared_ptr<ClientGoalHandler>&, const std::shared_ptr<Message>&) {
    ++twoParams;
  };

  Result<std::shared_ptr<ClientGoalHandler>> a = client.SendGoal(Goal("x"), transition, {}, "goal-a");
  Result<std::shared_ptr<ClientGoalHandler>> b = client.SendGoal(Goal("x"), wrongArity, {}, "goal-b");
  ASSERT_TRUE(a && b);
  // The fake server sends a status only when told to, so this state cannot change before the
  // check.
  EXPECT_EQ(*(*a)->GetCommState(), CommState::WAITING_FOR_GOAL_ACK);
  EXPECT_EQ((*a)->GetResult().error().what(), std::string("trying to get result when no result has been recieved"));

  // SUCCEEDED while waiting for the acknowledgement: ACTIVE, then
  // WAITING_FOR_RESULT; b goes ACTIVE, its two-parameter callback never
  // called.
  server.SendStatus({{"goal-a", goal_status::SUCCEEDED}, {"goal-b", goal_status::ACTIVE}});
  ASSERT_TRUE(Eventually([&] { return states().size() == 2; }));
  EXPECT_EQ(states(), (std::vector<std::string>{"ACTIVE", "WAITING_FOR_RESULT"}));
  // Handles are updated one after another, so a's callbacks may have run before b has moved; b is
  // awaited separately.
  ASSERT_TRUE(Eventually([&] { return (*b)->GetCommState().value_or(CommState::LOST) == CommState::ACTIVE; }));
  EXPECT_EQ(twoParams, 0);
  // The name comes from the sender of the status messages, the node "fake", in its global form
  // with a leading slash.
  EXPECT_EQ(client.CallerID(), "/fake");

  // PENDING while ACTIVE is refused and logged; the status is kept.
  server.SendStatus({{"goal-a", goal_status::SUCCEEDED}, {"goal-b", goal_status::PENDING}});
  // The fallback 9 is LOST, so a failed read cannot pass for PENDING, which is 0.
  ASSERT_TRUE(Eventually([&] { return (*b)->GetGoalStatus().value_or(9) == goal_status::PENDING; }));
  EXPECT_EQ(*(*b)->GetCommState(), CommState::ACTIVE);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : testing::LogEntries(*logs_)) {
      if (e.value("error", "") == "error getting transitions: invalid transition from Active to Pending") {
        return true;
      }
    }
    return false;
  }));

  // The result ends a; a second one is refused.
  server.SendResult("goal-a", goal_status::SUCCEEDED);
  // The two earlier states are still in the list, so the third entry is the one the result caused.
  ASSERT_TRUE(Eventually([&] { return states().size() == 3; }));
  EXPECT_EQ(states().back(), "DONE");
  EXPECT_EQ(*(*a)->GetTerminalState(), goal_status::SUCCEEDED);
  server.SendResult("goal-a", goal_status::SUCCEEDED);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : testing::LogEntries(*logs_)) {
      if (e.value("error", "") == "got a result when we are in the `DONE` state") {
        return true;
      }
    }
    return false;
  }));

  // b, ACTIVE, missing from a status array: lost at once, warned once.
  server.SendStatus({{"goal-a", goal_status::SUCCEEDED}});
  ASSERT_TRUE(Eventually([&] { return (*b)->GetCommState().value_or(CommState::LOST) == CommState::DONE; }));
  // The two values differ by design: the communication state ends at DONE, while the goal status
  // records LOST as the reason.
  EXPECT_EQ(*(*b)->GetGoalStatus(), goal_status::LOST);
  EXPECT_EQ(testing::LogEntriesWith(*logs_, "transitioning goal with actionGoalID to `Lost`").size(), 1U);

  // Cancel from DONE: a cancel with a's id and a current stamp.
  ASSERT_TRUE((*a)->Cancel());
  // The state changes within the Cancel call, before any answer from the server, so no polling is
  // needed here or for the callback's entry below.
  EXPECT_EQ(*(*a)->GetCommState(), CommState::WAITING_FOR_CANCEL_ACK);
  EXPECT_EQ(states().back(), "WAITING_FOR_CANCEL_ACK");
  ASSERT_TRUE(Eventually([&] { return !server.Cancels().empty(); }));
  EXPECT_EQ(server.Cancels().front().rfind("goal-a@", 0), 0U);
  EXPECT_NE(server.Cancels().front(), "goal-a@0");
  client.CancelAllGoals();
  ASSERT_TRUE(Eventually([&] { return server.Cancels().size() == 2; }));
  // In the action protocol an empty id with a zero stamp asks the server to cancel every goal.
  EXPECT_EQ(server.Cancels().back(), "@0");

  // Three handles; the first deleted: the third takes its place.
  Result<std::shared_ptr<ClientGoalHandler>> c = client.SendGoal(Goal("x"), {}, {}, "goal-c");
  ASSERT_TRUE(c);
  client.DeleteGoalHandler(a->get());
  // The list was a, b, c. The last handle moves into the freed slot, giving c, b, so list order is
  // not the order of sending.
  EXPECT_EQ(client.Handlers(), (std::vector<std::shared_ptr<ClientGoalHandler>>{*c, *b}));

  // The shutdown keeps the status subscriber: every handle inactive, later
  // goals refused until the server is found again.
  client.ShutdownClient(true, false, false);
  // The test's own pointers keep the handles alive after the client drops them; a call on one then
  // fails with an error that names the operation.
  EXPECT_EQ((*b)->GetCommState().error().what(), std::string("trying to get state on an inactive ClientGoalHandler"));
  EXPECT_EQ((*c)->GetGoalStatus().error().what(),
            std::string("trying to get goal status on an inactive ClientGoalHandler"));
  EXPECT_TRUE((*c)->IsExpired());
  EXPECT_EQ((*c)->Cancel().error().what(), std::string("trying to call cancel on inactive client goal hanlder"));
  EXPECT_EQ(client.NumHandlers(), 0U);
  EXPECT_FALSE(client.SendGoal(Goal("x"), {}, {}, ""));
  node->Shutdown();
  serverNode->Shutdown();
}

}  // namespace
}  // namespace tarvo::ros
