/*
 * Runs the component through EventsEnv: definitions are started or pushed, messages are fed to an
 * event's subscription, and the published messages, status text, log lines and local actions are
 * compared with what the definitions ask for. Most tests follow the order Start, WaitLive, Watch,
 * Feed, Published, because the manager task creates the handlers and a message has nowhere to go
 * until one is subscribed. What a Feed publishes is checked directly after it, while the manager's
 * work (status, restarts, removals) is awaited with Eventually. Tests about timing put a manual
 * clock in place before the environment and move it themselves.
 */
#include "internal/components/int/events/component.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/control_json.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/events/events_test_util.h"

namespace tarvo::kinds::events {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Definition;
using testutil::EventsEnv;
using ::tarvo::testing::Eventually;

std::vector<std::int64_t> Values(const std::vector<json>& payloads) {
  std::vector<std::int64_t> out;
  for (const auto& p : payloads) {
    // at() throws when a payload has no "value", so a payload of another shape fails the test
    // instead of being left out of the list.
    out.push_back(p.at("value").get<std::int64_t>());
  }
  return out;
}

// Only a non-empty text names the instance; any other value is ignored
// without a warning.
TEST(EventsSettings, OnlyANonEmptyTextNamesTheInstance) {
  // An empty expected name means the reading leaves the name empty; it does not put the kind in
  // its place. The last two cases show that a missing key and settings that are not an object read
  // the same way.
  const struct {
    nlohmann::json settings;
    std::string name;
  } cases[] = {
      {nlohmann::json{{"name", "ops"}}, "ops"},
      {nlohmann::json{{"name", ""}}, ""},
      {nlohmann::json{{"name", 7}}, ""},
      {nlohmann::json::object(), ""},
      {nlohmann::json::array({"ops"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // The logger is opened down to trace level, so a warning would be captured if there were one;
    // otherwise the count of zero below would prove nothing.
    auto lines = std::make_shared<logging::MemoryOutput>();
    const auto read = SettingsSpec().Read(std::make_shared<const nlohmann::json>(c.settings),
                                          logging::Logger().with_output(lines).with_level(logging::Severity::kTrace));
    EXPECT_EQ(read.name, c.name);
    EXPECT_EQ(lines->count(R"("level":"warn")"), 0u);
  }
}

TEST(EventsComponent, TriggerModesDispatchOnTheirEdgesWithTheEventMetadata) {
  EventsEnv e;
  const std::string cond = "$msg.value > 10";
  e.Start({{"rising", Definition("rising", "rising", cond)},
           {"falling", Definition("falling", "falling", cond)},
           {"both", Definition("both", "both", cond)},
           {"level", Definition("level", "level", cond)}});
  // Against "value > 10" the values 5, 12, 15, 3, 11 give false, true, true, false, true. Rising
  // fires at 12 and 11, level at 12, 15 and 11. The first state has no predecessor: "falling"
  // dispatches an initial false (5) and then the change at 3, while "both" takes the initial 5 as
  // its starting state and fires at 12, 3 and 11.
  const std::map<std::string, std::vector<std::int64_t>> expected = {
      {"rising", {12, 11}}, {"falling", {5, 3}}, {"both", {12, 3, 11}}, {"level", {12, 15, 11}}};
  for (const auto& [id, values] : expected) {
    ASSERT_TRUE(e.WaitLive(id)) << id;
    e.Watch(id);
  }
  for (const std::int64_t v : {5, 12, 15, 3, 11}) {
    // A message is fed under one event's id, so the four events get the same sequence separately
    // and keep their trigger states apart.
    for (const auto& [id, values] : expected) {
      e.Feed(id, {{"value", v}}, {{"robot", "r1"}});
    }
  }
  for (const auto& [id, values] : expected) {
    EXPECT_EQ(Values(e.PublishedPayloads(id)), values) << id;
    for (const auto& m : e.Published(id)) {
      const auto meta = m->Meta();
      EXPECT_EQ(meta.at("event.id"), id);
      EXPECT_EQ(meta.at("event.profileid"), "prof-1");
      EXPECT_EQ(meta.at("robot"), "r1");
      // The fed metadata has no "cid", so this is the generated one, a text of 32 characters.
      EXPECT_EQ(meta.at("cid").size(), 32u);
    }
  }
  // Each dispatch has a correlation id of its own.
  const auto level = e.Published("level");
  ASSERT_EQ(level.size(), 3u);
  EXPECT_NE(level[0]->Meta().at("cid"), level[1]->Meta().at("cid"));
  // "?int=" is appended even when no interval follows it, so the subscribed address ends in an
  // empty value.
  EXPECT_EQ(e.Live("rising")->address, "msg:rover7.p-alpha/sensor/values?int=");
  // Three is the count of "both" and of "level". The manager writes the status on its own pass,
  // later than the dispatches, hence the wait.
  EXPECT_TRUE(Eventually([&] { return e.StatusText().find("SendCount: 3") != std::string::npos; }));
}

TEST(EventsComponent, AMinimumIntervalDispatchesOnlyWhenStrictlyMoreTimeHasPassed) {
  // Declared before the environment so that the component starts on the manual clock; being
  // destroyed in reverse order, the clock also outlives the component.
  ScopedManualClock clock;
  EventsEnv e;
  e.Start({{"hot", Definition("hot", "level", "$msg.value > 10", {{"minDispatchInterval", "10s"}})}});
  ASSERT_TRUE(e.WaitLive("hot"));
  e.Watch("hot");
  clock.Advance(1ms);  // a moment passes between the read and the first message
  std::vector<int> dispatched_at;
  for (int second = 0; second <= 25; ++second) {
    // The growth of the published list across one Feed tells whether this very second dispatched,
    // which needs the dispatch to be finished when Feed returns.
    const auto before = e.Published("hot").size();
    e.Feed("hot", {{"value", 20}, {"t", second}});
    if (e.Published("hot").size() > before) {
      dispatched_at.push_back(second);
    }
    clock.Advance(1s);
  }
  // The firing exactly 10 s after a dispatch is skipped.
  EXPECT_EQ(dispatched_at, (std::vector<int>{0, 11, 22}));
}

TEST(EventsComponent, MetadataKeepsTheCorrelationIdNamesTheParentAndPayloadsAreComputed) {
  EventsEnv e;
  // This condition looks at the metadata alone: the event fires for messages that were themselves
  // made by event "e1", which is how one event is chained to another.
  e.Start({{"e2", Definition("e2", "level", "$meta['event.id'] === 'e1'",
                             {{"payload", "({v: $msg.value * 2, who: $meta.robot})"}})},
           {"plain", [] {
              auto d = Definition("plain", "level", "true");
              // Definition fills in a payload, so it has to be taken out again to reach the
              // default expression.
              d.erase("payload");
              return d;
            }()}});
  ASSERT_TRUE(e.WaitLive("e2"));
  ASSERT_TRUE(e.WaitLive("plain"));
  e.Watch("e2");
  e.Watch("plain");
  e.Feed("e2", {{"value", 21}}, {{"event.id", "e1"}, {"cid", "c-77"}, {"robot", "r1"}});
  e.Feed("e2", {{"value", 1}}, {{"robot", "r1"}});  // not an event: no dispatch
  e.Feed("plain", {{"value", 4}, {"nested", {{"a", json::array({1, "x"})}}}});

  // The payload expression sees both imported values: 21 * 2 gives 42 and the robot comes from the
  // metadata. The second message has no "event.id", so the comparison is false and one payload
  // remains.
  ASSERT_EQ(e.PublishedPayloads("e2"), (std::vector<json>{{{"v", 42}, {"who", "r1"}}}));
  const auto meta = e.Published("e2")[0]->Meta();
  EXPECT_EQ(meta.at("cid"), "c-77");
  EXPECT_EQ(meta.at("event.e2.parent"), "e1");
  EXPECT_EQ(meta.at("event.id"), "e2");
  // Without "payload" the message's own payload is published.
  EXPECT_EQ(e.PublishedPayloads("plain"), (std::vector<json>{{{"value", 4}, {"nested", {{"a", json::array({1, "x"})}}}}}));
  // One line, because "plain" is the one definition here without a payload.
  EXPECT_EQ(e.env.LinesWith("no 'payload' in event definition; using default for backwards compatibility").size(), 1u);
}

TEST(EventsComponent, MessageDataReachesTheConditionAsDataNeverAsCode) {
  EventsEnv e;
  e.Start({{"safe", Definition("safe", "level", "typeof hacked === 'undefined' && $msg.value.length > 0")}});
  ASSERT_TRUE(e.WaitLive("safe"));
  e.Watch("safe");
  // Both texts close a quote and a parenthesis and then assign a global. Were they pasted into the
  // source, `hacked` would be defined and the condition would turn false, for this message or for
  // the next one evaluated by the same interpreter; two dispatches rule out both.
  e.Feed("safe", {{"value", "x'); globalThis.hacked = true; ('"}}, {{"k", "'); globalThis.hacked = true; ('"}});
  e.Feed("safe", {{"value", "y"}});
  EXPECT_EQ(e.Published("safe").size(), 2u);
}

TEST(EventsComponent, AFailedEvaluationDisablesTheEventWithItsDebugTextAndKeepsTheSubscription) {
  struct Case {
    std::string condition;
    std::string payload;
    std::string debug;  // the start of the text
    std::string cause;  // a part of it
  };
  // The cases fail at different steps: an exception in the condition, a result that is not a
  // boolean (a non-empty string is not taken as true), a loop ended by the evaluation limit, and a
  // condition that holds but whose payload throws.
  const std::vector<Case> cases = {
      {"$msg.missing.deeper", "($msg)", "javascript trigger evaluation failed: JS execution failed", "TypeError"},
      {"'yes'", "($msg)", "javascript trigger evaluation failed: failed to export JS result to boolean: yes", ""},
      {"for (;;) {}", "($msg)", "javascript trigger evaluation failed: ", "timed out"},
      {"true", "$msg.missing.deeper", "javascript payload evaluation failed: JS execution failed", "TypeError"},
  };
  for (const auto& c : cases) {
    EventsEnv e;
    e.Start({{"bad", Definition("bad", "level", c.condition, {{"payload", c.payload}})}});
    ASSERT_TRUE(e.WaitLive("bad"));
    e.Watch("bad");
    e.Feed("bad", {{"value", 1}});
    EXPECT_TRUE(Eventually([&] {
      const std::string s = e.StatusText();
      // The cause is searched from the debug text onwards, so the same words earlier in the status
      // do not count. An empty cause matches at once.
      const auto at = s.find("\tDebug: " + c.debug);
      return s.find("DISABLED: bad") != std::string::npos && at != std::string::npos &&
             s.find(c.cause, at) != std::string::npos;
    })) << c.condition << "\n" << e.StatusText();
    // Still subscribed, and nothing more is evaluated or published.
    ASSERT_TRUE(e.Live("bad").has_value()) << c.condition;
    e.Feed("bad", {{"value", 2}});
    EXPECT_TRUE(e.Published("bad").empty()) << c.condition;
    EXPECT_EQ(e.SubscriptionsOf("bad"), 1u);
  }
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      // Skips the six characters of "VmRSS:"; stol then passes over the blanks and stops before
      // the unit. The result is in KiB, or -1 when the process status has no such line.
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// The interpreters' threads of the process (each interpreter has one).
std::size_t InterpreterThreads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open. The read then fails, the name stays
    // empty and the thread is not counted.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "tarvo-js" ? 1 : 0;
  }
  return n;
}

// One native call of a condition ('a'.repeat(1e8).split('') allocates some
// 0.9 GB outside the interpreter's heap ceiling) fails the evaluation like a
// time-out; the disabled event's interpreter goes, with its thread and its
// memory.
TEST(EventsComponent, AHeavyConditionFailsAndItsDisabledEventKeepsNoInterpreterOrMemory) {
  EventsEnv e;
  e.Start({{"heavy", Definition("heavy", "level", "'a'.repeat(1e8).split('')")}});
  ASSERT_TRUE(e.WaitLive("heavy"));
  e.Watch("heavy");
  // The baselines are taken once the handler is live and before the first message, so they include
  // the event's interpreter but nothing its condition allocates.
  const long before = ResidentKiB();
  const std::size_t threads = InterpreterThreads();
  ASSERT_GE(threads, 1u);
  e.Feed("heavy", {{"value", 1}});
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string s = e.StatusText();
        return s.find("DISABLED: heavy") != std::string::npos &&
               s.find("\tDebug: javascript trigger evaluation failed: ") != std::string::npos;
      },
      30s))
      << e.StatusText();
  EXPECT_TRUE(Eventually([&] { return InterpreterThreads() == threads - 1; }, 10s))
      << "the interpreter's thread still runs";
  // Measured once, and only after the thread is gone, because an earlier reading could still
  // include memory about to be released. The bound of 200 * 1024 KiB is 200 MiB: room for ordinary
  // growth, yet far below the 0.9 GB of the condition.
  EXPECT_LT(ResidentKiB() - before, 200 * 1024) << "the condition's memory is still held";
  EXPECT_TRUE(e.Published("heavy").empty());
  EXPECT_EQ(e.SubscriptionsOf("heavy"), 1u);
}

