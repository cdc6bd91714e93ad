// The client side of the ROS 1 action protocol: an action client on one
// node that publishes goals and cancel requests on an action namespace's
// "goal" and "cancel" topics and follows the server's "status", "feedback"
// and "result" topics; a goal handle per goal with the client state
// machine; and the simple client that follows one current goal.
//
//   auto client = ros::newSimpleActionClient(node, "/move_base", type);
//   if ((*client)->WaitForServer(ros::Duration(10, 0))) {
//     (*client)->SendGoal(goal, doneCb, {}, feedbackCb, "");
//     (*client)->WaitForResult(ros::Duration());
//   }
//
// Threads: none of its own. The five topics are endpoints of the node (its
// one I/O thread); their callbacks run as the node's jobs, where every goal
// handle's update and its callbacks run while the client holds its list of
// handles for reading: a callback must not send a goal on, delete a handle
// of, or shut down the same client.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "roswire/ros/action_types.h"
#include "roswire/ros/node.h"
#include "roswire/ros/publisher.h"
#include "roswire/ros/subscriber.h"
#include "roswire/ros/time.h"

namespace tarvo::ros {

// A goal's communication state.
enum class CommState : std::uint8_t {
  WAITING_FOR_GOAL_ACK = 0,
  PENDING = 1,
  ACTIVE = 2,
  WAITING_FOR_RESULT = 3,
  WAITING_FOR_CANCEL_ACK = 4,
  RECALLING = 5,
  PREEMPTING = 6,
  DONE = 7,
  LOST = 8,
};
// The state's name; "UNKNOWN" for another value.
std::string String(CommState state);

// Goal statuses of "actionlib_msgs/GoalStatus".
namespace goal_status {
inline constexpr std::uint8_t PENDING = 0;
inline constexpr std::uint8_t ACTIVE = 1;
inline constexpr std::uint8_t PREEMPTED = 2;
inline constexpr std::uint8_t SUCCEEDED = 3;
inline constexpr std::uint8_t ABORTED = 4;
inline constexpr std::uint8_t REJECTED = 5;
inline constexpr std::uint8_t PREEMPTING = 6;
inline constexpr std::uint8_t RECALLING = 7;
inline constexpr std::uint8_t RECALLED = 8;
inline constexpr std::uint8_t LOST = 9;
}  // namespace goal_status

class ClientGoalHandler;

// One argument a callback may be given.
using CallbackArg = std::variant<std::uint8_t, std::shared_ptr<Message>, std::shared_ptr<ClientGoalHandler>>;

// A callback stored type-erased with the number of parameters it declares
// (any of the argument kinds above, in any order its owner hands them).
class Callback {
 public:
  Callback() = default;
  template <class F>
    requires(!std::same_as<std::decay_t<F>, Callback>)
  Callback(F f) {  // NOLINT(google-explicit-constructor): any callable converts
    init(std::function(std::move(f)));
  }

  bool Empty() const { return !call_; }
  // The declared parameter count; -1 when empty.
  int Arity() const { return arity_; }
  // Calls it with the first Arity() arguments: false (nothing called) when
  // empty, when fewer are given or when one is of another kind.
  bool Call(const std::vector<CallbackArg>& args) const { return call_ && call_(args); }

 private:
  template <class... A>
  void init(std::function<void(A...)> f) {
    arity_ = static_cast<int>(sizeof...(A));
    call_ = [f = std::move(f)](const std::vector<CallbackArg>& args) {
      return callWith(f, args, std::index_sequence_for<A...>{});
    };
  }
  template <class... A, std::size_t... I>
  static bool callWith(const std::function<void(A...)>& f, const std::vector<CallbackArg>& args,
                       std::index_sequence<I...> /*unused*/) {
    if (args.size() < sizeof...(A) || !(std::holds_alternative<std::decay_t<A>>(args[I]) && ...)) {
      return false;
    }
    f(std::get<std::decay_t<A>>(args[I])...);
    return true;
  }

