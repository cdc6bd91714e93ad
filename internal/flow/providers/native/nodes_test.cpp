// The flow nodes of the native provider on a loader with its native runtime
// and a host accessor onto doubles of the command executor, the service
// caller, the controller and the subscriber, beside the real telemetry
// source of the host fixture. The flow's own-scope callables ("$done",
// "$error", ...) are recorders the tests register under the nodes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/loader/flow_test_util.h"
#include "internal/flow/providers/native/class_test_util.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/types/json.h"
#include "internal/flow/types/thread_context.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::providers::native::nodes_test {
namespace {

using namespace std::chrono_literals;
using tarvo::types::CallableResponse;
using tarvo::types::CommandResponse;
using tarvo::types::ControlAck;
using types::Value;
using types::ValueList;

constexpr std::chrono::milliseconds kWait = 10s;  // bound of every wait for an event

// ---- doubles ----------------------------------------------------------------

// The command executor: records each start; the test answers through the
// recorded callback.
struct Executor final : tarvo::types::Commandable {
  // One recorded StartCmd. The callback is a copy, so a test can still answer after the node's
  // call has ended, as the checks of late responses do.
  struct Start {
    std::string tx;
    std::string uri;
    std::map<std::string, std::string> params;
    time::TimePoint deadline;
    tarvo::types::CommandResultCallback cb;
  };
  bool CmdStatus(const tarvo::types::CommandTransactionID&) override { return true; }
  // The start is recorded before the refusal is looked at, so a refused command counts in
  // WaitStart and Count as well.
  Status StartCmd(const tarvo::types::CommandTransactionID& tx, const tarvo::types::TarvoURI& command,
                  const std::map<std::string, std::string>& params, time::TimePoint deadline,
                  tarvo::types::CommandResultCallback cb) override {
    {
      const core::MutexLock lock(mu);
      starts.push_back({tx, command.ToCanonical(), params, deadline, cb});
    }
    cv.notify_all();
    // The refusal text is read without the lock: a test may change it only while no node is
    // starting a command. The thread is joined before StartCmd returns, so a node whose callback
    // waited for its own call to go on would hang here.
    if (!refuse.empty()) {
      // As the executor does: the refusal is also reported from a task of its own.
      std::thread([cb, tx] { cb({tx, tarvo::types::CommandStatusRejectedID, "refused", "", {}}); }).join();
      return Fail(Error(refuse));
    }
    return Ok();
  }
  // Only records the id. No final response follows by itself; a test that wants one sends it
  // through the recorded callback.
  Status StopCmd(const tarvo::types::CommandTransactionID& tx) override {
    const core::MutexLock lock(mu);
    stops.push_back(tx);
    return Ok();
  }
  // Waits until n commands in all have been started and gives the n-th, counted from 1 over the
  // whole test. After a timeout it gives an empty Start, and the checks that follow show the miss.
  Start WaitStart(std::size_t n = 1) {
    core::UniqueLock lock(mu);
    // The condition looks at the count and not at the signal, so a start that came before the wait
    // is found too.
    lock.WaitFor(cv, kWait, [&]() TARVO_REQUIRES(mu) { return starts.size() >= n; });
    return starts.size() >= n ? starts[n - 1] : Start{};
  }
  std::size_t Count() {
    const core::MutexLock lock(mu);
    return starts.size();
  }
  std::vector<std::string> Stops() {
    const core::MutexLock lock(mu);
    return stops;
  }
  core::Mutex mu;
  std::condition_variable_any cv;
  std::vector<Start> starts TARVO_GUARDED_BY(mu);
  std::vector<std::string> stops TARVO_GUARDED_BY(mu);
  // Empty means that commands are accepted; otherwise the text of the error that each start gets.
  std::string refuse;
};

// The service caller: each call gets a fresh unbounded response queue that
// the test fills and closes.
struct Caller final : tarvo::types::Caller {
  // The context is the one the node made the call with; tests look at it to see that a cancel has
  // reached the service.
  struct Call_ {
    std::shared_ptr<tarvo::types::CallableRequest> request;
    tarvo::types::CallableResponseQueue responses;
    Context ctx;
  };
  // Unlike the executor's double, a refused call leaves no record, so Count and WaitCall number
  // only the calls that got a response queue.
  Result<tarvo::types::CallableResponseQueue> Call(const Context& ctx,
                                                   std::shared_ptr<tarvo::types::CallableRequest> request) override {
    if (!refuse.empty()) {
      return Fail(Error(refuse));
    }
    auto q = std::make_shared<Channel<CallableResponse>>();
    {
      const core::MutexLock lock(mu);
      calls.push_back({request, q, ctx});
    }
    cv.notify_all();
    return q;
  }
  // The nodes are expected to go through Call and read the queue themselves; one that came here
  // would fail its test.
  Result<CallableResponse> CallAndHandleResponses(const Context&, std::shared_ptr<tarvo::types::CallableRequest>) override {
    return Fail("not used");
  }
  // The number is a position in the record and nothing is taken out, so a test can ask for an
  // earlier call again, for instance to look at its context after the end.
  Call_ WaitCall(std::size_t n = 1) {
    core::UniqueLock lock(mu);
    lock.WaitFor(cv, kWait, [&]() TARVO_REQUIRES(mu) { return calls.size() >= n; });
    return calls.size() >= n ? calls[n - 1] : Call_{};
  }
  std::size_t Count() {
    const core::MutexLock lock(mu);
    return calls.size();
  }
  core::Mutex mu;
  std::condition_variable_any cv;
  std::vector<Call_> calls TARVO_GUARDED_BY(mu);
  std::string refuse;
};

// Sets only the status and the text; the transaction id and the other fields keep their defaults.
CallableResponse Resp(tarvo::types::CallableResultStatus status, std::string msg = "") {
  CallableResponse r;
  r.Status = status;
  r.Msg = std::move(msg);
  return r;
}

// The controller: records each message with its acknowledgement callback.
struct Controller final : tarvo::types::Controller {
  // The callback stays with the test, which decides when an acknowledgement comes, how many there
  // are, and whether one comes after the send has ended.
  struct Sent {
    std::shared_ptr<tarvo::types::ControlMessage> message;
    tarvo::types::ControlAckCallback ack;
  };
  void Send(std::shared_ptr<tarvo::types::ControlMessage> message, tarvo::types::ControlAckCallback ack) override {
    {
      const core::MutexLock lock(mu);
      sent.push_back({std::move(message), std::move(ack)});
    }
    cv.notify_all();
  }
  // After a timeout the message is null, which is why tests check it before they look into it.
  Sent WaitSent(std::size_t n = 1) {
    core::UniqueLock lock(mu);
    lock.WaitFor(cv, kWait, [&]() TARVO_REQUIRES(mu) { return sent.size() >= n; });
    return sent.size() >= n ? sent[n - 1] : Sent{};
  }
  std::size_t Count() {
    const core::MutexLock lock(mu);
    return sent.size();
  }
  core::Mutex mu;
  std::condition_variable_any cv;
  std::vector<Sent> sent TARVO_GUARDED_BY(mu);
};

// The subscriber, as the inward router serves one: each subscription gets
// one delivery task fed in order from an unbounded queue, ended with the
// subscription's context.
struct Subscriber final : tarvo::types::Subscriber {
  // One subscription as the node made it. The entry stays after the end, so a test can check that
  // the context is done.
  struct Sub {
    std::string id;
    std::string uri;
    Context ctx;
    std::shared_ptr<Channel<types::TelemetryMessagePtr>> queue;
  };
  // A refused subscription leaves no entry and starts no task, so the size of Subs counts the
  // accepted ones.
  Status Subscribe(const Context& ctx, const std::string& id, const tarvo::types::TarvoURI& pattern,
                   tarvo::types::TelemetryCallback cb) override {
    if (!refuse.empty()) {
      return Fail(Error(refuse));
    }
    auto q = std::make_shared<Channel<types::TelemetryMessagePtr>>();
    {
      const core::MutexLock lock(mu);
      subs.push_back({id, pattern.ToCanonical(), ctx, q});
      // The task captures the context, the queue and the callback by value and not this object, so
      // a task detached in the destructor does not touch a destroyed Subscriber. One task for each
      // subscription means that its callbacks run one after another: a callback that blocks holds
      // back the messages behind it.
      tasks.emplace_back([ctx, q, cb] {
        while (auto m = q->receive(ctx)) {
          cb(*m);
        }
      });
    }
    cv.notify_all();
    return Ok();
  }
  // Queues a message on the n-th subscription (1-based).
  void Deliver(std::size_t n, types::TelemetryMessagePtr m) {
    // The subscription must exist already, since at() throws otherwise. The queue has no bound, so
    // the send does not block while the lock is held.
    const core::MutexLock lock(mu);
    subs.at(n - 1).queue->send(std::move(m));
  }
  std::vector<Sub> Subs() {
    const core::MutexLock lock(mu);
    return subs;
  }
  ~Subscriber() override {
    // The tasks are moved out under the lock and joined without it, when this vector goes out of
    // scope. The loop in a task looks at its subscription's context and not at the thread's stop
    // request, so the join returns only once that context has ended.
    std::vector<std::jthread> join;
    {
      const core::MutexLock lock(mu);
      join.swap(tasks);
    }
    // The last holder of the host can be a node that a delivery still holds,
    // released on that delivery's own thread: that one cannot join itself,
    // and ends on its own once its subscription's context has ended.
    for (auto& t : join) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      }
    }
  }
  core::Mutex mu;
  std::condition_variable_any cv;
  std::vector<Sub> subs TARVO_GUARDED_BY(mu);
  std::vector<std::jthread> tasks TARVO_GUARDED_BY(mu);
  std::string refuse;
};

