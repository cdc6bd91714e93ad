// The simple action client: one current goal on an action client, its
// communication states reduced to PENDING, ACTIVE and DONE.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib/core/context.h"
#include "roswire/ros/action_client.h"

namespace tarvo::ros {
namespace {

// The fields marked with mu_ are read and written under that lock, while calls into ac_ and into a
// goal handler are made with it released. Handler pointers are therefore copied out by current()
// first, and the copy keeps the handler alive if another thread replaces gh_ meanwhile.
class simpleActionClient final : public SimpleActionClient {
 public:
  simpleActionClient(std::unique_ptr<defaultActionClient> ac, std::string nodeName)
      : ac_(std::move(ac)), logger_(ac_->Logger()), nodeName_(std::move(nodeName)), doneChan_(kDoneQueueCapacity) {}

  void CancelAllGoals() override { ac_->CancelAllGoals(); }
  void CancelAllGoalsBeforeTime(Time stamp) override { ac_->CancelAllGoalsBeforeTime(stamp); }
  bool WaitForServer(Duration timeout) override { return ac_->WaitForServer(timeout); }
  void ShutdownClient(bool keepStatus, bool keepFeedback, bool keepResult) override {
    ac_->ShutdownClient(keepStatus, keepFeedback, keepResult);
  }
  defaultActionClient& Client() override { return *ac_; }

  // Replaces the current goal and its three callbacks. A failed send leaves gh_ null, so later
  // calls of GetState or GetResult fail instead of answering for the previous goal.
  Status SendGoal(const std::shared_ptr<DynamicMessage>& goal, Callback doneCb, Callback activeCb, Callback feedbackCb,
                  const std::string& goalID) override {
    std::shared_ptr<ClientGoalHandler> previous;
    {
      // The old handler and the callbacks are exchanged in one step. Until gh_ is set again below,
      // feedbackHandler finds no current goal and drops what arrives.
      const core::MutexLock lock(mu_);
      previous = std::move(gh_);
      gh_.reset();
      doneCb_ = std::move(doneCb);
      activeCb_ = std::move(activeCb);
      feedbackCb_ = std::move(feedbackCb);
    }
    // A previous goal that has ended is no longer tracked: otherwise every
    // goal ever sent would stay in the client's list and be handed every
    // later message. One still under way goes on being tracked.
    if (previous != nullptr && previous->GetCommState().value_or(CommState::LOST) == CommState::DONE) {
      ac_->DeleteGoalHandler(previous.get());
    }
    // Set before the goal goes out, because a transition may come in before the send returns. In
    // the initial state DONE, an ACTIVE report would be logged as wrong and the active callback
    // would not run.
    setSimpleState(simple_state::PENDING);
    Result<std::shared_ptr<ClientGoalHandler>> handle = ac_->SendGoal(
        goal,
        Callback([this](const std::shared_ptr<ClientGoalHandler>& h) { transitionHandler(h); }),
        Callback([this](const std::shared_ptr<ClientGoalHandler>& h, const std::shared_ptr<Message>& feedback) {
          feedbackHandler(h, feedback);
        }),
        goalID);
    if (!handle) {
      return Fail(handle.error());
    }
    const core::MutexLock lock(mu_);
    gh_ = *handle;
    return {};
  }

  // Waits up to executeTimeout, then cancels and waits up to preemptTimeout for the cancel to take
  // effect. The send's own error is not returned: with no goal stored, both waits end at once and
  // GetState supplies the failure.
  Result<std::uint8_t> SendGoalAndWait(const std::shared_ptr<DynamicMessage>& goal, Duration executeTimeout,
                                       Duration preemptTimeout) override {
    (void)SendGoal(goal, {}, {}, {}, "");
    if (!WaitForResult(executeTimeout)) {
      logger_.debug("cancelling goal");
      if (std::shared_ptr<ClientGoalHandler> gh = current()) {
        (void)gh->Cancel();
      }
      if (WaitForResult(preemptTimeout)) {
        logger_.debug("preempt finished within specified timeout");
      } else {
        logger_.debug("preempt did not finish within specified timeout");
      }
    }
    return GetState();
  }