TEST(EventsComponent, DefinitionsThatCannotRunAreShownDisabledOrFailedInTheStatus) {
  EventsEnv e;
  json no_interval = Definition("idle", "level", "true");
  no_interval.erase("minDispatchInterval");
  json elsewhere = Definition("far", "level", "true");
  // The two definitions fail at different stages. "idle" has no interval and cannot be created, so
  // it is disabled and gets no source definition. "far" names another robot: it reads well, stays
  // enabled and has its source definition, and only its subscription fails.
  elsewhere["trigger"]["source"] = "msg://relay/rover9.p-beta/sensor/values";
  e.Start({{"idle", no_interval}, {"far", elsewhere}});
  EXPECT_TRUE(Eventually([&] {
    const std::string s = e.StatusText();
    return s.find("DISABLED: idle") != std::string::npos &&
           s.find("\tDebug: Error creating event: ") != std::string::npos &&
           s.find("ENABLED: far") != std::string::npos &&
           s.find("\tDebug: source subscription failed: ") != std::string::npos;
  })) << e.StatusText();
  EXPECT_EQ(e.SubscriptionsOf("idle"), 0u);
  EXPECT_EQ(e.SubscriptionsOf("far"), 0u);
  EXPECT_EQ(e.c->GetSourceDefinition("idle"), nullptr);
  ASSERT_NE(e.c->GetSourceDefinition("far"), nullptr);
}