types::TelemetryMessagePtr Msg(int n) {
  return tarvo::types::NewTelemetryMessage(tarvo::types::NewValuePayload(tarvo::types::PayloadValue(nlohmann::json(n))));
}
// Gives -1 when the payload does not encode as JSON. The message must not be null.
int NumberOf(const types::TelemetryMessagePtr& m) {
  auto bytes = m->Payload()->Bytes(tarvo::types::JSONPayloadCodec);
  return bytes ? nlohmann::json::parse(*bytes).get<int>() : -1;
}

// Hands the nodes the doubles. The shared pointers are public so that a test can set one to null
// and see how a node answers a host that lacks the service.
class Host final : public types::HostAccessor {
 public:
  explicit Host(testutil::HostComponent* c) : c_(c) {}
  std::shared_ptr<tarvo::types::Commandable> GetCommandExecutor() override { return executor; }
  std::string GetHostAddress() override { return "/flow-engine"; }
  embedded_types::DefaultCallable* GetHostAsCallable() override { return c_; }
  std::shared_ptr<tarvo::types::Caller> GetHostAsCaller() override { return caller; }
  std::shared_ptr<tarvo::types::Controller> GetHostAsController() override { return controller; }
  embedded_types::DefaultSourcer* GetHostAsDefaultSourcer() override { return sourcer ? c_ : nullptr; }
  std::shared_ptr<tarvo::types::Platformer> GetHostAsPlatformer() override { return nullptr; }
  tarvo::types::Sourcer* GetHostAsSourcer() override { return sourcer ? c_ : nullptr; }
  std::shared_ptr<tarvo::types::Subscriber> GetHostAsSubscriber() override { return subscriber; }

  std::shared_ptr<Executor> executor = std::make_shared<Executor>();
  std::shared_ptr<Caller> caller = std::make_shared<Caller>();
  std::shared_ptr<Controller> controller = std::make_shared<Controller>();
  std::shared_ptr<Subscriber> subscriber = std::make_shared<Subscriber>();
  // When false, both sourcer getters give null, as a host without telemetry would.
  bool sourcer = true;

 private:
  // Not owned: it points at the component inside the fixture.
  testutil::HostComponent* c_;
};

// One of the flow's own-scope callables: records its calls and their
// contexts; act, when given, runs on each call.
class Own final : public types::DefaultSymbol, public types::CallableSymbol {
 public:
  explicit Own(std::function<Status(const Context&)> act = {}) : act_(std::move(act)) {}
  // The action runs first and without the lock, so it may call back into the node or this
  // recorder. The call is recorded after the action has returned, failed or not. So WaitCalls(n)
  // returns when n actions have finished, and what they wrote can be read then.
  Result<Value> Call(const Context& ctx, const ValueList&) override {
    Status s = act_ ? act_(ctx) : Ok();
    {
      const core::MutexLock lock(mu_);
      ctxs_.push_back(ctx);
    }
    cv_.notify_all();
    if (!s) {
      return Fail(s.error());
    }
    return ret_;
  }
  std::shared_ptr<const types::Signature> GetSignature() override { return std::make_shared<types::DefaultSignature>(); }
  std::size_t Calls() {
    const core::MutexLock lock(mu_);
    return ctxs_.size();
  }
  // Waits until at least n calls have been recorded. With a short bound it serves the opposite
  // check, that no further call comes: then false is the wanted result, and the whole bound is
  // spent.
  bool WaitCalls(std::size_t n, std::chrono::milliseconds bound = kWait) {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(cv_, bound, [&]() TARVO_REQUIRES(mu_) { return ctxs_.size() >= n; });
  }
  // Needs at least one recorded call, since the last element of an empty vector is undefined;
  // tests check the count first.
  Context Last() {
    const core::MutexLock lock(mu_);
    return ctxs_.back();
  }
  // The value is not guarded by the lock, so it may be set only while no other thread calls the
  // recorder: before the run, or from a callable on the same thread.
  void Returns(Value v) { ret_ = std::move(v); }

 private:
  std::function<Status(const Context&)> act_;
  Value ret_;
  core::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Context> ctxs_ TARVO_GUARDED_BY(mu_);
};

// Until cond holds, within the bound of every wait.
bool Eventually(const std::function<bool()>& cond) { return ::tarvo::testing::Eventually(cond, kWait); }

// Turns a result into text, so that one comparison checks both success and the exact error and a
// mismatch shows the message.
std::string What(const Result<Value>& r) { return r ? std::string("ok") : r.error().what(); }
std::string What(const Status& s) { return s ? std::string("ok") : s.error().what(); }

// A native flow instance on the doubles; calls run on flow thread 2 of a
// flow root that the fixture ends in its destructor.
struct Nodes : ::testing::Test {
  // The host is set before the flow starts. The logger keeps every severity because tests count
  // log lines, and some wait for one to learn how far a node has got.
  Nodes() {
    host->executor = std::make_shared<Executor>();
    loader = fixture.NewLoader(logging::Logger().with_output(out).with_level(logging::Severity::kTrace));
    loader->SetHostAccessor(host);
    classtest::StartNativeFlow(*loader, fixture.env.ctx, endFlow, flowCtx);
  }
  // The order matters: ending the flow's context lets the waiting tasks finish, the wait group
  // then goes down to zero, and only after that are the runtimes shut down. A node that leaked a
  // count would hang the test at Wait.
  ~Nodes() override {
    endFlow();
    loader->WG()->Wait();
    loader->ShutdownRuntimes();
  }

  // Calls the constructor as a flow would, with no parent and the node's name. A failure is
  // reported and null returned, so the test goes on with a null node.
  SymbolPtr Make(const std::string& ctor, const std::string& name = "n") {
    auto c = loader->LookupCallableWithPath(nullptr, ctor);
    EXPECT_TRUE(c) << ctor;
    if (!c) {
      return nullptr;
    }
    auto made = (*c)->Call(flowCtx, {Value(), Value::Of(name)});
    EXPECT_TRUE(made) << made.error().what();
    return made ? SymbolFromValue(*made) : nullptr;
  }
  // Registers a recorder as the node's own callable of that name. Wiring a name a second time puts
  // the new recorder in the place of the first, which the publish test relies on for its failing
  // "$done".
  std::shared_ptr<Own> Wire(const SymbolPtr& node, const std::string& name, std::function<Status(const Context&)> act = {}) {
    auto own = std::make_shared<Own>(std::move(act));
    EXPECT_TRUE(loader->Register(node, name, "<test>", own));
    return own;
  }
  Result<Value> Call(const SymbolPtr& node, const std::string& member, const ValueList& args = {}) {
    return CallIn(flowCtx, node, member, args);
  }
  // Looks the member up under the node and calls it with the given context. A failed lookup comes
  // back as an error just like a failed call, so the text tells which it was. Tests pass their own
  // context to cancel one call without ending the flow, or to call without a thread id.
  Result<Value> CallIn(const Context& ctx, const SymbolPtr& node, const std::string& member, const ValueList& args = {}) {
    auto c = loader->LookupCallable(node, {member});
    if (!c) {
      return Fail(c.error());
    }
    return (*c)->Call(ctx, args);
  }
  // The count is read through the concrete type, so the loader's wait group must be one of these
  // two kinds.
  std::int64_t WaitCount() {
    auto wg = loader->WG();
    if (auto traced = std::dynamic_pointer_cast<loader::InstrumentedWaitGroup>(wg)) {
      return traced->Count();
    }
    return std::dynamic_pointer_cast<loader::PlainWaitGroup>(wg)->Count();
  }
  // Until the flow's wait group is back to zero (the node's tasks ended).
  bool WaitIdle() {
    // The bound uses the steady clock, which a manual agent clock does not move; with the agent
    // clock the wait might have no end.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (WaitCount() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    return WaitCount() == 0;
  }
  // Counts the lines of all nodes since the test began, so the expected numbers add up over its
  // steps.
  std::size_t Logged(const std::string& msg) { return tarvo::testing::LogEntriesWith(*out, msg).size(); }

  // Declared first and so destroyed last: the host below holds a plain pointer into it.
  testutil::HostFixture fixture;
  std::shared_ptr<Host> host = std::make_shared<Host>(&fixture.component);
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<loader::Loader> loader;
  Context flowCtx;
  CancelFunc endFlow;
};

// Builds a full address from a local one: "/robot/dock" becomes "rover7.p-alpha/robot/dock" in
// canonical text.
Value URI(const std::string& local) {
  auto builder = tarvo::types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
  return Value::Of(builder->MustFromLocal(local));
}


// ---- await ------------------------------------------------------------------

TEST_F(Nodes, AwaitRunsAsyncOnANewThreadThenWaitsForOneNotify) {
  auto node = Make("flow-control.construct_AwaitNode");
  std::jthread worker;
  // The fallbacks are chosen so that a missing id fails the check: 0 is not the expected parent 2,
  // and a thread id that is absent reads as 2, which the second check refuses.
  auto async = Wire(node, "$async", [&](const Context& ctx) {
    EXPECT_EQ(types::ParentThreadIDFromContext(ctx).value_or(0), 2U);
    EXPECT_NE(types::ThreadIDFromContext(ctx).value_or(2), 2U);
    worker = std::jthread([&] { EXPECT_EQ(What(Call(node, "notify")), "ok"); });
    return Ok();
  });
  auto done = Wire(node, "$done");
  auto error = Wire(node, "$error");
  EXPECT_EQ(What(Call(node, "await")), "ok");
  // The await may return before the notifying call has, so the thread is joined before the counts
  // are read.
  worker.join();
  EXPECT_EQ(async->Calls(), 1U);
  EXPECT_EQ(done->Calls(), 1U);
  EXPECT_EQ(error->Calls(), 0U);

  // "$async" running its whole branch on the awaiting thread: its notify is
  // kept for the await, which takes it at once.
  auto inline_node = Make("flow-control.construct_AwaitNode", "inline");
  Wire(inline_node, "$async", [&](const Context&) {
    auto r = Call(inline_node, "notify");
    return r ? Ok() : Status(Fail(r.error()));
  });
  auto inlineDone = Wire(inline_node, "$done");
  EXPECT_EQ(What(Call(inline_node, "await")), "ok");
  EXPECT_EQ(inlineDone->Calls(), 1U);
}

