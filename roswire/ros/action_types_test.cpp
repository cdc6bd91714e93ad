// The run-time action types over a test package, the wrappers' accessors
// and conversions, and the client state machine's table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "roswire/ros/action_client.h"
#include "roswire/ros/action_types.h"
#include "roswire/ros/ros_test_util.h"
#include "roswire/ros/wire.h"

namespace tarvo::ros {
namespace {

class ActionTypes : public testutil::PackagePath {
 protected:
  ActionTypes() {
    Package("demo", {{"action/Count.action", "int32 target\n---\nint32 reached\n---\nint32 at\n"}});
    Package("actionlib_msgs", {{"msg/GoalStatusArray.msg", "Header header\nGoalStatus[] status_list\n"}});
  }
  DynamicActionType Count() {
    Result<DynamicActionType> type = newDynamicActionTypeNested("Count", "demo");
    EXPECT_TRUE(type) << type.error().what();
    return *type;
  }
};

TEST_F(ActionTypes, FullNameRuleAndWrapperTypes) {
  // Not in the registry yet: package and name joined; without a package the
  // name alone, which fails here.
  Result<DynamicActionType> bare = newDynamicActionTypeNested("Count", "");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().what(), std::string("action definition of `Count` is not found"));
  const DynamicActionType type = Count();
  EXPECT_EQ(type.Name(), "Count");
  EXPECT_EQ(type.GoalType().Name(), "demo/CountActionGoal");
  EXPECT_EQ(type.FeedbackType().Name(), "demo/CountActionFeedback");
  EXPECT_EQ(type.ResultType().Name(), "demo/CountActionResult");
  EXPECT_EQ(type.MD5Sum().size(), 32U);
  // A registered full name is taken as it stands, whatever the package.
  Result<DynamicActionType> again = newDynamicActionTypeNested("demo/Count", "other");
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->MD5Sum(), type.MD5Sum());
  // NewMessage stays a plain message; the constructor makes the wrapper.
  EXPECT_NE(std::dynamic_pointer_cast<DynamicMessage>(type.GoalType().NewMessage()), nullptr);
  const DynamicAction action = type.NewAction();
  EXPECT_EQ(action.GetActionResult().Type().Name(), "demo/CountActionResult");
}

TEST_F(ActionTypes, GoalGettersFailWithTheirTexts) {
  DynamicActionGoal goal = Count().GoalType().NewGoalMessage();
  ASSERT_TRUE(goal.GetGoal());
  EXPECT_EQ((*goal.GetGoal())->GetDynamicType().Name(), "demo/CountGoal");
  ASSERT_TRUE(goal.GetGoalId());  // a fresh goal id is a GoalID message
  struct Case {
    const char* entry;
    Value value;
    bool erase;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"goal", {}, true, "no element 'goal' in data map"},
      {"goal_id", {}, true, "no element 'goal_id' in data map"},
      {"header", {}, true, "no element 'header' in data map"},
      {"goal", std::string("x"), false, "unable to convert to *DynamicMessage"},
      {"header", std::int32_t{1}, false, "unable to convert to *DynamicMessage"},
      {"goal_id", std::string("x"), false, "unable to convert to *DynamicActionGoalID"},
      // A message of another type is no goal id either.
      {"goal_id", NewDynamicMessageTypeLiteral("std_msgs/Header")->NewDynamicMessage(), false,
       "unable to convert to *DynamicActionGoalID"},
  };
  for (const Case& c : cases) {
    DynamicActionGoal g = Count().GoalType().NewGoalMessage();
    if (c.erase) {
      g.Data().erase(c.entry);
    } else {
      g.Data()[c.entry] = c.value;
    }
    std::string got;
    if (std::string(c.entry) == "goal") {
      got = g.GetGoal().error().what();
    } else if (std::string(c.entry) == "header") {
      got = g.GetHeader().error().what();
    } else {
      got = g.GetGoalId().error().what();
    }
    EXPECT_EQ(got, c.want) << c.entry;
  }
}

TEST_F(ActionTypes, WrappersSerializeAsTheirMessage) {
  DynamicActionGoal goal = Count().GoalType().NewGoalMessage();
  DynamicActionGoalID id = GoalIDType()->NewGoalIDMessage();
  id.SetID("n-1-2-3");
  id.SetStamp(Time(2, 3));
  goal.SetGoalId(id);
  std::get<std::shared_ptr<DynamicMessage>>(goal.Data()["goal"])->Data()["target"] = std::int32_t{7};
  std::string wrapped;
  std::string plain;
  ASSERT_TRUE(goal.Serialize(wrapped));
  ASSERT_TRUE(goal.Dynamic()->Serialize(plain));
  EXPECT_EQ(wrapped, plain);
  EXPECT_EQ(*goal.MarshalJSON(), *goal.Dynamic()->MarshalJSON());
  EXPECT_NE(goal.MarshalJSON()->find("\"target\":7"), std::string::npos);
  // Decoded as a plain message and converted back, the goal id is the same.
  std::shared_ptr<Message> decoded = Count().GoalType().NewMessage();
  ByteReader reader(plain);
  ASSERT_TRUE(decoded->Deserialize(reader));
  const DynamicActionGoal back = Count().GoalType().NewGoalMessageFromInterface(decoded);
  ASSERT_TRUE(back.GetGoalId());
  EXPECT_EQ(back.GetGoalId()->GetID(), "n-1-2-3");
  EXPECT_EQ(back.GetGoalId()->GetStamp(), Time(2, 3));
}

