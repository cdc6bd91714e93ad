/*
 * Runs the shared service helpers against in-process fakes and checks results, error texts and log
 * lines. The action tests share one path: a Harness hands its fake routers, fake command executor
 * and captured logger to NewActioner or NewCaller as lookup functions, the fake replays a scripted
 * list of answers, and the test compares the returned status with the log. Later tests cover
 * suppression, pending updates, parsing, hashing, JSON forms and timing, mostly as tables of input
 * and expected outcome. Timing tests that install a ScopedManualClock move time themselves; the
 * others use short real timeouts. Where an actioner runs control routing tasks, destroying it
 * first joins them, so that the fakes' records can then be read without a lock.
 */
#include "corelib-shared/v2/types/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/services_json.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/process_resources.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"

namespace tarvo::types {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Fixtures: a captured log and fake routers and executor.

struct CapturedLog {
  // Declared before log because members are initialised in declaration order and log's initialiser
  // passes this output on.
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // The level is lowered to trace so that debug and trace lines are captured as well; the
  // suppression test and the "starting service action..." check depend on that.
  logging::Logger log = logging::Root().with_output(out).with_level(logging::Severity::kTrace);

  // Parses the whole output afresh on each call, so a result is a snapshot and does not grow with
  // later lines. A line that is not valid JSON makes parse throw, which fails the running test.
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> lines;
    for (const auto& l : out->lines()) lines.push_back(nlohmann::json::parse(l));
    return lines;
  }
  // The lines with the message, in order.
  std::vector<nlohmann::json> With(const std::string& msg) const {
    std::vector<nlohmann::json> found;
    for (auto& l : Lines()) {
      // Compares the whole message, not a part of it. A line without "msg" counts as having an
      // empty one instead of throwing.
      if (l.value("msg", "") == msg) found.push_back(l);
    }
    return found;
  }
  // The messages of the lines at the level.
  std::vector<std::string> At(const std::string& level) const {
    std::vector<std::string> found;
    for (auto& l : Lines()) {
      if (l.value("level", "") == level) found.push_back(l.value("msg", ""));
    }
    return found;
  }
};

// Builds one scripted response; the message is optional because progress and success cases seldom
// look at it.
CallableResponse Resp(CallableResultStatus s, std::string msg = "") {
  CallableResponse r;
  r.Status = s;
  r.Msg = std::move(msg);
  return r;
}

// Answers every request with the scripted responses, then closes the queue
// (unless keep_open).
class FakeServiceRouter final : public InwardServiceRouter, public OutwardServiceRouter {
 public:
  std::vector<CallableResponse> responses;
  // When true the queue stays open after the scripted responses, so a reader that has taken them
  // all goes on waiting and can be released only by its context.
  bool keep_open = false;
  std::optional<Error> fail;
  std::shared_ptr<CallableRequest> last;

  Result<CallableResponseQueue> RouteInward(const Context&, std::shared_ptr<CallableRequest> request) override {
    return Route(std::move(request));
  }
  Result<CallableResponseQueue> RouteOutward(const Context&, std::shared_ptr<CallableRequest> request) override {
    return Route(std::move(request));
  }

 private:
  Result<CallableResponseQueue> Route(std::shared_ptr<CallableRequest> request) {
    // Recorded before the failure check, so a test can inspect the request even when routing is
    // scripted to fail.
    last = std::move(request);
    if (fail) return Fail(*fail);
    auto q = std::make_shared<Channel<CallableResponse>>();
    // The responses are queued before the caller even has the channel, so sending must not need a
    // waiting receiver. Closing the queue next leaves the queued responses readable; the reader
    // meets the close after the last of them.
    for (const auto& r : responses) q->send(r);
    if (!keep_open) q->close();
    return q;
  }
};

// Plays the command executor: StartCmd records its arguments and replays the scripted responses
// before it returns, and StopCmd records which transaction it was asked to stop. The recorded
// fields are written under mu because a test may poll them from a second thread while the action
// is running.
class FakeCommandable final : public Commandable {
 public:
  std::vector<CommandResponse> responses;  // sent from StartCmd, on the caller's thread
  std::optional<Error> start_error;
  std::optional<Error> stop_error;

  core::Mutex mu;
  std::string started_tx;
  std::string stopped_tx;
  TimePoint deadline{};
  std::map<std::string, std::string> params;
  CommandResultCallback callback;

  bool CmdStatus(const CommandTransactionID&) override { return true; }
  Status StartCmd(const CommandTransactionID& tx, const TarvoURI&, const std::map<std::string, std::string>& p,
                  TimePoint dl, CommandResultCallback on_result) override {
    // A scripted start failure returns before anything is recorded, so started_tx stays empty and
    // no callback is kept.
    if (start_error) return Fail(*start_error);
    {
      // The lock covers the recording alone and is released before the callbacks below, so a
      // callback that ends up in StopCmd can take mu.
      core::MutexLock lock(mu);
      started_tx = tx;
      deadline = dl;
      params = p;
      // Kept so that a test can deliver a response after the action has already returned.
      callback = on_result;
    }
    // Iterates over copies: each response is stamped with this call's transaction while the script
    // itself stays unchanged for the next call.
    for (auto r : responses) {
      r.Tx = tx;
      on_result(r);
    }
    return Ok();
  }
  Status StopCmd(const CommandTransactionID& tx) override {
    core::MutexLock lock(mu);
    // Recorded before the scripted stop failure is returned, so the attempt is visible in either
    // case.
    stopped_tx = tx;
    if (stop_error) return Fail(*stop_error);
    return Ok();
  }
};

// Calls the acknowledgement callback with each scripted acknowledgement (a
// nullopt stands for a null one) on the routing task, recording the results.
class FakeControlRouter final : public OutwardControlRouter {
 public:
  std::vector<std::optional<ControlAck>> acks;
  core::Mutex mu;
  std::vector<Status> results;
  std::shared_ptr<ControlMessage> last;
  std::atomic<bool> done{false};
  // Called on the routing task after each acknowledgement's callback returned.
  std::function<void(std::size_t index, const Status& result)> after_ack;

  void RouteOutward(std::shared_ptr<ControlMessage> message, ControlAckCallback ack) override {
    {
      core::MutexLock lock(mu);
      last = message;
    }
    for (std::size_t i = 0; i < acks.size(); ++i) {
      const auto& a = acks[i];
      // Hands over the address of the scripted acknowledgement, or a null pointer for nullopt. The
      // pointer refers to an element of acks, so acks must not be changed while routing is going
      // on.
      Status st = a ? ack(&*a) : ack(nullptr);
      // Runs without the lock and before the result is stored. A hook that cancels a context here
      // therefore acts before the next acknowledgement is offered.
      if (after_ack) {
        after_ack(i, st);
      }
      core::MutexLock lock(mu);
      results.push_back(st);
    }
    // Set after the last callback has returned, so a true value shows that none of the
    // acknowledgements blocked the routing task for good.
    done = true;
  }
};

ControlAck Ack(bool success, std::string stage, std::string message = "") {
  // The aggregate takes its fields in a different order from this helper's parameters: an empty
  // text, the message, the success flag, then the stage.
  return ControlAck{"", std::move(message), success, std::move(stage)};
}

// The one address used throughout the action tests. Tests compare its canonical text, not the
// object, to see that it arrived unchanged.
TarvoURI Target() {
  TarvoURI u;
  u.Path.Project = "p-alpha";
  u.Path.Callsign = "rover7";
  u.Path.Component = "router";
  u.Path.Topic = "reboot";
  return u;
}