TEST(EventsComponent, ASubscriberFailureIsReportedAndNotRetried) {
  EventsEnv e;
  {
    // The flag is shared with the subscriber, which is called from the component's tasks, so it is
    // changed under the lock, and before Start so that the first attempt already meets it.
    const core::MutexLock lock(e.mu);
    e.refuseSubscriptions = true;
  }
  e.Start({{"lost", Definition("lost", "level", "true")}});
  EXPECT_TRUE(Eventually([&] {
    return e.StatusText().find("\tDebug: source subscription failed: subscriber refused\n") != std::string::npos;
  })) << e.StatusText();
  {
    const core::MutexLock lock(e.mu);
    // From here a new attempt would succeed and be counted, so the zero below shows that none was
    // made.
    e.refuseSubscriptions = false;
  }
  // The event stays marked running: later ticks do not subscribe it again.
  const int syncs = e.instr->syncs;
  // A write of the status marks a pass. The first increase may come from a pass already under way
  // when the refusal was lifted; the second belongs to one that began afterwards.
  ASSERT_TRUE(Eventually([&] { return e.instr->syncs >= syncs + 2; }));
  EXPECT_EQ(e.SubscriptionsOf("lost"), 0u);
  EXPECT_EQ(e.env.LinesWith("starting event handler...").size(), 1u);
}