  int arity_ = -1;
  std::function<bool(const std::vector<CallbackArg>&)> call_;
};

class defaultActionClient;
struct clientStateMachine;

// The goal handle as its owner sees it. The readers fail on an inactive
// handle (the handle's client was shut down or the handle's own Shutdown
// ran); the values the protocol gives there are kInactiveCommState and
// kInactiveGoalStatus.
class ClientGoalHandler {
 public:
  virtual ~ClientGoalHandler() = default;
  virtual Status Cancel() = 0;
  virtual Result<CommState> GetCommState() = 0;
  virtual Result<std::uint8_t> GetGoalStatus() = 0;
  virtual Result<std::string> GetGoalStatusText() = 0;
  virtual Result<std::shared_ptr<DynamicMessage>> GetResult() = 0;
  virtual Result<std::uint8_t> GetTerminalState() = 0;
  virtual bool IsExpired() = 0;
  virtual Status Resend() = 0;
};
inline constexpr CommState kInactiveCommState = CommState::LOST;
inline constexpr std::uint8_t kInactiveGoalStatus = goal_status::LOST;

// The states a status leads to from a state, in order (the client state
// machine's table); fails with "invalid transition from <state> to
// <status>" where the table has no way.
Result<std::vector<CommState>> Transitions(CommState state, std::uint8_t status);

class clientGoalHandler final : public ClientGoalHandler,
                                public std::enable_shared_from_this<clientGoalHandler> {
 public:
  clientGoalHandler(defaultActionClient* client, DynamicActionGoal goal, std::string id, Callback transitionCb,
                    Callback feedbackCb, logging::Logger log);
  ~clientGoalHandler() override;

  Status Cancel() override;
  Result<CommState> GetCommState() override;
  Result<std::uint8_t> GetGoalStatus() override;
  Result<std::string> GetGoalStatusText() override;
  Result<std::shared_ptr<DynamicMessage>> GetResult() override;
  Result<std::uint8_t> GetTerminalState() override;
  bool IsExpired() override;
  Status Resend() override;

  const std::string& ID() const { return actionGoalID_; }

  // From the client, for every message it receives.
  Status updateStatus(const DynamicActionStatusArray& array);
  Status updateResult(const DynamicActionResult& result);
  void updateFeedback(const DynamicActionFeedback& feedback);
  // Makes the handle inactive; with removeFromClient, the client also stops
  // tracking it.
  void Shutdown(bool removeFromClient);

 private:
  std::shared_ptr<clientStateMachine> machine();
  void transitionTo(const std::shared_ptr<clientStateMachine>& sm, CommState state);

  defaultActionClient* const actionClient_;
  core::Mutex machineMu_;
  std::shared_ptr<clientStateMachine> stateMachine_ TARVO_GUARDED_BY(machineMu_);
  const DynamicActionGoal actionGoal_;
  const std::string actionGoalID_;
  const Callback transitionCb_;
  const Callback feedbackCb_;
  const logging::Logger logger_;
};

// Makes goal ids: "<node name>-<count>-<sec>-<nsec>", the first count 1.
class goalIDGenerator {
 public:
  explicit goalIDGenerator(std::string nodeName) : nodeName_(std::move(nodeName)) {}
  std::string generateID();

 private:
  core::Mutex mu_;
  std::int32_t goals_ TARVO_GUARDED_BY(mu_) = 0;
  const std::string nodeName_;
};

class defaultActionClient {
 public:
  ~defaultActionClient();
  defaultActionClient(const defaultActionClient&) = delete;
  defaultActionClient& operator=(const defaultActionClient&) = delete;

  // The handle is tracked before the goal goes out, so that a result that
  // comes at once finds it; a failed publish drops it again.
  Result<std::shared_ptr<ClientGoalHandler>> SendGoal(const std::shared_ptr<DynamicMessage>& goal,
                                                      Callback transitionCb, Callback feedbackCb,
                                                      const std::string& goalID);
  void CancelAllGoals();
  void CancelAllGoalsBeforeTime(Time stamp);
  Status PublishActionGoal(const DynamicActionGoal& goal);
  void PublishCancel(const DynamicMessage& cancel);
  // True once the goal and cancel topics have a subscriber and the result,
  // feedback and status topics a publisher, checked every 10 ms; a zero
  // time-out waits without limit.
  bool WaitForServer(Duration timeout);
  void DeleteGoalHandler(const ClientGoalHandler* handle);
  // The goal and cancel publishers go, and so do the subscribers not kept.
  void ShutdownClient(bool keepStatus, bool keepFeedback, bool keepResult);
  // Stops the client and shuts the whole node down.
  void Shutdown();

  void internalStatusCallback(const std::shared_ptr<Message>& msg, const MessageEvent& event);
  void internalFeedbackCallback(const std::shared_ptr<Message>& msg, const MessageEvent& event);
  void internalResultCallback(const std::shared_ptr<Message>& msg, const MessageEvent& event);

