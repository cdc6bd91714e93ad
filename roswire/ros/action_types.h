// Action types built at run time from ".action" definitions, and typed
// access to the actionlib records inside the dynamic messages that travel
// on an action's topics: goal wrappers, feedback and result wrappers, goal
// ids, goal statuses and status arrays.
//
//   Result<ros::DynamicActionType> type = ros::newDynamicActionTypeNested("move_base_msgs/MoveBase", "");
//   ros::DynamicActionGoal goal = type->GoalType().NewGoalMessage();
//   Result<std::shared_ptr<ros::DynamicMessage>> body = goal.GetGoal();   // the MoveBaseGoal
//
// A wrapper message is a view on one DynamicMessage, which it shares: it
// serializes, deserializes and converts to JSON exactly as that message,
// and a wrapper stored in a field map is stored as its message. The types
// hold their wrapper message types; once built they are only read and may
// be shared between threads. A wrapper is not locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/error.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/time.h"

namespace tarvo::ros {

inline constexpr const char* kGoalIDType = "actionlib_msgs/GoalID";
inline constexpr const char* kGoalStatusType = "actionlib_msgs/GoalStatus";
inline constexpr const char* kGoalStatusArrayType = "actionlib_msgs/GoalStatusArray";
inline constexpr const char* kHeaderType = "std_msgs/Header";

// The part every wrapper message shares: the message it views, and the
// Message operations passed on to it.
class ActionMessage : public Message {
 public:
  explicit ActionMessage(std::shared_ptr<DynamicMessage> msg) : msg_(std::move(msg)) {}

  const MessageType& Type() const override { return msg_->Type(); }
  Status Serialize(std::string& out) const override { return msg_->Serialize(out); }
  Status Deserialize(ByteReader& reader) override { return msg_->Deserialize(reader); }
  Result<std::string> MarshalJSON() const { return msg_->MarshalJSON(); }
  Status UnmarshalJSON(std::string_view text) { return msg_->UnmarshalJSON(text); }
  std::string String() const { return msg_->String(); }
  FieldMap& Data() { return msg_->Data(); }
  const FieldMap& Data() const { return msg_->Data(); }
  const DynamicMessageType& GetDynamicType() const { return msg_->GetDynamicType(); }
  // The viewed message itself.
  const std::shared_ptr<DynamicMessage>& Dynamic() const { return msg_; }