// Bundles the captured log and the three fakes, and turns them into the lookup functions an
// actioner needs. The lookups capture this, so a Harness must stay in place and outlive whatever
// was built from Deps; the tests declare it first, which makes it the last to be destroyed.
struct Harness {
  CapturedLog captured;
  std::shared_ptr<FakeServiceRouter> services = std::make_shared<FakeServiceRouter>();
  std::shared_ptr<FakeCommandable> commands = std::make_shared<FakeCommandable>();
  std::shared_ptr<FakeControlRouter> control = std::make_shared<FakeControlRouter>();

  ActionDeps Deps() {
    ActionDeps d;
    d.log = [this] { return captured.log; };
    // One fake serves both directions, so a test scripts services the same way whether the code
    // under test routes inward (CallService) or outward (NewCaller). The telemetry lookup is left
    // empty because no test using this struct needs it.
    d.inward_service_router = [this] { return services; };
    d.outward_service_router = [this] { return services; };
    d.outward_control_router = [this] { return control; };
    d.commandable = [this] { return commands; };
    return d;
  }
};

// ---------------------------------------------------------------------------
// Service actions

TEST(CallService, Outcomes) {
  struct Case {
    std::string name;
    std::vector<CallableResponse> responses;
    std::string error;  // empty: success
  };
  // CallService reads the queue until it closes, and a failure anywhere in it decides. Success
  // followed by a failure with "boom" gives "callable result non-success detected '1': boom", just
  // as the reverse order does. Progress after a success changes nothing, and a queue that closes
  // with neither success nor failure is an error of its own. The number in quotes is the
  // response's status value.
  const std::vector<Case> cases = {
      {"progress only then close",
       {Resp(CallableStatusProgress, "Service call received by agent"), Resp(CallableStatusProgress)},
       "response channel closed before status received"},
      {"nothing then close", {}, "response channel closed before status received"},
      {"success then failure",
       {Resp(CallableStatusSuccess), Resp(CallableStatusFailed, "boom")},
       "callable result non-success detected '1': boom"},
      {"failure then success",
       {Resp(CallableStatusFailed, "boom"), Resp(CallableStatusSuccess)},
       "callable result non-success detected '1': boom"},
      {"cancelled",
       {Resp(CallableStatusCancelled, "Context has been cancelled")},
       "callable result non-success detected '3': Context has been cancelled"},
      {"progress then success",
       {Resp(CallableStatusProgress), Resp(CallableStatusSuccess), Resp(CallableStatusProgress)},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.services->responses = c.responses;
    auto actioner = NewActioner(Context::Background(), h.Deps());
    Status st = actioner->CallService(Context::Background(), Target(), "req", {{"k", "v"}});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().what();
      EXPECT_EQ(h.captured.With("service completed successfully").size(), 1u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.error);
      auto logged = h.captured.With("error calling service");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0]["level"], "error");
      EXPECT_EQ(logged[0]["uri"], Target().ToCanonical());
    }
    // Holds for the failing cases too, which shows that reading goes on after a failure has been
    // seen.
    EXPECT_EQ(h.captured.With("service message received").size(), c.responses.size());
    ASSERT_EQ(h.captured.With("starting service action...").size(), 1u);
    EXPECT_EQ(h.captured.With("starting service action...")[0]["level"], "debug");
  }
}

TEST(CallService, BuildsTheRequestAndLogsLateResponses) {
  Harness h;
  // Two failures in one call: the first must become the returned error, while the second may only
  // be logged, with the earlier response beside it under "prev".
  h.services->responses = {Resp(CallableStatusFailed, "first"), Resp(CallableStatusFailed, "second")};
  auto actioner = NewActioner(Context::Background(), h.Deps());
  // Taken before the call, so the request's creation time cannot be earlier than this.
  const auto before = time::Now();
  Status st = actioner->CallService(Context::Background(), Target(), "req", {{"k", "v"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "callable result non-success detected '1': first");

  auto late = h.captured.With("service continued sending status after reporting failure");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["this"]["msg"], "second");
  EXPECT_EQ(late[0]["prev"]["msg"], "first");

  auto req = h.services->last;
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->Endpoint()->ToCanonical(), Target().ToCanonical());
  EXPECT_EQ(req->Payload(), "req");
  EXPECT_EQ(req->Meta(), (std::map<std::string, std::string>{{"k", "v"}}));
  // MatchesRegex has to match the whole text, so the transaction id is exactly 32 lower-case
  // hexadecimal digits, neither longer nor prefixed.
  EXPECT_THAT(req->TxID(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_GE(req->Created(), before);
}

TEST(CallService, RoutingErrorAndMissingRouter) {
  Harness h;
  // An error from the router must come back word for word; the action adds its own log line but
  // does not wrap the text.
  h.services->fail = Error("can't route; component not started");
  auto actioner = NewActioner(Context::Background(), h.Deps());
  Status st = actioner->CallService(Context::Background(), Target(), "", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "can't route; component not started");
  EXPECT_EQ(h.captured.With("error routing call in service action").size(), 1u);

  ActionDeps no_router = h.Deps();
  // Here the lookup function exists but gives null. That is a different case from the default
  // ActionDeps used further down, whose functions are themselves empty.
  no_router.inward_service_router = [] { return std::shared_ptr<InwardServiceRouter>(); };
  st = NewActioner(Context::Background(), no_router)->CallService(Context::Background(), Target(), "", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "unable to access item in dependency registry");
}

TEST(CallService, ContextEnds) {
  Harness h;
  h.services->responses = {Resp(CallableStatusProgress)};
  // With a progress response and a queue that stays open, nothing but the 30 ms timeout can end
  // this call.
  h.services->keep_open = true;
  auto actioner = NewActioner(Context::Background(), h.Deps());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  Status st = actioner->CallService(ctx, Target(), "", {});
  ASSERT_FALSE(st);
  // CallService passes on the deadline error itself. The control and caller tests below expect
  // ErrCanceled when their context times out, so the two kinds of end are not interchangeable for
  // callers that test for one of them.
  EXPECT_TRUE(st.error().is(core::ErrDeadlineExceeded));
  EXPECT_EQ(h.captured.With("context cancelled in service action").size(), 1u);
}

// ---------------------------------------------------------------------------
// Command actions

CommandResponse Cmd(std::uint32_t status, std::string msg = "") {
  // The status is a plain number so that a case can use a value outside the defined ones, such as
  // 11. The transaction is not set here; the fake's StartCmd fills it in.
  CommandResponse r;
  r.Status = status;
  r.Msg = std::move(msg);
  return r;
}

TEST(CallCommand, Outcomes) {
  struct Case {
    std::string name;
    std::vector<CommandResponse> responses;
    std::string error;
  };
  // Statuses 0, 1 and 2 keep the action waiting, as the first case shows by passing through them
  // to 4, which is success. 5 and 6 end it as failures. So does the undefined 11: an unknown
  // status must not leave the caller waiting. The responses arrive before StartCmd has returned,
  // so the callback must accept them that early.
  const std::vector<Case> cases = {
      {"received, progress, success", {Cmd(0), Cmd(1, "50%"), Cmd(2, "part"), Cmd(4)}, ""},
      {"completed with error", {Cmd(0), Cmd(5, "bad")}, "command result non-success detected '5': bad"},
      {"timed out", {Cmd(6, "late")}, "command result non-success detected '6': late"},
      {"undefined status", {Cmd(11, "?")}, "command result non-success detected '11': ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.commands->responses = c.responses;
    auto actioner = NewActioner(Context::Background(), h.Deps());
    Status st = actioner->CallCommand(Context::Background(), Target(), {{"force", "true"}});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().what();
      EXPECT_EQ(h.captured.With("command completed successfully").size(), 1u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.error);
      EXPECT_EQ(h.captured.With("error calling command").size(), 1u);
    }
    EXPECT_EQ(h.commands->params, (std::map<std::string, std::string>{{"force", "true"}}));
    EXPECT_THAT(h.commands->started_tx, ::testing::MatchesRegex("[0-9a-f]{32}"));
  }
}

TEST(CallCommand, Deadlines) {
  {
    Harness h;
    h.commands->responses = {Cmd(4)};
    const auto before = time::Now();
    ASSERT_TRUE(NewActioner(Context::Background(), h.Deps())->CallCommand(Context::Background(), Target(), {}));
    const auto after = time::Now();
    // The action reads the clock somewhere between before and after, so its default 30 s limit
    // must land between before + 30s and after + 30s. Bracketing it like this needs no tolerance
    // for a slow machine.
    EXPECT_GE(h.commands->deadline, before + 30s);
    EXPECT_LE(h.commands->deadline, after + 30s);
    EXPECT_EQ(h.captured.With("using deadline from default ttl").size(), 1u);
  }
  {
    Harness h;
    h.commands->responses = {Cmd(4)};
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    const auto before = time::Now();
    ASSERT_TRUE(NewActioner(Context::Background(), h.Deps())->CallCommand(ctx, Target(), {}));
    const auto after = time::Now();
    // The context's 5 s began slightly before the clock was read into before, so its deadline can
    // fall a little short of before + 5s; the lower bound allows a second for that. The upper
    // bound is exact because the context was made before after was read.
    EXPECT_GE(h.commands->deadline, before + 4s);
    EXPECT_LE(h.commands->deadline, after + 5s);
    auto logged = h.captured.With("using context deadline");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].contains("fromCtx"));
    EXPECT_TRUE(logged[0].contains("dl"));
  }
}

