/*
 * Exercises HMS handling at two levels: the plain functions (parsing, message keys, comparison,
 * serialisation, catalogue) are called directly, and the manager is run on a task against a fake
 * component and router. In the manager tests an event goes in through the fake router, and the
 * outcome is read back from what the fake component recorded as sent values, log lines and topic
 * events. The manager works on another task, so results are awaited with Eventually rather than
 * read straight after delivery. Tests that count sends mostly install a manual clock before Run,
 * so that a periodic send comes when the test advances time.
 */
#include "internal/dji/functions/hms/hms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/dji/fake_router.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::hms {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::Eventually;

// The sensor index comes before the component index here, the reverse of the field order in
// HmsArgs: Alarm(..., 1, 2) arrives as HmsArgs{2, 1}. Swapping them would still compile, both
// being plain integers.
json Alarm(int level, int module, int in_the_sky, const std::string& code, const std::string& device_type,
           int sensor = 0, int component = 0) {
  return {{"level", level},         {"module", module},
          {"in_the_sky", in_the_sky}, {"code", code},
          {"device_type", device_type}, {"imminent", 0},
          {"args", {{"component_index", component}, {"sensor_index", sensor}}}};
}

// Takes the array of alarms, not a single one, and gives text, because ParseHmsList and the
// router's delivery both take the event's data unparsed.
std::string Event(const json& alarms) { return json{{"list", alarms}}.dump(); }

