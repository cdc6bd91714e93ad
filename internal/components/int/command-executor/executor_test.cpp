/*
 * Drives a whole executor through its test environment and compares the responses, payloads and
 * log lines that come out. Fixture gives a component called arm a set of services with scripted
 * answers and one command for each behaviour, and most tests run a command and wait for its final
 * response. The later tests arrange races by hand, with promises, atomics and a log output that
 * sleeps, to fix who comes first when a stop, a deadline and an answer meet. Responses arrive on
 * other threads, so results are polled or waited for unless an earlier call guarantees them.
 */
#include "internal/components/int/command-executor/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/command-executor/executor_test_util.h"
#include "internal/components/int/command-executor/jobs.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::command_executor {
namespace {

using namespace testutil;
using V = std::vector<std::string>;

// Commands of the arm: services that answer and control handlers that ack.
struct Fixture {
  Fixture() {
    env.arm->AddCallableDefinition(
        "progress", Service({Answer(types::CallableStatusProgress, "half"), Answer(types::CallableStatusSuccess, "", "out")}));
    env.arm->AddCallableDefinition("empty", Service({Answer(types::CallableStatusSuccess, "", "")}));
    // A success follows the failure. The command is expected to give a single ERROR, so an answer
    // after the final one must not reach the caller.
    env.arm->AddCallableDefinition("failing", Service({Answer(types::CallableStatusFailed, "broken"),
                                                       Answer(types::CallableStatusSuccess, "", "ignored")}));
    env.arm->AddCallableDefinition("cancelled", Service({Answer(types::CallableStatusCancelled, "gave up")}));
    // Sends no answer at all; the command must still end, with a bare ERROR.
    env.arm->AddCallableDefinition("nothing", Service({}));
    // Commands on this service stay open until a stop or their deadline ends them, which the tests
    // below use to hold a job in the running state.
    env.arm->AddCallableDefinition("silent", Service({}, true));
    auto definition = std::make_shared<types::CallableDefinition>();
    env.arm->AddCallableDefinition(
        "record", types::CallableImp{definition, [this](const Context& ctx, std::shared_ptr<types::CallableRequest> r,
                                                         types::CallableResponseQueue q) {
                                       // Recorded before the answer is sent, so once a command's
                                       // final response has been seen its payload is certain to be
                                       // in the list.
                                       env.arm->Record(r->Payload());
                                       (void)q->send(ctx, Answer(types::CallableStatusSuccess, "", ""));
                                       q->close();
                                     }});
    env.arm->SetControlHandler("wave", [this](std::shared_ptr<types::ControlMessage> m) {
      env.arm->Record(m->Payload());
      return embedded_types::ControllableResult{
          std::make_shared<types::ControlAck>(types::ControlAck{"", "waved", true, "final"}), std::nullopt};
    });
    json items = json::object();
    for (const char* service : {"progress", "empty", "failing", "cancelled", "nothing", "silent"}) {
      items[service] = Command(service, "callService", std::string("/arm/") + service);
    }
    items["echo"] = Command("echo", "callService", "/arm/record", "`${$params.s}`", {{"s", {{"type", "string"}}}});
    // Prints every parameter, and typeof shows whether an undeclared one got through: a dropped
    // name prints "undefined" where a passed one would print "string".
    items["typed"] = Command("typed", "callService", "/arm/record",
                             "`${$params.n}|${$params.i}|${$params.s}|${typeof $params.extra}`",
                             {{"n", {{"type", "number"}, {"default", 1.5}}},
                              {"i", {{"type", "integer"}, {"default", 7}}},
                              {"s", {{"type", "string"}, {"default", "x"}}}});
    // No template, so the payload falls back to the text {}.
    items["blank"] = Command("blank", "callService", "/arm/record");
    items["loop"] = Command("loop", "callService", "/arm/record", "while (true) {}");
    // Evaluates to the number 2 and not to a text, which the rendering refuses as a payload.
    items["number"] = Command("number", "callService", "/arm/record", "1 + 1");
    items["wave"] = Command("wave", "sendMessage", "/arm/wave", "`hi`");
    // Names a component other than arm, so the message finds no route.
    items["stray"] = Command("stray", "sendMessage", "/gripper/open");
    env.Start(items);
  }
  ExecutorEnv env;
};

TEST(CommandExecutorTest, ServiceCommandsRelayWhatTheServiceAnswers) {
  Fixture f;
  // A success with a payload becomes two responses, RETURN with the payload and then SUCCESS; with
  // an empty payload only SUCCESS is sent.
  const std::vector<std::pair<std::string, V>> cases = {
      {"progress", {"PROGRESS half", "RETURN out", "SUCCESS"}},
      {"empty", {"SUCCESS"}},
      {"failing", {"ERROR broken"}},
      {"cancelled", {"ERROR gave up"}},
      {"nothing", {"ERROR"}},
  };
  for (const auto& [topic, want] : cases) {
    SCOPED_TRACE(topic);
    ASSERT_TRUE(f.env.Run("tx-" + topic, topic).has_value());
    ASSERT_TRUE(f.env.responses.WaitForFinal("tx-" + topic));
    // The final response can be seen a moment before the job leaves the running map, so the status
    // is polled and not read once.
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return !f.env.executor->CmdStatus("tx-" + topic); }));
    EXPECT_EQ(f.env.responses.Of("tx-" + topic), want);
  }
  // A single entry after five commands: the group is asked for at the start, not for each command.
  EXPECT_EQ(f.env.manager->asked, V{"commands-v2"});
  EXPECT_EQ(f.env.manager->remote, config::RemoteConfigManagerEdmund) << "managed by the platform";
}