TEST(CallCommand, ContextCancelStopsTheCommand) {
  Harness h;
  // Both statuses are non-final, so the action stays waiting until the context is cancelled.
  h.commands->responses = {Cmd(0), Cmd(1)};
  auto actioner = NewActioner(Context::Background(), h.Deps());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the command has started and the action waits for its end.
  std::jthread canceller([&h, cancel = cancel] {
    (void)tarvo::testing::Eventually([&] {
      // StartCmd writes started_tx on another thread than this poll, hence the lock.
      core::MutexLock lock(h.commands->mu);
      return !h.commands->started_tx.empty();
    });
    // Called whatever the polling result was, so a command that did not start in time makes the
    // test fail instead of hang.
    cancel();
  });
  Status st = actioner->CallCommand(ctx, Target(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrCanceled));
  // The executor must be asked to stop the very transaction it was given at the start; an id made
  // anew for the stop would not match.
  EXPECT_EQ(h.commands->stopped_tx, h.commands->started_tx);
  EXPECT_FALSE(h.commands->stopped_tx.empty());

  // Responses after the action returned go nowhere and do not block.
  h.commands->callback(Cmd(4));
}

TEST(CallCommand, StartAndStopFailures) {
  {
    Harness h;
    // A start failure is returned unchanged and ends the action at once, without waiting for
    // responses.
    h.commands->start_error = Error("command executor not running");
    Status st = NewActioner(Context::Background(), h.Deps())->CallCommand(Context::Background(), Target(), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "command executor not running");
    EXPECT_EQ(h.captured.With("error starting command").size(), 1u);
  }
  {
    Harness h;
    // No responses are scripted, so the 20 ms timeout ends the wait and leads to StopCmd. When
    // stopping fails as well, its error replaces the context's: the caller sees "unknown
    // transaction", not a deadline error.
    h.commands->stop_error = Error("unknown transaction");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    Status st = NewActioner(Context::Background(), h.Deps())->CallCommand(ctx, Target(), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "unknown transaction");
    EXPECT_EQ(h.captured.With("error stopping command on ctx cancellation").size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Control actions

TEST(SendControl, FinalAcknowledgementDecides) {
  struct Case {
    std::string name;
    std::vector<std::optional<ControlAck>> acks;
    std::string error;
  };
  // The stage decides when the action ends, and the success flag counts only at stage "final". In
  // the first case the failed "relay" acknowledgement is passed over and the later final one gives
  // success. A null acknowledgement ends the action with an error although it has no stage.
  const std::vector<Case> cases = {
      {"non-final acks then final success",
       {Ack(true, "received"), Ack(false, "relay", "retrying"), Ack(true, "final", "done")},
       ""},
      {"final failure",
       {Ack(true, "received"), Ack(false, "final", "nope")},
       "control result non-success detected 'final': nope"},
      {"nil ack", {Ack(true, "received"), std::nullopt}, "nil ack received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.control->acks = c.acks;
    auto actioner = NewActioner(Context::Background(), h.Deps());
    Status st = actioner->SendControl(Context::Background(), Target(), "go", {{"k", "v"}});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().what();
      EXPECT_EQ(h.captured.With("control completed successfully").size(), 1u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.error);
    }
    // Null acknowledgements are left out of the count because they are reported by an error line
    // of their own. Each case puts its deciding acknowledgement last, so the caller has taken the
    // whole script by the time SendControl returns.
    EXPECT_EQ(h.captured.With("control message received").size(),
              static_cast<std::size_t>(
                  std::count_if(c.acks.begin(), c.acks.end(), [](const auto& a) { return a.has_value(); })));
  }
}

TEST(SendControl, NilAckIsLoggedAndReturnedToTheSender) {
  Harness h;
  h.control->acks = {std::nullopt};
  auto actioner = NewActioner(Context::Background(), h.Deps());
  Status st = actioner->SendControl(Context::Background(), Target(), "go", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "nil ack received");
  actioner.reset();  // joins the routing task
  // Read without the lock, which is possible because the routing task has been joined just above.
  // The same holds in the tests below that reset the actioner first.
  ASSERT_EQ(h.control->results.size(), 1u);
  ASSERT_FALSE(h.control->results[0]);
  EXPECT_EQ(h.control->results[0].error().what(), "nil ack received");
  // Compares the complete list of error lines, so a second report of the same null
  // acknowledgement, for instance from the calling side, would fail here.
  EXPECT_EQ(h.captured.At("error"), std::vector<std::string>{"nil ack received"});
}

TEST(SendControl, MessageAndNonFinalOnly) {
  Harness h;
  // Neither stage is "final", so two successful acknowledgements still leave the action waiting
  // until the 50 ms have passed.
  h.control->acks = {Ack(true, "received"), Ack(true, "delivered")};
  auto actioner = NewActioner(Context::Background(), h.Deps());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  Status st = actioner->SendControl(ctx, Target(), "go", {{"k", "v"}});
  ASSERT_FALSE(st);
  // The context ended by timeout, yet SendControl reports it as ErrCanceled.
  EXPECT_TRUE(st.error().is(core::ErrCanceled));
  actioner.reset();
  ASSERT_NE(h.control->last, nullptr);
  EXPECT_EQ(h.control->last->Payload(), "go");
  EXPECT_EQ(h.control->last->Endpoint()->ToCanonical(), Target().ToCanonical());
  EXPECT_EQ(h.control->last->Meta(), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_THAT(h.control->last->TxID(), ::testing::MatchesRegex("[0-9a-f]{32}"));
}

TEST(SendControl, AnAcceptedAcknowledgementHasReachedTheCaller) {
  // The queue between the callback and the caller holds nothing: once the
  // callback has accepted an acknowledgement, the caller has taken it, so the
  // caller's context ending right afterwards cannot lose it.
  Harness h;
  h.control->acks = {Ack(true, "received"), Ack(true, "final")};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Runs on the routing task between the two acknowledgements: after the callback has returned for
  // index 0 and before index 1 is offered. The second one, though successful and final, therefore
  // comes too late. The cancel function is copied into the hook because the fake stores the hook
  // beyond this statement.
  h.control->after_ack = [cancel = cancel](std::size_t index, const Status&) {
    if (index == 0) {
      cancel();
    }
  };
  auto actioner = NewActioner(Context::Background(), h.Deps());
  Status st = actioner->SendControl(ctx, Target(), "go", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrCanceled));
  actioner.reset();  // joins the routing task
  ASSERT_EQ(h.control->results.size(), 2u);
  EXPECT_TRUE(h.control->results[0]) << "the first acknowledgement was accepted";
  // A refused acknowledgement is reported to the router as a failed status; it is not dropped
  // without a word.
  EXPECT_FALSE(h.control->results[1]) << "the caller's context had ended";
  const auto received = h.captured.With("control message received");
  ASSERT_EQ(received.size(), 1u) << "the accepted acknowledgement was taken by the caller";
  EXPECT_EQ(received[0].value("stage", ""), "received");
}

TEST(SendControl, AcknowledgementsAfterTheActionEndedDoNotBlock) {
  Harness h;
  h.control->acks = {Ack(true, "final"), Ack(true, "late"), Ack(true, "later")};
  auto actioner = NewActioner(Context::Background(), h.Deps());
  ASSERT_TRUE(actioner->SendControl(Context::Background(), Target(), "go", {}));
  actioner.reset();  // would hang if a late acknowledgement blocked the router
  EXPECT_TRUE(h.control->done);
  // Three results mean that the callback returned for the two late acknowledgements as well. Their
  // status is left unchecked; what matters is that they came back.
  ASSERT_EQ(h.control->results.size(), 3u);
  EXPECT_TRUE(h.control->results[0]);
}

// ---------------------------------------------------------------------------
// PerformAction

TEST(PerformAction, Dispatch) {
  // One Harness serves all the steps, and the fakes replay their scripts for each call, so what
  // the fakes hold after a step comes from the latest action of that kind.
  Harness h;
  h.services->responses = {Resp(CallableStatusSuccess)};
  h.commands->responses = {Cmd(4)};
  h.control->acks = {Ack(true, "final")};
  auto actioner = NewActioner(Context::Background(), h.Deps());

  ActionConfig a;
  a.URI = Target();
  a.Type = ActionTypeService;
  a.Request = "svc";
  EXPECT_TRUE(actioner->PerformAction(Context::Background(), a));
  EXPECT_EQ(h.services->last->Payload(), "svc");

  a.Type = ActionTypeCommand;
  // For a command the request text is a JSON object whose values are strings, and it becomes the
  // parameter map. For services and control messages it is passed on as raw payload.
  a.Request = R"({"speed":"2"})";
  EXPECT_TRUE(actioner->PerformAction(Context::Background(), a));
  EXPECT_EQ(h.commands->params, (std::map<std::string, std::string>{{"speed", "2"}}));

  // An empty request means no parameters and is not a parse error. The previous step left
  // {"speed": "2"} in the fake, so an empty map shows that the command really was started again.
  a.Request = "";
  EXPECT_TRUE(actioner->PerformAction(Context::Background(), a));
  EXPECT_TRUE(h.commands->params.empty());

  // The number 2 in place of the text "2" is refused; values are not converted. The request is
  // logged as it was given so that the faulty rule can be found.
  a.Request = R"({"speed":2})";
  Status st = actioner->PerformAction(Context::Background(), a);
  ASSERT_FALSE(st);
  auto logged = h.captured.With("error unmarshalling request into command params");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["request"], R"({"speed":2})");

  a.Type = ActionTypeControl;
  a.Request = "ctl";
  EXPECT_TRUE(actioner->PerformAction(Context::Background(), a));

  // Type is a plain integer, so a value beyond the enumerators can arrive from configuration; it
  // is answered with an error that names the number.
  a.Type = 7;
  st = actioner->PerformAction(Context::Background(), a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "unknown action type: 7");
}

// ---------------------------------------------------------------------------
// Caller

TEST(Caller, CallAndHandleResponses) {
  const std::string uri = Target().ToCanonical();
  struct Case {
    std::string name;
    std::vector<CallableResponse> responses;
    std::string error;  // empty: the success response is returned
  };
  // Unlike CallService, this call stops at the first success: the failure scripted after "value"
  // has no effect. Progress is passed over, while a failed, cancelled or unknown response ends the
  // call, each with its own text that includes the address. A queue that closes early has no
  // message to quote, so that text ends with the address.
  const std::vector<Case> cases = {
      {"progress then success",
       {Resp(CallableStatusProgress), Resp(CallableStatusSuccess, "value"), Resp(CallableStatusFailed)},
       ""},
      {"failed", {Resp(CallableStatusFailed, "bad")}, "service failed; uri: " + uri + ", msg: bad"},
      {"cancelled", {Resp(CallableStatusCancelled, "gone")}, "service cancelled; uri: " + uri + ", msg: gone"},
      {"unknown",
       {Resp(static_cast<CallableResultStatus>(9), "odd")},
       "unknown response type received; uri: " + uri + ", msg: odd"},
      {"closed",
       {Resp(CallableStatusProgress)},
       "service channel closed before success response received; uri: " + uri},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.services->responses = c.responses;
    auto caller = NewCaller(Context::Background(), h.Deps());
    auto req = std::make_shared<DefaultCallableRequest>(std::make_shared<TarvoURI>(Target()), "", "tx",
                                                        std::map<std::string, std::string>{}, time::Now());
    auto r = caller->CallAndHandleResponses(Context::Background(), req);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_EQ(r->Msg, "value");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(), c.error);
    }
  }

  Harness h;
  // No response is scripted and the queue stays open, so only the 20 ms timeout can release the
  // caller.
  h.services->keep_open = true;
  auto caller = NewCaller(Context::Background(), h.Deps());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = caller->CallAndHandleResponses(
      ctx, std::make_shared<DefaultCallableRequest>(std::make_shared<TarvoURI>(Target()), "", "tx",
                                                    std::map<std::string, std::string>{}, time::Now()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled));
}

