// Goal handles and the client state machine of the ROS action protocol.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "roswire/ros/action_client.h"

namespace tarvo::ros {

// The state of one goal: its communication state, the latest status the
// server gave for it and its result once one came.
struct clientStateMachine {
  // Shared by readers and taken exclusively by writers. It covers one read or one assignment at a
  // time and is free again before a transition callback runs, so the callback can ask the handle
  // for its state without deadlock.
  core::SharedMutex mu;
  CommState state TARVO_GUARDED_BY(mu) = CommState::WAITING_FOR_GOAL_ACK;
  std::uint8_t status TARVO_GUARDED_BY(mu) = goal_status::PENDING;
  std::string statusText TARVO_GUARDED_BY(mu);
  // Stays empty until updateResult stores a result. A goal that was marked as lost reaches DONE
  // with this still empty, which is why GetResult checks it for itself.
  std::optional<DynamicActionResult> result TARVO_GUARDED_BY(mu);

  CommState getState() {
    const core::ReaderLock lock(mu);
    return state;
  }
  void setState(CommState s) {
    const core::WriterLock lock(mu);
    state = s;
  }
  // Sets both under one lock, so whoever holds mu sees a text that belongs to the status beside
  // it.
  void setGoalStatus(std::uint8_t s, std::string text) {
    const core::WriterLock lock(mu);
    status = s;
    statusText = std::move(text);
  }
  // Changes the status alone: the communication state and the last status text stay. updateStatus
  // moves the state to DONE right after.
  void setAsLost() {
    const core::WriterLock lock(mu);
    status = goal_status::LOST;
  }
};

std::string String(CommState state) {
  switch (state) {
    case CommState::WAITING_FOR_GOAL_ACK: return "WAITING_FOR_GOAL_ACK";
    case CommState::PENDING: return "PENDING";
    case CommState::ACTIVE: return "ACTIVE";
    case CommState::WAITING_FOR_RESULT: return "WAITING_FOR_RESULT";
    case CommState::WAITING_FOR_CANCEL_ACK: return "WAITING_FOR_CANCEL_ACK";
    case CommState::RECALLING: return "RECALLING";
    case CommState::PREEMPTING: return "PREEMPTING";
    case CommState::DONE: return "DONE";
    case CommState::LOST: return "LOST";
  }
  // Reached for a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum switches can point out a state added without a name.
  return "UNKNOWN";
}

namespace {

using enum CommState;

// The names the transition errors use.
const char* stateWord(CommState s) {
  // The five states named here are the ones whose table rows hold an invalid cell. The other rows
  // accept each status of the table, so their states do not turn up in a transition error.
  switch (s) {
    case ACTIVE: return "Active";
    case WAITING_FOR_RESULT: return "WaitingForResult";
    case RECALLING: return "Recalling";
    case PREEMPTING: return "Preempting";
    case DONE: return "Done";
    default: return "Unknown";
  }
}
// PREEMPTED, SUCCEEDED and ABORTED have no word because no row of the table marks them invalid.
const char* statusWord(std::uint8_t s) {
  switch (s) {
    case goal_status::PENDING: return "Pending";
    case goal_status::ACTIVE: return "Active";
    case goal_status::REJECTED: return "Rejected";
    case goal_status::PREEMPTING: return "Preempting";
    case goal_status::RECALLING: return "Recalling";
    case goal_status::RECALLED: return "Recalled";
    default: return "Unknown";
  }
}

// One cell: the states to enter, or an invalid transition.
struct Cell {
  // False with an empty list means that the status is fine and calls for no move, which is
  // different from an invalid transition.
  bool invalid = false;
  std::vector<CommState> states;
};
const Cell E{true, {}};
Cell S(std::vector<CommState> states) { return Cell{false, std::move(states)}; }

// Rows by state (WAITING_FOR_GOAL_ACK to DONE), columns by status
// (PENDING to RECALLED).
const std::vector<std::vector<Cell>>& table() {
  // Built on the first call and then shared. The cells are found by the numeric values of state
  // and status, so reordering either enumeration means reordering the table. A cell lists
  // intermediate states too: a goal in WAITING_FOR_GOAL_ACK whose first status is PREEMPTED passes
  // through ACTIVE, PREEMPTING and WAITING_FOR_RESULT, and the callback hears of each.
  static const std::vector<std::vector<Cell>> t = {
      // WAITING_FOR_GOAL_ACK
      {S({PENDING}), S({ACTIVE}), S({ACTIVE, PREEMPTING, WAITING_FOR_RESULT}), S({ACTIVE, WAITING_FOR_RESULT}),
       S({ACTIVE, WAITING_FOR_RESULT}), S({PENDING, WAITING_FOR_RESULT}), S({ACTIVE, PREEMPTING}),
       S({PENDING, RECALLING}), S({PENDING, WAITING_FOR_RESULT})},
      // PENDING
      {S({}), S({ACTIVE}), S({ACTIVE, PREEMPTING, WAITING_FOR_RESULT}), S({ACTIVE, WAITING_FOR_RESULT}),
       S({ACTIVE, WAITING_FOR_RESULT}), S({WAITING_FOR_RESULT}), S({ACTIVE, PREEMPTING}), S({RECALLING}),
       S({RECALLING, WAITING_FOR_RESULT})},
      // ACTIVE
      {E, S({}), S({PREEMPTING, WAITING_FOR_RESULT}), S({WAITING_FOR_RESULT}), S({WAITING_FOR_RESULT}), E,
       S({PREEMPTING}), E, E},
      // WAITING_FOR_RESULT
      {E, S({}), S({}), S({}), S({}), S({}), E, E, S({})},
      // WAITING_FOR_CANCEL_ACK
      {S({}), S({}), S({PREEMPTING, WAITING_FOR_RESULT}), S({PREEMPTING, WAITING_FOR_RESULT}),
       S({PREEMPTING, WAITING_FOR_RESULT}), S({WAITING_FOR_RESULT}), S({PREEMPTING}), S({RECALLING}),
       S({RECALLING, WAITING_FOR_RESULT})},
      // RECALLING
      {E, E, S({PREEMPTING, WAITING_FOR_RESULT}), S({PREEMPTING, WAITING_FOR_RESULT}),
       S({PREEMPTING, WAITING_FOR_RESULT}), S({WAITING_FOR_RESULT}), S({PREEMPTING}), S({}), S({WAITING_FOR_RESULT})},
      // PREEMPTING
      {E, E, S({WAITING_FOR_RESULT}), S({WAITING_FOR_RESULT}), S({WAITING_FOR_RESULT}), E, S({}), E, E},
      // DONE
      {E, E, S({}), S({}), S({}), S({}), E, E, S({})},
  };
  return t;
}

}  // namespace

// Looks up the path and changes nothing; the caller enters the states in the order given.
Result<std::vector<CommState>> Transitions(CommState state, std::uint8_t status) {
  const auto row = static_cast<std::size_t>(state);
  // Keeps the index inside the table: it has no column for the LOST status and no row for the LOST
  // state. Both give an empty path instead of an error.
  if (status >= goal_status::LOST || row >= table().size()) {
    return std::vector<CommState>{};
  }
  const Cell& cell = table()[row][status];
  if (cell.invalid) {
    return Fail("invalid transition from {} to {}", stateWord(state), statusWord(status));
  }
  return cell.states;
}

// The client is kept as a plain pointer and is not owned, so it has to be alive whenever Cancel,
// Resend or a Shutdown that removes the handler uses it. The new machine starts in
// WAITING_FOR_GOAL_ACK with status PENDING.
clientGoalHandler::clientGoalHandler(defaultActionClient* client, DynamicActionGoal goal, std::string id,
                                     Callback transitionCb, Callback feedbackCb, logging::Logger log)
    : actionClient_(client),
      stateMachine_(std::make_shared<clientStateMachine>()),
      actionGoal_(std::move(goal)),
      actionGoalID_(std::move(id)),
      transitionCb_(std::move(transitionCb)),
      feedbackCb_(std::move(feedbackCb)),
      logger_(std::move(log)) {}

clientGoalHandler::~clientGoalHandler() = default;

// Hands out a shared copy, so a Shutdown on another thread cannot destroy the machine under a
// method that is using it. Null means the handle was shut down, and each caller tests for that.
std::shared_ptr<clientStateMachine> clientGoalHandler::machine() {
  const core::MutexLock lock(machineMu_);
  return stateMachine_;
}

void clientGoalHandler::transitionTo(const std::shared_ptr<clientStateMachine>& sm, CommState state) {
  sm->setState(state);
  // Called without any lock of the machine's; a callback that declares
  // more than the handle is not called.
  if (transitionCb_.Arity() <= 1) {
    // shared_from_this needs a shared_ptr that already owns the handler, so no transition may be
    // made from the constructor.
    transitionCb_.Call({std::static_pointer_cast<ClientGoalHandler>(shared_from_this())});
  }
}

void clientGoalHandler::Shutdown(bool removeFromClient) {
  {
    // Only the pointer is dropped under the lock. The lock is released before the client is
    // called, so the client is not entered with machineMu_ held.
    const core::MutexLock lock(machineMu_);
    stateMachine_.reset();
  }
  if (removeFromClient) {
    actionClient_->DeleteGoalHandler(this);
  }
}

// Finds this goal in the server's list and walks the states its status implies. Statuses of other
// goals are skipped, and a shut down or finished goal ignores the list.
Status clientGoalHandler::updateStatus(const DynamicActionStatusArray& array) {
  const std::shared_ptr<clientStateMachine> sm = machine();
  if (sm == nullptr) {
    return {};
  }
  const CommState state = sm->getState();
  if (state == DONE) {
    return {};
  }
  for (const DynamicActionStatus& status : array.GetStatusArray()) {
    if (status.GetGoalID().GetID() != actionGoalID_) {
      continue;
    }
    const std::uint8_t s = status.GetStatus();
    // Stored before the transitions, so a callback that asks for the goal status during them gets
    // the new one.
    sm->setGoalStatus(s, status.GetStatusText());
    Result<std::vector<CommState>> next = Transitions(state, s);
    if (!next) {
      return Fail("error getting transitions: {}", next.error().what());
    }
    // The path was computed from the state read at the start and is walked in full, with one
    // callback for each state. From PENDING, a status of SUCCEEDED gives ACTIVE and then
    // WAITING_FOR_RESULT.
    for (const CommState to : *next) {
      transitionTo(sm, to);
    }
    return {};
  }
  // The goal was not in the list. That is normal before the server has acknowledged it and while
  // its result is on the way; in the remaining states the server no longer knows the goal, so it
  // ends as lost.
  if (state != WAITING_FOR_GOAL_ACK && state != WAITING_FOR_RESULT) {
    logger_.warn("transitioning goal with actionGoalID to `Lost`", {{"actionGoalID", actionGoalID_}});
    sm->setAsLost();
    transitionTo(sm, DONE);
  }
  return {};
}

Status clientGoalHandler::updateResult(const DynamicActionResult& result) {
  const DynamicActionStatus status = result.GetStatus();
  if (status.GetGoalID().GetID() != actionGoalID_) {
    return {};
  }
  const std::shared_ptr<clientStateMachine> sm = machine();
  if (sm == nullptr) {
    return {};
  }
  const CommState state = sm->getState();
  {
    // Status, text and result are stored together and before any transition, so a callback told of
    // DONE can already fetch the result.
    const core::WriterLock lock(sm->mu);
    sm->status = status.GetStatus();
    sm->statusText = status.GetStatusText();
    sm->result = result;
  }
  // Relies on the order of the enumerators: the states up to PREEMPTING are those that come before
  // DONE.
  if (state <= PREEMPTING) {
    // The result's status as a status array of its own, then DONE.
    Result<DynamicActionStatusArrayType> arrayType = GoalStatusArrayType();
    DynamicActionStatusArray array = arrayType ? arrayType->NewStatusArrayMessage()
                                               : DynamicActionStatusArray(std::make_shared<DynamicMessage>(
                                                     DynamicMessageType()));
    // Going through updateStatus makes the callback see the states in between. From ACTIVE with
    // status SUCCEEDED it hears WAITING_FOR_RESULT here, then DONE below.
    array.SetStatusArray({status});
    if (Status applied = updateStatus(array); !applied) {
      return applied;
    }
    transitionTo(sm, DONE);
    return {};
  }
  if (state == DONE) {
    return Fail("got a result when we are in the `DONE` state");
  }
  return Fail("unknown state {}", String(state));
}

void clientGoalHandler::updateFeedback(const DynamicActionFeedback& feedback) {
  if (feedback.GetStatus().GetGoalID().GetID() != actionGoalID_) {
    return;
  }
  const std::shared_ptr<clientStateMachine> sm = machine();
  // Feedback for a finished goal is dropped, and so is feedback when the callback does not take
  // exactly the handle and the message.
  if (sm == nullptr || sm->getState() == DONE || feedbackCb_.Arity() != 2) {
    return;
  }
  std::shared_ptr<Message> body = feedback.GetFeedback();
  feedbackCb_.Call({std::static_pointer_cast<ClientGoalHandler>(shared_from_this()), std::move(body)});
}

Status clientGoalHandler::Cancel() {
  const std::shared_ptr<clientStateMachine> sm = machine();
  if (sm == nullptr) {
    return Fail("trying to call cancel on inactive client goal hanlder");
  }
  Result<DynamicActionGoalIDType> idType = GoalIDType();
  if (idType && actionClient_->cancelPub_ != nullptr) {
    DynamicActionGoalID id = idType->NewGoalIDMessage();
    id.SetStamp(Now());
    id.SetID(actionGoalID_);
    actionClient_->cancelPub_->Publish(*id.Dynamic());
  }
  // From this state the table makes no move on PENDING or ACTIVE, so the goal waits here until the
  // server reports a status that answers the cancel or ends the goal.
  transitionTo(sm, WAITING_FOR_CANCEL_ACK);
  return {};
}

// Publishes the stored goal again with the goal message unchanged and leaves the communication
// state as it is.
Status clientGoalHandler::Resend() {
  if (machine() == nullptr) {
    return Fail("trying to call resend on inactive client goal hanlder");
  }
  if (actionClient_->goalPub_ != nullptr) {
    actionClient_->goalPub_->Publish(*actionGoal_.Dynamic());
  }
  return {};
}

Result<CommState> clientGoalHandler::GetCommState() {
  const std::shared_ptr<clientStateMachine> sm = machine();
  if (sm == nullptr) {
    return Fail("trying to get state on an inactive ClientGoalHandler");
  }
  return sm->getState();
}

Result<std::uint8_t> clientGoalHandler::GetGoalStatus() {
  const std::shared_ptr<clientStateMachine> sm = machine();
  if (sm == nullptr) {
    return Fail("trying to get goal status on an inactive ClientGoalHandler");
  }
  const core::ReaderLock lock(sm->mu);
  return sm->status;
}

Result<std::string> clientGoalHandler::GetGoalStatusText() {
  const std::shared_ptr<clientStateMachine> sm = machine();
  if (sm == nullptr) {
    return Fail("trying to get goal status text on an inactive ClientGoalHandler");
  }
  const core::ReaderLock lock(sm->mu);
  return sm->statusText;
}

Result<std::shared_ptr<DynamicMessage>> clientGoalHandler::GetResult() {
  const std::shared_ptr<clientStateMachine> sm = machine();
  if (sm == nullptr) {
    return Fail("trying to get goal status on inactive clientGoalHandler");
  }
  const core::ReaderLock lock(sm->mu);
  if (!sm->result) {
    return Fail("trying to get result when no result has been recieved");
  }
  return sm->result->GetResult();
}

Result<std::uint8_t> clientGoalHandler::GetTerminalState() {
  const std::shared_ptr<clientStateMachine> sm = machine();
  if (sm == nullptr) {
    return Fail("trying to get goal status on inactive clientGoalHandler");
  }
  // Asking early is logged but not refused; the answer then comes from the latest status.
  if (const CommState state = sm->getState(); state != DONE) {
    logger_.warn("asking for terminal state when we are in state", {{"state", String(state)}});
  }
  std::uint8_t status = 0;
  {
    const core::ReaderLock lock(sm->mu);
    status = sm->status;
  }
  // The terminal statuses are returned as they are. Any other, such as ACTIVE while the goal still
  // runs, is logged and reported as LOST.
  switch (status) {
    case goal_status::PREEMPTED:
    case goal_status::SUCCEEDED:
    case goal_status::ABORTED:
    case goal_status::REJECTED:
    case goal_status::RECALLED:
    case goal_status::LOST:
      return status;
    default:
      logger_.warn("asking for terminal state when latest goal is in state", {{"state", static_cast<int>(status)}});
      return goal_status::LOST;
  }
}

bool clientGoalHandler::IsExpired() { return machine() == nullptr; }

}  // namespace tarvo::ros