TEST_F(Nodes, AwaitRefusalsCancellationAndMissingOutputs) {
  // A notify before any await is remembered: every later await ends with "$error".
  auto early = Make("flow-control.construct_AwaitNode", "early");
  auto earlyDone = Wire(early, "$done");
  auto earlyError = Wire(early, "$error");
  // The refusal is not without effect: the node keeps it, and the await below ends differently
  // because of it.
  EXPECT_EQ(What(Call(early, "notify")), "await must be called before notify");
  std::jthread earlyNotifier;
  Wire(early, "$async", [&](const Context&) {
    // This notification comes in the right order, and still the await goes to "$error" on account
    // of the early one. Its own result does not matter here.
    earlyNotifier = std::jthread([&] { (void)Call(early, "notify"); });
    return Ok();
  });
  // The call itself succeeds: the failure leaves through "$error", which is wired and does not
  // fail.
  EXPECT_EQ(What(Call(early, "await")), "ok");
  earlyNotifier.join();
  EXPECT_EQ(earlyError->Calls(), 1U);
  EXPECT_EQ(earlyDone->Calls(), 0U);

  // A second await while one waits is refused at once; the flow's end then
  // ends the first with "$error" and its own, ended context.
  auto node = Make("flow-control.construct_AwaitNode");
  auto error = Wire(node, "$error");
  Wire(node, "$done");
  // Set from "$async", so the second await is tried only when the first is certainly running.
  // Without it the two could change places.
  std::promise<void> waiting;
  Wire(node, "$async", [&](const Context&) {
    waiting.set_value();
    return Ok();
  });
  // A context of its own for the first await, so that cancelling it leaves the flow's context
  // usable for the rest of the test.
  auto [callCtx, cancel] = WithCancel(flowCtx);
  std::jthread first([&, callCtx = callCtx] { EXPECT_EQ(What(CallIn(callCtx, node, "await")), "ok"); });
  waiting.get_future().wait();
  EXPECT_EQ(What(Call(node, "await")), "await is already running");
  cancel();
  first.join();
  // A hard check, because Last below needs a recorded call.
  ASSERT_EQ(error->Calls(), 1U);
  EXPECT_TRUE(error->Last().done());

  // "$async" fails: logged, the await still waits for its notification and
  // then goes on with "$error"; without "$done" a good await gives the
  // loader's lookup error.
  auto failing = Make("flow-control.construct_AwaitNode", "failing");
  auto failingError = Wire(failing, "$error");
  Wire(failing, "$async", [&](const Context&) {
    (void)Call(failing, "notify");
    return Status(Fail("async broke"));
  });
  EXPECT_EQ(What(Call(failing, "await")), "ok");
  EXPECT_EQ(failingError->Calls(), 1U);
  auto bare = Make("flow-control.construct_AwaitNode", "bare");
  Wire(bare, "$async", [&](const Context&) { return Call(bare, "notify") ? Ok() : Status(Fail("notify")); });
  // Checks only that the call fails; the loader's wording for the missing "$done" is not fixed
  // here.
  EXPECT_NE(What(Call(bare, "await")), "ok");
  // A context without a thread id.
  EXPECT_EQ(What(CallIn(fixture.env.ctx, bare, "await")), "context does not have a threadID");
  EXPECT_EQ(Logged("thread ID not found for await"), 1U);
}

TEST_F(Nodes, ANotifyWaitsForItsAwaitAndGivesUpWithItsContext) {
  auto node = Make("flow-control.construct_AwaitNode");
  auto done = Wire(node, "$done");
  std::promise<void> asyncRan;
  // Holds "$async" back, and with it the await, which starts to wait only after "$async" has
  // returned. That leaves time for a notify that nobody takes yet.
  std::promise<void> release;
  auto released = release.get_future().share();
  Wire(node, "$async", [&](const Context&) {
    asyncRan.set_value();
    released.wait();  // the await is not waiting yet
    return Ok();
  });
  std::jthread awaiting([&] { EXPECT_EQ(What(Call(node, "await")), "ok"); });
  asyncRan.get_future().wait();
  // A notify from another thread gives up when its context ends before an
  // await took it, and its notification goes with it.
  auto [short_, cancel] = WithCancel(flowCtx);
  std::jthread giveUp([&, c = short_] { EXPECT_EQ(What(CallIn(c, node, "notify")), "context canceled"); });
  // The log line shows that the notify is under way, so the cancel meets a waiting call and not
  // one that has yet to start.
  ASSERT_TRUE(Eventually([&] { return Logged("await has been notified") == 1; }));
  cancel();
  giveUp.join();
  // One that stays waits until the await takes it.
  std::atomic<bool> notified{false};
  // Whether this notify or the release below comes first does not matter: it waits for the await
  // or finds it waiting, and succeeds either way.
  std::jthread notifier([&] {
    EXPECT_EQ(What(Call(node, "notify")), "ok");
    notified = true;
  });
  release.set_value();
  notifier.join();
  awaiting.join();
  EXPECT_TRUE(notified);
  // One call and not two: the notification that was given up did not stay behind to wake the await
  // as well.
  EXPECT_EQ(done->Calls(), 1U);
}

// ---- delay, for, while ----------------------------------------------------

TEST_F(Nodes, DelayWaitsOnTheAgentClockAndItsEndCallsNothing) {
  auto node = Make("flow-control.construct_node_delay");
  auto done = Wire(node, "$done");
  // A delay of zero needs no clock movement and goes on to "$done" directly. It also logs
  // "sleeping..." once, so the waits below count from 2.
  EXPECT_EQ(What(Call(node, "delay", {Value::Of(types::Duration(0))})), "ok");
  EXPECT_EQ(done->Calls(), 1U);
  {
    ScopedManualClock clock;
    // Declared after the clock and so joined before the clock is taken away again.
    std::jthread sleeper([&] { (void)Call(node, "delay", {Value::Of(types::Duration(1h))}); });
    ASSERT_TRUE(Eventually([&] { return Logged("sleeping...") == 2; }));
    // Never before an hour of agent time since it began.
    for (int step = 0; step < 5; ++step) {
      clock.Advance(10min);
    }
    EXPECT_EQ(done->Calls(), 1U);
    // The sleeper may have read its starting time after the log line, and so after some of the
    // steps above. If it began after all five, it needs the full six steps here, 60 minutes more;
    // if it began before them, the first step is enough. The pause after each step gives the
    // sleeper real time to wake.
    for (int step = 0; step < 6 && done->Calls() < 2; ++step) {
      clock.Advance(10min);
      (void)done->WaitCalls(2, 500ms);
    }
    EXPECT_EQ(done->Calls(), 2U);
  }
  {
    // The longest duration waits (its end would pass the clock's range)
    // until its context ends.
    ScopedManualClock clock;
    auto [ctx, cancel] = WithCancel(flowCtx);
    std::jthread sleeper([&, c = ctx] { (void)CallIn(c, node, "delay", {Value::Of(types::Duration::max())}); });
    ASSERT_TRUE(Eventually([&] { return Logged("sleeping...") == 3; }));
    // A hundred years must not wake it. If the end were computed as start plus the longest
    // duration, the sum would overflow and could lie in the past.
    clock.Advance(24h * 365 * 100);
    EXPECT_FALSE(done->WaitCalls(3, 100ms));
    cancel();
    sleeper.join();
    EXPECT_EQ(done->Calls(), 2U);
  }
  // Ended by its context: returns without "$done".
  auto [ctx, cancel] = WithCancel(flowCtx);
  // On the real clock, so only the cancel can end it. It may come before the sleep begins or
  // during it, and both must return without "$done".
  std::jthread sleeper([&, c = ctx] { (void)CallIn(c, node, "delay", {Value::Of(types::Duration(24h))}); });
  cancel();
  sleeper.join();
  EXPECT_EQ(done->Calls(), 2U);
  // The zero delay and the one-hour delay woke up by themselves; the two that were cancelled do
  // not log it.
  EXPECT_EQ(Logged("awakened"), 2U);
}