TEST(Controller, SendWithoutRouterGivesFailedFinalAck) {
  // Every lookup in a default ActionDeps is an empty std::function, and calling one throws. The
  // controller has to treat that as a missing router.
  ActionDeps deps;
  auto controller = NewController(Context::Background(), deps);
  std::vector<ControlAck> got;
  // Send returns nothing, so a failure can be told only through the callback. The list is checked
  // straight after Send, which requires the acknowledgement to be delivered before Send returns.
  controller->Send(NewControlMessage("", {}, Target(), "tx-1"), [&](const ControlAck* a) {
    got.push_back(*a);
    return Ok();
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Stage, "final");
  EXPECT_FALSE(got[0].Success);
  // The acknowledgement carries the message's own transaction id, so a sender can match it to its
  // request.
  EXPECT_EQ(got[0].TxID, "tx-1");
}

class FakeTelemetryRouter final : public InwardTelemetryRouter {
 public:
  std::string id;
  TarvoURI pattern;
  TelemetryCallback cb;
  void InwardRouter() override {}
  Status Subscribe(const Context&, const std::string& subscriber_id, const TarvoURI& p, TelemetryCallback c) override {
    // Gives the test a refusal that comes from the router itself. It returns before anything is
    // stored, so the arguments of the last accepted subscription remain.
    if (subscriber_id.empty()) return Fail("empty subscriber id");
    id = subscriber_id;
    pattern = p;
    cb = std::move(c);
    return Ok();
  }
  void UnsubscribeAll(const std::string&) override {}
};

TEST(Subscriber, HandsItsArgumentsToTheRouter) {
  auto router = std::make_shared<FakeTelemetryRouter>();
  ActionDeps deps;
  deps.inward_telemetry_router = [router] { return router; };
  auto subscriber = NewSubscriber(Context::Background(), deps);
  int calls = 0;
  ASSERT_TRUE(subscriber->Subscribe(Context::Background(), "sub-1", Target(), [&](TelemetryMessagePtr) { ++calls; }));
  EXPECT_EQ(router->id, "sub-1");
  EXPECT_EQ(router->pattern.ToCanonical(), Target().ToCanonical());
  // Invokes the stored callback directly. The count shows that it still leads to the caller's
  // function, and that a null message is handed on without being filtered.
  router->cb(nullptr);
  EXPECT_EQ(calls, 1);

  auto st = subscriber->Subscribe(Context::Background(), "", Target(), [](TelemetryMessagePtr) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "empty subscriber id");

  // The missing router is reported before the callback matters; a null callback is passed here and
  // is not called.
  st = NewSubscriber(Context::Background(), ActionDeps{})->Subscribe(Context::Background(), "x", Target(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "unable to access item in dependency registry");
}

// ---------------------------------------------------------------------------
// The forms over the dependency registry

TEST(RegistryForms, LookUpEveryUseAndFailWithoutAStore) {
  Harness h;
  h.services->responses = {Resp(CallableStatusSuccess, "value")};
  auto registry = std::make_shared<dependency::Registry>(nullptr);
  Context ctx = dependency::WithRegistry(Context::Background(), registry);
  // The registry holds a copy of the captured logger. Copies write to the same output, so lines
  // logged through the registry still show up in h.captured.
  dependency::Register<logging::Logger>(*registry, std::make_shared<logging::Logger>(h.captured.log),
                                        dependency::ComponentScope);

  // Made before the router is registered: the lookup happens at the call.
  auto caller = NewCaller(ctx);
  auto actioner = NewActioner(ctx);
  auto request = [] {
    return std::make_shared<DefaultCallableRequest>(std::make_shared<TarvoURI>(Target()), "", "tx",
                                                    std::map<std::string, std::string>{}, time::Now());
  };
  // The registry holds just the logger at this point, so the lookup for the outward router comes
  // back empty.
  auto missing = caller->CallAndHandleResponses(ctx, request());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "unable to access item in dependency registry");

  dependency::Register<OutwardServiceRouter>(*registry, h.services, dependency::TenantScope);
  // The same caller succeeds now without being made again, so it cannot have remembered the
  // earlier failed lookup.
  auto r = caller->CallAndHandleResponses(ctx, request());
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Msg, "value");

  // The actioner logs on the component's logger from the store.
  dependency::Register<InwardServiceRouter>(*registry, h.services, dependency::TenantScope);
  ASSERT_TRUE(actioner->CallService(ctx, Target(), "req", {}));
  EXPECT_EQ(h.captured.With("service completed successfully").size(), 1u);

  auto router = std::make_shared<FakeTelemetryRouter>();
  dependency::Register<InwardTelemetryRouter>(*registry, router, dependency::TenantScope);
  ASSERT_TRUE(NewSubscriber(ctx)->Subscribe(ctx, "sub-1", Target(), [](TelemetryMessagePtr) {}));
  EXPECT_EQ(router->id, "sub-1");

  // No store at all: every operation fails the same way, nothing is logged.
  auto st = NewSubscriber(Context::Background())->Subscribe(Context::Background(), "x", Target(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "unable to access item in dependency registry");
}

// ---------------------------------------------------------------------------
// Suppression

TEST(Suppression, DoUntilReset) {
  auto s = NewSuppression();
  // A key that was never seen counts as done, so Done cannot tell "never failed" from "reset
  // since".
  EXPECT_TRUE(s->Done("k"));
  EXPECT_TRUE(s->Do("k"));
  EXPECT_FALSE(s->Done("k"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s->Do("k"));
  // Keys are independent: suppressing "k" has no effect on "other".
  EXPECT_TRUE(s->Do("other"));
  s->Reset("k");
  EXPECT_TRUE(s->Done("k"));
  EXPECT_TRUE(s->Do("k"));
  EXPECT_FALSE(s->Do("k"));

  s->ResetAll();
  EXPECT_TRUE(s->Do("k"));
  EXPECT_TRUE(s->Do("other"));
}

TEST(Suppression, DoWithTimeout) {
  // Installed before the suppression is created, so that its whole life runs on the manual clock
  // and the nanosecond steps below are exact.
  ScopedManualClock clock;
  auto s = NewSuppression();
  EXPECT_TRUE(s->DoWithTimeout("k", 60s));
  EXPECT_FALSE(s->DoWithTimeout("k", 60s));
  // Do honours a timeout that DoWithTimeout started, so the two share one record per key.
  EXPECT_FALSE(s->Do("k"));
  // Tests the edge of the interval. At 60s - 1ns the key is still held; one nanosecond later, at
  // exactly 60 s, it is let through. The refused calls in between do not extend the period,
  // otherwise the call at 60 s would be refused too.
  clock.Advance(60s - 1ns);
  EXPECT_FALSE(s->DoWithTimeout("k", 60s)) << "suppressed up to the end of its timeout";
  clock.Advance(1ns);
  // Expired but still recorded until the next Do or DoWithTimeout.
  EXPECT_FALSE(s->Done("k"));
  // Being let through starts a new full period, which is why the next line is refused again.
  EXPECT_TRUE(s->DoWithTimeout("k", 60s));
  EXPECT_FALSE(s->DoWithTimeout("k", 60s));
  clock.Advance(61s);
  EXPECT_TRUE(s->Do("k"));  // lets it through and suppresses it until reset
  clock.Advance(24h);
  // A key let through by Do has no timeout, so even a day later it stays suppressed. The earlier
  // 60 s limit has been replaced, not kept.
  EXPECT_FALSE(s->Do("k"));

  EXPECT_TRUE(s->DoWithTimeout("r", 10s));
  // Reset also ends a running timeout early: the clock does not move between these calls, yet the
  // key is let through again.
  s->Reset("r");
  EXPECT_TRUE(s->Done("r"));
  EXPECT_TRUE(s->DoWithTimeout("r", 10s));
}

TEST(Suppression, DoLogAtLevel) {
  CapturedLog captured;
  auto s = NewSuppression();
  // Level 3 is written as "warn" and level 6 as "trace", as the checks below show. The key, not
  // the message text, decides which of the two is used.
  s->DoLogAtLevel(captured.log, "poll-failed", 3, 6).Msg("radio poll failed", {{"attempt", 1}});
  s->DoLogAtLevel(captured.log, "poll-failed", 3, 6).Msg("radio poll failed", {{"attempt", 2}});
  // This third event is only asked for its severity and is never given a message, so the number of
  // captured lines stays at two.
  EXPECT_EQ(s->DoLogAtLevel(captured.log, "poll-failed", 3, 6).severity(), logging::Severity::kTrace);
  auto lines = captured.With("radio poll failed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[1]["level"], "trace");
  EXPECT_EQ(lines[1]["attempt"], 2);
}

// ---------------------------------------------------------------------------
// Pending updates

TEST(PendingUpdate, SetResetAndGroup) {
  PendingUpdateGroup group;
  auto [a, remove_a] = group.Add();
  auto [b, remove_b] = group.Add();

  // Held across the Set and Reset calls below to stand for a waiter that took its signal early.
  Context old_signal = a->Pending();
  EXPECT_FALSE(old_signal.done());
  group.Set();
  EXPECT_TRUE(old_signal.done());
  // A fired signal stays current until Reset, so a caller that asks after Set gets one that has
  // already ended and does not wait.
  EXPECT_TRUE(a->Pending().done());
  EXPECT_TRUE(b->Pending().done());

  a->Reset();
  Context fresh = a->Pending();
  EXPECT_FALSE(fresh.done());
  EXPECT_TRUE(old_signal.done());  // the old waiters stay released
  a->Reset();                      // unfired: left alone
  // Had the Reset on an unfired signal replaced it, this Set would fire the replacement and leave
  // holders of fresh waiting without end.
  a->Set();
  EXPECT_TRUE(fresh.done());

  a->Reset();
  b->Reset();
  // The watcher b is re-armed first and then removed, so its unfired signal afterwards shows that
  // the group no longer reaches it. Removal does not invalidate the watcher itself.
  remove_b();
  group.Set();
  EXPECT_TRUE(a->Pending().done());
  EXPECT_FALSE(b->Pending().done());
}

TEST(PendingUpdate, WaiterIsReleased) {
  PendingUpdateGroup group;
  auto [w, remove] = group.Add();
  // Taken before the setter thread starts, so the group's Set is certain to fire this very signal.
  // The short sleep in the thread makes it likely that the wait below has already begun.
  Context signal = w->Pending();
  std::jthread setter([&group] {
    std::this_thread::sleep_for(10ms);
    group.Set();
  });
  signal.wait();
  EXPECT_TRUE(signal.done());

  // A removal outliving its group does nothing.
  std::function<void()> late_remove;
  {
    PendingUpdateGroup short_lived;
    // The group goes out of scope while its removal function lives on, so that function must not
    // rely on the group still being there.
    late_remove = short_lived.Add().second;
  }
  late_remove();
}

// ---------------------------------------------------------------------------
// Durations

TEST(ParseDuration, SyntaxThenMilliseconds) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;
    std::string error;
  };
  // Text without a unit counts as milliseconds, so "1500" is 1.5 s, and a sign is allowed. The
  // last two cases overflow at different steps: 99999999999999999999 does not fit a 64-bit integer
  // at all, while 9223372036855 does but becomes 9223372036855000000 ns, just above the largest
  // value of 9223372036854775807.
  const Case cases[] = {
      {"1500", 1500ms, ""},
      {"1500ms", 1500ms, ""},
      {"1h30m", 90min, ""},
      {"-20", -20ms, ""},
      {"+20", 20ms, ""},
      {"0", 0ms, ""},
      {"abc", std::nullopt, "parsing \"abc\": invalid syntax"},
      {"", std::nullopt, "parsing \"\": invalid syntax"},
      {"12x", std::nullopt, "parsing \"12x\": invalid syntax"},
      {"+-5", std::nullopt, "parsing \"+-5\": invalid syntax"},
      {"99999999999999999999", std::nullopt, "parsing \"99999999999999999999\": value out of range"},
      {"9223372036855", std::nullopt, "parsing \"9223372036855\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().what();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().what(), c.error) << c.text;
    }
  }
}

TEST(DurationJSON, ReadAndWrite) {
  struct Case {
    nlohmann::json in;
    std::optional<std::chrono::nanoseconds> want;
    std::string error;
  };
  // A JSON number counts nanoseconds, whereas a bare number in ParseDuration's text counts
  // milliseconds: 1500000000 here equals "1500" there. The value 1e300 is a number but exceeds
  // what nanoseconds can hold, so it fails like a wrong type. Text that does not parse keeps the
  // duration parser's own message.
  const Case cases[] = {
      {1500000000, 1500ms, ""},
      {1500000000.9, 1500ms, ""},  // fraction truncated
      {-5, -5ns, ""},
      {"1.5s", 1500ms, ""},
      {"", 0ns, ""},
      {true, std::nullopt, "invalid duration"},
      {nullptr, std::nullopt, "invalid duration"},
      {nlohmann::json::array(), std::nullopt, "invalid duration"},
      {1e300, std::nullopt, "invalid duration"},
      {"1x", std::nullopt, "unknown unit \"x\" in duration \"1x\""},
  };
  for (const auto& c : cases) {
    auto got = DurationFromJSON(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in.dump() << ": " << got.error().what();
      EXPECT_EQ(got->value, *c.want) << c.in.dump();
      // Runs each input through from_json as well, so the throwing form and the result form are
      // held to the same answers.
      EXPECT_EQ(c.in.get<Duration>(), Duration(*c.want));
    } else {
      ASSERT_FALSE(got) << c.in.dump();
      EXPECT_EQ(got.error().what(), c.error) << c.in.dump();
      EXPECT_THROW(c.in.get<Duration>(), nlohmann::json::exception);
    }
  }
  EXPECT_EQ(nlohmann::json(Duration(1500ms)).dump(), R"("1.5s")");
  EXPECT_EQ(nlohmann::json(Duration(0ns)).dump(), R"("0s")");
  EXPECT_EQ(nlohmann::json(Duration(1h + 2min + 3s)).dump(), R"("1h2m3s")");
}

// ---------------------------------------------------------------------------
// Hashes and JSON text

// A stream buffer that gives some bytes and then fails.
class FailingBuf : public std::streambuf {
 protected:
  // The stream calls this when its buffer is used up. The first call supplies three bytes, and the
  // next throws, so the failure comes after part of the data has been read. Formatted and
  // unformatted istream reads catch such an exception and set badbit instead of letting it
  // through.
  int_type underflow() override {
    if (given_) throw std::runtime_error("device gone");
    given_ = true;
    setg(data_, data_, data_ + 3);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  char data_[3] = {'a', 'b', 'c'};
  bool given_ = false;
};

TEST(Hash, Digests) {
  EXPECT_EQ(Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hash("abc"), "900150983cd24fb0d6963f7d28e17f72");

  // 102407 bytes: large enough to need several reads with a moderate buffer, and odd, so the last
  // block is a short one. Comparing with Hash of the same text checks that block borders do not
  // affect the digest.
  const std::string big(100 * 1024 + 7, 'x');
  std::istringstream in(big);
  auto h = HashWithReader(in);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Digest, Hash(big));
  EXPECT_EQ(h->Bytes, big.size());

  std::istringstream empty("");
  auto e = HashWithReader(empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Digest, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(e->Bytes, 0u);

  FailingBuf buf;
  std::istream failing(&buf);
  auto f = HashWithReader(failing);
  ASSERT_FALSE(f);
  // Only the start is compared, because the cause that follows depends on how the stream reports
  // the failure.
  EXPECT_THAT(f.error().what(), ::testing::StartsWith("failed to read file: "));
}

TEST(MapToString, TextAndFailure) {
  // The members are given as "b" then "a" and must come out sorted, so equal objects give equal
  // text whatever order they were built in.
  auto text = MapToString(nlohmann::json{{"b", 1}, {"a", "<&>"}});
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(*text, R"({"a":"\u003c\u0026\u003e","b":1})");

  // JSON has no form for NaN, and nlohmann's dump would write null for it. The expected error
  // shows that the value is refused and not silently changed.
  auto bad = MapToString(nlohmann::json{{"x", std::nan("")}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().what(), ::testing::StartsWith("failed to marshal map to json: "));
}

// ---------------------------------------------------------------------------
// Addresses

TEST(ParseAddress, Forms) {
  struct Case {
    std::string address;
    std::string scheme;
    std::string host;
    bool ok = true;
  };
  // An address with "://" keeps its own scheme, as the grpc case does against the "https" default.
  // A host with several colons must be bracketed: "[::1]:443" is accepted, while "::1" and "a:b:c"
  // are ambiguous between host and port and fail.
  const Case cases[] = {
      {"api.example.net", "https", "api.example.net"},
      {"api.example.net:8443", "https", "api.example.net:8443"},
      {"[::1]:443", "https", "[::1]:443"},
      {"10.0.0.1:123", "https", "10.0.0.1:123"},
      {"grpc://cfg.example.net:443", "grpc", "cfg.example.net:443"},
      {"::1", "", "", false},
      {"a:b:c", "", "", false},
  };
  for (const auto& c : cases) {
    auto u = ParseAddress(c.address, "https");
    if (!c.ok) {
      EXPECT_FALSE(u) << c.address;
      // The failing cases leave scheme and host blank, so the field checks below do not apply to
      // them.
      continue;
    }
    ASSERT_TRUE(u) << c.address << ": " << u.error().what();
    EXPECT_EQ(u->Scheme, c.scheme) << c.address;
    EXPECT_EQ(u->Host, c.host) << c.address;
    EXPECT_EQ(u->Path, "") << c.address;
  }
}

TEST(PlatformURI, SchemesAndFirstError) {
  auto p = NewPlatformURI("robots.example.net", "config.example.net:443", "ntp.example.net", "portal.example.net");
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ((*p)->REST().Scheme, "https");
  EXPECT_EQ((*p)->GRPC().Scheme, "dns");
  EXPECT_EQ((*p)->GRPC().Host, "config.example.net:443");
  EXPECT_EQ((*p)->NTP().Scheme, "ntp");
  EXPECT_EQ((*p)->Portal().Host, "portal.example.net");
  auto copy = (*p)->REST();
  // Changes the returned copy and then asks again, to show that a caller cannot alter the stored
  // address.
  copy.Host = "changed";
  EXPECT_EQ((*p)->REST().Host, "robots.example.net");

  auto rest_error = ParseAddress("a:b:c", "https");
  ASSERT_FALSE(rest_error);
  // The REST and the gRPC address are both unusable here. The error must equal the one for the
  // REST address, which shows that it is the first in order that is reported.
  auto bad = NewPlatformURI("a:b:c", "::1", "ntp", "portal");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), rest_error.error().what());
  auto bad_grpc = NewPlatformURI("ok", "x:y:z", "ntp", "portal");
  ASSERT_FALSE(bad_grpc);
  EXPECT_EQ(bad_grpc.error().what(), ParseAddress("x:y:z", "dns").error().what());
}

TEST(HostAndPaths, Records) {
  auto h = NewHost("1.2.3", "abc123", "stable");
  EXPECT_EQ(h->Version()->Version(), "1.2.3");
  // The printed form is the version alone; build and release do not appear in it.
  EXPECT_EQ(h->Version()->String(), "1.2.3");
  EXPECT_EQ(h->Version()->Build(), "abc123");
  EXPECT_EQ(h->Version()->Release(), "stable");
  auto p = NewPaths("/etc/x", "/var/cache/x", "/tmp/x");
  EXPECT_EQ(p->Config(), "/etc/x");
  EXPECT_EQ(p->Cache(), "/var/cache/x");
  EXPECT_EQ(p->Temp(), "/tmp/x");
}

// ---------------------------------------------------------------------------
// Robot status

TEST(RobotStatus, ParseHealthAndReadiness) {
  struct Case {
    nlohmann::json in;
    std::optional<std::uint32_t> health;
    std::string health_error;
    std::optional<std::uint32_t> readiness;
    std::string readiness_error;
  };
  // Each input goes through both parsers, whose ranges differ. 3.9 is cut to 3, which is a valid
  // health but outside the readiness range, and the error then shows the cut value. -0.5 is cut to
  // 0 before the range check and so is accepted, while -1 is not. Texts match without regard to
  // case, yet an error quotes them as given.
  const Case cases[] = {
      {"Normal", 1, "", std::nullopt, "robot readiness: unknown string \"Normal\""},
      {"BUSY", std::nullopt, "robot health: unknown string \"BUSY\"", 2, ""},
      {"unknown", 0, "", 0, ""},
      {3.9, 3, "", std::nullopt, "robot readiness: 3 out of range [0,2]"},
      {-0.5, 0, "", 0, ""},
      {2, 2, "", 2, ""},
      {4, std::nullopt, "robot health: 4 out of range [0,3]", std::nullopt, "robot readiness: 4 out of range [0,2]"},
      {-1, std::nullopt, "robot health: -1 out of range [0,3]", std::nullopt, "robot readiness: -1 out of range [0,2]"},
      {true, std::nullopt, "robot health: unsupported type boolean", std::nullopt,
       "robot readiness: unsupported type boolean"},
      {nullptr, std::nullopt, "robot health: unsupported type null", std::nullopt,
       "robot readiness: unsupported type null"},
  };
  for (const auto& c : cases) {
    auto h = ParseRobotHealth(c.in);
    if (c.health) {
      ASSERT_TRUE(h) << c.in.dump() << ": " << h.error().what();
      EXPECT_EQ(*h, *c.health) << c.in.dump();
    } else {
      ASSERT_FALSE(h) << c.in.dump();
      EXPECT_EQ(h.error().what(), c.health_error);
    }
    auto r = ParseRobotReadiness(c.in);
    if (c.readiness) {
      ASSERT_TRUE(r) << c.in.dump() << ": " << r.error().what();
      EXPECT_EQ(*r, *c.readiness) << c.in.dump();
    } else {
      ASSERT_FALSE(r) << c.in.dump();
      EXPECT_EQ(r.error().what(), c.readiness_error);
    }
  }
  // NaN passes no useful range comparison and cannot be truncated to an integer, so it has to be
  // refused explicitly.
  EXPECT_FALSE(ParseRobotHealth(std::nan("")));
}

TEST(RobotStatus, TextsAndJSON) {
  EXPECT_EQ(RobotHealthString(2), "abnormal");
  EXPECT_EQ(RobotHealthString(3), "critical");
  EXPECT_EQ(RobotHealthString(9), "unknown");
  EXPECT_EQ(RobotReadinessString(1), "idle");
  EXPECT_EQ(RobotReadinessString(7), "unknown");

  auto s = NewRobotStatus(RobotHealthAbnormal, RobotReadinessIdle);
  EXPECT_EQ(RobotStatusToJSON(*s).dump(), R"({"health":2,"readiness":1})");
  auto back = RobotStatusFromJSON(nlohmann::json::parse(R"({"health":2,"readiness":1})"));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Health(), RobotHealthAbnormal);
  EXPECT_EQ((*back)->Readiness(), RobotReadinessIdle);
  EXPECT_FALSE(RobotStatusFromJSON(nlohmann::json::parse(R"({"health":"normal"})")));
}