TEST(EventsComponent, ReReadsKeepUnchangedHandlersRestartChangedOnesAndStopRemovedOnes) {
  EventsEnv e;
  const json items = {{"a", Definition("a", "level", "true")}, {"b", Definition("b", "level", "true")},
                      {"gone", Definition("gone", "level", "true")}};
  e.Start(items);
  for (const char* id : {"a", "b", "gone"}) {
    ASSERT_TRUE(e.WaitLive(id)) << id;
  }
  // These copies keep the contexts of the first subscriptions, so the test can still see whether
  // those ended after Live returns a newer one.
  const auto a = *e.Live("a");
  const auto b = *e.Live("b");
  const auto gone = *e.Live("gone");

  json changed = items;
  changed.erase("gone");
  changed["b"]["trigger"]["condition"] = "$msg.value > 1";
  e.manager->Push(changed);
  // The old context of "b" must end first; otherwise the WaitLive below could be satisfied by the
  // handler about to be replaced.
  ASSERT_TRUE(Eventually([&] { return b.ctx.done() && gone.ctx.done(); }));
  ASSERT_TRUE(e.WaitLive("b"));
  EXPECT_FALSE(a.ctx.done()) << "an equal definition keeps its handler";
  EXPECT_EQ(e.SubscriptionsOf("a"), 1u);
  // The count covers subscriptions made over time, including the ended one: the original and the
  // one after the change.
  EXPECT_EQ(e.SubscriptionsOf("b"), 2u);
  EXPECT_EQ(e.c->GetSourceDefinition("gone"), nullptr);
  EXPECT_TRUE(Eventually([&] { return e.StatusText().find("Condition: $msg.value > 1") != std::string::npos; }));

  // A bad local action fails the read: the event keeps its old definition.
  json bad = changed;
  // The condition changes along with the action, so the Feed below tells the definitions apart:
  // with the new one in force nothing would be published.
  bad["a"]["trigger"]["condition"] = "false";
  bad["a"]["actions"] = json::array({{{"notify", {{"timeout", "1s"}, {"executeLocally", true}}}}});
  e.manager->Push(bad);
  ASSERT_TRUE(Eventually([&] { return !e.env.LinesWith("error configuring event actions").empty(); }));
  EXPECT_EQ(e.env.LinesWith("error configuring event actions")[0]["error"],
            "error compiling action params: unknown action: notify");
  EXPECT_FALSE(a.ctx.done());
  e.Watch("a");
  e.Feed("a", {{"value", 0}});
  EXPECT_EQ(e.Published("a").size(), 1u)
      << "still the condition true\n"
      << e.StatusText() << json(e.env.LinesWith("error evaluating condition")).dump()
      << json(e.env.LinesWith("error evaluating payload")).dump();
}