TEST(CommandExecutorTest, ControlCommandsEndWithTheFinalAcknowledgement) {
  Fixture f;
  ASSERT_TRUE(f.env.Run("tx-1", "wave").has_value());
  ASSERT_TRUE(f.env.responses.WaitForFinal("tx-1"));
  EXPECT_EQ(f.env.responses.Of("tx-1"), V{"SUCCESS waved"});
  EXPECT_EQ(f.env.arm->Payloads(), V{"hi"});
  // Routing is tried by the job and not by StartCmd, so the start succeeds and the error arrives
  // through the callback. The address in it shows the scheme and the agent's identity filled in
  // around /gripper/open.
  ASSERT_TRUE(f.env.Run("tx-2", "stray").has_value());
  ASSERT_TRUE(f.env.responses.WaitForFinal("tx-2"));
  EXPECT_EQ(f.env.responses.Of("tx-2"), V{"ERROR no route to control endpoint: ctl:rover7.p-alpha/gripper/open"});
}

TEST(CommandExecutorTest, ParametersReachTheTemplateAsDataOnly) {
  Fixture f;
  // Pasted into the script, this text would set a global, close the template literal and loop for
  // ever. Passed as data, it has to come back unchanged.
  const std::string hostile = "${globalThis.x=1}`;while(1){}";
  // In the second run n is 2.25, i and s keep their defaults 7 and x, and extra is dropped, giving
  // 2.25|7|x|undefined. The third run sends the lowest integer that is accepted, which must come
  // out with all its digits.
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> runs = {
      {"echo", {{"s", hostile}}},
      {"typed", {{"n", "2.25"}, {"extra", "1"}}},
      {"typed", {{"i", "-9007199254740991"}, {"s", "a`b"}}},
      {"blank", {}},
  };
  int n = 0;
  for (const auto& [topic, params] : runs) {
    const std::string tx = "tx-" + std::to_string(++n);
    ASSERT_TRUE(f.env.Run(tx, topic, params).has_value());
    // Waiting for each command before the next is started makes the order of the recorded payloads
    // the order of the runs.
    ASSERT_TRUE(f.env.responses.WaitForFinal(tx));
  }
  EXPECT_EQ(f.env.arm->Payloads(), (V{hostile, "2.25|7|x|undefined", "1.5|-9007199254740991|a`b|undefined", "{}"}));
  EXPECT_EQ(f.env.Logged("ignored invalid parameter name"), 1u);
}