TEST(HmsForms, InboundAlarmsBecomeTextsOrRefuseTheWholeEvent) {
  // Each number picks its text by position: level 2 is "error", module 3 is "HMS" and in_the_sky 1
  // is true. Sensor 1 and component 2 differ so that exchanged indices would show.
  const auto full = ParseHmsList(Event(json::array({Alarm(2, 3, 1, "0x16100083", "0-67-0", 1, 2)})));
  ASSERT_TRUE(full.has_value()) << full.error().what();
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ((*full)[0], (HmsAlarm{"error", "HMS", true, "0x16100083", "0-67-0", false, {2, 1}}));

  struct Case {
    const char* name;
    std::string data;
    const ErrorKind* kind;  // null: refused for another reason
  };
  // The numeric cases sit just past the accepted ranges, such as level 3 after 0 to 2 and module 4
  // after 0 to 3. Elements with a single key rely on absent keys being accepted, so the one bad
  // member must be what refuses them.
  const std::vector<Case> refused = {
      {"level 3", Event(json::array({Alarm(3, 0, 0, "c", "1-0-0")})), &ErrUnknownLevel},
      {"level -1", Event(json::array({Alarm(-1, 0, 0, "c", "1-0-0")})), &ErrUnknownLevel},
      {"module 4", Event(json::array({Alarm(0, 4, 0, "c", "1-0-0")})), &ErrUnknownModule},
      {"in the sky 2", Event(json::array({Alarm(0, 0, 2, "c", "1-0-0")})), &ErrBoolOutOfBounds},
      {"imminent 7", Event(json::array({{{"imminent", 7}}})), &ErrBoolOutOfBounds},
      {"a level as text", Event(json::array({{{"level", "warn"}}})), nullptr},
      {"a code as number", Event(json::array({{{"code", 5}}})), nullptr},
      {"an element that is no object", Event(json::array({1})), nullptr},
      {"a list that is no array", json{{"list", "x"}}.dump(), nullptr},
      {"not JSON", "{", nullptr},
      {"an array", "[]", nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParseHmsList(c.data);
    ASSERT_FALSE(parsed.has_value());
    if (c.kind != nullptr) {
      EXPECT_TRUE(parsed.error().is(*c.kind)) << parsed.error().what();
    }
  }
  // Null counts as absent at both depths: as the whole data and as the value of "list". An array
  // as the whole data is still refused, as the table above has it.
  for (const std::string data : {"{}", "null", R"({"list":null})", R"({"list":[]})"}) {
    const auto parsed = ParseHmsList(data);
    ASSERT_TRUE(parsed.has_value()) << data;
    EXPECT_TRUE(parsed->empty()) << data;
  }
  // Absent keys leave zero values.
  const auto sparse = ParseHmsList(Event(json::array({json::object()})));
  ASSERT_TRUE(sparse.has_value());
  // An absent level or module stays an empty string; it does not become "info" or "flight", which
  // are the texts for a number 0 that was sent.
  EXPECT_EQ((*sparse)[0], HmsAlarm{});
}

TEST(HmsForms, TheOutboundFormHasTheKeysAndValuesAndANullMessage) {
  const KeptAlarm kept{{"warn", "device", false, "0x1", "1-2-3", true, {4, 5}}, "dock_tip_0x1", std::nullopt};
  const std::string text =
      R"({"level":"warn","module":"device","inTheSky":false,"code":"0x1","deviceType":"1-2-3","imminent":true,)"
      R"("args":{"componentIndex":4,"sensorIndex":5},"copyKey":"dock_tip_0x1","message":null})";
  // nlohmann::json sorts object keys, so this comparison proves the keys and values but says
  // nothing about their order. The order needs the comparison of raw text below.
  EXPECT_EQ(json(kept), json::parse(text));
  // On the wire the keys keep their order.
  const auto list = OutboundList({kept, kept});
  // The ordered text is reached through a second interface of the returned payload. The raw
  // pointer owns nothing, so list has to stay alive while it is used.
  const auto* ordered = dynamic_cast<const tarvo::types::OrderedEncoder*>(list.get());
  ASSERT_NE(ordered, nullptr);
  EXPECT_EQ(ordered->EncodeOrderedJSON().value(), "[" + text + "," + text + "]");
  EXPECT_EQ(list->ToJSONValue().value(), json::array({json(kept), json(kept)}));
}

TEST(HmsForms, TheMessageKeyFollowsTheDeviceTypeNotTheSide) {
  struct Case {
    std::string device_type;
    bool in_the_sky;
    std::string code;
    std::string key;
  };
  // "10-0" guards the domain test: it contains "0-" but does not begin with it, so it must get the
  // dock prefix. An empty device type gets the dock prefix too, and the code's letter case is kept
  // as received.
  for (const auto& c : std::vector<Case>{{"0-67-0", false, "0x1c100405", "fpv_tip_0x1c100405"},
                                         {"0-67-0", true, "0x16010001", "fpv_tip_0x16010001_in_the_sky"},
                                         {"1-2-0", false, "0x12040000", "dock_tip_0x12040000"},
                                         {"1-2-0", true, "0x12040000", "dock_tip_0x12040000_in_the_sky"},
                                         {"10-0", false, "0xAbC", "dock_tip_0xAbC"},
                                         {"", false, "x", "dock_tip_x"}}) {
    HmsAlarm a;
    a.DeviceType = c.device_type;
    a.InTheSky = c.in_the_sky;
    a.Code = c.code;
    EXPECT_EQ(CopyKey(a), c.key) << c.device_type;
  }
}

TEST(HmsForms, SameAlarmsCountsEachAlarmInAnyOrder) {
  HmsAlarm a{"info", "flight", false, "0x1", "0-1-0", false, {}};
  HmsAlarm b = a;
  b.Code = "0x2";
  HmsAlarm c = a;
  c.Args.SensorIndex = 1;  // one field apart
  EXPECT_TRUE(SameAlarms({a, b}, {b, a}));
  EXPECT_TRUE(SameAlarms({}, {}));
  // Both lists have three elements and the same distinct alarms; just the counts differ, two of a
  // against one. Comparing sizes and looking up each element of one list in the other would
  // wrongly accept them.
  EXPECT_FALSE(SameAlarms({a, a, b}, {a, b, b}));
  EXPECT_FALSE(SameAlarms({a}, {a, a}));
  EXPECT_FALSE(SameAlarms({a}, {c}));
}

TEST(HmsCatalogue, TheFileFormAndTheBuiltInTable) {
  // The first entry ends in "\r\n" and its template must come out without the "\r". The
  // placeholder in the second is kept as written, since parsing does not evaluate templates.
  const auto parsed = ParseMessageTable("# a comment\n\nk1\tText one\r\nk2\t${$hms.code} two\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
  EXPECT_EQ(*parsed, (MessageTable{{"k1", "Text one"}, {"k2", "${$hms.code} two"}}));
  // One bad line fails the whole table: a missing tab, an empty key, or a key given twice, where
  // neither the first nor the last value wins.
  EXPECT_FALSE(ParseMessageTable("no tab here\n").has_value());
  EXPECT_FALSE(ParseMessageTable("\tno key\n").has_value());
  EXPECT_FALSE(ParseMessageTable("k\ta\nk\tb\n").has_value());

  // The checks run against whichever catalogue is compiled in, so one that lacks or rewords these
  // entries fails here. The absent key matters as well: the event test below expects a null
  // message for that code.
  const MessageTable& built_in = BuiltInMessages();
  EXPECT_EQ(built_in.at("dock_tip_0x19110025"), "${$hms.putterIndex} driving rod short-circuited");
  EXPECT_EQ(built_in.at("fpv_tip_0x16010001_in_the_sky"), "Sensor system error. Return to home or land");
  EXPECT_EQ(built_in.count("fpv_tip_0x1c100405"), 0u);
}

// A build on the stand-in catalogue says so when the manager starts, and
// names the build option that a deployment uses; a manager given its own
// table says nothing.
TEST(HmsCatalogue, AManagerOnTheStandInCatalogueWarnsOnce) {
  for (const bool own : {false, true}) {
    // Fresh fakes for each pass, so a warning logged by one manager is not counted for the other.
    auto cmpt = std::make_shared<testing::FakeComponent>();
    auto router = std::make_shared<testing::FakeRouter>();
    auto manager = own ? New(cmpt, router, MessageTable{{"dock_tip_a", "A"}}) : New(cmpt, router);
    TaskGroup tasks(Context::Background());
    tasks.spawn([manager](const Context& c) { (void)manager->Start(c); });
    ASSERT_TRUE(Eventually([&] { return router->Subscriptions().size() == 2; }));
    // stop returns after Start has ended, so the log lines read next are complete and a missing
    // warning is not merely a late one.
    tasks.stop();
    std::size_t warnings = 0;
    for (const auto& line : cmpt->Lines()) {
      warnings += line.find("TARVO_HMS_CATALOGUE") != std::string::npos &&
                  line.find(R"("level":"warn")") != std::string::npos;
    }
    EXPECT_EQ(warnings, own || !BuiltInIsStandIn() ? 0u : 1u) << own;
  }
}

// A manager on a fake component and router, run on a task of its own.
class HmsManager : public ::testing::Test {
 protected:
  // Returns once both sides are subscribed and the component has recorded two events, so a test
  // may deliver at once. A failed ASSERT in here leaves Run but not the test body that called it.
  void Run(MessageTable messages = BuiltInMessages()) {
    manager_ = New(cmpt_, router_, std::move(messages));
    tasks_.spawn([m = manager_](const Context& c) { (void)m->Start(c); });
    ASSERT_TRUE(Eventually([&] { return router_->Subscriptions().size() == 2; }));
    ASSERT_TRUE(Eventually([&] { return cmpt_->Events().size() == 2; }));
  }
  // Ends the manager's task while the fakes still exist. The last test has already stopped the
  // group itself, so a second stop has to be harmless.
  void TearDown() override { tasks_.stop(); }

  // The values sent on the topic so far.
  std::vector<json> Sent(const std::string& topic) {
    std::vector<json> out;
    for (const auto& [t, v] : cmpt_->Sent()) {
      if (t == topic) {
        out.push_back(json::parse(v));
      }
    }
    return out;
  }
  // Pass the number of sends already seen: the wait ends when the count exceeds it. Passing 0
  // waits for the first send, passing 1 for the second.
  bool SentMore(const std::string& topic, std::size_t than) {
    return Eventually([&] { return Sent(topic).size() > than; });
  }
  void Deliver(bool dock, const std::string& data) {
    // The router must report exactly one delivery; 0 would mean that the side has no subscription
    // for this event type.
    ASSERT_EQ(router_->DeliverEvent(dock, types::EventType::kHms, data), 1u);
  }

  std::shared_ptr<testing::FakeComponent> cmpt_ = std::make_shared<testing::FakeComponent>();
  std::shared_ptr<testing::FakeRouter> router_ = std::make_shared<testing::FakeRouter>();
  std::shared_ptr<Manager> manager_;
  // Declared last, hence destroyed first, while the fakes and the manager that its task uses are
  // still there.
  TaskGroup tasks_{Context::Background()};
};

TEST_F(HmsManager, BothTopicsCarryAnEmptyListEverySecondBeforeAnyEvent) {
  ScopedManualClock clock;
  Run();
  // A sender arms its period once it has defined its topic, a moment after.
  for (int i = 0; i < 50 && (Sent("hms/dock").empty() || Sent("hms/aircraft").empty()); ++i) {
    // An advance made before a sender has armed its period is lost on it, so time is moved
    // repeatedly, with a short real wait after each step, until both topics have sent.
    clock.Advance(1s);
    (void)Eventually([&] { return !Sent("hms/dock").empty() && !Sent("hms/aircraft").empty(); }, 100ms);
  }
  // The loop above may have advanced more than once, so the counts reached are the baseline rather
  // than an assumed 1. With a baseline of 2, the next three seconds must give 3, 4 and 5.
  const std::size_t dock = Sent("hms/dock").size();
  const std::size_t aircraft = Sent("hms/aircraft").size();
  ASSERT_GT(dock, 0u);
  ASSERT_GT(aircraft, 0u);
  for (std::size_t second = 1; second <= 3; ++second) {
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return Sent("hms/dock").size() == dock + second; }));
    ASSERT_TRUE(Eventually([&] { return Sent("hms/aircraft").size() == aircraft + second; }));
  }
  EXPECT_EQ(Sent("hms/dock").back().dump(), "[]");
  EXPECT_EQ(Sent("hms/aircraft").back().dump(), "[]");
}