// The pass of each second (handlers due, the status with its elapsed times)
// runs only while some event is defined: with none the loop waits for the
// next change of the definitions, and a change that defines events brings
// the passes back.
TEST(EventsComponent, TheLoopTicksOnlyWhileEventsAreDefined) {
  ScopedManualClock clock;
  EventsEnv e;
  e.Start(json::object());
  ASSERT_TRUE(Eventually([&] { return e.instr->syncs == 1; })) << "the first pass writes the empty status";
  // Idle seconds: a pass would write the status again. What a tick posts
  // waits in the loop's inbox before the change pushed after it, so the
  // count below also holds every pass these seconds would have made.
  clock.Advance(5s);
  e.manager->Push({{"a", Definition("a", "level", "true")}});
  // The clock may move on only after the definition has been read; a second that passes while no
  // event is defined brings no pass and so no handler.
  ASSERT_TRUE(Eventually([&] { return e.env.LinesWith("adding event definition").size() == 1; }));
  EXPECT_EQ(e.SubscriptionsOf("a"), 0u) << "a new event gets its handler at the next tick";
  clock.Advance(1s);
  ASSERT_TRUE(e.WaitLive("a"));
  ASSERT_TRUE(Eventually([&] { return e.StatusText().find("ENABLED: a") != std::string::npos; }));
  EXPECT_EQ(e.instr->syncs, 2) << "no pass ran while no event was defined";

  // While an event is defined, each second's pass writes the status again.
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return e.instr->syncs == 3; }));

  // The last event removed: its handler stops, the status is emptied once,
  // and idle seconds cost no pass again.
  const auto a = *e.Live("a");
  e.manager->Push(json::object());
  // The writes so far: 1 for the empty start, 2 and 3 for the two seconds with "a", 4 for its
  // removal. The five idle seconds that follow add none, so the pass with "b" is the fifth.
  ASSERT_TRUE(Eventually([&] { return a.ctx.done() && e.instr->syncs == 4; }));
  EXPECT_EQ(e.StatusText(), "");
  clock.Advance(5s);
  e.manager->Push({{"b", Definition("b", "level", "true")}});
  ASSERT_TRUE(Eventually([&] { return e.env.LinesWith("adding event definition").size() == 2; }));
  clock.Advance(1s);
  ASSERT_TRUE(e.WaitLive("b"));
  ASSERT_TRUE(Eventually([&] { return e.StatusText().find("ENABLED: b") != std::string::npos; }));
  EXPECT_EQ(e.instr->syncs, 5);
}

