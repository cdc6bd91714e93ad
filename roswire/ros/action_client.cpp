// The action client: the five topics of an action namespace, the goal ids,
// and the hand-over of every received message to the tracked goal handles.
#include "roswire/ros/action_client.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarvo::ros {

// The node name tells nodes apart, and the counter keeps ids distinct within one generator even
// when the clock stands still. The count is raised and the time read under one lock. The third
// goal of node "/arm" at 12 s and 500 ns gets "/arm-3-12-500"; the nanoseconds are not padded.
std::string goalIDGenerator::generateID() {
  const core::MutexLock lock(mu_);
  ++goals_;
  const Time now = Now();
  return fmt::format("{}-{}-{}-{}", nodeName_, goals_, now.Sec, now.NSec);
}

// The logger and the id generator are made from the member node_, because the parameter has been
// moved from by then. This only stores its arguments; newDefaultActionClient creates the topics.
defaultActionClient::defaultActionClient(std::shared_ptr<Node> node, std::string action, DynamicActionType type)
    : node_(std::move(node)),
      action_(std::move(action)),
      actionType_(std::move(type)),
      logger_(node_->Logger()),
      goalIDGen_(node_->Name()) {}

// The flag is cleared first, so a callback that starts from here on returns without touching the
// client. The topics are left on the node; removing them is up to ShutdownClient.
defaultActionClient::~defaultActionClient() {
  alive_->store(false);
  // Handles that their owners still hold no longer reach this client.
  for (const std::shared_ptr<clientGoalHandler>& h : takeHandlers()) {
    h->Shutdown(false);
  }
}

namespace {
// A subscriber callback that skips a client that is gone.
MessageCallback bound(const std::shared_ptr<std::atomic<bool>>& alive, defaultActionClient* client,
                      void (defaultActionClient::*method)(const std::shared_ptr<Message>&, const MessageEvent&)) {
  // The callback holds its own share of the flag but only a plain pointer to the client, so the
  // flag can still be read after the client is gone and must be tested before the pointer is used.
  return std::function<void(const std::shared_ptr<Message>&, const MessageEvent&)>(
      [alive, client, method](const std::shared_ptr<Message>& msg, const MessageEvent& event) {
        if (alive->load()) {
          (client->*method)(msg, event);
        }
      });
}
}  // namespace

