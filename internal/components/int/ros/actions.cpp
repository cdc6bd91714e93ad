// Action calls: one goal per platform call through the action's client,
// its feedback streamed back as progress (an empty progress after 2 s of
// silence), its end as the call's final response; discovery's action step
// and the withdrawal of actions; the idle expiry of a client.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "corelib/core/channel.h"
#include "corelib/duration/duration.h"
#include "internal/components/int/ros/component.h"
#include "internal/components/int/ros/naming.h"
#include "internal/shared/integration/service_call.h"
#include "roswire/ros/names.h"

namespace tarvo::kinds::ros {

namespace {

constexpr const char* kSucceededText = "the goal was achieved successfully by the action server (Terminal State)";

// Strips one leading slash and no more: "/fib" becomes "fib", "//fib" becomes "/fib", and an empty
// name comes back empty.
std::string DropSlash(std::string name) {
  if (!name.empty() && name.front() == '/') {
    name.erase(0, 1);
  }
  return name;
}

// What reaches a call's loop.
struct Feedback {
  std::string msg;
};
// Tick and Done carry no data: on either, the loop asks the goal handle itself for its present
// state.
struct Tick {};
struct Done {};
using CallEvent = std::variant<Feedback, Tick, Done>;

// The name of a goal status.
std::string getState(std::uint8_t status) {
  // The table's order is the numbering of actionlib's GoalStatus constants, so an entry may not be
  // moved. Status 3 gives "SUCCEEDED" and 9 gives "LOST"; 10 and above lie past the end and give
  // "UNKNOWN".
  static const char* const names[] = {"PENDING",    "ACTIVE",    "PREEMPTED", "SUCCEEDED", "ABORTED",
                                      "REJECTED",   "PREEMPTING", "RECALLING", "RECALLED",  "LOST"};
  return status < std::size(names) ? names[status] : "UNKNOWN";
}

}  // namespace

// Discovery's action step, under the table's write lock throughout.
void C::stepActions(roslib::Node& n) {
  const bool dN = settings_.disambiguateNames;
  const std::string instance = InstanceName();
  // Held as writer until the step ends, while shutdownActionClient and withdrawAction take an
  // action's clientLock inside it. The order is thus actionsLock_ first, clientLock second; code
  // that nests them the other way round can deadlock with this step.
  const core::WriterLock lock(actionsLock_);
  std::map<std::string, std::string> found;
  // The listing is asked for the first half of the node's own split name; a name that does not
  // split falls back to the root "/".
  const auto split = roslib::qualifyNodeName(n.QualifiedName());
  if (auto listed = n.GetPublishedActions(split ? split->first : std::string("/")); !listed) {
    logListFailure(1, "failed to get action list", listed.error());
    discovery_.failed = true;
  } else {
    // A listing that works clears the suppression of the failure log, so that the next failure is
    // told again.
    discovery_.suppressed.erase(1);
    found = std::move(*listed);
    Log.trace("fetched actions list from master", {{"actions", static_cast<std::int64_t>(found.size())}});
  }
  // The table is keyed by callable name, not by ROS name, so the listed names are mapped the same
  // way before the sweep below compares them.
  std::set<std::string> listedNames;
  for (const auto& [name, typeName] : found) {
    listedNames.insert(ActionCallableName(name, dN));
  }
  for (const auto& [name, typeName] : found) {
    const std::string callable = ActionCallableName(name, dN);
    // A known action is left as it stands, even when its listed type has changed: it has to vanish
    // from one listing before it is built anew.
    if (actions_.contains(callable)) {
      continue;
    }
    auto record = std::make_shared<Action>();
    record->name = callable;
    record->rosName = ActionRosName(callable, dN);
    // Entered before its type is built. When a step below fails, the record stays without typ, so
    // later passes skip it instead of logging the same error each time, and KnownActions leaves it
    // out.
    actions_[callable] = record;
    Result<roslib::DynamicActionType> type = roslib::newDynamicActionTypeNested(typeName, "");
    if (!type) {
      Log.error("failed to create action type", {{"action", name}, {"error", type.error()}});
      continue;
    }
    Result<std::shared_ptr<roslib::DynamicMessage>> goal = type->GoalType().NewGoalMessage().GetGoal();
    if (!goal) {
      Log.error("failed to get goal", {{"action", name}, {"error", goal.error()}});
      continue;
    }
    const std::string prefix = "/" + instance + (dN ? "/action" : "");
    Result<std::string> goalSchema = (*goal)->GetDynamicType().GenerateJSONSchema(prefix, name);
    if (!goalSchema) {
      Log.error("couldn't generate schema for request topic", {{"action", callable}, {"type", type->Name()}});
      continue;
    }
    std::shared_ptr<roslib::DynamicMessage> result = type->ResultType().NewResultMessage().GetResult();
    Result<std::string> resultSchema = result == nullptr ? Result<std::string>(Fail("no result part"))
                                                         : result->GetDynamicType().GenerateJSONSchema(prefix, name);
    if (!resultSchema) {
      Log.error("couldn't generate schema for response topic", {{"action", callable}, {"type", type->Name()}});
      continue;
    }
    // Set once both schemas exist and before the service is defined, since a call may come in as
    // soon as the definition stands and setActionClient refuses a record without typ. The type is
    // moved from here, so nothing after this may use it.
    record->typ = std::move(*type);
    // The handler shares ownership of the record, yet rosActionCall takes just the name from it
    // and looks the action up again. A call that comes in after the withdrawal is therefore turned
    // down.
    face_.DefineServiceDocuments(callable, std::move(*goalSchema), std::move(*resultSchema),
                                 [this, record](const Context& call_ctx, std::shared_ptr<types::CallableRequest> request,
                                                types::CallableResponseQueue responses) {
                                   rosActionCall(call_ctx, record, request, responses);
                                 });
    Log.info("found new ROS action", {{"action", callable}});
  }
  // Withdraws what is no longer listed. The iterator is advanced by erase in one branch and by
  // hand in the other, as erasing makes the old one invalid.
  for (auto it = actions_.begin(); it != actions_.end();) {
    if (listedNames.contains(it->first)) {
      ++it;
      continue;
    }
    // The client is closed while the action still counts as offered; the record goes from the
    // table last. A call that still runs keeps its own reference and learns of the withdrawal at
    // its next tick.
    shutdownActionClient(*it->second);
    withdrawAction(it->second);
    it = actions_.erase(it);
  }
}

// Ends the offer of an action but neither closes its client nor takes it out of actions_; callers
// do what they need of that themselves. A running call is not stopped here: its loop reads the
// withdrawn flag when a Tick arrives.
void C::withdrawAction(const std::shared_ptr<Action>& a) {
  {
    // Under the lock with which a call's end arms the countdown.
    const core::MutexLock lock(a->clientLock);
    a->withdrawn = true;
  }
  // Stopped after the flag is set: a countdown armed before the flag is cancelled here, and
  // callEnded arms none after it.
  a->expiry.stop();
  Log.debug("deleting old ROS action", {{"action", a->name}});
  face_.RemoveService(a->name);
}

// The teardown's counterpart of the sweep in stepActions. It runs after the node's shutdown and
// closes no client by itself; records held by calls that are still ending outlive the clear.
void C::deleteAllActions() {
  const core::WriterLock lock(actionsLock_);
  for (const auto& [name, a] : actions_) {
    withdrawAction(a);
  }
  actions_.clear();
}

// Finds which of the action's topics the platform itself subscribes to, so that closing the
// action's client can leave those alone. With the instance "robot", "/robot/fib/status?x=1" loses
// the prefix and the query, and SourceRosTopic is given "fib/status". The result is compared,
// without its leading slash, with the action's name plus "/status", "/feedback" and "/result".
C::ActionTopics C::checkActionSubscriptions(const std::string& rosAction) {
  ActionTopics in;
  const std::string action = DropSlash(rosAction);
  // Appended, not "literal" + temporary: GCC 12 falsely warns of an overflow in that operator at -O2.
  const std::string ownPrefix = std::string("/").append(InstanceName()).append("/");
  // Taken by value, since the body edits the text.
  for (std::string topic : GetSubscribedTopics()) {
    if (topic.starts_with(ownPrefix)) {
      topic.erase(0, ownPrefix.size());
    }
    topic = DropSlash(SourceRosTopic(topic.substr(0, topic.find('?')), settings_.disambiguateNames));
    // The flags are or-ed, so a later topic that does not match cannot clear one that is set.
    in.status = in.status || topic == action + "/status";
    in.feedback = in.feedback || topic == action + "/feedback";
    in.result = in.result || topic == action + "/result";
  }
  return in;
}

// Safe to repeat: with no client left it just stops the countdown and logs.
void C::shutdownActionClient(Action& a) {
  const ActionTopics keep = checkActionSubscriptions(a.rosName);
  std::shared_ptr<roslib::SimpleActionClient> client;
  {
    const core::MutexLock lock(a.clientLock);
    // The client is taken out under the lock but shut down after it is released, because the
    // shutdown waits for the master and would hold up calls that start or end. A call that comes
    // next finds no client and makes a new one.
    client = std::move(a.client);
    a.client.reset();
    a.sentGoal = false;
  }
  a.expiry.stop();
  if (client != nullptr) {
    client->ShutdownClient(keep.status, keep.feedback, keep.result);
  }
  Log.debug("action client shut down", {{"action", a.name}});
}

// Hands out shared ownership, so the record stays valid for the caller even when discovery erases
// it from the table right after the lock is released.
Result<std::shared_ptr<C::Action>> C::getActionByName(const std::string& name) {
  const core::ReaderLock lock(actionsLock_);
  if (const auto it = actions_.find(name); it != actions_.end()) {
    return it->second;
  }
  return Fail("action is no longer available");
}

// Returns the action's client, making it on first use, and counts the caller as a running call.
// Each success must be matched by one callEnded, or the idle countdown does not start again. A
// failure counts nothing; it can occur just when there was no client, so the countdown stopped
// above had nothing to expire.
Result<std::shared_ptr<roslib::SimpleActionClient>> C::setActionClient(Action& a) {
  const core::MutexLock lock(a.clientLock);
  // A running call holds the countdown off; it restarts when the last one ends.
  a.expiry.stop();
  if (a.client == nullptr) {
    std::shared_ptr<roslib::Node> n = node();
    if (n == nullptr || !a.typ) {
      return Fail(Error("component not started"), "failed to create action client");
    }
    Result<std::unique_ptr<roslib::SimpleActionClient>> made = roslib::newSimpleActionClient(n, a.rosName, *a.typ);
    if (!made) {
      return Fail(made.error(), "failed to create action client");
    }
    a.client = std::move(*made);
    // A new client has sent nothing yet, and callEnded arms no countdown until it has.
    a.sentGoal = false;
  }
  ++a.running;
  return a.client;
}

// Gives back the count taken by setActionClient, and the last call out arms the idle countdown.
// With two calls running, the first end brings the count to 1 and returns; the second brings it to
// 0 and starts the timer, provided that the client has sent a goal and the action is not
// withdrawn.
void C::callEnded(const std::shared_ptr<Action>& a) {
  const core::MutexLock lock(a->clientLock);
  --a->running;
  const std::chrono::nanoseconds timeout = settings_.actionClientTimeout;
  // A non-positive time-out keeps the client for good.
  if (a->running > 0 || a->client == nullptr || !a->sentGoal || timeout <= std::chrono::nanoseconds(0) ||
      a->withdrawn.load()) {
    return;
  }
  // The timer keeps the name, not the record: the timer belongs to the record, and a shared
  // pointer in its own callback would keep the record alive.
  const std::string name = a->name;
  a->expiry.reset(std::chrono::duration_cast<core::Timer::Clock::duration>(timeout), [this, name] {
    // The shutdown waits for the master: on a task of the run's.
    const core::MutexLock held(pollMu_);
    if (polling_ && passes_ != nullptr) {
      (void)passes_->spawn("ros-action-expiry", [this, name](const Context&) { expireActionClient(name); });
    }
  });
}

// Looks the action up afresh, since it may have been withdrawn after the countdown fired. The
// table's lock is released before clientLock is taken and before the shutdown, which may be slow,
// so other calls can still find their actions.
void C::expireActionClient(const std::string& name) {
  std::shared_ptr<Action> a;
  {
    const core::ReaderLock lock(actionsLock_);
    if (const auto it = actions_.find(name); it != actions_.end()) {
      a = it->second;
    }
  }
  if (a == nullptr) {
    return;
  }
  {
    const core::MutexLock lock(a->clientLock);
    if (a->running > 0 || a->client == nullptr) {
      return;  // a call began meanwhile
    }
  }
  Log.warn("action client is shutting down since not being used",
           {{"action", name}, {"period", duration::Format(settings_.actionClientTimeout)}});
  shutdownActionClient(*a);
}

void C::rosActionCall(const Context& ctx, const std::shared_ptr<Action>& record,
                      const std::shared_ptr<types::CallableRequest>& request,
                      const types::CallableResponseQueue& responses) {
  const std::string name = record->name;
  Log.debug("calling ROS action", {{"action", name}});
  // Declared first and so destroyed last: its line is logged on each way out, after the clean-up
  // of the objects declared below it.
  struct Completed {
    const logging::Logger& log;
    const std::string& name;
    ~Completed() { log.debug("action call completed", {{"action", name}}); }
  } completed{Log, name};
  // Closes the stream when it goes, before the line above is written.
  const integration::ServiceCall call(ctx, request, responses);

  Result<std::shared_ptr<Action>> found = getActionByName(name);
  if (!found) {
    Log.error("action is not available", {{"action", name}, {"error", found.error()}});
    call.Fail("action is not available");
    return;
  }
  // This is the record now in the table, which may be a newer one than the handler's if the action
  // went and came back under the same name.
  const std::shared_ptr<Action> a = *found;
  Result<std::shared_ptr<roslib::SimpleActionClient>> set = setActionClient(*a);
  if (!set) {
    Log.error("failed to set action client", {{"action", name}, {"error", set.error()}});
    call.Fail("failed to set action client");
    return;
  }
  // Placed after setActionClient has succeeded, so that callEnded runs on every return from here
  // on and not on the failure above, which counted nothing. It is destroyed after Untrack, so the
  // goal is forgotten before the countdown can begin.
  struct Ended {
    C* c;
    const std::shared_ptr<Action>& a;
    ~Ended() { c->callEnded(a); }
  } ended{this, a};
  const std::shared_ptr<roslib::SimpleActionClient> client = *set;
  // Waits without holding clientLock, so other calls of this action can go on meanwhile.
  if (!client->WaitForServer(roslib::Duration(kActionServerWait.count(), 0))) {
    Log.error("timed out connecting to action server", {{"action", name}});
    call.Fail("timed out connecting to action server");
    return;
  }
  Result<std::shared_ptr<roslib::DynamicMessage>> goal = a->typ->GoalType().NewGoalMessage().GetGoal();
  if (!goal) {
    Log.error("failed to find the action goal", {{"action", name}, {"error", goal.error()}});
    call.Fail("failed to find the action goal");
    return;
  }
  // The goal id is the transaction id, unless a goal of this action went
  // out under it already: a server ignores a goal whose id it knows, and
  // the call would wait for ever. The client then makes a fresh one.
  std::string goalID = call.TxID();
  {
    // Check and record are one step, so two calls with the same transaction id cannot both keep
    // it. The first call with "t1" finds another last id, sends under "t1" and stores it; a second
    // with "t1" matches it and has its id cleared. runningIds also catches "t1" when "t2" came in
    // between and the goal "t1" is still running.
    const core::MutexLock lock(a->clientLock);
    if (goalID == a->id || a->runningIds.contains(goalID)) {
      goalID.clear();
    }
    a->id = call.TxID();
  }
  if (Status filled = (*goal)->UnmarshalJSON(call.Payload()); !filled) {
    Log.error("failed to unmarshal the action goal", {{"action", name}, {"error", filled.error()}});
    call.Fail("failed to unmarshal the action goal");
    return;
  }

  // This call's own goal handle and callbacks, so that calls of one action
  // running together each end with their own goal's outcome.
  auto inbox = std::make_shared<core::Channel<CallEvent>>();
  // True while a feedback lies in the inbox. It limits the queue to one feedback however fast the
  // server sends, which leaves the end of the goal from waiting behind a backlog.
  auto feedbackWaiting = std::make_shared<std::atomic<bool>>(false);
  const logging::Logger log = Log;
  const roslib::Callback transition = [inbox](const std::shared_ptr<roslib::ClientGoalHandler>& h) {
    // A state that cannot be read counts as LOST, which is not DONE, so it queues nothing; the
    // loop's tick finds out when the goal's handle has expired.
    if (h->GetCommState().value_or(roslib::CommState::LOST) == roslib::CommState::DONE) {
      (void)inbox->send(Done{});  // kept until the loop takes it
    }
  };
  const roslib::Callback feedback = [inbox, feedbackWaiting, log, name](const std::shared_ptr<roslib::ClientGoalHandler>&,
                                                                        const std::shared_ptr<roslib::Message>& msg) {
    auto fb = std::dynamic_pointer_cast<roslib::DynamicMessage>(msg);
    if (fb == nullptr) {
      return;
    }
    // The JSON form is made just to see that the message can be marshalled; the response carries
    // the text form below.
    if (Result<std::string> json = fb->MarshalJSON(); !json) {
      log.error("failed to marshal feedback message", {{"action", name}, {"error", json.error()}});
      return;
    }
    std::string text = fb->String();
    // Drops what stands before the field map: "x map[a:1]" becomes "map[a:1]". Without "map[" find
    // gives npos, and the whole text is erased.
    text.erase(0, text.find("map["));
    // Offered without waiting: dropped while the loop has one to send.
    if (!feedbackWaiting->exchange(true)) {
      (void)inbox->send(Feedback{std::move(text)});
    }
  };
  // The callbacks go in with the goal, so feedback or an end that arrives before the loop starts
  // waits in the inbox.
  Result<std::shared_ptr<roslib::ClientGoalHandler>> sent =
      client->Client().SendGoal(*goal, transition, feedback, goalID);
  if (!sent) {
    Log.error("failed to send the action goal", {{"action", name}, {"error", sent.error()}});
    call.Fail("failed to send the action goal");
    return;
  }
  const std::shared_ptr<roslib::ClientGoalHandler> handle = *sent;
  // Read back from the handle, because the client chose the id itself if goalID was cleared.
  const std::string sentID = dynamic_cast<roslib::clientGoalHandler&>(*handle).ID();
  {
    const core::MutexLock lock(a->clientLock);
    // From now on the client counts as used, and the end of its last call may start the countdown.
    a->sentGoal = true;
    a->runningIds.insert(sentID);
  }
  // Undoes the tracking on each return from the loop. DeleteGoalHandler is called before
  // clientLock is taken. The erase relies on the insert above: find must hit, as erasing the end
  // iterator is undefined.
  struct Untrack {
    Action& a;
    roslib::SimpleActionClient& client;
    const std::shared_ptr<roslib::ClientGoalHandler>& handle;
    const std::string& id;
    ~Untrack() {
      client.Client().DeleteGoalHandler(handle.get());
      const core::MutexLock lock(a.clientLock);
      a.runningIds.erase(a.runningIds.find(id));
    }
  } untrack{*a, *client, handle, sentID};

  core::Timer ticker;
  // Starts the period of silence again. The tick is offered with try_send so that the timer's
  // thread does not wait on the inbox.
  const auto arm = [&] {
    ticker.reset(std::chrono::duration_cast<core::Timer::Clock::duration>(kActionProgressPeriod),
                 [inbox] { (void)inbox->try_send(Tick{}); });
  };
  arm();
  for (;;) {
    std::optional<CallEvent> ev = inbox->receive(ctx);
    // Nothing received means that the call's context has ended. The goal is cancelled at the
    // server, and no final response is sent.
    if (!ev) {
      Log.debug("cancelling ROS action", {{"action", name}});
      (void)handle->Cancel();
      Log.debug("cancelled ROS action", {{"error", ctx.status().error()}, {"action", name}, {"id", sentID}});
      return;
    }
    if (auto* f = std::get_if<Feedback>(&*ev)) {
      // Cleared before the response goes out, so the next feedback can queue while this one is
      // being sent.
      feedbackWaiting->store(false);
      arm();
      Log.info("sending feedback response", {{"response", f->msg}});
      call.Respond(types::CallableStatusProgress, std::move(f->msg), "");
      continue;
    }
    if (std::holds_alternative<Tick>(*ev)) {
      // Looked at on ticks alone, and each feedback puts the next tick off. The withdrawal is
      // tested before the expiry because it also shuts the client down, and the caller should get
      // the more exact reason.
      if (a->withdrawn.load()) {
        Log.error("action is not available", {{"action", name}});
        call.Fail("action is not available");
        return;
      }
      if (handle->IsExpired()) {
        // The client was shut down under the goal: no outcome will come.
        Log.error("failed to retrieve action goal status; goal deemed lost", {{"action", name}});
        call.Fail("failed to retrieve action goal status; goal deemed lost");
        return;
      }
      Log.debug("2 seconds have elapsed with no action feedback; sending empty feedback response", {{"action", name}});
      // Armed before the response, so the time spent sending it counts towards the next period.
      arm();
      call.Respond(types::CallableStatusProgress, "", "");
      continue;
    }
    Log.info("action server reporting that the action is done", {{"action", name}});
    Result<std::uint8_t> status = handle->GetGoalStatus();
    if (!status) {
      Log.error("failed to retrieve action goal status; goal deemed lost", {{"action", name}, {"error", status.error()}});
      call.Fail("failed to retrieve action goal status; goal deemed lost");
      return;
    }
    std::uint8_t s = *status;
    // The two states in transit are reported as the state they came from. Status 6, PREEMPTING,
    // becomes ACTIVE, and the caller reads "the goal returned as done even though the goal has the
    // status ACTIVE".
    if (s == roslib::goal_status::RECALLING) {
      s = roslib::goal_status::PENDING;
    } else if (s == roslib::goal_status::PREEMPTING) {
      s = roslib::goal_status::ACTIVE;
    }
    switch (s) {
      case roslib::goal_status::SUCCEEDED: {
        // Stays empty when there is no result or it cannot be marshalled; the call still succeeds,
        // since the server did reach the goal.
        std::string payload;
        if (Result<std::shared_ptr<roslib::DynamicMessage>> result = handle->GetResult(); result && *result) {
          if (Result<std::string> json = (*result)->MarshalJSON()) {
            payload = std::move(*json);
          } else {
            Log.error("failed to marshal result message", {{"action", name}, {"error", json.error()}});
          }
        }
        Log.info("sending done response", {{"response", payload}});
        Log.info(kSucceededText, {{"action", name}});
        call.Respond(types::CallableStatusSuccess, kSucceededText, std::move(payload));
        return;
      }
      case roslib::goal_status::PREEMPTED:
      // Both ends are answered as cancelled with the same sentence; the state's name in brackets
      // tells them apart.
      case roslib::goal_status::RECALLED: {
        const std::string text = fmt::format(
            "the goal received a cancel request after it started executing and has since completed its execution "
            "(Terminal State: {})",
            getState(s));
        Log.error(text, {{"action", name}});
        call.Respond(types::CallableStatusCancelled, text, "");
        return;
      }
      case roslib::goal_status::PENDING:
      case roslib::goal_status::ACTIVE:
      case roslib::goal_status::ABORTED:
      case roslib::goal_status::REJECTED:
      case roslib::goal_status::PREEMPTING:
      case roslib::goal_status::RECALLING:
      // The end of a goal that neither succeeded nor was cancelled, ABORTED and REJECTED included.
      // PREEMPTING and RECALLING were mapped away above and are listed for completeness.
      case roslib::goal_status::LOST: {
        const std::string text = "the goal returned as done even though the goal has the status " + getState(s);
        Log.error(text, {{"action", name}});
        call.Fail(text);
        return;
      }
      default:
        // No notification follows an unknown status: the call ends here.
        Log.error("unknown ros action status", {{"action", name}});
        call.Fail("unknown ros action status");
        return;
    }
  }
}

// Leaves out records whose type or schemas could not be built: they sit in the table without being
// offered as services.
std::set<std::string> C::KnownActions() {
  const core::ReaderLock lock(actionsLock_);
  std::set<std::string> out;
  for (const auto& [name, a] : actions_) {
    if (a->typ) {
      out.insert(name);
    }
  }
  return out;
}

// Copies the record's pointer and lets go of the table before taking clientLock, so the two locks
// are not nested here. An unknown name gives false.
bool C::HasActionClient(const std::string& callable) {
  std::shared_ptr<Action> a;
  {
    const core::ReaderLock lock(actionsLock_);
    if (const auto it = actions_.find(callable); it != actions_.end()) {
      a = it->second;
    }
  }
  if (a == nullptr) {
    return false;
  }
  const core::MutexLock lock(a->clientLock);
  return a->client != nullptr;
}

}  // namespace tarvo::kinds::ros