TEST(CommandExecutorTest, EarlyRefusals) {
  Fixture f;
  struct Case {
    std::string tx;
    std::string topic;
    std::map<std::string, std::string> params;
    std::string component;
    std::string error;
    V responses;
  };
  // The integer cases fail at different steps: 2.5 leaves text over after the 2, 9007199254740992
  // parses but is one above the largest exact integer, and -9223372036854775809 does not fit 64
  // bits. In the last case the template runs but yields a number.
  const std::vector<Case> cases = {
      {"a", "echo", {}, "other", "wrong executor", {"FATAL wrong executor: cmd:rover7.p-alpha/other/echo"}},
      {"b", "unknown", {}, "", "no such command", {"REJECTED_ID no commmand named: unknown"}},
      {"c", "typed", {{"n", "fast"}}, "", "invalid float parameter", {"REJECTED_PARAMS invalid float parameter"}},
      {"d", "typed", {{"i", "2.5"}}, "", "invalid integer parameter", {"REJECTED_PARAMS invalid integer parameter"}},
      {"e", "typed", {{"i", "9007199254740992"}}, "", "invalid integer parameter",
       {"REJECTED_PARAMS invalid integer parameter"}},
      {"f", "typed", {{"i", "-9223372036854775809"}}, "", "invalid integer parameter",
       {"REJECTED_PARAMS invalid integer parameter"}},
      {"g", "number", {}, "", "template script execution failed",
       {"FATAL template script execution failed: failed to export JS result to string: 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tx);
    auto started = f.env.Run(c.tx, c.topic, c.params, std::nullopt, c.component);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().what(), c.error);
    ASSERT_TRUE(f.env.responses.WaitForFinal(c.tx));
    EXPECT_EQ(f.env.responses.Of(c.tx), c.responses);
    EXPECT_FALSE(f.env.executor->CmdStatus(c.tx)) << "no job is left behind";
  }
  // Cases c to g name commands whose target records its payload, so an empty list shows that
  // typing and rendering come before any call.
  EXPECT_TRUE(f.env.arm->Payloads().empty());
}

// Linux keeps at most 15 characters of a thread's name, so the 16 of "command-executor" lose their
// last letter.
bool IsExecutorThread(std::string_view name) { return name == "command-executo"; }

// An executor with nothing to run holds no thread; early answers start one
// that delivers them and ends once none is left.
TEST(CommandExecutorTest, AnIdleExecutorHoldsNoThread) {
  Fixture f;
  EXPECT_EQ(tarvo::testing::ThreadsNamed(IsExecutorThread), 0u);
  // An unknown topic is refused inside StartCmd, so no job is made and the responder's thread is
  // the only one these commands can start.
  for (const char* tx : {"a", "b", "c"}) {
    ASSERT_FALSE(f.env.Run(tx, "unknown").has_value());
  }
  for (const char* tx : {"a", "b", "c"}) {
    ASSERT_TRUE(f.env.responses.WaitForFinal(tx));
    EXPECT_EQ(f.env.responses.Of(tx), V{"REJECTED_ID no commmand named: unknown"});
  }
  // The responder's thread waits kResponseLinger, 2000 ms, for more work before it ends, so the
  // count reaches zero only after a delay and has to be polled.
  EXPECT_TRUE(tarvo::testing::Eventually([] { return tarvo::testing::ThreadsNamed(IsExecutorThread) == 0; }));
}

// Only a non-empty text names the instance; anything else leaves the kind's
// name without a warning.
TEST(CommandExecutorTest, TheInstanceNameIsANonEmptyTextSetting) {
  const struct {
    const char* label;
    std::shared_ptr<const json> settings;
    std::string name;
  } cases[] = {
      {"no settings", nullptr, kKind},
      {"a name", std::make_shared<const json>(json{{"name", "ops"}}), "ops"},
      {"an empty name", std::make_shared<const json>(json{{"name", ""}}), kKind},
      {"a number", std::make_shared<const json>(json{{"name", 7}}), kKind},
      {"not an object", std::make_shared<const json>(json::array({"ops"})), kKind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto lines = std::make_shared<logging::MemoryOutput>();
    Executor executor;
    executor.SetLog(logging::Logger().with_output(lines).with_level(logging::Severity::kTrace));
    types::v1::ComponentConfig config;
    config.Settings = c.settings;
    // Configuring is enough to set the name. The executor is never started, so its destructor also
    // runs here with no task group, gate or responder.
    ASSERT_TRUE(executor.SetConfig(config).has_value());
    EXPECT_EQ(executor.InstanceName(), c.name);
    EXPECT_EQ(lines->count(R"("level":"warn")"), 0u) << "a name that cannot be used is ignored without a word";
  }
}

TEST(CommandExecutorTest, ALoopingTemplateIsStoppedAtItsLimit) {
  Fixture f;
  const auto begun = std::chrono::steady_clock::now();
  auto started = f.env.Run("tx-1", "loop");
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(started.has_value());
  // The limit is 250 ms: a much shorter run would mean that something other than the limit ended
  // the template. The upper bound is wide to allow for a slow machine.
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(f.env.responses.WaitForFinal("tx-1"));
  const auto fatal = f.env.responses.Of("tx-1");
  ASSERT_EQ(fatal.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix check; the text
  // between the prefix and "timed out" is left open.
  EXPECT_EQ(fatal[0].rfind("FATAL template script execution failed: JS execution", 0), 0u) << fatal[0];
  EXPECT_NE(fatal[0].find("timed out"), std::string::npos) << fatal[0];
  // The definition's interpreter is still usable.
  ASSERT_TRUE(f.env.Run("tx-2", "blank").has_value());
  ASSERT_TRUE(f.env.responses.WaitForFinal("tx-2"));
}

TEST(CommandExecutorTest, DeadlinesTimeOutAndStopsCancel) {
  Fixture f;
  // The deadline is already reached when the job gets to run. The answer is a bare TIMED_OUT,
  // unlike the one for a deadline that passes after the call went out.
  ASSERT_TRUE(f.env.Run("expired", "blank", {}, time::Now()).has_value());
  ASSERT_TRUE(f.env.responses.WaitForFinal("expired"));
  EXPECT_EQ(f.env.responses.Of("expired"), V{"TIMED_OUT"});
  EXPECT_TRUE(f.env.arm->Payloads().empty()) << "the target is never called";

  // Long enough for the call to go out on a loaded machine first.
  ASSERT_TRUE(f.env.Run("slow", "silent", {}, time::Now() + 2s).has_value());
  ASSERT_TRUE(f.env.responses.WaitForFinal("slow"));
  EXPECT_EQ(f.env.responses.Of("slow"), V{"TIMED_OUT timed out after calling service"})
      << "the deadline is a time-out, not a cancellation";

  ASSERT_TRUE(f.env.Run("held", "silent").has_value());
  // The second start reuses a running id and is refused by its return value alone. Nothing goes
  // through the callback, which is why the list for "held" later contains just CANCELLED.
  EXPECT_EQ(f.env.Run("held", "blank").error().what(), "transaction id already in use");
  EXPECT_TRUE(f.env.executor->CmdStatus("held"));
  ASSERT_TRUE(f.env.executor->StopCmd("held").has_value());
  ASSERT_TRUE(f.env.responses.WaitForFinal("held"));
  EXPECT_EQ(f.env.responses.Of("held"), V{"CANCELLED"});
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return !f.env.executor->CmdStatus("held"); }));
  EXPECT_EQ(f.env.executor->StopCmd("held").error().what(), "no such cmd to stop: held");
  ASSERT_TRUE(f.env.Run("held", "blank").has_value()) << "the id can be used again";

  // Still waiting for its service when the executor stops: OnStop ends the job, and its CANCELLED
  // must be delivered all the same.
  ASSERT_TRUE(f.env.Run("at-stop", "silent").has_value());
  ASSERT_TRUE(f.env.executor->Stop().has_value());
  ASSERT_TRUE(f.env.responses.WaitForFinal("at-stop"));
  EXPECT_EQ(f.env.responses.Of("at-stop"), V{"CANCELLED"});
  EXPECT_EQ(f.env.Run("late", "blank").error().what(), "executor not started");
}