// ---------------------------------------------------------------------------
// Other JSON forms

TEST(SharedJSON, DiagnosticInfoDefinitionInfoAction) {
  // The short form needs all three fields at their idle values. One retry is enough to bring back
  // the full object in the next check, even though the state is still "running".
  EXPECT_EQ(nlohmann::json(ManagedConfigDiagnosticInfo{"running", 0, ""}).dump(), "{}");
  EXPECT_EQ(nlohmann::json(ManagedConfigDiagnosticInfo{"running", 1, ""}).dump(),
            R"({"lastError":"","retries":1,"state":"running"})");
  EXPECT_EQ(nlohmann::json(ManagedConfigDiagnosticInfo{"retrying", 2, "disk full"}).get<ManagedConfigDiagnosticInfo>(),
            (ManagedConfigDiagnosticInfo{"retrying", 2, "disk full"}));

  DefinitionInfo d;
  d.Mandatory = true;
  EXPECT_EQ(nlohmann::json(d).dump(), R"({"mandatory":true,"schema":null})");
  d.Schema = std::make_shared<const nlohmann::json>(nlohmann::json{{"configGroups", nlohmann::json::object()}});
  const auto back = nlohmann::json(d).get<DefinitionInfo>();
  EXPECT_TRUE(back.Mandatory);
  ASSERT_NE(back.Schema, nullptr);
  // Compares the pointed-to values, since reading the JSON back creates a new schema object at
  // another address.
  EXPECT_EQ(*back.Schema, *d.Schema);

  ActionConfig a;
  a.Type = ActionTypeControl;
  a.URI = Target();
  a.Request = "abc";
  a.Meta = {{"k", "v"}};
  const nlohmann::json j = a;
  EXPECT_EQ(j["type"], 2);
  // The request is stored as base64 because it may hold arbitrary bytes that JSON text cannot
  // carry: the three bytes "abc" become the four characters "YWJj".
  EXPECT_EQ(j["request"], "YWJj");
  EXPECT_EQ(j["meta"], nlohmann::json({{"k", "v"}}));
  const auto a2 = j.get<ActionConfig>();
  EXPECT_EQ(a2.Type, a.Type);
  EXPECT_EQ(a2.URI.ToCanonical(), a.URI.ToCanonical());
  EXPECT_EQ(a2.Request, "abc");
  EXPECT_EQ(a2.Meta, a.Meta);
  EXPECT_THROW(nlohmann::json::parse(R"({"type":0,"request":"@@"})").get<ActionConfig>(), nlohmann::json::exception);

  EXPECT_EQ(ActionTypeString(0), "service");
  EXPECT_EQ(ActionTypeString(1), "command");
  EXPECT_EQ(ActionTypeString(2), "control");
  EXPECT_EQ(ActionTypeString(3), "unknown");
}