TEST(EventsComponent, LocalActionsFollowTheDispatchAndStoppingTheHandlerCancelsAndJoinsThem) {
  EventsEnv e;
  // The last action has no "executeLocally", so it must not reach the actioner: three calls are
  // expected from four entries.
  const json actions = json::array(
      {{{"service", {{"uri", "/sensor/fail"}, {"payload", types::internal::EncodeBase64("{\"a\":1}")},
                     {"timeout", "3s"}, {"executeLocally", true}}}},
       {{"command", {{"id", "reboot"}, {"parameters", {{"force", "true"}}}, {"timeoutMS", "5000"},
                     {"executeLocally", true}}}},
       {{"control", {{"uri", "/sensor/hold"}, {"payload", ""}, {"timeout", "1m"}, {"executeLocally", true}}}},
       {{"service", {{"uri", "/platform/only"}, {"timeout", "1s"}}}}});
  const json items = {{"act", Definition("act", "level", "true", {{"actions", actions}})}};
  e.Start(items);
  ASSERT_TRUE(e.WaitLive("act"));
  e.Watch("act");
  e.Feed("act", {{"value", 1}});
  ASSERT_EQ(e.Published("act").size(), 1u) << "the dispatch does not wait for its actions";
  ASSERT_TRUE(e.actioner->WaitFor(3));
  const auto all = e.actioner->All();
  ASSERT_EQ(all.size(), 3u);
  // The definition carries the payload in base64; the actioner receives it decoded.
  EXPECT_EQ(all[0].action.Request, "{\"a\":1}");
  EXPECT_EQ(all[1].action.Type, types::ActionTypeCommand);
  // A command becomes an action on the command executor, with its id as the topic and its
  // parameters as a JSON request.
  EXPECT_EQ(all[1].action.URI.ToCanonical(), "/command-executor/reboot");
  EXPECT_EQ(all[1].action.Request, R"({"force":"true"})");
  // The limit is the time left when the actioner is called, a little under the configured 5000 ms,
  // hence a range and not an exact value.
  EXPECT_GT(all[1].limit, 4s);
  EXPECT_LE(all[1].limit, 5s);
  EXPECT_EQ(all[2].action.Type, types::ActionTypeControl);
  // The third action is still held here, with a timeout of a minute, so its later return comes
  // from the cancellation and not from running out of time.
  EXPECT_FALSE(e.actioner->returnedAfterCancel);

  // Removing the event stops its handler: the held action is cancelled, and
  // the handler has waited for it by the time it reports itself stopped.
  e.manager->Push(json::object());
  ASSERT_TRUE(Eventually([&] { return !e.env.LinesWith("stopped event handler").empty(); }));
  EXPECT_TRUE(e.actioner->returnedAfterCancel);
  // The list is fetched again because `all` was copied before the cancellation.
  EXPECT_TRUE(e.actioner->All()[2].cancelled);
}