TEST(CommandExecutorTest, ReloadsReplaceTheDefinitions) {
  Fixture f;
  EXPECT_GT(f.env.executor->DefinitionCount(), 1u);
  // The count is read straight after Push, so the reload has to be finished when Push returns.
  f.env.manager->Push(json::array());
  EXPECT_GT(f.env.executor->DefinitionCount(), 1u) << "unreadable items keep what was loaded";
  // A reload replaces and does not merge: of all the fixture's commands only this one remains.
  f.env.manager->Push({{"only", Command("only", "callService", "/arm/empty")}});
  EXPECT_EQ(f.env.executor->DefinitionCount(), 1u);
  // An empty object is a valid configuration without commands and clears the map, unlike the array
  // above.
  f.env.manager->Push(json::object());
  EXPECT_EQ(f.env.executor->DefinitionCount(), 0u);
}

TEST(CommandExecutorTest, ClockSyncIsRequiredWhereTheCommandSaysSo) {
  ExecutorEnv env;
  bool synced = false;
  // The check is asked at every start that needs it, so changing the captured flag is enough to
  // change the next outcome.
  env.executor->SetClockSyncCheck([&] { return synced; });
  // No service is registered under this name. Once the clock counts as synchronised the command
  // fails at the call, and that failure shows that the clock check was passed.
  json item = Command("timed", "callService", "/arm/none");
  item["settings"]["requiresClockSync"] = true;
  env.Start({{"t", item}});
  EXPECT_EQ(env.Run("a", "timed").error().what(), "agent does not have clock sync");
  ASSERT_TRUE(env.responses.WaitForFinal("a"));
  EXPECT_EQ(env.responses.Of("a"), V{"TIMED_OUT agent does not have clock sync"});
  synced = true;
  ASSERT_TRUE(env.Run("b", "timed").has_value());
  ASSERT_TRUE(env.responses.WaitForFinal("b"));
  EXPECT_EQ(env.responses.Of("b").back().rfind("REJECTED_PARAMS failed to call service: ", 0), 0u)
      << env.responses.Of("b").back();
}