  bool Started() const { return started_.load(); }
  std::string CallerID() const;
  const DynamicActionType& ActionType() const { return actionType_; }
  const logging::Logger& Logger() const { return logger_; }
  std::size_t NumHandlers();
  // The tracked handles in list order, for tests.
  std::vector<std::shared_ptr<ClientGoalHandler>> Handlers();

 private:
  friend Result<std::unique_ptr<defaultActionClient>> newDefaultActionClient(std::shared_ptr<Node>, std::string,
                                                                             DynamicActionType);
  friend class clientGoalHandler;
  defaultActionClient(std::shared_ptr<Node> node, std::string action, DynamicActionType type);
  // Removes the topics; no lock held.
  void removeTopics(bool keepStatus, bool keepFeedback, bool keepResult);
  std::vector<std::shared_ptr<clientGoalHandler>> takeHandlers();

  // Read and written on the caller's and the node's threads.
  std::atomic<bool> started_{false};
  std::atomic<bool> statusReceived_{false};
  const std::shared_ptr<Node> node_;
  const std::string action_;
  const DynamicActionType actionType_;
  std::shared_ptr<Publisher> goalPub_;
  std::shared_ptr<Publisher> cancelPub_;
  std::shared_ptr<Subscriber> resultSub_;
  std::shared_ptr<Subscriber> feedbackSub_;
  std::shared_ptr<Subscriber> statusSub_;
  std::optional<DynamicActionGoalIDType> goalIDType_;
  std::optional<DynamicActionStatusArrayType> statusArrayType_;
  const logging::Logger logger_;
  core::SharedMutex handlersMutex_;
  std::vector<std::shared_ptr<clientGoalHandler>> handlers_ TARVO_GUARDED_BY(handlersMutex_);
  goalIDGenerator goalIDGen_;
  mutable core::Mutex callerMu_;
  std::string callerID_ TARVO_GUARDED_BY(callerMu_);
  // Lets callbacks still queued in the node skip a client that is gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// Creates the goal and cancel publishers and the result, feedback and
// status subscribers on "<action>/<topic>", stopping at the first failure
// ("Failed to create goal publisher: <cause>", ...).
Result<std::unique_ptr<defaultActionClient>> newDefaultActionClient(std::shared_ptr<Node> node, std::string action,
                                                                    DynamicActionType type);

// Simple states.
namespace simple_state {
inline constexpr std::uint8_t PENDING = 0;
inline constexpr std::uint8_t ACTIVE = 1;
inline constexpr std::uint8_t DONE = 2;
}  // namespace simple_state

// One current goal on an action client. The done callback is offered the
// goal status and the result, the active callback nothing, the feedback
// callback the feedback; each is given as many leading arguments as it
// declares.
class SimpleActionClient {
 public:
  virtual ~SimpleActionClient() = default;
  virtual void CancelAllGoals() = 0;
  virtual void CancelAllGoalsBeforeTime(Time stamp) = 0;
  virtual Status CancelGoal() = 0;
  virtual Result<std::string> GetGoalStatusText() = 0;
  virtual Result<std::shared_ptr<DynamicMessage>> GetResult() = 0;
  // The goal status (RECALLING read as PENDING, PREEMPTING as ACTIVE);
  // fails (the protocol's 9) with no current goal.
  virtual Result<std::uint8_t> GetState() = 0;
  virtual Status SendGoal(const std::shared_ptr<DynamicMessage>& goal, Callback doneCb, Callback activeCb,
                          Callback feedbackCb, const std::string& goalID) = 0;
  virtual Result<std::uint8_t> SendGoalAndWait(const std::shared_ptr<DynamicMessage>& goal, Duration executeTimeout,
                                               Duration preemptTimeout) = 0;
  virtual void ShutdownClient(bool keepStatus, bool keepFeedback, bool keepResult) = 0;
  virtual void StopTrackingGoal() = 0;
  // Whether the current goal is DONE, waiting in 100 ms steps for a done
  // notification; a zero time-out waits without limit.
  virtual bool WaitForResult(Duration timeout) = 0;
  virtual bool WaitForServer(Duration timeout) = 0;
  // The client underneath.
  virtual defaultActionClient& Client() = 0;
};

inline constexpr std::size_t kDoneQueueCapacity = 10;

Result<std::unique_ptr<SimpleActionClient>> newSimpleActionClient(std::shared_ptr<Node> node, std::string action,
                                                                  DynamicActionType type);

}  // namespace tarvo::ros