TEST_F(ActionTypes, StatusArrayConversion) {
  Result<DynamicActionStatusArrayType> arrayType = GoalStatusArrayType();
  ASSERT_TRUE(arrayType) << arrayType.error().what();
  std::shared_ptr<DynamicMessage> source = arrayType->NewDynamicMessage();
  MessageList list;
  for (const char* id : {"a", "b", "c"}) {
    DynamicActionStatus s = GoalStatusType()->NewStatusMessage();
    DynamicActionGoalID gid = GoalIDType()->NewGoalIDMessage();
    gid.SetID(id);
    gid.SetStamp(Time(5, 6));
    s.SetGoalID(gid);
    s.SetStatus(goal_status::ACTIVE);
    s.SetStatusText(std::string("t") + id);
    list.push_back(s.Dynamic());
  }
  source->Data()["status_list"] = list;
  const std::vector<DynamicActionStatus> got = arrayType->NewStatusArrayFromInterface(source).GetStatusArray();
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[2].GetGoalID().GetID(), "c");
  EXPECT_EQ(got[1].GetStatusText(), "tb");
  EXPECT_EQ(got[0].GetGoalID().GetStamp(), Time(5, 6));
  EXPECT_EQ(got[0].GetStatus(), goal_status::ACTIVE);
  EXPECT_NE(got[0].Dynamic(), list[0]);  // converted, not shared

  // No list (or a list of another kind) converts to an empty one; no
  // header keeps the zero header; no message at all gives a fresh array.
  source->Data().erase("status_list");
  source->Data().erase("header");
  const DynamicActionStatusArray empty = arrayType->NewStatusArrayFromInterface(source);
  EXPECT_TRUE(empty.GetStatusArray().empty());
  ASSERT_NE(empty.GetHeader(), nullptr);
  EXPECT_EQ(std::get<Time>(empty.GetHeader()->Data().at("stamp")), Time());
  source->Data()["status_list"] = std::string("x");
  EXPECT_TRUE(arrayType->NewStatusArrayFromInterface(source).GetStatusArray().empty());
  EXPECT_TRUE(arrayType->NewStatusArrayFromInterface(nullptr).GetStatusArray().empty());
}

TEST_F(ActionTypes, GettersOfEntriesOfAnotherKindGiveEmptyValues) {
  DynamicActionResult result = Count().ResultType().NewResultMessage();
  result.Data()["status"] = std::string("not a status");
  result.Data()["result"] = std::int32_t{3};
  EXPECT_EQ(result.GetResult(), nullptr);
  EXPECT_EQ(result.GetStatus().GetStatus(), 0);
  EXPECT_EQ(result.GetStatus().GetGoalID().GetID(), "");
  // A feedback whose status entries are of other kinds converts without
  // them.
  std::shared_ptr<DynamicMessage> raw = Count().FeedbackType().NewDynamicMessage();
  std::get<std::shared_ptr<DynamicMessage>>(raw->Data()["status"])->Data()["goal_id"] = std::uint8_t{1};
  std::get<std::shared_ptr<DynamicMessage>>(raw->Data()["status"])->Data()["status"] = std::string("x");
  const DynamicActionFeedback fb = Count().FeedbackType().NewFeedbackMessageFromInterface(raw);
  EXPECT_EQ(fb.GetStatus().GetGoalID().GetID(), "");
  EXPECT_EQ(fb.GetStatus().GetStatus(), 0);
  EXPECT_NE(fb.GetFeedback(), nullptr);
}

TEST_F(ActionTypes, ActionHeaderIsStampedNow) {
  const Time before = Now();
  std::shared_ptr<DynamicMessage> header = NewActionHeader();
  ASSERT_NE(header, nullptr);
  EXPECT_GE(std::get<Time>(header->Data().at("stamp")).Cmp(before), 0);
  EXPECT_EQ(std::get<std::uint32_t>(header->Data().at("seq")), 0U);
  EXPECT_EQ(std::get<std::string>(header->Data().at("frame_id")), "");
}