TEST(CommandExecutorTest, TheTelemetrySubscriptionRelaysMessagesUntilItsEnd) {
  ExecutorEnv env;
  env.Start(json::object());
  auto def = std::make_shared<CommandDefinition>();
  def->topic = "watch";
  def->action = kSubscribeTelemetry;
  // Only the path is set; the feed still sees the scheme msg, so the scheme does not have to come
  // from the definition.
  def->target.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "arm", .Topic = "pose"};
  // Put in after Start, because the reload during the start replaces the whole map and would drop
  // a definition added earlier.
  env.executor->PutDefinition(def);
  ASSERT_TRUE(env.Run("w", "watch").has_value());
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.feed->Subscribed(); }));
  // The subscriber is the executor's component address, "/command-executor", followed by "::" and
  // the transaction id, so each command subscribes under its own name.
  EXPECT_EQ(env.feed->subscriber, "/command-executor::w");
  EXPECT_EQ(env.feed->source.Scheme, "msg");
  EXPECT_EQ(env.feed->source.Path.Topic, "pose");
  env.feed->Feed(json{{"x", 1}}, {{"mimetype", "application/json"}});
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.responses.Of("w") == V{"RETURN {\"x\":1}"}; }));
  // A second without telemetry is reported as progress.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.responses.Of("w").size() >= 2; }));
  EXPECT_EQ(env.responses.Of("w")[1], "PROGRESS");
  // Stopping is the normal end of a subscription, so it answers SUCCESS where a stopped service
  // call answers CANCELLED.
  ASSERT_TRUE(env.executor->StopCmd("w").has_value());
  ASSERT_TRUE(env.responses.WaitForFinal("w"));
  EXPECT_EQ(env.responses.Of("w").back(), "SUCCESS");
  EXPECT_TRUE(env.feed->subscription.done()) << "the subscription ends with the job";
  EXPECT_EQ(env.feed->unsubscribed, V{"/command-executor::w"}) << "and the router lets go of it";
}

}  // namespace
}  // namespace tarvo::kinds::command_executor