 protected:
  std::shared_ptr<DynamicMessage> msg_;
};

// "actionlib_msgs/GoalID": "stamp" and "id".
class DynamicActionGoalID final : public ActionMessage {
 public:
  using ActionMessage::ActionMessage;
  // Empty when the entry holds something else.
  std::string GetID() const;
  void SetID(std::string id);
  // Zero when the entry holds something else.
  Time GetStamp() const;
  void SetStamp(Time stamp);
};

// "actionlib_msgs/GoalStatus": "goal_id", "status" and "text".
class DynamicActionStatus final : public ActionMessage {
 public:
  using ActionMessage::ActionMessage;
  // A view on the stored goal id; an empty goal id of no type when the
  // entry holds no message.
  DynamicActionGoalID GetGoalID() const;
  void SetGoalID(const DynamicActionGoalID& id);
  std::uint8_t GetStatus() const;
  void SetStatus(std::uint8_t status);
  std::string GetStatusText() const;
  void SetStatusText(std::string text);
};

// "actionlib_msgs/GoalStatusArray": "header" and "status_list".
class DynamicActionStatusArray final : public ActionMessage {
 public:
  using ActionMessage::ActionMessage;
  // Null when the entry holds no message.
  std::shared_ptr<DynamicMessage> GetHeader() const;
  void SetHeader(std::shared_ptr<DynamicMessage> header);
  // Empty when the entry holds no list of messages.
  std::vector<DynamicActionStatus> GetStatusArray() const;
  void SetStatusArray(const std::vector<DynamicActionStatus>& statuses);
};

// An ActionGoal wrapper: "header", "goal_id" and "goal".
class DynamicActionGoal final : public ActionMessage {
 public:
  using ActionMessage::ActionMessage;
  // These three fail with "no element '<entry>' in data map" when the entry
  // is absent, and with "unable to convert to *DynamicMessage" (goal,
  // header) or "unable to convert to *DynamicActionGoalID" (a goal id that
  // is no "actionlib_msgs/GoalID" message) when it holds another kind.
  Result<std::shared_ptr<DynamicMessage>> GetGoal() const;
  Result<DynamicActionGoalID> GetGoalId() const;
  Result<std::shared_ptr<DynamicMessage>> GetHeader() const;
  void SetGoal(std::shared_ptr<DynamicMessage> goal);
  void SetGoalId(const DynamicActionGoalID& id);
  void SetHeader(std::shared_ptr<DynamicMessage> header);
};

// An ActionFeedback wrapper: "header", "status" and "feedback". The
// getters give null (or an empty status) for an entry of another kind.
class DynamicActionFeedback final : public ActionMessage {
 public:
  using ActionMessage::ActionMessage;
  std::shared_ptr<DynamicMessage> GetFeedback() const;
  void SetFeedback(std::shared_ptr<DynamicMessage> feedback);
  DynamicActionStatus GetStatus() const;
  void SetStatus(const DynamicActionStatus& status);
  std::shared_ptr<DynamicMessage> GetHeader() const;
  void SetHeader(std::shared_ptr<DynamicMessage> header);
};

// An ActionResult wrapper: "header", "status" and "result".
class DynamicActionResult final : public ActionMessage {
 public:
  using ActionMessage::ActionMessage;
  std::shared_ptr<DynamicMessage> GetResult() const;
  void SetResult(std::shared_ptr<DynamicMessage> result);
  DynamicActionStatus GetStatus() const;
  void SetStatus(const DynamicActionStatus& status);
  std::shared_ptr<DynamicMessage> GetHeader() const;
  void SetHeader(std::shared_ptr<DynamicMessage> header);
};

// A wrapper message type: one dynamic message type, its operations
// unchanged (NewMessage still gives a plain DynamicMessage), and the
// constructor of its wrapper message W.
template <class W>
class DynamicActionMessageType : public MessageType {
 public:
  DynamicActionMessageType() = default;
  explicit DynamicActionMessageType(DynamicMessageType type) : type_(std::move(type)) {}

  std::string MD5Sum() const override { return type_.MD5Sum(); }
  std::string Name() const override { return type_.Name(); }
  std::shared_ptr<Message> NewMessage() const override { return type_.NewMessage(); }
  std::string Text() const override { return type_.Text(); }
  std::shared_ptr<DynamicMessage> NewDynamicMessage() const { return type_.NewDynamicMessage(); }
  Result<std::string> GenerateJSONSchema(std::string_view prefix, std::string_view name) const {
    return type_.GenerateJSONSchema(prefix, name);
  }
  const DynamicMessageType& Dynamic() const { return type_; }

  // A new wrapper over a fresh message, every field at zero.
  W NewWrapper() const { return W(type_.NewDynamicMessage()); }