TEST_F(HmsManager, AnAcceptedEventIsSentAtOnceWithKeysAndTexts) {
  ScopedManualClock clock;
  Run();
  const json alarms = json::array({Alarm(1, 1, 0, "0x19110025", "3-1-0", 0), Alarm(2, 0, 0, "0x16080077", "0-67-0", 1),
                                   Alarm(0, 0, 0, "0x1c100405", "0-67-0")});
  Deliver(true, Event(alarms));
  // Time stands still on the manual clock, so this first send can come from the event alone and
  // not from the period.
  ASSERT_TRUE(SentMore("hms/dock", 0));
  const json sent = Sent("hms/dock").back();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["copyKey"], "dock_tip_0x19110025");
  // Sensor index 0 gives "front", and the capital comes from the placeholder opening the message.
  // In the second alarm sensor index 1 is shown as 2, since indices are displayed counting from
  // one.
  EXPECT_EQ(sent[0]["message"], "Front driving rod short-circuited");
  EXPECT_EQ(sent[1]["copyKey"], "fpv_tip_0x16080077") << "the aircraft's prefix, on the dock's topic";
  EXPECT_EQ(sent[1]["message"], "2 ESC overheated (0x16080077)");
  EXPECT_EQ(sent[2]["message"], nullptr);
  EXPECT_EQ(sent[0]["level"], "warn");
  EXPECT_EQ(sent[0]["module"], "device");
  // The keys go out in the form's order.
  EXPECT_EQ(cmpt_->Sent().back().second.rfind(R"([{"level":"warn","module":"device","inTheSky":false,"code":)", 0), 0u)
      << cmpt_->Sent().back().second;
  EXPECT_EQ(cmpt_->Logged("received dock HMS alarms update"), 1u);
  EXPECT_TRUE(Sent("hms/aircraft").empty()) << "the other side is untouched";
  EXPECT_EQ(manager_->ListDockAlarms().size(), 3u);
  EXPECT_TRUE(manager_->ListAircraftAlarms().empty());
}