namespace tarvo::kinds::command_executor {
namespace {

// A start racing a stop either comes first, and its job is cancelled by the
// stop and answers, or is refused: no job starts on the task group that the
// stop takes away, and none is left running or unanswered.
TEST(CommandExecutorTest, StartsRacingAStopAreRunOrRefused) {
  Fixture f;
  // One executor serves all the rounds, so every round after the first also checks that a start
  // after a stop builds the context, gate and task group anew.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_TRUE(f.env.executor->SetConfig({}).has_value());
      ASSERT_TRUE(f.env.executor->Start(f.env.executor_ctx).has_value());
    }
    // Several starters: while one holds the executor, the others wait for
    // it, past any check made before that wait.
    std::atomic<bool> stopped{false};
    core::Mutex mu;
    std::vector<std::string> accepted;
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
      starters.emplace_back([&, t] {
        for (int k = 0; k < 50; ++k) {
          // Round, starter and attempt make the id unique, as in r3-1-20, so no start is refused
          // because its id is in use.
          const std::string tx = "r" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(k);
          if (f.env.Run(tx, "silent").has_value()) {
            const core::MutexLock lock(mu);
            accepted.push_back(tx);
          } else if (stopped) {
            break;
          }
        }
      });
    }
    // The delay runs from 0 to 1800 microseconds and repeats every seven rounds (round 3 waits
    // 900, round 7 waits 0 again), so the stop meets the starters at different points.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 7)));
    ASSERT_TRUE(f.env.executor->Stop().has_value());
    stopped = true;
    for (auto& starter : starters) {
      // The starters must be joined before accepted is read, since the loop below reads it without
      // the mutex.
      starter.join();
    }
    EXPECT_EQ(f.env.Run("after-" + std::to_string(round), "blank").error().what(), "executor not started");
    for (const auto& tx : accepted) {
      ASSERT_TRUE(f.env.responses.WaitForFinal(tx)) << tx << " started and never answered";
      // No polling is needed here: OnStop empties the running map, so no id is left in it once
      // Stop has returned.
      EXPECT_FALSE(f.env.executor->CmdStatus(tx)) << tx;
    }
  }
}

TEST(CommandJobTest, AStopBeforeTheJobBeginsWaitingIsKept) {
  using namespace testutil;
  ExecutorEnv env;
  env.Start(json::object());
  CommandDefinition def;
  // The arm has no service or handler of this name. A job that went on in spite of its stop would
  // end with some other answer than CANCELLED.
  def.target.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "arm", .Topic = "anything"};
  for (CommandAction action : {kCallService, kSendMessage, kSubscribeTelemetry}) {
    SCOPED_TRACE(static_cast<int>(action));
    const std::string tx = "early-" + std::to_string(static_cast<int>(action));
    // Made directly and not through StartCmd, which gives the test control over the order of stop
    // and start. The deadline of 60 s rules out a time-out as the reason for the end.
    auto job = NewJob(action, *env.executor, tx, env.responses.Callback(), time::Now() + 60s, def, "{}");
    job->stop();  // before it has a context to cancel
    job->start(env.executor->WorkingContext());
    // Read without waiting, so start must have delivered the response by the time it returns, on
    // this same thread.
    EXPECT_EQ(env.responses.Of(tx), V{"CANCELLED"});
  }
  EXPECT_TRUE(env.arm->Payloads().empty());
  EXPECT_FALSE(env.feed->Subscribed());
}