 private:
  DynamicMessageType type_;
};

class DynamicActionGoalType final : public DynamicActionMessageType<DynamicActionGoal> {
 public:
  using DynamicActionMessageType::DynamicActionMessageType;
  DynamicActionGoal NewGoalMessage() const { return NewWrapper(); }
  // The source must be a DynamicMessage of the wrapper's form: its
  // "goal_id" is copied as a goal id, "goal" and "header" are shared. An
  // entry of another kind leaves the fresh one's zero value.
  DynamicActionGoal NewGoalMessageFromInterface(const std::shared_ptr<Message>& source) const;
};

class DynamicActionFeedbackType final : public DynamicActionMessageType<DynamicActionFeedback> {
 public:
  using DynamicActionMessageType::DynamicActionMessageType;
  DynamicActionFeedback NewFeedbackMessage() const { return NewWrapper(); }
  DynamicActionFeedback NewFeedbackMessageFromInterface(const std::shared_ptr<Message>& source) const;
};

class DynamicActionResultType final : public DynamicActionMessageType<DynamicActionResult> {
 public:
  using DynamicActionMessageType::DynamicActionMessageType;
  DynamicActionResult NewResultMessage() const { return NewWrapper(); }
  DynamicActionResult NewResultMessageFromInterface(const std::shared_ptr<Message>& source) const;
};

class DynamicActionGoalIDType final : public DynamicActionMessageType<DynamicActionGoalID> {
 public:
  using DynamicActionMessageType::DynamicActionMessageType;
  DynamicActionGoalID NewGoalIDMessage() const { return NewWrapper(); }
  // "stamp" and "id" copied from a DynamicMessage source.
  DynamicActionGoalID NewGoalIDMessageFromInterface(const std::shared_ptr<Message>& source) const;
};

class DynamicActionStatusType final : public DynamicActionMessageType<DynamicActionStatus> {
 public:
  using DynamicActionMessageType::DynamicActionMessageType;
  DynamicActionStatus NewStatusMessage() const { return NewWrapper(); }
};

class DynamicActionStatusArrayType final : public DynamicActionMessageType<DynamicActionStatusArray> {
 public:
  using DynamicActionMessageType::DynamicActionMessageType;
  DynamicActionStatusArray NewStatusArrayMessage() const { return NewWrapper(); }
  // Every status of the source's "status_list" converted in order (an
  // absent entry or one of another kind gives an empty list); the source's
  // "header" when it is a message.
  DynamicActionStatusArray NewStatusArrayFromInterface(const std::shared_ptr<Message>& source) const;
};

// The fixed actionlib types, loaded by name from the shared context.
Result<DynamicActionGoalIDType> GoalIDType();
Result<DynamicActionStatusType> GoalStatusType();
Result<DynamicActionStatusArrayType> GoalStatusArrayType();

// One action's goal, feedback and result wrappers together.
struct DynamicAction {
  DynamicActionGoal Goal;
  DynamicActionFeedback Feedback;
  DynamicActionResult Result;

  const DynamicActionGoal& GetActionGoal() const { return Goal; }
  const DynamicActionFeedback& GetActionFeedback() const { return Feedback; }
  const DynamicActionResult& GetActionResult() const { return Result; }
};

// The run-time type of one action; immutable once built.
class DynamicActionType {
 public:
  // The short name (without the package).
  const std::string& Name() const { return name_; }
  const std::string& MD5Sum() const { return md5sum_; }
  const std::string& Text() const { return text_; }
  const DynamicActionGoalType& GoalType() const { return goalType_; }
  const DynamicActionFeedbackType& FeedbackType() const { return feedbackType_; }
  const DynamicActionResultType& ResultType() const { return resultType_; }
  DynamicAction NewAction() const;

 private:
  friend Result<DynamicActionType> newDynamicActionTypeNested(std::string_view, std::string_view);
  DynamicActionType() = default;

  std::string name_;
  std::string md5sum_;
  std::string text_;
  DynamicActionGoalType goalType_;
  DynamicActionFeedbackType feedbackType_;
  DynamicActionResultType resultType_;
};

// The action type of a definition name: a name the registry of loaded
// actions holds is loaded as it stands, otherwise "package/name" when a
// package is given, else the name. The loader's errors come back unchanged.
Result<DynamicActionType> newDynamicActionTypeNested(std::string_view type_name, std::string_view package_name);

// A new "std_msgs/Header" stamped now; null when the type cannot be loaded.
std::shared_ptr<DynamicMessage> NewActionHeader();

}  // namespace tarvo::ros