TEST_F(Nodes, ForAndWhileLoops) {
  // One table for both kinds of loop. In the row "second fails", the first tick succeeds and the
  // second does not, so two ticks were called but the iteration stays at 1. When tick and "$done"
  // both fail, the tick's error is the result, being the first.
  struct Case {
    const char* name;
    std::uint64_t count;   // for: the count; while: the trues before false
    int failAt;            // 1-based tick that fails, 0 none
    bool withDone;
    std::string want;      // result of "run"
    std::uint64_t iteration;
    std::size_t ticks;
    std::size_t dones;
    bool doneFails = false;
  } cases[] = {
      {"none", 0, 0, true, "ok", 0, 0, 1},
      {"three", 3, 0, true, "ok", 3, 3, 1},
      // "$done" still runs after a failed tick, but the loop has failed.
      {"second fails, done succeeds", 3, 2, true, "tick broke", 1, 2, 1},
      {"second fails, no done", 3, 2, false, "tick broke", 1, 2, 0},
      {"second fails, done fails too", 3, 2, true, "tick broke", 1, 2, 1, true},
      {"done fails", 2, 0, true, "done broke", 2, 2, 1, true},
  };
  // An empty function makes a recorder that succeeds.
  const auto doneAct = [](const Case& c) -> std::function<Status(const Context&)> {
    if (!c.doneFails) {
      return {};
    }
    return [](const Context&) { return Status(Fail("done broke")); };
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = Make("flow-control.construct_ForNode", std::string("for-") + c.name);
    std::vector<std::uint64_t> seen;
    // Reads the counter from inside the tick. It goes up only after a tick has succeeded, so the
    // first tick sees 0, the second 1, and so on, which the loop below checks.
    auto tick = Wire(loop, "$tick", [&](const Context&) {
      seen.push_back(Call(loop, "getIteration")->get<std::uint64_t>());
      return static_cast<int>(seen.size()) == c.failAt ? Status(Fail("tick broke")) : Ok();
    });
    std::shared_ptr<Own> done;
    if (c.withDone) {
      done = Wire(loop, "$done", doneAct(c));
    }
    EXPECT_EQ(What(Call(loop, "run", {Value::Of(c.count)})), c.want);
    EXPECT_EQ(tick->Calls(), c.ticks);
    EXPECT_EQ(Call(loop, "getIteration")->get<std::uint64_t>(), c.iteration);
    for (std::size_t k = 0; k < seen.size(); ++k) {
      EXPECT_EQ(seen[k], k);
    }
    EXPECT_EQ(done ? done->Calls() : 0U, c.dones);

    // The while loop over the same cases: "$input" true count times.
    auto wloop = Make("flow-control.construct_WhileNode", std::string("while-") + c.name);
    std::uint64_t asked = 0;
    // Wired before the tick, because the tick sets what the next question is answered with.
    auto input = Wire(wloop, "$input");
    auto wtick = Wire(wloop, "$tick", [&, &in = *input](const Context&) {
      // Each tick prepares the next answer. With a count of 3 the answers are true at the start,
      // true after tick 1 (1 < 3), true after tick 2 (2 < 3) and false after tick 3, so there are
      // three ticks.
      in.Returns(Value::Of(++asked < c.count));
      return static_cast<int>(asked) == c.failAt ? Status(Fail("tick broke")) : Ok();
    });
    // The answer to the first question; a count of 0 gives false, and the loop goes to "$done"
    // without a tick.
    input->Returns(Value::Of(c.count > 0));
    std::shared_ptr<Own> wdone = c.withDone ? Wire(wloop, "$done", doneAct(c)) : nullptr;
    EXPECT_EQ(What(Call(wloop, "run")), c.want);
    EXPECT_EQ(wtick->Calls(), c.ticks);
    EXPECT_EQ(Call(wloop, "getIteration")->get<std::uint64_t>(), c.iteration);
    EXPECT_EQ(wdone ? wdone->Calls() : 0U, c.withDone ? 1U : 0U);
  }
}

TEST_F(Nodes, LoopsRefuseMissingCallablesBadInputAndStopAfterACancelledTick) {
  auto loop = Make("flow-control.construct_ForNode");
  EXPECT_EQ(What(Call(loop, "run", {Value::Of(std::uint64_t{2})})), "no $tick function defined");
  auto wloop = Make("flow-control.construct_WhileNode");
  // The tick is looked up before the input, so with both missing the error names "$tick"; once
  // that is wired, the next run names "$input".
  EXPECT_EQ(What(Call(wloop, "run")), "no $tick function found");
  auto wtick = Wire(wloop, "$tick");
  EXPECT_EQ(What(Call(wloop, "run")), "no $input function found");
  auto input = Wire(wloop, "$input");
  auto wdone = Wire(wloop, "$done");
  // A number, an absent value and the string "true" are all refused: the loop takes a boolean and
  // converts nothing.
  for (const Value& bad : {Value::Of(1), Value(), Value::Of("true")}) {
    input->Returns(bad);
    EXPECT_EQ(What(Call(wloop, "run")), "expected a boolean from the $input callable");
  }
  auto failing = Make("flow-control.construct_WhileNode", "failing");
  Wire(failing, "$tick");
  Wire(failing, "$input", [](const Context&) { return Status(Fail("no condition")); });
  // An input that fails is passed on with a prefix, unlike a failing tick, whose error comes back
  // unchanged.
  EXPECT_EQ(What(Call(failing, "run")), "error calling while loop input: no condition");
  // The refused runs stopped before the first tick and did not go on to "$done" either.
  EXPECT_EQ(wtick->Calls(), 0U);
  EXPECT_EQ(wdone->Calls(), 0U);
  // A count that does not convert: the call fails before the node runs.
  EXPECT_NE(What(Call(loop, "run", {Value::Of("many")})).find("failed to map args"), std::string::npos);

  // Cancelled during a tick that then succeeds: the context's error, no "$done".
  auto [ctx, cancel] = WithCancel(flowCtx);
  auto forDone = Wire(loop, "$done");
  Wire(loop, "$tick", [&, cancel = cancel](const Context&) {
    cancel();
    return Ok();
  });
  EXPECT_EQ(What(CallIn(ctx, loop, "run", {Value::Of(std::uint64_t{5})})), "context canceled");
  EXPECT_EQ(forDone->Calls(), 0U);
  // The context is looked at before the counter goes up, so the tick during which the cancel came
  // is not counted although it succeeded.
  EXPECT_EQ(Call(loop, "getIteration")->get<std::uint64_t>(), 0U);
  auto [wctx, wcancel] = WithCancel(flowCtx);
  auto cancelling = Make("flow-control.construct_WhileNode", "cancelling");
  auto cdone = Wire(cancelling, "$done");
  auto cin = Wire(cancelling, "$input");
  // The input stays true for good, so only the cancelled context can end this loop.
  cin->Returns(Value::Of(true));
  Wire(cancelling, "$tick", [wcancel = wcancel](const Context&) {
    wcancel();
    return Ok();
  });
  EXPECT_EQ(What(CallIn(wctx, cancelling, "run")), "context canceled");
  EXPECT_EQ(cdone->Calls(), 0U);
  EXPECT_GE(Logged("error from context"), 2U);
}

// ---- command calls ----------------------------------------------------------

TEST_F(Nodes, AsyncCommandAnnouncesEveryResponseThenTheOutcome) {
  struct Case {
    std::vector<std::uint32_t> statuses;
    std::string error;  // "" for "$done"
  } cases[] = {
      {{0, 1, 2, 4}, ""},
      {{0, 5}, "non-success command result detected '5': status 5"},
      {{3}, "non-success command result detected '3': status 3"},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    auto node = Make("messaging.construct_node_call_command_async", "cmd" + std::to_string(n));
    // A node that has had no call yet gives an empty response with status 0 and not null.
    EXPECT_EQ(Call(node, "get_response")->get<std::shared_ptr<const CommandResponse>>()->Status, 0U);
    std::vector<std::uint32_t> seen;
    // Fetches from inside "$onResponse", which shows that the response announced is the one that
    // "get_response" gives at that moment, not a later one.
    auto onResponse = Wire(node, "$onResponse", [&](const Context&) {
      seen.push_back(Call(node, "get_response")->get<std::shared_ptr<const CommandResponse>>()->Status);
      return Ok();
    });
    auto done = Wire(node, "$done");
    auto error = Wire(node, "$error");
    ASSERT_EQ(What(Call(node, "call_async", {URI("/robot/dock"), Value::StringMapOf({{"speed", "2"}}),
                                             Value::Of(types::Duration(10s))})),
              "ok");
    // The executor numbers its starts over all the cases, so the counter runs on outside the loop.
    auto start = host->executor->WaitStart(++n);
    EXPECT_EQ(start.uri, "rover7.p-alpha/robot/dock");
    EXPECT_EQ(start.params, (std::map<std::string, std::string>{{"speed", "2"}}));
    EXPECT_TRUE(std::regex_match(start.tx, std::regex("[0-9a-f]{32}"))) << start.tx;
    for (std::uint32_t st : c.statuses) {
      start.cb({start.tx, st, "status " + std::to_string(st), "", {}});
    }
    // The responses are handled on the node's own task. Once the wait group is at zero that task
    // has ended, and the list and the counters can be read.
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(seen, c.statuses);
    EXPECT_EQ(onResponse->Calls(), c.statuses.size());
    EXPECT_EQ(done->Calls(), c.error.empty() ? 1U : 0U);
    EXPECT_EQ(error->Calls(), c.error.empty() ? 0U : 1U);
    if (!c.error.empty()) {
      // The log collects the lines of all cases, so the last such line is the one of this case.
      EXPECT_EQ(tarvo::testing::LogEntriesWith(*out, "error after response handling").back().value("error", ""),
                c.error);
    }
    // A response after the outcome is dropped at once: the executor's task never waits.
    start.cb({start.tx, 4, "late", "", {}});
    EXPECT_EQ(onResponse->Calls(), c.statuses.size());
    EXPECT_NE(Call(node, "get_response")->get<std::shared_ptr<const CommandResponse>>()->Msg, "late");
  }
}

TEST_F(Nodes, ACancelledCommandIsStoppedAndRecordedAsCancelled) {
  auto node = Make("messaging.construct_node_call_command_async");
  auto onResponse = Wire(node, "$onResponse");
  auto error = Wire(node, "$error");
  ASSERT_EQ(What(Call(node, "call_async", {URI("/robot/dock"), Value(), Value::Of(types::Duration(0))})), "ok");
  auto start = host->executor->WaitStart();
  start.cb({start.tx, 1, "moving", "", {}});
  // The cancel must meet a call that is waiting for its next response, so the first one has to be
  // through.
  ASSERT_TRUE(onResponse->WaitCalls(1));
  // A running asynchronous call holds one count of the flow's wait group, which WaitIdle then sees
  // given back.
  EXPECT_EQ(WaitCount(), 1);
  EXPECT_EQ(What(Call(node, "cancel_async")), "ok");
  ASSERT_TRUE(WaitIdle());
  // The node itself asks the executor to stop, with the id it started the command with.
  EXPECT_EQ(host->executor->Stops(), std::vector<std::string>{start.tx});
  auto last = Call(node, "get_response")->get<std::shared_ptr<const CommandResponse>>();
  // The executor's double sends nothing after a stop, so this response was made by the node:
  // status 3, the text of the context's error and the command's own id.
  EXPECT_EQ(last->Status, 3U);
  EXPECT_EQ(last->Msg, "context canceled");
  EXPECT_EQ(last->Tx, start.tx);
  // One for "moving" and one for the cancellation, which is announced like a response of the
  // executor.
  EXPECT_EQ(onResponse->Calls(), 2U);
  EXPECT_EQ(error->Calls(), 1U);
  // Late responses of the stopped command are taken and dropped at once.
  start.cb({start.tx, 3, "stopped", "", {}});
  EXPECT_EQ(onResponse->Calls(), 2U);

  // No thread id: nothing is started.
  EXPECT_EQ(What(CallIn(fixture.env.ctx, node, "call_async", {URI("/robot/dock"), Value(), Value()})),
            "context does not have a threadID");
  EXPECT_EQ(host->executor->Count(), 1U);
}