// A local service answers on its own thread, into the job: an answer whose
// callback is under way holds back the job's end, whatever ends it, and a
// callee that answers after that end is refused.
struct HeldAnswer {
  HeldAnswer() {
    // A careless callee: it answers without regard to its call's end, once
    // the job takes its answers.
    auto definition = std::make_shared<types::CallableDefinition>();
    env.arm->AddCallableDefinition(
        "two", types::CallableImp{definition, [this](const Context&, std::shared_ptr<types::CallableRequest>,
                                                      types::CallableResponseQueue q) {
                                    (void)tarvo::testing::Eventually(
                                        [&] { return env.Logged("calling service; waiting on async response...") > 0; });
                                    // The log line is written before the job begins to serve
                                    // answers. The short sleep lets it get there, so that the
                                    // answer runs the callback on the callee's thread and is not
                                    // queued for the responder.
                                    std::this_thread::sleep_for(20ms);
                                    (void)q->send(Context(), Answer(types::CallableStatusProgress, "half"));
                                    // The first send runs the progress callback on this thread, so
                                    // this one is not tried until release is set. By then the stop
                                    // or the deadline has ended the call, and the refusal stores
                                    // 0.
                                    late = q->send(Context(), Answer(types::CallableStatusSuccess, "", "out")) ? 1 : 0;
                                    q->close();
                                  }});
    env.Start({{"two", Command("two", "callService", "/arm/two")}});
  }
  // Each response once its callback ends; the progress callback waits for
  // release, on entering it tells entered.
  types::CommandResultCallback Callback() {
    return [this](const types::CommandResponse& r) {
      // Only the progress response is held. The final one passes straight through, so if the job
      // failed to wait for the answer, the final response would be recorded first.
      if (r.Status == types::CommandStatusInProgress) {
        entered.set_value();
        (void)release.get_future().wait_for(10s);
        // Read as the callback ends: true would mean that Stop had returned while a callback was
        // still running.
        answerEndedAfterStop = stopped.load();
      }
      // Recorded after the wait and not on entry, so the order in seen is the order in which the
      // callbacks ended.
      const core::MutexLock lock(mu);
      seen.push_back(Responses::Name(r));
    };
  }
  V Seen() {
    const core::MutexLock lock(mu);
    return seen;
  }
  // The callee waits for one of the executor's log lines, so the level must let that line through.
  ExecutorEnv env{logging::Severity::kDebug};
  // A promise takes a value once, so one HeldAnswer serves one command with one progress answer;
  // each case makes a new one.
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> stopped{false};
  std::atomic<bool> answerEndedAfterStop{false};
  std::atomic<int> late{-1};  // the late answer: 1 taken, 0 refused
  core::Mutex mu;
  V seen TARVO_GUARDED_BY(mu);
};

TEST(CommandExecutorTest, AnAnswerUnderWayHoldsBackTheEndOfItsJob) {
  // With 60000 ms the deadline cannot be what ends the job, and with 1000 ms it passes while the
  // progress callback is still held.
  const struct {
    const char* label;
    std::chrono::milliseconds ttl;
    bool stop;  // the executor stops while the answer is taken
    std::string final;
  } cases[] = {
      {"the executor stops", 60000ms, true, "CANCELLED"},
      {"the time to live ends", 1000ms, false, "TIMED_OUT timed out after calling service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HeldAnswer f;
    types::TarvoURI uri;
    uri.Path.Topic = "two";
    const auto deadline = time::Now() + c.ttl;
    ASSERT_TRUE(f.env.executor->StartCmd("tx", uri, {}, deadline, f.Callback()).has_value());
    // From here on the callee's thread is inside the progress callback, so the stop or the
    // deadline that follows meets an answer under way.
    ASSERT_EQ(f.entered.get_future().wait_for(10s), std::future_status::ready);
    std::thread stopper;
    if (c.stop) {
      // Stop needs a thread of its own: it does not return until the callback ends, and the
      // callback waits for the release given further down.
      stopper = std::thread([&] {
        EXPECT_TRUE(f.env.executor->Stop().has_value());
        f.stopped = true;
      });
      // A stop that does not wait for the answer would be back by now.
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(f.stopped) << "the stop waits for the answer under way";
    } else {
      // Waits until 200 ms after the deadline, so the time-out is already due while the callback
      // is still held.
      while (time::Now() < deadline + 200ms) {
        std::this_thread::sleep_for(20ms);
      }
    }
    f.release.set_value();
    if (stopper.joinable()) {
      stopper.join();
    }
    // The callee's thread stores late while the final response comes from the job's own end, in no
    // fixed order, so both are awaited.
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return f.late != -1 && f.Seen().size() >= 2; }));
    EXPECT_EQ(f.late, 0) << "the answer after the job's end is refused";
    EXPECT_FALSE(f.answerEndedAfterStop) << "no callback runs once the stop is back";
    // There is no RETURN out, because the late success was refused, and the progress stands first
    // although the end was due before its callback returned.
    EXPECT_EQ(f.Seen(), (V{"PROGRESS half", c.final})) << "one final response, after the answer under way";
    // The job leaves the running ones just after it hands over its final
    // response, which the caller may see first.
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return !f.env.executor->CmdStatus("tx"); })) << "no job is left behind";
  }
}