// ---------------------------------------------------------------------------
// Timers and watchdogs

TEST(MustComplete, OnTimeoutOnlyWhenLate) {
  ScopedManualClock clock;
  std::atomic<int> timeouts{0};
  MustComplete([] {}, 1s, [&] { ++timeouts; });
  // Just within the limit: op returns before the watcher's moment.
  MustComplete([&] { clock.Advance(10s - 1ns); }, 10s, [&] { ++timeouts; });
  // Moves far past both limits, so a watch left behind by either finished call would fire now and
  // show in the count.
  clock.Advance(1h);
  EXPECT_EQ(timeouts, 0) << "no timeout once op has returned";

  // Late: on_timeout runs on the watcher while op still runs, and op's
  // caller returns only after it.
  std::atomic<bool> op_running{false};
  std::atomic<bool> seen_running{false};
  MustComplete(
      [&] {
        op_running = true;
        // Moves the clock to the limit from inside the operation, so the call becomes late without
        // real time passing.
        clock.Advance(10s);
        EXPECT_TRUE(tarvo::testing::Eventually([&] { return timeouts.load() == 1; }));
        op_running = false;
      },
      10s,
      [&] {
        ++timeouts;
        seen_running = op_running.load();
      });
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(seen_running);
}

// A late operation whose watcher thread the system refuses still gets its
// on_timeout (on the timer thread), and the process goes on.
TEST(MustComplete, ALateOperationRefusedAWatcherThreadStillTimesOut) {
  ScopedManualClock clock;
  std::atomic<int> timeouts{0};
  MustComplete(
      [&] {
        // Refuses new threads only while this operation runs; the object goes out of scope with
        // it, so the second call can have a watcher thread again.
        const tarvo::testing::RefusedThreads refused;
        clock.Advance(10s);
        EXPECT_TRUE(tarvo::testing::Eventually([&] { return timeouts.load() == 1; }));
      },
      10s, [&] { ++timeouts; });
  EXPECT_EQ(timeouts, 1);
  // With threads to be had, a late one runs on its watcher again.
  MustComplete(
      [&] {
        clock.Advance(10s);
        EXPECT_TRUE(tarvo::testing::Eventually([&] { return timeouts.load() == 2; }));
      },
      10s, [&] { ++timeouts; });
  EXPECT_EQ(timeouts, 2);
}

