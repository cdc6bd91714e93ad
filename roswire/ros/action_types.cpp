// The action types and the typed access to the actionlib entries of their
// wrapper messages.
#include "roswire/ros/action_types.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "roswire/msgdefs/context.h"
#include "roswire/ros/shared_context.h"

namespace tarvo::ros {
namespace {

// The entry's value of kind T, or null when it is absent or another kind.
template <class T>
const T* entry(const FieldMap& data, std::string_view name) {
  const auto it = data.find(name);
  return it == data.end() ? nullptr : std::get_if<T>(&it->second);
}

std::shared_ptr<DynamicMessage> messageEntry(const FieldMap& data, std::string_view name) {
  const auto* m = entry<std::shared_ptr<DynamicMessage>>(data, name);
  return m == nullptr ? nullptr : *m;
}

// A message of no type, for views on entries that hold no message.
std::shared_ptr<DynamicMessage> emptyMessage() { return std::make_shared<DynamicMessage>(DynamicMessageType()); }

template <class T>
Result<T> loadFixed(const char* name) {
  Result<DynamicMessageType> type = NewDynamicMessageTypeLiteral(name);
  if (!type) {
    return Fail(type.error());
  }
  return T(std::move(*type));
}

// A fresh message of the named fixed type, or, when it cannot be loaded,
// of the type the source message carries, so that the copy keeps its
// fields either way.
std::shared_ptr<DynamicMessage> freshFixed(const char* name, const DynamicMessage* source) {
  if (Result<DynamicMessageType> type = NewDynamicMessageTypeLiteral(name)) {
    return type->NewDynamicMessage();
  }
  return source != nullptr ? source->GetDynamicType().NewDynamicMessage() : emptyMessage();
}

// The goal id conversion: "stamp" and "id" copied into a new goal id.
std::shared_ptr<DynamicMessage> convertGoalID(const DynamicMessage* source) {
  std::shared_ptr<DynamicMessage> id = freshFixed(kGoalIDType, source);
  if (source != nullptr) {
    if (const Time* stamp = entry<Time>(source->Data(), "stamp")) {
      id->Data()["stamp"] = *stamp;
    }
    if (const std::string* text = entry<std::string>(source->Data(), "id")) {
      id->Data()["id"] = *text;
    }
  }
  return id;
}

// The goal status conversion: the goal id converted, "status" and "text"
// copied.
std::shared_ptr<DynamicMessage> convertStatus(const DynamicMessage* source) {
  std::shared_ptr<DynamicMessage> status = freshFixed(kGoalStatusType, source);
  if (source != nullptr) {
    status->Data()["goal_id"] = convertGoalID(messageEntry(source->Data(), "goal_id").get());
    if (const std::uint8_t* s = entry<std::uint8_t>(source->Data(), "status")) {
      status->Data()["status"] = *s;
    }
    if (const std::string* text = entry<std::string>(source->Data(), "text")) {
      status->Data()["text"] = *text;
    }
  }
  return status;
}

const DynamicMessage* asDynamic(const std::shared_ptr<Message>& source) {
  return dynamic_cast<const DynamicMessage*>(source.get());
}

// "header" and the named payload entry shared, when they are messages.
void shareMessages(const DynamicMessage& source, FieldMap& into, std::string_view payload) {
  for (const std::string_view name : {payload, std::string_view("header")}) {
    if (std::shared_ptr<DynamicMessage> m = messageEntry(source.Data(), name)) {
      into[std::string(name)] = std::move(m);
    }
  }
}

}  // namespace

std::string DynamicActionGoalID::GetID() const {
  const std::string* id = entry<std::string>(msg_->Data(), "id");
  return id == nullptr ? std::string() : *id;
}
void DynamicActionGoalID::SetID(std::string id) { msg_->Data()["id"] = std::move(id); }
Time DynamicActionGoalID::GetStamp() const {
  const Time* stamp = entry<Time>(msg_->Data(), "stamp");
  return stamp == nullptr ? Time() : *stamp;
}
void DynamicActionGoalID::SetStamp(Time stamp) { msg_->Data()["stamp"] = stamp; }

DynamicActionGoalID DynamicActionStatus::GetGoalID() const {
  std::shared_ptr<DynamicMessage> id = messageEntry(msg_->Data(), "goal_id");
  return DynamicActionGoalID(id != nullptr ? std::move(id) : emptyMessage());
}
void DynamicActionStatus::SetGoalID(const DynamicActionGoalID& id) { msg_->Data()["goal_id"] = id.Dynamic(); }
std::uint8_t DynamicActionStatus::GetStatus() const {
  const std::uint8_t* status = entry<std::uint8_t>(msg_->Data(), "status");
  return status == nullptr ? 0 : *status;
}
void DynamicActionStatus::SetStatus(std::uint8_t status) { msg_->Data()["status"] = status; }
std::string DynamicActionStatus::GetStatusText() const {
  const std::string* text = entry<std::string>(msg_->Data(), "text");
  return text == nullptr ? std::string() : *text;
}
void DynamicActionStatus::SetStatusText(std::string text) { msg_->Data()["text"] = std::move(text); }

std::shared_ptr<DynamicMessage> DynamicActionStatusArray::GetHeader() const {
  return messageEntry(msg_->Data(), "header");
}
void DynamicActionStatusArray::SetHeader(std::shared_ptr<DynamicMessage> header) {
  msg_->Data()["header"] = std::move(header);
}
std::vector<DynamicActionStatus> DynamicActionStatusArray::GetStatusArray() const {
  std::vector<DynamicActionStatus> out;
  if (const MessageList* list = entry<MessageList>(msg_->Data(), "status_list")) {
    out.reserve(list->size());
    for (const std::shared_ptr<DynamicMessage>& m : *list) {
      out.emplace_back(m != nullptr ? m : emptyMessage());
    }
  }
  return out;
}
void DynamicActionStatusArray::SetStatusArray(const std::vector<DynamicActionStatus>& statuses) {
  MessageList list;
  list.reserve(statuses.size());
  for (const DynamicActionStatus& s : statuses) {
    list.push_back(s.Dynamic());
  }
  msg_->Data()["status_list"] = std::move(list);
}

namespace {
Result<std::shared_ptr<DynamicMessage>> messageGetter(const FieldMap& data, std::string_view name) {
  const auto it = data.find(name);
  if (it == data.end()) {
    return Fail("no element '{}' in data map", name);
  }
  const auto* m = std::get_if<std::shared_ptr<DynamicMessage>>(&it->second);
  if (m == nullptr || *m == nullptr) {
    return Fail("unable to convert to *DynamicMessage");
  }
  return *m;
}
}  // namespace

Result<std::shared_ptr<DynamicMessage>> DynamicActionGoal::GetGoal() const { return messageGetter(msg_->Data(), "goal"); }
Result<std::shared_ptr<DynamicMessage>> DynamicActionGoal::GetHeader() const {
  return messageGetter(msg_->Data(), "header");
}
Result<DynamicActionGoalID> DynamicActionGoal::GetGoalId() const {
  const auto it = msg_->Data().find("goal_id");
  if (it == msg_->Data().end()) {
    return Fail("no element 'goal_id' in data map");
  }
  const auto* m = std::get_if<std::shared_ptr<DynamicMessage>>(&it->second);
  if (m == nullptr || *m == nullptr || (*m)->GetDynamicType().Name() != kGoalIDType) {
    return Fail("unable to convert to *DynamicActionGoalID");
  }
  return DynamicActionGoalID(*m);
}
void DynamicActionGoal::SetGoal(std::shared_ptr<DynamicMessage> goal) { msg_->Data()["goal"] = std::move(goal); }
void DynamicActionGoal::SetGoalId(const DynamicActionGoalID& id) { msg_->Data()["goal_id"] = id.Dynamic(); }
void DynamicActionGoal::SetHeader(std::shared_ptr<DynamicMessage> header) {
  msg_->Data()["header"] = std::move(header);
}

std::shared_ptr<DynamicMessage> DynamicActionFeedback::GetFeedback() const {
  return messageEntry(msg_->Data(), "feedback");
}
void DynamicActionFeedback::SetFeedback(std::shared_ptr<DynamicMessage> feedback) {
  msg_->Data()["feedback"] = std::move(feedback);
}
DynamicActionStatus DynamicActionFeedback::GetStatus() const {
  std::shared_ptr<DynamicMessage> s = messageEntry(msg_->Data(), "status");
  return DynamicActionStatus(s != nullptr ? std::move(s) : emptyMessage());
}
void DynamicActionFeedback::SetStatus(const DynamicActionStatus& status) { msg_->Data()["status"] = status.Dynamic(); }
std::shared_ptr<DynamicMessage> DynamicActionFeedback::GetHeader() const {
  return messageEntry(msg_->Data(), "header");
}
void DynamicActionFeedback::SetHeader(std::shared_ptr<DynamicMessage> header) {
  msg_->Data()["header"] = std::move(header);
}

std::shared_ptr<DynamicMessage> DynamicActionResult::GetResult() const { return messageEntry(msg_->Data(), "result"); }
void DynamicActionResult::SetResult(std::shared_ptr<DynamicMessage> result) {
  msg_->Data()["result"] = std::move(result);
}
DynamicActionStatus DynamicActionResult::GetStatus() const {
  std::shared_ptr<DynamicMessage> s = messageEntry(msg_->Data(), "status");
  return DynamicActionStatus(s != nullptr ? std::move(s) : emptyMessage());
}
void DynamicActionResult::SetStatus(const DynamicActionStatus& status) { msg_->Data()["status"] = status.Dynamic(); }
std::shared_ptr<DynamicMessage> DynamicActionResult::GetHeader() const { return messageEntry(msg_->Data(), "header"); }
void DynamicActionResult::SetHeader(std::shared_ptr<DynamicMessage> header) {
  msg_->Data()["header"] = std::move(header);
}

DynamicActionGoal DynamicActionGoalType::NewGoalMessageFromInterface(const std::shared_ptr<Message>& source) const {
  DynamicActionGoal goal = NewGoalMessage();
  if (const DynamicMessage* src = asDynamic(source)) {
    goal.Data()["goal_id"] = convertGoalID(messageEntry(src->Data(), "goal_id").get());
    shareMessages(*src, goal.Data(), "goal");
  }
  return goal;
}

DynamicActionFeedback DynamicActionFeedbackType::NewFeedbackMessageFromInterface(
    const std::shared_ptr<Message>& source) const {
  DynamicActionFeedback feedback = NewFeedbackMessage();
  if (const DynamicMessage* src = asDynamic(source)) {
    shareMessages(*src, feedback.Data(), "feedback");
    feedback.Data()["status"] = convertStatus(messageEntry(src->Data(), "status").get());
  }
  return feedback;
}

DynamicActionResult DynamicActionResultType::NewResultMessageFromInterface(
    const std::shared_ptr<Message>& source) const {
  DynamicActionResult result = NewResultMessage();
  if (const DynamicMessage* src = asDynamic(source)) {
    shareMessages(*src, result.Data(), "result");
    result.Data()["status"] = convertStatus(messageEntry(src->Data(), "status").get());
  }
  return result;
}

DynamicActionGoalID DynamicActionGoalIDType::NewGoalIDMessageFromInterface(
    const std::shared_ptr<Message>& source) const {
  DynamicActionGoalID id = NewGoalIDMessage();
  if (const DynamicMessage* src = asDynamic(source)) {
    if (const Time* stamp = entry<Time>(src->Data(), "stamp")) {
      id.SetStamp(*stamp);
    }
    if (const std::string* text = entry<std::string>(src->Data(), "id")) {
      id.SetID(*text);
    }
  }
  return id;
}

DynamicActionStatusArray DynamicActionStatusArrayType::NewStatusArrayFromInterface(
    const std::shared_ptr<Message>& source) const {
  DynamicActionStatusArray array = NewStatusArrayMessage();
  MessageList statuses;
  if (const DynamicMessage* src = asDynamic(source)) {
    if (const MessageList* list = entry<MessageList>(src->Data(), "status_list")) {
      statuses.reserve(list->size());
      for (const std::shared_ptr<DynamicMessage>& s : *list) {
        statuses.push_back(convertStatus(s.get()));
      }
    }
    if (std::shared_ptr<DynamicMessage> header = messageEntry(src->Data(), "header")) {
      array.SetHeader(std::move(header));
    }
  }
  array.Data()["status_list"] = std::move(statuses);
  return array;
}

Result<DynamicActionGoalIDType> GoalIDType() { return loadFixed<DynamicActionGoalIDType>(kGoalIDType); }
Result<DynamicActionStatusType> GoalStatusType() { return loadFixed<DynamicActionStatusType>(kGoalStatusType); }
Result<DynamicActionStatusArrayType> GoalStatusArrayType() {
  return loadFixed<DynamicActionStatusArrayType>(kGoalStatusArrayType);
}

DynamicAction DynamicActionType::NewAction() const {
  return DynamicAction{goalType_.NewGoalMessage(), feedbackType_.NewFeedbackMessage(), resultType_.NewResultMessage()};
}

Result<DynamicActionType> newDynamicActionTypeNested(std::string_view type_name, std::string_view package_name) {
  DynamicActionType type;
  std::shared_ptr<msgdefs::PkgContext> ctx = SharedPkgContext();
  std::string full(type_name);
  if (const auto actions = ctx->GetActions(); actions->find(type_name) == actions->end() && !package_name.empty()) {
    full = std::string(package_name) + "/" + std::string(type_name);
  }
  Result<std::shared_ptr<const msgdefs::ActionSpec>> spec = ctx->LoadAction(full);
  if (!spec) {
    return Fail(spec.error());
  }
  type.name_ = (*spec)->ShortName;
  type.md5sum_ = (*spec)->MD5Sum;
  type.text_ = (*spec)->Text;
  Result<DynamicMessageType> goal = NewDynamicMessageTypeFromSpec((*spec)->ActionGoal);
  if (!goal) {
    return Fail(goal.error());
  }
  Result<DynamicMessageType> feedback = NewDynamicMessageTypeFromSpec((*spec)->ActionFeedback);
  if (!feedback) {
    return Fail(feedback.error());
  }
  Result<DynamicMessageType> result = NewDynamicMessageTypeFromSpec((*spec)->ActionResult);
  if (!result) {
    return Fail(result.error());
  }
  type.goalType_ = DynamicActionGoalType(std::move(*goal));
  type.feedbackType_ = DynamicActionFeedbackType(std::move(*feedback));
  type.resultType_ = DynamicActionResultType(std::move(*result));
  return type;
}

std::shared_ptr<DynamicMessage> NewActionHeader() {
  Result<DynamicMessageType> type = NewDynamicMessageTypeLiteral(kHeaderType);
  if (!type) {
    return nullptr;
  }
  std::shared_ptr<DynamicMessage> header = type->NewDynamicMessage();
  header->Data()["stamp"] = Now();
  return header;
}

}  // namespace tarvo::ros