// Holds the executor's thread in its log line after the call, until the
// callee is about to answer and some more: the answers then wait for the
// serving to begin.
class SlowAfterTheCall final : public logging::Output {
 public:
  void write(std::string_view line) override {
    // An output is written to by the thread that logs, so waiting here stops StartCmd between
    // making the call and serving its answers.
    if (line.find("calling service; waiting on async response") != std::string_view::npos) {
      (void)tarvo::testing::Eventually([&] { return answering.load(); });
      std::this_thread::sleep_for(50ms);
    }
  }
  std::atomic<bool> answering{false};
};

// Answers that come before the serving begins are delivered by the
// responder, in order, never on the thread that starts the command (which
// holds the executor).
TEST(CommandExecutorTest, AnswersBeforeTheServingBeginsKeepTheirOrderOffTheStartingThread) {
  ExecutorEnv env{logging::Severity::kTrace};
  auto output = std::make_shared<SlowAfterTheCall>();
  env.executor->SetLog(logging::Logger().with_output(output).with_level(logging::Severity::kTrace));
  auto definition = std::make_shared<types::CallableDefinition>();
  env.arm->AddCallableDefinition(
      "quick", types::CallableImp{definition, [output](const Context& ctx, std::shared_ptr<types::CallableRequest>,
                                                        types::CallableResponseQueue q) {
                                    // Set before the first send, as the log output waits for it;
                                    // the starting thread is then still asleep when the answers
                                    // are sent.
                                    output->answering = true;
                                    // The second answer goes out only if the first was taken, so a
                                    // RETURN among the responses shows that both were accepted
                                    // before the serving began.
                                    if (q->send(ctx, Answer(types::CallableStatusProgress, "half"))) {
                                      (void)q->send(ctx, Answer(types::CallableStatusSuccess, "", "out"));
                                    }
                                    q->close();
                                  }});
  env.Start({{"quick", Command("quick", "callService", "/arm/quick")}});
  core::Mutex mu;
  V seen;
  std::atomic<bool> onStartingThread{false};
  const auto starter = std::this_thread::get_id();
  types::TarvoURI uri;
  uri.Path.Topic = "quick";
  ASSERT_TRUE(env.executor
                  ->StartCmd("tx", uri, {}, time::Now() + 60s,
                             [&](const types::CommandResponse& r) {
                               // A callback on this thread would run while StartCmd holds
                               // jobsRunningLock_, and one that asked CmdStatus from there could
                               // wait for ever.
                               if (std::this_thread::get_id() == starter) {
                                 onStartingThread = true;
                               }
                               const core::MutexLock lock(mu);
                               seen.push_back(Responses::Name(r));
                             })
                  .has_value());
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    const core::MutexLock lock(mu);
    // Two answers make three responses: the progress, then the success split into RETURN out and
    // SUCCESS.
    return seen.size() >= 3;
  }));
  EXPECT_FALSE(onStartingThread);
  const core::MutexLock lock(mu);
  EXPECT_EQ(seen, (V{"PROGRESS half", "RETURN out", "SUCCESS"}));
}

}  // namespace
}  // namespace tarvo::kinds::command_executor