TEST(MustComplete, ReturnsWhenTheOperationReturnsWhileOnTimeoutStillRuns) {
  // Shared with the watcher, which may outlive the test's scope for a moment.
  // Each flag is a context that its setter cancels.
  using Flag = std::pair<Context, CancelFunc>;
  struct Flags {
    // Each flag pairs a context with its cancel function: calling second sets it, and waiting on
    // first waits for it. A flag cannot be unset.
    Flag timeout_started = WithCancel(Context::Background());
    Flag release = WithCancel(Context::Background());
    Flag timeout_finished = WithCancel(Context::Background());
  };
  auto flags = std::make_shared<Flags>();
  // True when the flag was set within five seconds. The limit keeps a broken handshake from
  // hanging the test.
  auto wait_for = [](const Flag& flag) { return !flag.first.wait_for(5s); };
  MustComplete([&] { EXPECT_TRUE(wait_for(flags->timeout_started)) << "on_timeout runs while op goes on"; }, 5ms,
               [flags, wait_for] {
                 flags->timeout_started.second();
                 // Holds on_timeout until the test releases it, which happens after MustComplete
                 // has returned. If MustComplete waited for on_timeout instead, this wait would
                 // run out and timeout_finished would already be set when it is checked.
                 wait_for(flags->release);
                 flags->timeout_finished.second();
               });
  EXPECT_TRUE(flags->timeout_started.first.done());
  EXPECT_FALSE(flags->timeout_finished.first.done()) << "MustComplete waited for on_timeout";
  flags->release.second();
  EXPECT_TRUE(wait_for(flags->timeout_finished)) << "the late on_timeout still runs to its end";

  // Later calls reap the finished watcher and still behave.
  std::atomic<int> timeouts{0};
  MustComplete([] {}, 1s, [&] { ++timeouts; });
  EXPECT_EQ(timeouts, 0);
}