// Creates both publishers and then the three subscribers, each topic being the action name plus a
// suffix. On any failure the half-built client is destroyed on return, which clears its flag and
// silences the subscribers already made. Nothing here sets started_; WaitForServer does that.
Result<std::unique_ptr<defaultActionClient>> newDefaultActionClient(std::shared_ptr<Node> node, std::string action,
                                                                    DynamicActionType type) {
  std::unique_ptr<defaultActionClient> c(new defaultActionClient(std::move(node), std::move(action), std::move(type)));
  Node& n = *c->node_;
  const std::string& a = c->action_;
  const DynamicActionType& t = c->actionType_;
  Result<std::shared_ptr<Publisher>> goalPub =
      n.NewPublisher(a + "/goal", std::make_shared<DynamicActionGoalType>(t.GoalType()));
  if (!goalPub) {
    return Fail(goalPub.error(), "Failed to create goal publisher");
  }
  c->goalPub_ = *goalPub;
  // Failing to get this type is not an error. The cancel topic is then set up with a default type,
  // SendGoal builds its id on an empty message, and CancelAllGoalsBeforeTime does nothing.
  if (Result<DynamicActionGoalIDType> idType = GoalIDType()) {
    c->goalIDType_ = *idType;
  }
  Result<std::shared_ptr<Publisher>> cancelPub = n.NewPublisher(
      a + "/cancel", std::make_shared<DynamicActionGoalIDType>(c->goalIDType_.value_or(DynamicActionGoalIDType())));
  if (!cancelPub) {
    return Fail(cancelPub.error(), "Failed to create cancel publisher");
  }
  c->cancelPub_ = *cancelPub;
  Result<std::shared_ptr<Subscriber>> resultSub =
      n.NewSubscriber(a + "/result", std::make_shared<DynamicActionResultType>(t.ResultType()),
                      bound(c->alive_, c.get(), &defaultActionClient::internalResultCallback));
  if (!resultSub) {
    return Fail(resultSub.error(), "Failed to create result subscriber");
  }
  c->resultSub_ = *resultSub;
  Result<std::shared_ptr<Subscriber>> feedbackSub =
      n.NewSubscriber(a + "/feedback", std::make_shared<DynamicActionFeedbackType>(t.FeedbackType()),
                      bound(c->alive_, c.get(), &defaultActionClient::internalFeedbackCallback));
  if (!feedbackSub) {
    return Fail(feedbackSub.error(), "Failed to create feedback subscriber");
  }
  c->feedbackSub_ = *feedbackSub;
  // Set before the subscriber is created, because internalStatusCallback reads it. As with the
  // goal id, a failure leaves it empty and a default type is used.
  if (Result<DynamicActionStatusArrayType> arrayType = GoalStatusArrayType()) {
    c->statusArrayType_ = *arrayType;
  }
  Result<std::shared_ptr<Subscriber>> statusSub = n.NewSubscriber(
      a + "/status",
      std::make_shared<DynamicActionStatusArrayType>(c->statusArrayType_.value_or(DynamicActionStatusArrayType())),
      bound(c->alive_, c.get(), &defaultActionClient::internalStatusCallback));
  if (!statusSub) {
    return Fail(statusSub.error(), "Failed to create status subscriber");
  }
  c->statusSub_ = *statusSub;
  return c;
}

// Builds the wrapper with goal, id and header, puts a handle on the list and only then publishes,
// so that an answer arriving at once already finds its handle. If publishing fails, the handle is
// taken off the list and shut down before the error is returned.
Result<std::shared_ptr<ClientGoalHandler>> defaultActionClient::SendGoal(const std::shared_ptr<DynamicMessage>& goal,
                                                                         Callback transitionCb, Callback feedbackCb,
                                                                         const std::string& goalID) {
  // Only logs: the call goes on until PublishActionGoal refuses it, and the caller gets that
  // error.
  if (!started_.load()) {
    logger_.error("[ActionClient] Trying to send a goal on an inactive ActionClient");
  }
  DynamicActionGoal wrapper = actionType_.GoalType().NewGoalMessage();
  DynamicActionGoalID id = goalIDType_ ? goalIDType_->NewGoalIDMessage()
                                       : DynamicActionGoalID(std::make_shared<DynamicMessage>(DynamicMessageType()));
  id.SetStamp(Now());
  // An id given by the caller is used as it is, with no check against the goals already tracked.
  id.SetID(goalID.empty() ? goalIDGen_.generateID() : goalID);
  wrapper.SetGoal(goal);
  wrapper.SetGoalId(id);
  wrapper.SetHeader(NewActionHeader());
  // The handle gets a plain pointer to this client, which is why every path that drops the list
  // shuts its handles down.
  auto handle = std::make_shared<clientGoalHandler>(this, wrapper, id.GetID(), std::move(transitionCb),
                                                    std::move(feedbackCb), logger_);
  {
    const core::WriterLock lock(handlersMutex_);
    handlers_.push_back(handle);
  }
  if (Status published = PublishActionGoal(wrapper); !published) {
    DeleteGoalHandler(handle.get());
    handle->Shutdown(false);
    return Fail(published.error(), "failed to publish action goal");
  }
  logger_.debug("action goal with id published successfully", {{"id", handle->ID()}});
  return std::static_pointer_cast<ClientGoalHandler>(handle);
}

Status defaultActionClient::PublishActionGoal(const DynamicActionGoal& goal) {
  if (!started_.load()) {
    return Fail("action client not started");
  }
  return goalPub_->TryPublish(*goal.Dynamic());
}