// The state machine's table, cell by cell: "E" an invalid transition,
// otherwise the states entered in order.
TEST(ClientStateMachine, TransitionTable) {
  using enum CommState;
  const char* E = "E";
  struct Row {
    CommState state;
    std::vector<std::string> cells;  // PENDING .. RECALLED
  };
  const std::vector<Row> rows = {
      {WAITING_FOR_GOAL_ACK,
       {"PENDING", "ACTIVE", "ACTIVE PREEMPTING WAITING_FOR_RESULT", "ACTIVE WAITING_FOR_RESULT",
        "ACTIVE WAITING_FOR_RESULT", "PENDING WAITING_FOR_RESULT", "ACTIVE PREEMPTING", "PENDING RECALLING",
        "PENDING WAITING_FOR_RESULT"}},
      {PENDING,
       {"", "ACTIVE", "ACTIVE PREEMPTING WAITING_FOR_RESULT", "ACTIVE WAITING_FOR_RESULT", "ACTIVE WAITING_FOR_RESULT",
        "WAITING_FOR_RESULT", "ACTIVE PREEMPTING", "RECALLING", "RECALLING WAITING_FOR_RESULT"}},
      {ACTIVE, {E, "", "PREEMPTING WAITING_FOR_RESULT", "WAITING_FOR_RESULT", "WAITING_FOR_RESULT", E, "PREEMPTING", E, E}},
      {WAITING_FOR_RESULT, {E, "", "", "", "", "", E, E, ""}},
      {WAITING_FOR_CANCEL_ACK,
       {"", "", "PREEMPTING WAITING_FOR_RESULT", "PREEMPTING WAITING_FOR_RESULT", "PREEMPTING WAITING_FOR_RESULT",
        "WAITING_FOR_RESULT", "PREEMPTING", "RECALLING", "RECALLING WAITING_FOR_RESULT"}},
      {RECALLING,
       {E, E, "PREEMPTING WAITING_FOR_RESULT", "PREEMPTING WAITING_FOR_RESULT", "PREEMPTING WAITING_FOR_RESULT",
        "WAITING_FOR_RESULT", "PREEMPTING", "", "WAITING_FOR_RESULT"}},
      {PREEMPTING, {E, E, "WAITING_FOR_RESULT", "WAITING_FOR_RESULT", "WAITING_FOR_RESULT", E, "", E, E}},
      {DONE, {E, E, "", "", "", "", E, E, ""}},
  };
  for (const Row& row : rows) {
    for (std::uint8_t status = 0; status < 9; ++status) {
      Result<std::vector<CommState>> got = Transitions(row.state, status);
      const std::string& want = row.cells[status];
      if (want == E) {
        EXPECT_FALSE(got) << String(row.state) << " " << int(status);
        continue;
      }
      ASSERT_TRUE(got) << String(row.state) << " " << int(status) << ": " << got.error().what();
      std::string text;
      for (const CommState s : *got) {
        text += (text.empty() ? "" : " ") + String(s);
      }
      EXPECT_EQ(text, want) << String(row.state) << " " << int(status);
    }
    // LOST and beyond change nothing.
    EXPECT_TRUE(Transitions(row.state, goal_status::LOST)->empty());
    EXPECT_TRUE(Transitions(row.state, 200)->empty());
  }
  EXPECT_TRUE(Transitions(LOST, goal_status::PENDING)->empty());
  EXPECT_EQ(Transitions(ACTIVE, goal_status::PENDING).error().what(),
            std::string("invalid transition from Active to Pending"));
  EXPECT_EQ(Transitions(PREEMPTING, goal_status::RECALLED).error().what(),
            std::string("invalid transition from Preempting to Recalled"));
  EXPECT_EQ(Transitions(DONE, goal_status::PREEMPTING).error().what(),
            std::string("invalid transition from Done to Preempting"));
  EXPECT_EQ(String(static_cast<CommState>(42)), "UNKNOWN");
}

TEST(Callbacks, CalledByTheirDeclaredParameterCount) {
  int calls = 0;
  std::uint8_t seen = 0;
  const std::vector<CallbackArg> args = {std::uint8_t{3}, std::shared_ptr<Message>()};
  EXPECT_TRUE(Callback([&] { ++calls; }).Call(args));
  EXPECT_TRUE(Callback([&](std::uint8_t s) { seen = s; ++calls; }).Call(args));
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(Callback([&](std::uint8_t, const std::shared_ptr<Message>&) { ++calls; }).Call(args));
  const Callback three([&](std::uint8_t, const std::shared_ptr<Message>&, std::uint8_t) { ++calls; });
  EXPECT_EQ(three.Arity(), 3);
  EXPECT_FALSE(three.Call(args));
  // An argument of another kind calls nothing either.
  EXPECT_FALSE(Callback([&](const std::shared_ptr<Message>&) { ++calls; }).Call(args));
  EXPECT_FALSE(Callback().Call(args));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tarvo::ros