TEST_F(Nodes, CommandDeadlinesComeFromTheAgentClockAndTheTimeToLive) {
  // Agent time stands still during the test, so the distance from the moment before the call to
  // the deadline is exact.
  ScopedManualClock clock;
  auto node = Make("messaging.construct_node_call_command_sync");
  struct Case {
    types::Duration ttl;
    // A time-to-live of 0 gives the default of 500ms; 10s is taken as it is, and so is -2s, which
    // puts the deadline in the past.
    types::Duration want;
  } cases[] = {{types::Duration(0), 500ms}, {types::Duration(10s), 10s}, {types::Duration(-2s), -2s}};
  std::size_t n = 0;
  for (const Case& c : cases) {
    const time::TimePoint before = time::Now();
    // The call blocks until its final response, so it runs on a thread of its own, which is joined
    // at the end of each pass after status 4 has ended the command.
    std::jthread call([&] { (void)Call(node, "call_sync", {URI("/robot/dock"), Value(), Value::Of(c.ttl)}); });
    auto start = host->executor->WaitStart(++n);
    EXPECT_EQ(start.deadline - before, c.want);
    start.cb({start.tx, 4, "", "", {}});
  }
  // A time-to-live past the clock's range holds at its last moment.
  std::jthread call([&] {
    (void)Call(node, "call_sync", {URI("/robot/dock"), Value(), Value::Of(types::Duration::max())});
  });
  auto start = host->executor->WaitStart(++n);
  // The sum would pass the range of the clock, so the deadline stops at the largest time point
  // instead of wrapping round.
  EXPECT_EQ(start.deadline, time::TimePoint::max());
  start.cb({start.tx, 4, "", "", {}});
}

TEST_F(Nodes, SyncCommandReturnsItsOutcomeUnlessAnOutputDecides) {
  auto node = Make("messaging.construct_node_call_command_sync");
  // Runs one command and gives its outcome as text. The number n must be the position of this
  // start among all starts of the test. The text is written on the call's thread and read only
  // after the join.
  auto run = [&](std::vector<std::uint32_t> statuses, std::size_t n) {
    std::string got;
    std::jthread call([&] {
      got = What(Call(node, "call_sync", {URI("/robot/dock"), Value::StringMapOf({}), Value::Of(types::Duration(1s))}));
    });
    auto start = host->executor->WaitStart(n);
    for (std::uint32_t st : statuses) {
      start.cb({start.tx, st, "m" + std::to_string(st), "", {}});
    }
    call.join();
    return got;
  };
  // No outputs: the outcome itself.
  EXPECT_EQ(run({0, 4}, 1), "ok");
  EXPECT_EQ(run({1, 6}, 2), "non-success command result detected '6': m6");
  // Every response of every call, in order.
  auto all = Call(node, "get_responses")->get<std::shared_ptr<const std::vector<CommandResponse>>>();
  // The list is not emptied between calls: two responses of the first call and two of the second
  // give m0, m4, m1, m6.
  ASSERT_EQ(all->size(), 4U);
  EXPECT_EQ((*all)[0].Msg, "m0");
  EXPECT_EQ((*all)[3].Msg, "m6");
  // An "$error" that succeeds makes the failed call succeed; a failing "$done" fails a good one.
  auto error = Wire(node, "$error");
  // With an "$error" wired, its result replaces the outcome: status 5 is a failure, but the
  // handler succeeded, and so does the call.
  EXPECT_EQ(run({5}, 3), "ok");
  EXPECT_EQ(error->Calls(), 1U);
  Wire(node, "$done", [](const Context&) { return Status(Fail("done broke")); });
  EXPECT_EQ(run({4}, 4), "done broke");
  // The executor refuses: its error is the outcome ("$error" decides), and
  // the failure it reports from its own task does not wait for anybody.
  host->executor->refuse = "command rejected";
  std::jthread call([&] { EXPECT_EQ(What(Call(node, "call_sync", {URI("/robot/dock"), Value(), Value()})), "ok"); });
  call.join();
  EXPECT_EQ(error->Calls(), 2U);
  EXPECT_EQ(Logged("error starting command"), 1U);
  host->executor->refuse.clear();
  // Cancelled: stopped, recorded, "$error".
  std::jthread cancelled([&] { (void)Call(node, "call_sync", {URI("/robot/dock"), Value(), Value()}); });
  // The sixth start: four runs and the refused one, which the double recorded too, came before it.
  auto start = host->executor->WaitStart(6);
  // Sent after the start has been seen, so there is a command to stop.
  EXPECT_EQ(What(Call(node, "cancel_sync")), "ok");
  cancelled.join();
  EXPECT_EQ(host->executor->Stops(), std::vector<std::string>{start.tx});
  all = Call(node, "get_responses")->get<std::shared_ptr<const std::vector<CommandResponse>>>();
  EXPECT_EQ(all->back().Status, 3U);
  EXPECT_EQ(all->back().Msg, "context canceled");
  // One for status 5, one for the refusal and one for the cancellation.
  EXPECT_EQ(error->Calls(), 3U);
  // Without an executor.
  host->executor = nullptr;
  EXPECT_EQ(What(CallIn(flowCtx, Make("messaging.construct_node_call_command_async", "x"), "call_async",
                        {URI("/robot/dock"), Value(), Value()})),
            "no valid command-executor");
}

// ---- service calls ----------------------------------------------------------

TEST_F(Nodes, AsyncServiceCallsKeepEveryResponseAndTheLastFinalStatusDecides) {
  // The responses are sent in order and the queue is then closed. A success followed by a failure
  // counts as the failure, and a queue closed without any response is an error of its own.
  struct Case {
    std::vector<CallableResponse> responses;
    std::string error;  // "" for "$done"
  } cases[] = {
      {{Resp(tarvo::types::CallableStatusProgress), Resp(tarvo::types::CallableStatusSuccess)}, ""},
      {{Resp(tarvo::types::CallableStatusFailed, "no map")}, "no map"},
      {{Resp(tarvo::types::CallableStatusSuccess), Resp(tarvo::types::CallableStatusFailed, "late failure")},
       "late failure"},
      {{}, "response channel closed before status received"},
  };
  auto node = Make("messaging.construct_node_call_service_async");
  auto none = Call(node, "get_response")->get<std::shared_ptr<const CallableResponse>>();
  // Before the first call the node gives an empty response whose status is progress, so it cannot
  // be taken for a result.
  EXPECT_EQ(none->Status, tarvo::types::CallableStatusProgress);
  std::vector<int> seen;
  auto onResponse = Wire(node, "$onResponse", [&](const Context&) {
    seen.push_back(static_cast<int>(Call(node, "get_response")->get<std::shared_ptr<const CallableResponse>>()->Status));
    return Ok();
  });
  auto done = Wire(node, "$done");
  auto error = Wire(node, "$error");
  std::size_t n = 0;
  for (const Case& c : cases) {
    seen.clear();
    // One node with the same recorders serves all cases, so the counts are compared with those
    // before the case.
    const std::size_t dones = done->Calls();
    const std::size_t errors = error->Calls();
    ASSERT_EQ(What(Call(node, "call_async", {URI("/maps/get"), Value::Of("x"), Value()})), "ok");
    auto call = host->caller->WaitCall(++n);
    for (const CallableResponse& r : c.responses) {
      call.responses->send(r);
    }
    // The close is what ends the call. As a later final status can still change the outcome, the
    // node cannot settle it earlier.
    call.responses->close();
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(seen.size(), c.responses.size());
    for (std::size_t k = 0; k < seen.size(); ++k) {
      EXPECT_EQ(seen[k], static_cast<int>(c.responses[k].Status));
    }
    EXPECT_EQ(done->Calls() - dones, c.error.empty() ? 1U : 0U);
    EXPECT_EQ(error->Calls() - errors, c.error.empty() ? 0U : 1U);
    if (!c.error.empty()) {
      EXPECT_EQ(tarvo::testing::LogEntriesWith(*out, "error calling service").back().value("error", ""), c.error);
    }
  }
  // The four cases have 2, 1, 2 and 0 responses, and each one was announced.
  EXPECT_EQ(onResponse->Calls(), 5U);
}