// Unlike PublishActionGoal, this drops the message without an error when the client is not
// started.
void defaultActionClient::PublishCancel(const DynamicMessage& cancel) {
  if (started_.load()) {
    cancelPub_->Publish(cancel);
  }
}

void defaultActionClient::CancelAllGoals() { CancelAllGoalsBeforeTime(Time()); }

// Sets only the stamp and no id. By the actionlib convention, an empty id with a stamp cancels the
// goals stamped at or before it, and a zero stamp cancels all of them, which is what
// CancelAllGoals relies on.
void defaultActionClient::CancelAllGoalsBeforeTime(Time stamp) {
  if (!started_.load()) {
    logger_.error("[ActionClient] Trying to cancel goals on an inactive ActionClient");
    return;
  }
  if (!goalIDType_) {
    return;
  }
  DynamicActionGoalID id = goalIDType_->NewGoalIDMessage();
  id.SetStamp(stamp);
  cancelPub_->Publish(*id.Dynamic());
}

// Checks every 10 ms until all five topics have a peer; a zero timeout waits without limit. The
// peers are counted before the time is tested, so even a very short timeout gets one check, and a
// server found on the last round still counts. Success sets started_, which sending and cancelling
// depend on.
bool defaultActionClient::WaitForServer(Duration timeout) {
  logger_.info("[ActionClient] Waiting action server to start");
  Rate rate(Duration(0, 10'000'000));
  const Time start = Now();
  bool found = false;
  for (;;) {
    if (found) {
      break;
    }
    found = goalPub_->GetNumSubscribers() > 0 && cancelPub_->GetNumSubscribers() > 0 &&
            feedbackSub_->GetNumPublishers() > 0 && resultSub_->GetNumPublishers() > 0 &&
            statusSub_->GetNumPublishers() > 0;
    if (!timeout.IsZero() && Now().Diff(start).ToNSec() >= timeout.ToNSec()) {
      break;
    }
    rate.Sleep();
  }
  if (found) {
    started_.store(true);
  }
  return found;
}

// Fills the gap with the last handle and shortens the list, so the order of handles is not kept. A
// handle no longer listed, for instance after takeHandlers, is ignored. The writer lock waits for
// callbacks that are walking the list.
void defaultActionClient::DeleteGoalHandler(const ClientGoalHandler* handle) {
  const core::WriterLock lock(handlersMutex_);
  const auto it = std::find_if(handlers_.begin(), handlers_.end(),
                               [handle](const std::shared_ptr<clientGoalHandler>& h) { return h.get() == handle; });
  if (it == handlers_.end()) {
    return;
  }
  *it = std::move(handlers_.back());
  handlers_.pop_back();
}

// Stops the client and empties the list under one lock, and returns the handles so that callers
// shut them down after it is released. A SendGoal that adds its handle just afterwards finds
// started_ false when publishing and removes it again.
std::vector<std::shared_ptr<clientGoalHandler>> defaultActionClient::takeHandlers() {
  const core::WriterLock lock(handlersMutex_);
  started_.store(false);
  return std::exchange(handlers_, {});
}

// The publishers always go; each flag spares one subscriber. The names must match those built in
// newDefaultActionClient.
void defaultActionClient::removeTopics(bool keepStatus, bool keepFeedback, bool keepResult) {
  node_->RemovePublisher(action_ + "/goal");
  node_->RemovePublisher(action_ + "/cancel");
  if (!keepFeedback) {
    node_->RemoveSubscriber(action_ + "/feedback");
  }
  if (!keepResult) {
    node_->RemoveSubscriber(action_ + "/result");
  }
  if (!keepStatus) {
    node_->RemoveSubscriber(action_ + "/status");
  }
}