// Each distinct alarm is rendered once, when it first appears, by the one
// interpreter of the run; an alarm the side already holds keeps its text.
TEST_F(HmsManager, EachAlarmIsRenderedOnceByOneInterpreter) {
  ScopedManualClock clock;
  Run({{"dock_tip_a", "A ${$hms.code}"}, {"dock_tip_b", "B ${$hms.code}"}, {"dock_tip_c", "C ${$hms.code}"}});
  const json a = Alarm(0, 0, 0, "a", "3-0-0");
  const json b = Alarm(0, 0, 0, "b", "3-0-0");
  const json c = Alarm(0, 0, 0, "c", "3-0-0");
  std::size_t sent = 0;
  // The reordered lists must cause no new rendering, and neither must the repeated a in the last
  // one. Dropping b in the fourth list leaves a's stored text in place.
  for (const json& list : {json::array({a, b}), json::array({b, a}), json::array({a, b}), json::array({a, c}),
                           json::array({c, a, a})}) {
    Deliver(true, Event(list));
    // The old count is passed and then raised, so each list is seen to be sent before the next is
    // delivered.
    ASSERT_TRUE(SentMore("hms/dock", sent++));
  }
  EXPECT_EQ(Sent("hms/dock").back()[0]["message"], "C c");
  // a and b with the first event, c with the fourth; a stays rendered.
  EXPECT_EQ(cmpt_->Logged("rendered HMS message"), 3u);
  EXPECT_EQ(cmpt_->Logged("started HMS template interpreter"), 1u);
}