TEST(EventsComponent, ControlMessagesBecomeEventsOfTheirTopic) {
  EventsEnv e;
  // Started without definitions: control topics need none.
  e.Start(json::object());
  auto endpoint = types::TarvoURI{};
  endpoint.Path.Component = "events";
  endpoint.Path.Topic = "dock/open";
  auto message = types::NewControlMessage(R"({"door":1})", {{"cid", "c-9"}}, endpoint, "tx-1");
  std::optional<types::ControlAck> ack;
  ASSERT_TRUE(e.c->HandleControl(message, [&](const types::ControlAck* a) -> Status {
                   ack = *a;
                   return Ok();
                 }).has_value());
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(ack->Success);
  EXPECT_EQ(ack->Message, "sent");
  EXPECT_EQ(ack->Stage, "final");
  // The first message, sent before anyone watches, has already made its topic known as a source.
  // Only the second one is then received by the watcher, so a single payload is expected.
  ASSERT_NE(e.c->GetSourceDefinition("dock/open"), nullptr);
  e.Watch("dock/open");
  ASSERT_TRUE(e.c->HandleControl(message, nullptr).has_value());
  ASSERT_EQ(e.PublishedPayloads("dock/open"), (std::vector<json>{{{"door", 1}}}));
  const auto meta = e.Published("dock/open")[0]->Meta();
  EXPECT_EQ(meta.at("event.id"), "dock/open");
  // No definition stands behind the topic, so the topic itself serves as the profile id.
  EXPECT_EQ(meta.at("event.profileid"), "dock/open");
  EXPECT_EQ(meta.at("event.trigger.control"), "true");
  EXPECT_EQ(meta.at("cid"), "c-9");

  // The default address has an empty topic, which leaves nothing to publish on. The refusal is
  // reported twice, as the returned status and through the acknowledgement.
  auto no_topic = types::NewControlMessage("{}", {}, types::TarvoURI{}, "tx-2");
  std::optional<types::ControlAck> refused;
  Status st = e.c->HandleControl(no_topic, [&](const types::ControlAck* a) -> Status {
    refused = *a;
    return Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), "missing topic");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->Success);
  EXPECT_EQ(refused->Message, "missing topic");
}

TEST(EventsComponent, SubscriptionsNeedARunningComponentAndAKnownTopic) {
  EventsEnv e;
  Status early = e.c->Subscribe("a");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().what(), "can't subscribe; component not started: events");
  e.Start({{"a", Definition("a", "level", "true")}});
  // Start returns before the worker reports the component as started, and the source exists only
  // once the definitions have been read, so the first tries may be refused. The lookup finds "a"
  // although the subscription text carries an interval.
  ASSERT_TRUE(Eventually([&] { return e.c->Subscribe("a?int=1s").has_value(); }));
  EXPECT_TRUE(e.c->CheckSubscriber("a?int=1s"));
  Status unknown = e.c->Subscribe("zzz");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "cant subscribe, no such source zzz");
  e.c->Unsubscribe("a?int=1s");
  EXPECT_FALSE(e.c->CheckSubscriber("a?int=1s"));
  ASSERT_TRUE(e.c->Stop().has_value());
  EXPECT_NE(e.c->GetSourceDefinition("a"), nullptr) << "definitions stay after a stop";
  // Exactly one configuration group was requested, once, over the whole run.
  EXPECT_EQ(e.manager->asked, (std::vector<std::string>{kGroup}));
}

}  // namespace
}  // namespace tarvo::kinds::events