TEST_F(Nodes, ServiceNodesServeOneCallAtATimeAndCancelWithStatusThree) {
  auto node = Make("messaging.construct_node_call_service_async");
  auto onResponse = Wire(node, "$onResponse");
  auto error = Wire(node, "$error");
  ASSERT_EQ(What(Call(node, "call_async", {URI("/maps/get"), Value(), Value()})), "ok");
  auto first = host->caller->WaitCall(1);
  first.responses->send(Resp(tarvo::types::CallableStatusProgress));
  ASSERT_TRUE(onResponse->WaitCalls(1));
  // A second call waits for the node's token; its end first gives "context canceled".
  auto [waitCtx, stopWaiting] = WithCancel(flowCtx);
  std::string refused;
  std::jthread second([&, c = waitCtx] { refused = What(CallIn(c, node, "call_async", {URI("/maps/get"), Value(), Value()})); });
  // The line is logged once for each call, so the second one shows that the waiting call has been
  // entered before its context ends.
  ASSERT_TRUE(Eventually([&] { return Logged("calling native function 'call_async'") == 2; }));
  stopWaiting();
  second.join();
  EXPECT_EQ(refused, "context canceled");
  // The call that gave up was not passed to the service.
  EXPECT_EQ(host->caller->Count(), 1U);
  // Cancelling the running call ends its service context and records status 3.
  EXPECT_EQ(What(Call(node, "cancel_async")), "ok");
  ASSERT_TRUE(WaitIdle());
  // The service learns of the cancel through its context; nothing else is sent to it.
  EXPECT_TRUE(first.ctx.done());
  auto last = Call(node, "get_response")->get<std::shared_ptr<const CallableResponse>>();
  EXPECT_EQ(last->Status, tarvo::types::CallableStatusCancelled);
  EXPECT_EQ(last->Msg, "context canceled");
  EXPECT_EQ(last->TxID, first.request->TxID());
  // The progress response and the record of the cancellation.
  EXPECT_EQ(onResponse->Calls(), 2U);
  EXPECT_EQ(error->Calls(), 1U);
  // The token is back: the next call starts, and empties the responses.
  ASSERT_EQ(What(Call(node, "call_async", {URI("/maps/get"), Value(), Value()})), "ok");
  // The third call the test makes, but the second that reached the caller.
  auto third = host->caller->WaitCall(2);
  EXPECT_EQ(Call(node, "get_response")->get<std::shared_ptr<const CallableResponse>>()->Status,
            tarvo::types::CallableStatusProgress);
  third.responses->close();
  ASSERT_TRUE(WaitIdle());
}