void defaultActionClient::ShutdownClient(bool keepStatus, bool keepFeedback, bool keepResult) {
  // The list is emptied under its lock and the topics removed after, so a
  // callback of the node's that waits for the list cannot hold the removal.
  for (const std::shared_ptr<clientGoalHandler>& h : takeHandlers()) {
    h->Shutdown(false);
  }
  // A subscriber that is kept goes on calling this client, but finds no handles until a new goal
  // is sent.
  removeTopics(keepStatus, keepFeedback, keepResult);
}

// Shuts down the whole node, not just this action's topics, so everything else using the node
// stops too. ShutdownClient leaves the node running.
void defaultActionClient::Shutdown() {
  for (const std::shared_ptr<clientGoalHandler>& h : takeHandlers()) {
    h->Shutdown(false);
  }
  node_->Shutdown();
}

std::string defaultActionClient::CallerID() const {
  const core::MutexLock lock(callerMu_);
  return callerID_;
}

std::size_t defaultActionClient::NumHandlers() {
  const core::ReaderLock lock(handlersMutex_);
  return handlers_.size();
}

// Returns a snapshot whose shared pointers keep the handles alive even if they leave the list
// later.
std::vector<std::shared_ptr<ClientGoalHandler>> defaultActionClient::Handlers() {
  const core::ReaderLock lock(handlersMutex_);
  return {handlers_.begin(), handlers_.end()};
}

// The reader lock is held to the end, so no handle joins or leaves during the walk. callerMu_ is
// taken inside it; code needing both locks must keep that order.
void defaultActionClient::internalStatusCallback(const std::shared_ptr<Message>& msg, const MessageEvent& event) {
  const core::ReaderLock lock(handlersMutex_);
  {
    const core::MutexLock caller(callerMu_);
    // The first status has no earlier sender to compare with, hence the test of statusReceived_. A
    // changed publisher is only logged, and its name replaces the old one.
    if (statusReceived_.load() && event.PublisherName != callerID_) {
      logger_.debug("previously received status from callerID, now from pub. did the action server change",
                    {{"callerID", callerID_}, {"pub", event.PublisherName}});
    }
    if (!statusReceived_.exchange(true)) {
      logger_.debug("recieved first status message from action server ");
    }
    callerID_ = event.PublisherName;
  }
  const DynamicActionStatusArray array =
      statusArrayType_ ? statusArrayType_->NewStatusArrayFromInterface(msg)
                       : DynamicActionStatusArrayType().NewStatusArrayFromInterface(msg);
  // The message is converted once and offered to every handle. A handle that fails is logged and
  // does not keep the rest from being updated.
  for (const std::shared_ptr<clientGoalHandler>& h : handlers_) {
    if (Status updated = h->updateStatus(array); !updated) {
      logger_.error("", {{"error", updated.error()}});
    }
  }
}

// No goal id is compared here: every tracked handle is given the feedback, whichever goal it
// belongs to.
void defaultActionClient::internalFeedbackCallback(const std::shared_ptr<Message>& msg,
                                                   const MessageEvent& /*event*/) {
  const core::ReaderLock lock(handlersMutex_);
  const DynamicActionFeedback feedback = actionType_.FeedbackType().NewFeedbackMessageFromInterface(msg);
  for (const std::shared_ptr<clientGoalHandler>& h : handlers_) {
    h->updateFeedback(feedback);
  }
}

// Works like the feedback callback, except that updateResult can fail; the error is logged and the
// remaining handles still get the result.
void defaultActionClient::internalResultCallback(const std::shared_ptr<Message>& msg, const MessageEvent& /*event*/) {
  const core::ReaderLock lock(handlersMutex_);
  const DynamicActionResult result = actionType_.ResultType().NewResultMessageFromInterface(msg);
  for (const std::shared_ptr<clientGoalHandler>& h : handlers_) {
    if (Status updated = h->updateResult(result); !updated) {
      logger_.error("", {{"error", updated.error()}});
    }
  }
}

}  // namespace tarvo::ros