TEST(MustComplete, AnOperationInTimeHoldsNoThreadOfItsOwn) {
  // Warm up: the process's timer thread and reaper exist from the first use.
  MustComplete([] {}, 1s, [] {});
  // A late on_timeout of an earlier test ends on a reaped thread that may
  // still be going away: count once the number of threads holds still.
  auto before = tarvo::testing::ProcessResources::Now().threads;
  // Samples the thread count every 100 ms until two samples agree, for at most five seconds, and
  // takes the last one as the baseline.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    const auto now = tarvo::testing::ProcessResources::Now().threads;
    if (now == before) {
      break;
    }
    before = now;
  }
  std::size_t during = 0;
  std::atomic<int> timeouts{0};
  for (int i = 0; i < 3; ++i) {
    // The count is taken inside the operation, while the limit is being watched; a thread started
    // for that purpose would raise it above the baseline. The operation runs on this thread, so
    // during needs no lock.
    MustComplete([&] { during = std::max(during, tarvo::testing::ProcessResources::Now().threads); }, 10s,
                 [&] { ++timeouts; });
  }
  EXPECT_EQ(during, before) << "the limit is watched without a thread while op runs";
  EXPECT_EQ(timeouts, 0);
}

TEST(ResetTimer, ReplacesAPendingArming) {
  ScopedManualClock clock;
  Channel<int> fired;
  Timer t(30s, [&] { fired.send(1); });
  ResetTimer(t, 60s, [&] { fired.send(2); });
  // At 59 s the original 30 s arming would long have sent 1. An empty channel shows that it was
  // cancelled, and one more second brings 2 from the new arming.
  clock.Advance(59s);
  EXPECT_FALSE(fired.try_receive()) << "neither the old arming nor the new one yet";
  clock.Advance(1s);
  EXPECT_EQ(fired.try_receive(), std::optional<int>(2));
  // The timer fires once per arming, so another hour brings nothing more.
  clock.Advance(1h);
  EXPECT_FALSE(fired.try_receive());
}

}  // namespace
}  // namespace tarvo::types