TEST_F(HmsManager, TheSameAlarmsInAnotherOrderAreTheSameListAndStillSent) {
  ScopedManualClock clock;
  Run();
  const json a = Alarm(0, 0, 0, "0x1", "1-0-0");
  const json b = Alarm(0, 0, 0, "0x2", "1-0-0");
  Deliver(false, Event(json::array({a, b})));
  ASSERT_TRUE(SentMore("hms/aircraft", 0));
  Deliver(false, Event(json::array({b, a})));
  ASSERT_TRUE(SentMore("hms/aircraft", 1));
  EXPECT_EQ(cmpt_->Logged("received same aircraft HMS alarms"), 1u);
  EXPECT_EQ(Sent("hms/aircraft").back()[0]["code"], "0x2") << "the new order is kept";
  // Both this list and the next have three alarms drawn from a and b, so they count as a change by
  // their multiplicity alone. With the first event that makes three updates, and the reordered one
  // is the single "same".
  Deliver(false, Event(json::array({a, a, b})));
  ASSERT_TRUE(SentMore("hms/aircraft", 2));
  Deliver(false, Event(json::array({a, b, b})));
  ASSERT_TRUE(SentMore("hms/aircraft", 3));
  EXPECT_EQ(cmpt_->Logged("received aircraft HMS alarms update"), 3u);
  EXPECT_EQ(cmpt_->Logged("received same aircraft HMS alarms"), 1u);
}

TEST_F(HmsManager, ARefusedEventLeavesThePreviousListSentEverySecond) {
  ScopedManualClock clock;
  Run();
  Deliver(true, Event(json::array({Alarm(0, 0, 0, "0x12040000", "3-0-0")})));
  ASSERT_TRUE(SentMore("hms/dock", 0));
  // The value 2 for in_the_sky is what refuses this event; the rest equals the accepted one.
  Deliver(true, Event(json::array({Alarm(0, 0, 2, "0x12040000", "3-0-0")})));
  // Waiting for the log line puts the refusal before the clock step, so the second send below is
  // the periodic one: one for the accepted event plus one for the second gives 2.
  ASSERT_TRUE(Eventually([&] { return cmpt_->Logged("failed to unmarshal dock HMS event") == 1; }));
  clock.Advance(1s);
  ASSERT_TRUE(SentMore("hms/dock", 1));
  const auto sent = Sent("hms/dock");
  EXPECT_EQ(sent.size(), 2u) << "the refused event sent nothing";
  EXPECT_EQ(sent.back()[0]["message"], "Dock RTK device disconnected");
  EXPECT_EQ(sent.back()[0]["inTheSky"], false);
}