  // Returns whether the goal is DONE. A zero timeout sets no deadline and waits until a done token
  // arrives. Other timeouts are checked only after a 100 ms slice, so 250 ms gives up at about 300
  // ms.
  bool WaitForResult(Duration timeout) override {
    if (current() == nullptr) {
      logger_.error("[SimpleActionClient] called WaitForResult when no goal exists");
      return false;
    }
    const Time deadline = Now().Add(timeout);
    for (;;) {
      auto [step, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
      if (doneChan_.receive(step)) {
        break;
      }
      if (!timeout.IsZero() && Now().Cmp(deadline) >= 0) {
        break;
      }
    }
    // The answer comes from the state, not from how the loop ended, so a goal that finishes just
    // as the deadline passes still counts as done.
    return simpleState() == simple_state::DONE;
  }

  // Reduces the goal's status to what a simple client shows: a goal being recalled has not
  // started, so RECALLING reads as PENDING, and PREEMPTING still runs, so it reads as ACTIVE.
  // Other values pass unchanged.
  Result<std::uint8_t> GetState() override {
    std::shared_ptr<ClientGoalHandler> gh = current();
    if (gh == nullptr) {
      return Fail("called get state when no goal running");
    }
    Result<std::uint8_t> status = gh->GetGoalStatus();
    if (!status) {
      return status;
    }
    switch (*status) {
      case goal_status::RECALLING: return goal_status::PENDING;
      case goal_status::PREEMPTING: return goal_status::ACTIVE;
      default: return *status;
    }
  }

  // With no current goal there is nothing to cancel and the call succeeds, unlike GetState and
  // GetResult, which fail in that case.
  Status CancelGoal() override {
    std::shared_ptr<ClientGoalHandler> gh = current();
    return gh == nullptr ? Status() : gh->Cancel();
  }
  Result<std::shared_ptr<DynamicMessage>> GetResult() override {
    std::shared_ptr<ClientGoalHandler> gh = current();
    if (gh == nullptr) {
      return Fail("called get result when no goal running");
    }
    return gh->GetResult();
  }
  Result<std::string> GetGoalStatusText() override {
    std::shared_ptr<ClientGoalHandler> gh = current();
    if (gh == nullptr) {
      return Fail("called GetGoalStatusText when no goal is running");
    }
    return gh->GetGoalStatusText();
  }
  // Drops only the pointer held here: no cancel is sent. Afterwards feedback is ignored and the
  // getters fail as if no goal had been sent.
  void StopTrackingGoal() override {
    const core::MutexLock lock(mu_);
    gh_.reset();
  }

 private:
  std::shared_ptr<ClientGoalHandler> current() {
    const core::MutexLock lock(mu_);
    return gh_;
  }
  std::uint8_t simpleState() {
    const core::MutexLock lock(mu_);
    return simpleState_;
  }
  // The old value is logged under the same lock that guards the change, so the logged pair is a
  // transition that really took place.
  void setSimpleState(std::uint8_t to) {
    const core::MutexLock lock(mu_);
    logger_.debug("[SimpleActionClient] transitioning", {{"from", static_cast<int>(simpleState_)}, {"to", static_cast<int>(to)}});
    simpleState_ = to;
  }

  // Uses try_send so that the thread delivering the transition is not held up when nobody waits.
  // On a full channel the token is dropped and logged.
  void sendDone() {
    if (!doneChan_.try_send(true)) {
      logger_.error("[SimpleActionClient] error sending done notification. channel full");
    }
  }

  // Copies the callback under the lock and calls it after release, so it may itself call SendGoal
  // or GetState, which take mu_.
  void runCallback(const std::string& kind, const std::vector<CallbackArg>& args) {
    Callback cb;
    {
      const core::MutexLock lock(mu_);
      if (kind == "done") {
        cb = doneCb_;
      } else if (kind == "active") {
        cb = activeCb_;
      } else if (kind == "feedback") {
        cb = feedbackCb_;
      } else {
        logger_.error("[SimpleActionClient] unknown callback", {{"cb-type", kind}});
        return;
      }
    }
    if (cb.Empty()) {
      return;
    }
    const int count = static_cast<int>(args.size());
    // A callback may take fewer arguments than offered, but not more: "done" offers two, so an
    // arity of 0 to 2 passes and 3 is logged and skipped.
    if (cb.Arity() > count) {
      logger_.error("[SimpleActionClient] unexpected arguments for callback",
                    {{"cb-type", kind}, {"args-needed", cb.Arity()}, {"arg-count", count}});
      return;
    }
    logger_.debug("[SimpleActionClient] calling callback with arguments", {{"cb-type", kind}, {"arg-count", count}});
    cb.Call(args);
  }

  // Maps a goal's communication state onto the simple state. The active callback runs only on the
  // step from PENDING to ACTIVE. A goal that ends straight from PENDING goes to DONE without it.
  void transitionHandler(const std::shared_ptr<ClientGoalHandler>& gh) {
    Result<CommState> comm = gh->GetCommState();
    if (!comm) {
      logger_.error("error getting CommState", {{"error", comm.error()}});
      return;
    }
    const std::uint8_t simple = simpleState();
    logger_.debug("transitionHandler received comm state when in simple state with SimpleActionClient in NS",
                  {{"comm-state", static_cast<int>(*comm)}, {"simple-state", static_cast<int>(simple)},
                   {"node-name", nodeName_}});
    const auto wrong = [&] {
      logger_.error("[SimpleActionClient]",
                    {{"error", fmt::format("received comm state {} when in simple state {} with SimpleActionClient in NS {}",
                                           String(*comm), simple, nodeName_)}});
    };
    switch (*comm) {
      case CommState::ACTIVE:
      // PREEMPTING also counts as a start: a cancel can overtake the ACTIVE report, and the active
      // callback would otherwise be missed.
      case CommState::PREEMPTING:
        if (simple == simple_state::PENDING) {
          setSimpleState(simple_state::ACTIVE);
          runCallback("active", {});
        } else if (simple == simple_state::DONE) {
          wrong();
        }
        break;
      case CommState::RECALLING:
        if (simple != simple_state::PENDING) {
          wrong();
        }
        break;
      case CommState::DONE:
        if (simple == simple_state::DONE) {
          logger_.error("[SimpleActionClient] received done twice");
          break;
        }
        doneSequence(gh);
        break;
      // The remaining communication states, LOST among them, leave the simple state as it is.
      default:
        break;
    }
  }

  void doneSequence(const std::shared_ptr<ClientGoalHandler>& gh) {
    // The state must be DONE before the token is sent: WaitForResult wakes on the token and then
    // reads the state, so the other order could make it return false for a finished goal.
    setSimpleState(simple_state::DONE);
    // Sent before the callback is looked at, so waiters wake even if there is no callback or the
    // result cannot be read. They may thus return before the done callback has run.
    sendDone();
    bool hasDone = false;
    {
      const core::MutexLock lock(mu_);
      hasDone = !doneCb_.Empty();
    }
    if (!hasDone) {
      return;
    }
    Result<std::uint8_t> status = gh->GetGoalStatus();
    if (!status) {
      logger_.error("[SimpleActionClient] error getting status", {{"error", status.error()}});
      return;
    }
    Result<std::shared_ptr<DynamicMessage>> result = gh->GetResult();
    if (!result) {
      logger_.error("[SimpleActionClient] error getting result",
                    {{"result", static_cast<int>(*status)}, {"error", result.error()}});
      return;
    }
    runCallback("done", {*status, std::static_pointer_cast<Message>(*result)});
  }

  // Compares handlers by pointer, so feedback for an earlier goal that is still tracked does not
  // reach the current goal's callback.
  void feedbackHandler(const std::shared_ptr<ClientGoalHandler>& gh, const std::shared_ptr<Message>& feedback) {
    if (std::shared_ptr<ClientGoalHandler> cur = current(); cur == nullptr || cur != gh) {
      return;
    }
    runCallback("feedback", {feedback});
  }

  // Must stay declared before logger_, whose initializer calls ac_->Logger(): members are
  // initialized in order of declaration.
  std::unique_ptr<defaultActionClient> ac_;
  const logging::Logger logger_;
  const std::string nodeName_;
  core::Mutex mu_;
  std::uint8_t simpleState_ TARVO_GUARDED_BY(mu_) = simple_state::DONE;
  std::shared_ptr<ClientGoalHandler> gh_ TARVO_GUARDED_BY(mu_);
  Callback doneCb_ TARVO_GUARDED_BY(mu_);
  Callback activeCb_ TARVO_GUARDED_BY(mu_);
  Callback feedbackCb_ TARVO_GUARDED_BY(mu_);
  core::Channel<bool> doneChan_;
};

}  // namespace

// The node must not be null, as its name is read here. That happens before the move, which leaves
// the pointer empty.
Result<std::unique_ptr<SimpleActionClient>> newSimpleActionClient(std::shared_ptr<Node> node, std::string action,
                                                                  DynamicActionType type) {
  const std::string nodeName = node->Name();
  Result<std::unique_ptr<defaultActionClient>> ac =
      newDefaultActionClient(std::move(node), std::move(action), std::move(type));
  if (!ac) {
    return Fail(ac.error());
  }
  return std::unique_ptr<SimpleActionClient>(std::make_unique<simpleActionClient>(std::move(*ac), nodeName));
}

}  // namespace tarvo::ros