TEST_F(Nodes, SyncServiceRequestsAndOutcomes) {
  auto node = Make("messaging.construct_node_call_service_sync");
  // Runs one call with the given responses and returns its outcome beside the request the service
  // got. The number n is the position among the calls that reached the caller, so a refused one
  // must not be counted.
  auto run = [&](const ValueList& args, std::vector<CallableResponse> responses, std::size_t n) {
    std::string got;
    std::jthread call([&] { got = What(Call(node, "call_sync", args)); });
    auto c = host->caller->WaitCall(n);
    for (const CallableResponse& r : responses) {
      c.responses->send(r);
    }
    c.responses->close();
    call.join();
    return std::make_pair(got, c.request);
  };
  // The payload is JSON (a string as a JSON string), the metadata a copy
  // (empty when absent), the id 32 hexadecimal characters, created now.
  const time::TimePoint before = time::Now();
  auto [ok, req] = run({URI("/maps/get"), Value::MapOf({{"a", Value::Of(1)}, {"b", Value::Of("x")}}),
                        Value::StringMapOf({{"k", "v"}})},
                       {Resp(tarvo::types::CallableStatusProgress), Resp(tarvo::types::CallableStatusSuccess, "fine")},
                       1);
  EXPECT_EQ(ok, "ok");
  // The object is compared as text, so the order of its keys is checked as well.
  EXPECT_EQ(req->Payload(), R"({"a":1,"b":"x"})");
  EXPECT_EQ(req->Meta(), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(req->Endpoint()->ToCanonical(), "rover7.p-alpha/maps/get");
  EXPECT_TRUE(std::regex_match(req->TxID(), std::regex("[0-9a-f]{32}")));
  EXPECT_GE(req->Created(), before);
  // Progress responses are not kept.
  auto kept = Call(node, "get_responses")->get<std::shared_ptr<const std::vector<CallableResponse>>>();
  ASSERT_EQ(kept->size(), 1U);
  EXPECT_EQ((*kept)[0].Msg, "fine");
  auto [failed, req2] = run({URI("/maps/get"), Value::Of("plain"), Value()}, {Resp(tarvo::types::CallableStatusFailed, "busy")}, 2);
  EXPECT_EQ(failed, "busy");
  // A string payload arrives with its quotes, as JSON text, not as bare characters.
  EXPECT_EQ(req2->Payload(), "\"plain\"");
  EXPECT_TRUE(req2->Meta().empty());
  // A successful "$error" does not hide the failure.
  auto error = Wire(node, "$error");
  EXPECT_EQ(run({URI("/maps/get"), Value(), Value()}, {}, 3).first, "response channel closed before status received");
  EXPECT_EQ(error->Calls(), 1U);
  // A failing "$done" fails a call that succeeded; the node is free again.
  auto done = Wire(node, "$done", [](const Context&) { return Status(Fail("done broke")); });
  EXPECT_EQ(run({URI("/maps/get"), Value(), Value()}, {Resp(tarvo::types::CallableStatusSuccess, "fine")}, 4).first,
            "done broke");
  // The node serves one call at a time, so this fourth run could start only because the ones
  // before it gave the node back.
  EXPECT_EQ(done->Calls(), 1U);

  // A payload the encoder refuses fails the call before anything is sent.
  const Value nan = Value::Of(std::numeric_limits<double>::quiet_NaN());
  // The expected text is taken from the encoder itself: the test fixes that the error passes
  // unchanged, not its wording.
  EXPECT_EQ(What(Call(node, "call_sync", {URI("/maps/get"), nan, Value()})), types::ToJSONText(nan).error().what());
  // Still the four calls of the runs above; the refused payload did not reach the service.
  EXPECT_EQ(host->caller->Count(), 4U);
  // The router refuses; no caller at all.
  host->caller->refuse = "service call could not be routed";
  EXPECT_EQ(What(Call(node, "call_sync", {URI("/maps/get"), Value(), Value()})), "service call could not be routed");
  host->caller = nullptr;
  EXPECT_EQ(What(Call(node, "call_sync", {URI("/maps/get"), Value(), Value()})), "no valid service caller");
  // The closed queue, the payload that does not encode, the refusing router and the missing caller
  // make one each. The failing "$done" of the fourth run did not set off "$error".
  EXPECT_EQ(error->Calls(), 4U);
  // An argument that does not convert fails the call before the node acts.
  EXPECT_NE(What(Call(node, "call_sync", {URI("/maps/get"), Value(), Value::Of(3)})).find("failed to map args"),
            std::string::npos);
  // Unchanged: the arguments are converted before the node runs, so its "$error" learns nothing of
  // it.
  EXPECT_EQ(error->Calls(), 4U);
}

TEST_F(Nodes, TheTasksNodesLeaveRunningEndWithTheirCallsOrTheRuntime) {
  // One whole call before the baseline is taken, so that resources which the process sets up once
  // and keeps do not look like a leak later.
  auto warm = Make("messaging.construct_node_call_service_async", "warm");
  ASSERT_EQ(What(Call(warm, "call_async", {URI("/maps/get"), Value(), Value()})), "ok");
  host->caller->WaitCall(1).responses->close();
  ASSERT_TRUE(WaitIdle());
  const auto baseline = tarvo::testing::ProcessResources::Now();
  std::vector<std::shared_ptr<Own>> errors;
  // With the warm-up as call 1, these are the calls 2 to 13 of the caller.
  for (int k = 0; k < 12; ++k) {
    auto node = Make("messaging.construct_node_call_service_async", "n" + std::to_string(k));
    errors.push_back(Wire(node, "$error"));
    ASSERT_EQ(What(Call(node, "call_async", {URI("/maps/get"), Value(), Value()})), "ok");
  }
  for (std::size_t k = 2; k <= 7; ++k) {
    host->caller->WaitCall(k).responses->close();  // half of them end on their own
  }
  // Twelve calls started and six queues closed leave six that still hold a count.
  ASSERT_TRUE(Eventually([&] { return WaitCount() == 6; }));
  // The runtime's end ends the calls that still wait, as a cancel would.
  loader->ShutdownRuntimes();
  // Checked without waiting: the shutdown has to return only after the tasks of the open calls
  // have ended.
  EXPECT_EQ(WaitCount(), 0);
  std::size_t ended = 0;
  // The calls whose queues were left open; their contexts must have been ended by the shutdown.
  for (std::size_t k = 8; k <= 13; ++k) {
    ended += host->caller->WaitCall(k).ctx.done() ? 1 : 0;
  }
  EXPECT_EQ(ended, 6U);
  std::size_t fired = 0;
  // Summed over all nodes, because the order in which calls reached the caller need not be the
  // order of the nodes.
  for (const auto& e : errors) {
    fired += e->Calls();
  }
  EXPECT_EQ(fired, 12U);  // six "closed before status", six cancelled
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

// ---- publish and send-control -------------------------------------------------

TEST_F(Nodes, PublishSendsTheContainerTwiceAndTheBareValueOnce) {
  // Three topics: one shared by all flows, one for the flow and one for the instance. The first
  // two get the value in a container with the flow's ids, the last the value alone.
  for (const char* t : {"flows/agg/output/speed", "flows/f1/agg/output/speed", "flows/f1/i1/output/speed"}) {
    fixture.component.AddSubscriber(t);
  }
  auto node = Make("messaging.construct_node_publish_sync");
  // The caller tries to set "flow.id" itself. The node's own value has to win in what is sent,
  // while "unit" passes through.
  const types::StringMap callerMeta = {{"flow.id", "forged"}, {"unit", "m/s"}};
  const Value meta = Value::StringMapOf(callerMeta);
  EXPECT_EQ(What(Call(node, "publish_sync", {Value::Of("speed"), Value::MapOf({{"v", Value::Of(1.5)}}), meta})), "ok");
  // The ids are added to a copy: the map belongs to the flow, which may use it again.
  EXPECT_EQ(*meta.get<std::shared_ptr<const types::StringMap>>(), callerMeta);  // the caller's map is unchanged
  const tarvo::types::Metadata wantMeta = {{"flow.id", "f1"}, {"flow.instanceid", "i1"}, {"unit", "m/s"}};
  const nlohmann::json container = {{"id", "f1"}, {"instance_id", "i1"}, {"content", {{"v", 1.5}}}};
  for (const char* t : {"flows/agg/output/speed", "flows/f1/agg/output/speed"}) {
    auto got = fixture.On(t);
    ASSERT_EQ(got.size(), 1U) << t;
    EXPECT_EQ(got[0].payload, container);
    EXPECT_EQ(got[0].meta, wantMeta);
  }
  auto bare = fixture.On("flows/f1/i1/output/speed");
  ASSERT_EQ(bare.size(), 1U);
  EXPECT_EQ(bare[0].payload, (nlohmann::json{{"v", 1.5}}));
  // An absent value: null content, and the empty payload on the instance topic.
  auto done = Wire(node, "$done");
  EXPECT_EQ(What(Call(node, "publish_sync", {Value::Of("speed"), Value(), Value()})), "ok");
  EXPECT_EQ(fixture.On("flows/agg/output/speed").back().payload["content"], nlohmann::json());
  EXPECT_EQ(fixture.On("flows/f1/i1/output/speed").back().payload, nlohmann::json());
  EXPECT_EQ(done->Calls(), 1U);
  // A value without a JSON form fails the call and sends nothing.
  const Value nan = Value::Of(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(What(Call(node, "publish_sync", {Value::Of("speed"), nan, Value()})), types::ToJSONText(nan).error().what());
  // Two publications so far; the one that failed to encode reached neither this topic nor, as the
  // next check shows, "$done".
  EXPECT_EQ(fixture.On("flows/f1/agg/output/speed").size(), 2U);
  EXPECT_EQ(done->Calls(), 1U);
  host->sourcer = false;
  EXPECT_EQ(What(Call(node, "publish_sync", {Value::Of("speed"), Value::Of(1), Value()})), "no valid sourcer");
  // A failing "$done" fails the publication it follows.
  host->sourcer = true;
  Wire(node, "$done", [](const Context&) { return Status(Fail("done broke")); });
  EXPECT_EQ(What(Call(node, "publish_sync", {Value::Of("speed"), Value::Of(1), Value()})), "done broke");
  // The third one was sent although the call failed: "$done" runs after the publication, and its
  // failure does not take that back.
  EXPECT_EQ(fixture.On("flows/f1/agg/output/speed").size(), 3U);
}

TEST_F(Nodes, SendControlFollowsAcknowledgementsUntilTheFinalOne) {
  // Asynchronous: "$onAck" for every acknowledgement, then the outcome.
  auto node = Make("messaging.construct_node_send_control_async");
  auto initial = Call(node, "get_response")->get<std::shared_ptr<const ControlAck>>();
  // A node without a send yet gives a placeholder that names the engine as its stage, so it cannot
  // be taken for a final acknowledgement.
  EXPECT_EQ(*initial, (ControlAck{"", "", true, "flow-engine"}));
  std::vector<std::string> stages;
  auto onAck = Wire(node, "$onAck", [&](const Context&) {
    stages.push_back(Call(node, "get_response")->get<std::shared_ptr<const ControlAck>>()->Stage);
    return Ok();
  });
  auto done = Wire(node, "$done");
  ASSERT_EQ(What(Call(node, "send_async", {URI("/lights/set"), Value::MapOf({{"on", Value::Of(true)}}),
                                           Value::StringMapOf({{"k", "v"}})})),
            "ok");
  auto sent = host->controller->WaitSent(1);
  ASSERT_NE(sent.message, nullptr);
  EXPECT_EQ(sent.message->Payload(), R"({"on":true})");
  EXPECT_EQ(sent.message->Meta(), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_TRUE(std::regex_match(sent.message->TxID(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(sent.message->Endpoint()->ToCanonical(), "rover7.p-alpha/lights/set");
  // A null acknowledgement is refused with an error to the sender, and the send goes on waiting.
  EXPECT_EQ(What(sent.ack(nullptr)), "nil ack received");
  const ControlAck queued{sent.message->TxID(), "queued", true, "router"};
  // The stage "final" is what ends a send. The acknowledgement before it is a success too, but its
  // stage is "router", so the send goes on.
  const ControlAck final{sent.message->TxID(), "", true, "final"};
  EXPECT_TRUE(sent.ack(&queued));
  EXPECT_TRUE(sent.ack(&final));
  ASSERT_TRUE(WaitIdle());
  // The refused null acknowledgement was not announced.
  EXPECT_EQ(stages, (std::vector<std::string>{"router", "final"}));
  EXPECT_EQ(done->Calls(), 1U);
  EXPECT_EQ(*Call(node, "get_response")->get<std::shared_ptr<const ControlAck>>(), final);
  // After the send has ended an acknowledgement is answered at once.
  EXPECT_FALSE(sent.ack(&final));
  EXPECT_EQ(onAck->Calls(), 2U);

  // Synchronous: every acknowledgement of every send, and the final failure's text.
  auto sync = Make("messaging.construct_node_send_control_sync", "sync");
  auto error = Wire(sync, "$error");
  // Sends on a thread of its own, as the call blocks until the final acknowledgement. The results
  // of the acknowledgements are not looked at. The number n starts at 2, because the asynchronous
  // send above was the first.
  auto send = [&](std::vector<ControlAck> acks, std::size_t n) {
    std::string got;
    std::jthread call([&] { got = What(Call(sync, "send_sync", {URI("/lights/set"), Value::Of(1), Value()})); });
    auto s = host->controller->WaitSent(n);
    for (const ControlAck& a : acks) {
      (void)s.ack(&a);
    }
    call.join();
    return got;
  };
  // Without "$done" a good final acknowledgement gives the lookup's error.
  EXPECT_NE(send({{"", "", true, "router"}, {"", "", true, "final"}}, 2), "ok");
  Wire(sync, "$done");
  EXPECT_EQ(send({{"", "", true, "final"}}, 3), "ok");
  EXPECT_EQ(send({{"", "busy", false, "final"}}, 4), "non-success control result detected 'final': busy");
  EXPECT_EQ(error->Calls(), 1U);
  auto all = Call(sync, "get_responses")->get<std::shared_ptr<const std::vector<ControlAck>>>();
  // The list runs over all sends of the node: two acknowledgements of the first and one of each of
  // the next two.
  ASSERT_EQ(all->size(), 4U);
  EXPECT_EQ((*all)[0].Stage, "router");
  EXPECT_EQ((*all)[3].Message, "busy");
  // Cancelled while it waits: "context canceled", and "$error" with the ended context.
  std::string cancelled;
  std::jthread call([&] { cancelled = What(Call(sync, "send_sync", {URI("/lights/set"), Value(), Value()})); });
  // The cancel must meet a send that is waiting for its acknowledgement, so the message has to be
  // out first.
  auto waiting = host->controller->WaitSent(5);
  EXPECT_EQ(What(Call(sync, "cancel_sync")), "ok");
  call.join();
  EXPECT_EQ(cancelled, "context canceled");
  EXPECT_EQ(error->Calls(), 2U);
  EXPECT_TRUE(error->Last().done());
  const ControlAck late{"", "", true, "final"};
  // After the end the sender gets the reason the send ended with, and is not kept waiting.
  EXPECT_EQ(What(waiting.ack(&late)), "context canceled");
}

TEST_F(Nodes, SendControlRefusesWhatCannotBeSentAndSendsNothing) {
  auto sync = Make("messaging.construct_node_send_control_sync");
  auto error = Wire(sync, "$error");
  // An empty address names no component, so there is no endpoint to send to.
  const Value noComponent = Value::Of(tarvo::types::TarvoURI{});
  EXPECT_EQ(What(Call(sync, "send_sync", {noComponent, Value(), Value()})),
            "failed to convert uri to endpoint: local address requires component element");
  const Value nan = Value::Of(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(What(Call(sync, "send_sync", {URI("/lights/set"), nan, Value()})), types::ToJSONText(nan).error().what());
  // In the synchronous node both refusals pass through "$error", and the call still returns the
  // error.
  EXPECT_EQ(error->Calls(), 2U);
  auto async = Make("messaging.construct_node_send_control_async", "async");
  auto asyncError = Wire(async, "$error");
  EXPECT_EQ(What(Call(async, "send_async", {noComponent, Value(), Value()})),
            "failed to convert uri to endpoint: local address requires component element");
  EXPECT_EQ(What(CallIn(fixture.env.ctx, async, "send_async", {URI("/lights/set"), Value(), Value()})),
            "context does not have a threadID");
  // What the asynchronous node finds wrong before its task starts goes back to the caller, and
  // "$error" does not run for it as well.
  EXPECT_EQ(asyncError->Calls(), 0U);
  // An encoding failure reaches "$error" from the send's own task.
  EXPECT_EQ(What(Call(async, "send_async", {URI("/lights/set"), nan, Value()})), "ok");
  ASSERT_TRUE(asyncError->WaitCalls(1));
  host->controller = nullptr;
  EXPECT_EQ(What(Call(sync, "send_sync", {URI("/lights/set"), Value(), Value()})), "no valid controller");
  ASSERT_TRUE(WaitIdle());
}

// ---- subscriptions ----------------------------------------------------------

TEST_F(Nodes, SyncSubscriptionsCollectTheirCountOrWhatCameBeforeTheStop) {
  auto node = Make("messaging.construct_node_subscribe_sync");
  // Subscribes for count messages on a thread of its own, delivers the numbers 1 to deliver and,
  // if asked, stops the subscription. The number n is the position of this subscription among all
  // of the test.
  auto subscribe = [&](std::uint64_t count, int deliver, bool stop, std::size_t n) {
    std::string got;
    std::jthread call([&] { got = What(Call(node, "subscribe_sync", {URI("/gps/fix"), Value::Of(count)})); });
    const auto until = std::chrono::steady_clock::now() + kWait;
    // Delivering to a subscription that does not exist yet would throw, so the test waits for it
    // first.
    while (host->subscriber->Subs().size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    for (int k = 1; k <= deliver; ++k) {
      host->subscriber->Deliver(n, Msg(k));
    }
    if (stop) {
      const auto until2 = std::chrono::steady_clock::now() + kWait;
      // The stop drops what is still queued, so the test first waits until the node has collected
      // everything that was delivered.
      while (Call(node, "get_messages_sync")->get<std::shared_ptr<const std::vector<types::TelemetryMessagePtr>>>()->size() <
                 static_cast<std::size_t>(deliver) &&
             std::chrono::steady_clock::now() < until2) {
        std::this_thread::yield();
      }
      (void)Call(node, "stop_subscription");
    }
    call.join();
    return got;
  };
  auto collected = [&] {
    std::vector<int> out;
    const auto got = Call(node, "get_messages_sync")->get<std::shared_ptr<const std::vector<types::TelemetryMessagePtr>>>();
    for (const auto& m : *got) {
      out.push_back(NumberOf(m));
    }
    return out;
  };
  // Five were delivered and three asked for: the call returns with the first three, and the rest
  // is not collected.
  EXPECT_EQ(subscribe(3, 5, false, 1), "ok");
  EXPECT_EQ(collected(), (std::vector<int>{1, 2, 3}));
  // A count of 0 is no error: the call succeeds and collects nothing. The empty list also shows
  // that a new call starts without the messages of the last.
  EXPECT_EQ(subscribe(0, 1, false, 2), "ok");
  EXPECT_TRUE(collected().empty());
  EXPECT_EQ(subscribe(3, 1, true, 3), "context canceled");
  // A stopped call fails, but what came before the stop can still be fetched.
  EXPECT_EQ(collected(), (std::vector<int>{1}));
  ASSERT_TRUE(WaitIdle());
  // Every subscription had its own id, and every one has ended.
  std::set<std::string> ids;
  for (const auto& sub : host->subscriber->Subs()) {
    ids.insert(sub.id);
    EXPECT_TRUE(sub.ctx.done());
    EXPECT_EQ(sub.uri, "rover7.p-alpha/gps/fix");
    EXPECT_TRUE(std::regex_match(sub.id, std::regex("0x[0-9a-f]+")));
  }
  EXPECT_EQ(ids.size(), 3U);
}

TEST_F(Nodes, AsyncSubscriptionsKeepTheLatestMessageUntilStopped) {
  auto node = Make("messaging.construct_node_subscribe_async");
  // Before the first message the fetch gives an absent value.
  EXPECT_EQ(*Call(node, "get_message"), Value());
  std::vector<int> seen;
  auto onMsg = Wire(node, "$onMsg", [&](const Context& ctx) {
    // Every delivery runs on a flow thread whose parent is the thread that subscribed, here 2.
    EXPECT_EQ(types::ParentThreadIDFromContext(ctx).value_or(0), 2U);
    seen.push_back(NumberOf(Call(node, "get_message")->message()));
    return Ok();
  });
  ASSERT_EQ(What(Call(node, "subscribe_async", {URI("/gps/fix")})), "ok");
  EXPECT_EQ(WaitCount(), 1);  // the subscription holds the flow until it ends
  // A null message is logged and skipped; the three after it still arrive, and "$onMsg" is not
  // called for it.
  host->subscriber->Deliver(1, nullptr);
  for (int k = 1; k <= 3; ++k) {
    host->subscriber->Deliver(1, Msg(k));
  }
  ASSERT_TRUE(onMsg->WaitCalls(3));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Logged("callback failed, received nil message"), 1U);
  (void)Call(node, "stop_subscription");
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(host->subscriber->Subs()[0].ctx.done());
  // The latest message stays with the node after the subscription has ended.
  EXPECT_EQ(NumberOf(Call(node, "get_message")->message()), 3);

  // Refusals leave no subscription behind.
  EXPECT_EQ(What(CallIn(fixture.env.ctx, node, "subscribe_async", {URI("/gps/fix")})), "context does not have a threadID");
  host->subscriber->refuse = "no such source";
  EXPECT_EQ(What(Call(node, "subscribe_async", {URI("/gps/fix")})), "no such source");
  EXPECT_EQ(Logged("error subscribing to source"), 1U);
  // Still the one subscription from above: neither the missing thread id nor the refusal added
  // another.
  EXPECT_EQ(host->subscriber->Subs().size(), 1U);
  // Checked without waiting: a refused subscription has to give its wait-group count back before
  // the call returns.
  EXPECT_EQ(WaitCount(), 0);
  host->subscriber = nullptr;
  EXPECT_EQ(What(Call(node, "subscribe_async", {URI("/gps/fix")})), "no valid subscriber");
}

TEST_F(Nodes, AChannelledSubscriptionHandsOverOneMessagePerFetch) {
  auto node = Make("messaging.construct_node_subscribe_channelled_async");
  auto onMsg = Wire(node, "$onMsg");
  ASSERT_EQ(What(Call(node, "subscribe_async", {URI("/gps/fix")})), "ok");
  // A second subscription of the same node puts no second token, so the two share the one, and the
  // first message below still leaves nothing for a further delivery.
  ASSERT_EQ(What(Call(node, "subscribe_async", {URI("/gps/fix")})), "ok");  // the token queue stays at one
  host->subscriber->Deliver(1, Msg(1));
  ASSERT_TRUE(onMsg->WaitCalls(1));
  // Two fetches in a row, with nothing waiting, leave one token: of the
  // messages that come next only the oldest is delivered, the others wait
  // until the flow fetches again.
  EXPECT_EQ(NumberOf(Call(node, "get_message")->message()), 1);
  EXPECT_EQ(NumberOf(Call(node, "get_message")->message()), 1);
  // The token left by the fetches goes to message 2; messages 3 and 4 wait until the flow fetches.
  for (int k = 2; k <= 4; ++k) {
    host->subscriber->Deliver(1, Msg(k));
  }
  ASSERT_TRUE(onMsg->WaitCalls(2));
  // A check that nothing happens, so its bound is short: the whole of it is spent when the node is
  // right.
  EXPECT_FALSE(onMsg->WaitCalls(3, 200ms));
  // Fetching 2 puts the token that lets 3 through, and fetching 3 does the same for 4.
  EXPECT_EQ(NumberOf(Call(node, "get_message")->message()), 2);
  ASSERT_TRUE(onMsg->WaitCalls(3));
  EXPECT_EQ(NumberOf(Call(node, "get_message")->message()), 3);
  ASSERT_TRUE(onMsg->WaitCalls(4));
  // Message 4 has not been fetched, so there is no token: 5 waits on the first subscription and 6
  // on the second when the stop ends both.
  host->subscriber->Deliver(1, Msg(5));
  host->subscriber->Deliver(2, Msg(6));
  (void)Call(node, "stop_subscription");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(onMsg->Calls(), 4U);  // the waiting ones are dropped
  // Neither 5 nor 6 was stored: a delivery stores its message only after it has got a token.
  EXPECT_EQ(NumberOf(Call(node, "get_message")->message()), 4);
}

// ---- notifications ------------------------------------------------------------

TEST_F(Nodes, ANotificationIsOneControlMessageToTheEventsComponent) {
  auto warn = Make("notification.construct_node_notification_warn");
  auto done = Wire(warn, "$done");
  ASSERT_EQ(What(Call(warn, "emit", {Value::Of("Battery"), Value::Of("low"), Value::Of("app")})), "ok");
  auto sent = host->controller->WaitSent(1);
  ASSERT_NE(sent.message, nullptr);
  EXPECT_EQ(sent.message->Endpoint()->ToCanonical(), "rover7.p-alpha/events/notify");
  // The payload is an empty object; title, text, level and target all travel in the metadata.
  EXPECT_EQ(sent.message->Payload(), "{}");
  EXPECT_EQ(sent.message->TxID(), "");
  // The content is the caller's text, a line break and two placeholders. The node sends the
  // placeholders as they stand and does not fill them in.
  EXPECT_EQ(sent.message->Meta(), (std::map<std::string, std::string>{
                                      {"event.action.notify", "true"},
                                      {"event.action.notify.target", "app"},
                                      {"event.action.notify.level", "warning"},
                                      {"event.action.notify.title", "Battery"},
                                      {"event.action.notify.content", "low\n${$robot.project}.${$robot.callsign}"},
                                  }));
  // "$done" has run before any acknowledgement was given, so the node does not wait for one.
  EXPECT_EQ(done->Calls(), 1U);
  const ControlAck final{"", "", true, "final"};
  // An acknowledgement that comes after the node has finished is still accepted.
  EXPECT_TRUE(sent.ack(&final));
  struct Case {
    const char* ctor;
    const char* level;
  } levels[] = {{"notification.construct_node_notification_info", "info"},
                {"notification.construct_node_notification_error", "error"},
                {"notification.construct_node_notification_success", "success"}};
  // Starts at 1 for the warning that has been sent already.
  std::size_t n = 1;
  for (const Case& c : levels) {
    auto node = Make(c.ctor, c.level);
    ASSERT_EQ(What(Call(node, "emit", {Value::Of(""), Value::Of(""), Value::Of("app")})), "ok");
    auto meta = host->controller->WaitSent(++n).message->Meta();
    EXPECT_EQ(meta["event.action.notify.level"], c.level);
    // An empty text leaves the line break and the placeholders.
    EXPECT_EQ(meta["event.action.notify.content"], "\n${$robot.project}.${$robot.callsign}");
  }
  // The target is compared exactly: "App" with a capital letter is refused, as are an empty and an
  // unknown one.
  for (const char* target : {"App", "", "portal"}) {
    EXPECT_EQ(What(Call(warn, "emit", {Value::Of("t"), Value::Of("c"), Value::Of(target)})), "unsupported target");
  }
  // The refused targets sent nothing, so the count is still the four notifications from above.
  EXPECT_EQ(host->controller->Count(), n);
  EXPECT_EQ(done->Calls(), 1U);
}

}  // namespace
}  // namespace tarvo::flow::providers::native::nodes_test