TEST_F(HmsManager, TheVariablesOfATemplate) {
  Run({{"dock_tip_v", "${$hms.sensorIndex}|${$hms.componentIndex}|${$hms.batteryIndex}|${$hms.coverIndex}|"
                      "${$hms.putterIndex}|${$hms.code}"}});
  struct Case {
    int sensor;
    int component;
    std::string text;
  };
  std::size_t sent = 0;
  // Battery, cover and putter texts follow the sensor index, not the component: sensor 1 with
  // component 4 gives right, right and back. Battery and cover know indices 0 and 1, putter knows
  // 0 to 3, and anything higher reads "unknown".
  for (const auto& c : std::vector<Case>{{0, 0, "1|1|left|left|front|v"},
                                         {1, 4, "2|5|right|right|back|v"},
                                         {2, 0, "3|1|unknown|unknown|left|v"},
                                         {3, 0, "4|1|unknown|unknown|right|v"},
                                         {5, 0, "6|1|unknown|unknown|unknown|v"}}) {
    Deliver(true, Event(json::array({Alarm(0, 0, 0, "v", "3-0-0", c.sensor, c.component)})));
    ASSERT_TRUE(SentMore("hms/dock", sent++));
    EXPECT_EQ(Sent("hms/dock").back()[0]["message"], c.text) << c.sensor;
  }
}

TEST_F(HmsManager, ATemplateThatFailsKeepsTheAlarmWithTheTemplateAndAValueStaysText) {
  // This expression never returns, so a message for it can appear only if evaluation is cut off.
  // It stands first in its list to show that the alarms after it are still rendered.
  const std::string endless = "${(() => { for (;;) {} })()}";
  const std::string broken = "${$hms.code";
  // A code that reads as code where it spliced into the template.
  const std::string code = "`+(globalThis.leaked=1)+`";
  Run({{"dock_tip_endless", endless},
       {"dock_tip_broken", broken},
       {"dock_tip_" + code, "${$hms.code}!"},
       {"dock_tip_echo", "${$hms.code}"}});
  Deliver(true, Event(json::array({Alarm(0, 0, 0, "endless", "3-0-0"), Alarm(0, 0, 0, "broken", "3-0-0"),
                                   Alarm(0, 0, 0, code, "3-0-0")})));
  // Delivered without waiting for the first event. The two lists are told apart by length, 3 and
  // 1, and the periodic empty ones have length 0.
  Deliver(true, Event(json::array({Alarm(0, 0, 0, "echo", "3-0-0")})));
  // On the real clock: the periodic sends of the empty list come between.
  auto sent_with = [&](std::size_t n) {
    for (const auto& v : Sent("hms/dock")) {
      if (v.size() == n) {
        return v;
      }
    }
    return json();
  };
  // The later list is awaited first: once it has been sent, the three-alarm list must have been
  // sent before it and can be read without another wait. The longer limit leaves room for the
  // endless template to be given up.
  ASSERT_TRUE(Eventually([&] { return sent_with(1).is_array(); }, 10s)) << ::testing::PrintToString(cmpt_->Lines());
  const json first = sent_with(3);
  ASSERT_TRUE(first.is_array());
  EXPECT_EQ(first[0]["message"], endless + " (failed to evaluate template)");
  EXPECT_EQ(first[1]["message"], broken + " (failed to evaluate template)");
  // The code must come out character for character. Had it been pasted into the template, its
  // backticks would have closed the literal and the assignment would have run.
  EXPECT_EQ(first[2]["message"], code + "!");
  EXPECT_EQ(sent_with(1)[0]["message"], "Echo") << "the first letter of a placeholder's text";
}

TEST_F(HmsManager, EndingRemovesTopicsAndSubscriptionsInOrder) {
  Run();
  tasks_.stop();
  EXPECT_TRUE(router_->Subscriptions().empty());
  // Subscriptions are released in the reverse of the order in which they were made, and the exact
  // trace also rules out a repeated subscribe or unsubscribe.
  EXPECT_EQ(router_->Trace(), (std::vector<std::string>{"+dock event 6", "+aircraft event 6", "-aircraft event 6",
                                                        "-dock event 6"}));
  const auto events = cmpt_->Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "remove hms/dock"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "remove hms/aircraft"), 1);
}

}  // namespace
}  // namespace tarvo::dji::hms
