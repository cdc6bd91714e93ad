// Flight in the whole agent: the platform calls the flight services, the
// dock double on a private mosquitto broker answers them and sends the
// aircraft's reports and the flights' progress, the S3 peer keeps the custom
// flight areas, and the platform double receives the aircraft state.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/manual_clock.h"
#include "corelib/strings/strings.h"
#include "internal/components/component-manager/managed_config.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/dji/dock_double_flight.h"
#include "testing/dji/s3_peer.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"

namespace tarvo::dji_e2e::flight_e2e {
namespace {

using kinds::dji::kKind;
namespace testutil = kinds::dji::testutil;

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
namespace dt = dji::testing;

// Run subscribes the platform double to these topics. The tests read the agent's output through
// ReceivedOn, Last and ReportUntil, and the topics they name are in this list, so a new check on
// another topic needs an entry here as well.
const std::vector<std::string> kTopics = {
    "flight/aircraftState",   "flight/aircraftState/desc", "flight/controlSource/desc",
    "flight/stats/duration",  "flight/distanceLimit/vertical", "flight/localization/quality/desc",
    "flight/position",        "flight/flyToHeight/preset", "flight/flyTo/progress",   "flight/distance",
    "flight/takeOff/progress", "flight/result",            "flight/isFlying",
    "system/aircraft/isDocked", "system/position"};

// SetUp starts the four processes' doubles and the agent without any DJI settings. Each test then
// calls Run, which pushes the settings and returns once agent, dock and platform are connected.
// After that a test has two ways to call a service: CallFinal blocks until the answer, and Start
// leaves the call open while the test publishes what the dock would send.
class DjiFlightEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(
        agent_,
        {.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(std::chrono::milliseconds(200))}}));
    // The peer keeps its files under the agent's directory, so the agent has to be started before
    // it; agent_ is still null until StartAgent has filled it.
    auto peer = dt::S3Peer::Start({.dir = agent_->directory().path() + "/s3",
                                   .keys = {{"dock-key", "dock-secret", ""}, {"agent-key", "agent-secret", ""}}});
    ASSERT_TRUE(peer.has_value()) << peer.error().what();
    peer_ = std::move(*peer);
  }

  // The argument becomes the "flight" section of the settings, so a test can change one flight
  // option and leave the rest. Wrap the call in ASSERT_NO_FATAL_FAILURE: a failed ASSERT in here
  // returns from Run alone, and the test body would go on with an agent that is half set up.
  void Run(json flight = json::object()) {
    auto& platform = agent_->platform();
    // Built at run time, because the broker's settings and the peer's endpoint come from the
    // running doubles. The prefix "/pfx/" comes back in the store paths that the take-off test
    // checks.
    json settings = {{"mqtt", testutil::MqttSettings(*broker_)},
                     {"system", json::object()},
                     {"simulation", json::object()},
                     {"objectstorage", {{"endpoint", "http://" + peer_->endpoint()}}},
                     {"areas", {{"objectPrefix", "/pfx/"}}},
                     {"drc", {{"enabled", true}}},
                     {"flight", std::move(flight)}};
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, settings));
    ASSERT_TRUE(testutil::PushStoreCredentials(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_TRUE(platform.WaitForOpenStreams(testutil::kTelemetryRegister, 1, kTestWait));
    // The tests call services right after Run, so the host's services have to be registered by
    // then.
    ASSERT_TRUE(testutil::WaitForHostServices(agent_->context(), {"flight/strobe/off", "flight/flyTo"}));
    ASSERT_TRUE(testutil::SubscribeTo(platform, agent_->context(), kTopics));
    // MQTT hands a message that is not retained only to clients already subscribed. The agent's
    // subscriptions must therefore be in place before the dock's first report below, or that
    // report would be lost to it.
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
    ASSERT_TRUE(dock_->PublishOsd().has_value());  // the router learns the serial numbers
  }

  // Returns the last response of the call, after the progress messages if there were any. Uses
  // EXPECT because the ASSERT macros return without a value and do not compile in a function that
  // returns one. The text streamed after EXPECT_TRUE is evaluated only when the check fails, so
  // error() is not read from a good result.
  types::CallableResponse CallFinal(const std::string& service, std::string payload) {
    auto responses = agent_->Call(kKind, service, std::move(payload), 40s);
    EXPECT_TRUE(responses.has_value()) << responses.error().what();
    // A call that ends without a response gives a default one and records no failure here, so the
    // caller has to check Status or Msg.
    return responses && !responses->empty() ? responses->back() : types::CallableResponse{};
  }
  // A call that runs while the test drives the dock; Final waits for it.
  struct Open {
    AgentHarness::OpenCall call;
    // Every response's message, in order.
    std::vector<std::string> messages;
    // Reads until the queue gives nothing more or 40 s have passed, and returns what came last.
    // After a timeout that may be a progress message or a default response. It ends the call
    // itself, so the tests that cancel use call.end() and leave Final out.
    types::CallableResponse Final() {
      types::CallableResponse last;
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(40));
      while (auto r = call.queue->receive(ctx)) {
        last = *r;
        messages.push_back(r->Msg);
      }
      cancel();
      call.end();
      return last;
    }
  };
  // Returns while the service is still running. The tests next wait until Calls shows the request
  // at the dock, and only then publish progress for it; progress sent earlier could come before
  // the service follows the flight.
  Open Start(const std::string& service, std::string payload) {
    auto call = agent_->StartCall(kKind, service, std::move(payload));
    EXPECT_TRUE(call.has_value()) << call.error().what();
    return Open{call ? std::move(*call) : AgentHarness::OpenCall{}, {}};
  }

  std::vector<json> ReceivedOn(const std::string& topic) { return testutil::ReceivedOn(agent_->platform(), topic); }
  // Publishes the aircraft report until the value arrives on the topic.
  void ReportUntil(const json& report, const std::string& topic, const json& want) {
    // The report may go out several times before the value is seen, so checks after this can rely
    // on the topic's last value but not on how many values there are.
    ASSERT_TRUE(testutil::RepeatUntilSeen(
        [&] { (void)dock_->PublishAircraftOsd(report); },
        [&] {
          // One copy serves both tests, so empty() and back() speak of the same moment even if a
          // value arrives in between.
          auto v = ReceivedOn(topic);
          return !v.empty() && v.back() == want;
        },
        kTestWait))
        << topic;
  }
  // Waits until the topic's last value is want.
  bool Last(const std::string& topic, const json& want) {
    return Eventually([&] { auto v = ReceivedOn(topic); return !v.empty() && v.back() == want; }, kTestWait);
  }
  // Counts from the start of the test and is never reset: a second request of the same method is
  // awaited as 2, not 1.
  std::size_t Calls(const std::string& method) { return dt::ServiceCalls(*dock_, method).size(); }

  // Members are destroyed in reverse order, so the peer, the agent and the dock go before the
  // broker. Keep the broker first.
  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dt::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<dt::S3Peer> peer_;
};

TEST_F(DjiFlightEndToEnd, AircraftReportsReachTheirTopicsAndWritesTheAircraft) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // The flight time 12.9 is expected as 12: the fraction is cut off, where rounding would give 13.
  // The other fields of this report go to topics of their own, which may arrive later, so they are
  // awaited below.
  ASSERT_NO_FATAL_FAILURE(ReportUntil({{"mode_code", 21}, {"total_flight_time", 12.9}, {"height_limit", 300},
                                       {"control_source", "a"}, {"position_state", {{"quality", 10}}}},
                                      "flight/stats/duration", 12));
  EXPECT_TRUE(Last("flight/controlSource/desc", "dock"));
  EXPECT_TRUE(Last("flight/localization/quality/desc", "excellent"));
  EXPECT_TRUE(Last("flight/distanceLimit/vertical", 300));
  EXPECT_TRUE(ReceivedOn("flight/aircraftState").empty()) << "21 is no state";
  // The mode code that cannot be read is logged, and it does not hold back the rest: the values
  // checked above come from the same report.
  EXPECT_TRUE(agent_->WaitForLogged({"failed to ingest data"}));

  ASSERT_NO_FATAL_FAILURE(ReportUntil({{"mode_code", 9}, {"height_limit", 65535}}, "flight/aircraftState/desc",
                                      "automatic return"));
  // The dock's mode code is the dock's: a marker report read after it.
  ASSERT_TRUE(dock_->PublishOsd({{"mode_code", 0}}).has_value());
  // The value 13 is new on this topic, so its arrival shows that the agent has read past the
  // dock's report. Only then does an unchanged state description mean anything.
  ASSERT_NO_FATAL_FAILURE(ReportUntil({{"total_flight_time", 13}}, "flight/stats/duration", 13));
  EXPECT_EQ(ReceivedOn("flight/aircraftState/desc").back(), "automatic return");
  EXPECT_EQ(ReceivedOn("flight/distanceLimit/vertical").back(), 300) << "65535 is silent";

  auto whole = CallFinal("flight/distanceLimit/horizontal/set", "150.5");
  EXPECT_EQ(whole.Status, types::CallableStatusFailed);
  // rfind from position 0 can match only at the start, so this is a prefix check; the parser's own
  // words after it are left open.
  EXPECT_EQ(whole.Msg.rfind("failed to parse request; err: ", 0), 0u) << whole.Msg;
  auto preset = CallFinal("flight/flyToHeight/preset/set", "150.5");
  EXPECT_EQ(preset.Status, types::CallableStatusSuccess) << preset.Msg;
  // The service's number is not the dock's: 3 goes out as rc_lost_action 2, as the list below
  // shows.
  auto action = CallFinal("flight/rcLost/action/set", "3");
  EXPECT_EQ(action.Status, types::CallableStatusSuccess) << action.Msg;
  // Comparing the whole list also proves that the refused horizontal limit wrote nothing and that
  // the two accepted values went out in call order.
  EXPECT_EQ(dt::PropertySets(*dock_),
            (std::vector<json>{{{"commander_flight_height", 150.5}}, {{"rc_lost_action", 2}}}));

  // The direct-control push of the aircraft feeds the position too.
  ASSERT_TRUE(testutil::RepeatUntilSeen(
      [&] { (void)dock_->PublishDrcUp("osd_info_push", 0, {{"latitude", 1}, {"longitude", 2}, {"height", 3}}); },
      [&] { return !ReceivedOn("flight/position").empty(); }, kTestWait));
  // The JSON library compares numbers by value, so 1 and 1.0 are equal here; the check covers the
  // renaming of height to altitude, not the number type.
  EXPECT_EQ(ReceivedOn("flight/position").back(), json({{"latitude", 1.0}, {"longitude", 2.0}, {"altitude", 3.0}}));
}

TEST_F(DjiFlightEndToEnd, TakeOffStoresTheAreasSendsThePayloadAndFollowsItsOwnFlight) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // Refused before anything is sent: the aircraft out of the dock and no
  // simulation, then lock mode.
  // The call is made once the system manager has read the report: before,
  // the dock's earlier report (docked, with a position) would let it go out.
  ASSERT_TRUE(testutil::RepeatUntilSeen(
      [&] { (void)dock_->PublishOsd({{"drone_in_dock", 0}}); },
      [&] {
        auto v = ReceivedOn("system/aircraft/isDocked");
        return !v.empty() && v.back() == false;
      },
      kTestWait));
  EXPECT_EQ(CallFinal("flight/takeOff/do", R"({"flightId":"F0","disableAreasRefresh":true})").Msg,
            "failed to take off; err: failed to build take off payload: cannot get current position; please turn "
            "the aircraft on on the dock and try again");
  // This position is the base of the payload below: the target takes its latitude and longitude,
  // and its height 40 is added to the take-off height.
  ASSERT_TRUE(dock_->PublishOsd({{"drone_in_dock", 1}, {"latitude", 22.5}, {"longitude", 113.9}, {"height", 40}})
                  .has_value());
  ASSERT_TRUE(Last("system/position", {{"latitude", 22.5}, {"longitude", 113.9}, {"altitude", 40.0}}));
  ASSERT_TRUE(Last("system/aircraft/isDocked", true));
  ASSERT_EQ(CallFinal("system/lock/on", "").Status, types::CallableStatusSuccess);
  auto locked = CallFinal("flight/takeOff/do", R"({"flightId":"F0","disableAreasRefresh":true})");
  EXPECT_EQ(locked.Msg, "failed to take off; err: cannot take off while lock mode is on");
  ASSERT_EQ(CallFinal("system/lock/off", "").Status, types::CallableStatusSuccess);
  // Both refusals must come before the dock is asked, so its count is still zero.
  EXPECT_EQ(Calls("takeoff_to_point"), 0u);

  // The areas travel as a string inside the request, and the stored file is named after the MD5 of
  // exactly this text. Building it from a json object could change the spacing or key order, and
  // with it the name.
  const std::string areas = R"({"type":"FeatureCollection","features":[{"type":"Feature","id":"zone-1"}]})";
  auto call = Start("flight/takeOff/do",
                    json({{"flightIdPrefix", "pre"}, {"height", 0}, {"customFlightAreas", {{"data", areas}}}}).dump());
  ASSERT_TRUE(Eventually([&] { return Calls("takeoff_to_point") == 1; }, kTestWait));
  const json data = dt::ServiceCalls(*dock_, "takeoff_to_point")[0];
  // The id is made by the agent from the prefix and 14 digits, so the test cannot know it in
  // advance and reads it from the dock's request. The mapping file and the progress messages below
  // need the same id.
  const std::string id = data.value("flight_id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("pre-[0-9]{14}"))) << id;
  // With height 0 the flight uses 60, and the target is 40 + 60 = 100. Both sides are parsed JSON,
  // so the order of the keys does not matter.
  EXPECT_EQ(data, json::parse(R"({"target_latitude":22.5,"target_longitude":113.9,"target_height":100.0,
      "security_takeoff_height":60.0,"rth_altitude":60,"rth_mode":1,"rc_lost_action":2,
      "commander_mode_lost_action":1,"commander_flight_height":60.0,"commander_flight_mode":1,
      "flight_id":")" + id + R"(","max_speed":15,
      "simulate_mission":{"is_enable":0,"latitude":0.0,"longitude":0.0,"altitude":0.0},
      "flight_safety_advance_check":1})"));
  // The areas and the flight's mapping are in the store.
  std::vector<std::string> puts;
  // There is no wait here: both uploads have to be finished before the dock gets the take-off
  // request, which has already arrived. Only uploads the peer answered with 200 count.
  for (const auto& r : peer_->Requests()) {
    if (r.value("method", "") == "PUT" && r.value("status", 0) == 200) {
      puts.push_back(r.value("path", ""));
    }
  }
  const std::string md5 = strings::Md5Hex(areas);
  EXPECT_NE(std::find(puts.begin(), puts.end(), "/dock-areas/pfx/areas/" + md5 + ".json"), puts.end());
  EXPECT_NE(std::find(puts.begin(), puts.end(), "/dock-areas/pfx/areasMappings/" + id + ".json"), puts.end());

  // The other flight's task_finish goes first. It must not end this call, and the progress topic
  // is expected to hold just the one value from this flight's own report.
  ASSERT_TRUE(dt::PublishToPointProgress(*dock_, "takeoff_to_point_progress", "other", "task_finish").has_value());
  ASSERT_TRUE(dt::PublishToPointProgress(*dock_, "takeoff_to_point_progress", id, "wayline_progress").has_value());
  ASSERT_TRUE(Eventually([&] { return ReceivedOn("flight/takeOff/progress").size() == 1; }, kTestWait));
  // The other flight's end is published too (on its own topic, so it may
  // arrive after this flight's progress).
  EXPECT_TRUE(Eventually([&] { return ReceivedOn("flight/result").size() == 1; }, kTestWait))
      << ReceivedOn("flight/result").size();
  ASSERT_TRUE(dt::PublishToPointProgress(*dock_, "takeoff_to_point_progress", id, "task_finish").has_value());
  auto done = call.Final();
  EXPECT_EQ(done.Status, types::CallableStatusSuccess) << done.Msg;

  // Simulated: its position, and a failed flight with result 0 fails.
  ASSERT_EQ(CallFinal("simulation/enable", R"({"latitude":1.5,"longitude":2.5,"altitude":10})").Status,
            types::CallableStatusSuccess);
  auto sim = Start("flight/takeOff/do", R"({"flightId":"S1","height":30,"disableAreasRefresh":true})");
  ASSERT_TRUE(Eventually([&] { return Calls("takeoff_to_point") == 2; }, kTestWait));
  const json simulated = dt::ServiceCalls(*dock_, "takeoff_to_point")[1];
  EXPECT_EQ(simulated["simulate_mission"], json({{"is_enable", 1}, {"latitude", 1.5}, {"longitude", 2.5}, {"altitude", 10.0}}));
  // The simulated altitude replaces the dock's height as the base: 10 + 30 = 40.
  EXPECT_EQ(simulated["target_height"], 40.0);
  EXPECT_EQ(simulated["flight_safety_advance_check"], 0);
  ASSERT_TRUE(dt::PublishToPointProgress(*dock_, "takeoff_to_point_progress", "S1", "wayline_failed").has_value());
  auto failed = sim.Final();
  EXPECT_EQ(failed.Status, types::CallableStatusFailed);
  EXPECT_EQ(failed.Msg, "failed to take off; err: DJI reported status: wayline_failed");

  // Cancelled by the platform: the dock is told to stop.
  auto cancelled = Start("flight/takeOff/do", R"({"flightId":"S2","disableAreasRefresh":true})");
  ASSERT_TRUE(Eventually([&] { return Calls("takeoff_to_point") == 3; }, kTestWait));
  // The request at the dock shows only that the flight was asked for. Waiting for a message as
  // well makes sure the call is ended while it is being followed.
  ASSERT_TRUE(Eventually([&] { return cancelled.call.queue->size() > 0; }, kTestWait)) << "a progress message";
  cancelled.call.end();
  ASSERT_TRUE(Eventually([&] { return Calls("fly_to_point_stop") == 1; }, kTestWait));
}

TEST_F(DjiFlightEndToEnd, AVerticalFlyToRestoresThePresetAfterSuccessAndCancel) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // The aircraft is at height 130 with elevation 30, so the level its elevation is measured from
  // lies at 130 - 30 = 100. A fly-to with height 50 and no coordinates then aims at 100 + 50 =
  // 150, above the present latitude and longitude.
  const json flying = {{"elevation", 30}, {"home_distance", 10}, {"latitude", 22.5}, {"longitude", 113.9},
                       {"height", 130.0}, {"commander_flight_height", 80}};
  ASSERT_NO_FATAL_FAILURE(ReportUntil(flying, "flight/flyToHeight/preset", 80.0));
  // The position and the distance (its elevation) are properties of their
  // own, read from the same report.
  ASSERT_NO_FATAL_FAILURE(
      ReportUntil(flying, "flight/position", json({{"latitude", 22.5}, {"longitude", 113.9}, {"altitude", 130.0}})));
  ASSERT_NO_FATAL_FAILURE(ReportUntil(flying, "flight/distance", json({{"horizontal", 10.0}, {"vertical", 30.0}})));
  auto presets = [&] {
    std::vector<double> out;
    for (const auto& s : dt::PropertySets(*dock_)) {
      // A property write without this field shows up as -1, so an unexpected write breaks the
      // comparisons instead of passing unseen.
      out.push_back(s.value("commander_flight_height", -1.0));
    }
    return out;
  };
  auto ok = Start("flight/flyTo/do", R"({"flyToId":"up","height":50})");
  ASSERT_TRUE(Eventually([&] { return Calls("fly_to_point") == 1; }, kTestWait));
  // Checked without a wait, since the preset has to be set before the fly-to is sent. It is
  // lowered from 80 to the current elevation, 30.
  EXPECT_EQ(presets(), std::vector<double>{30.0});
  EXPECT_EQ(dt::ServiceCalls(*dock_, "fly_to_point")[0],
            json::parse(R"({"fly_to_id":"up","max_speed":15,"points":[{"latitude":22.5,"longitude":113.9,"height":150.0}]})"));
  ASSERT_TRUE(dt::PublishToPointProgress(*dock_, "fly_to_point_progress", "up", "task_finish").has_value());
  EXPECT_EQ(ok.Final().Status, types::CallableStatusSuccess);
  // The old preset is written back before the final response, so this needs no wait either.
  EXPECT_EQ(presets(), (std::vector<double>{30.0, 80.0}));
  ASSERT_TRUE(Eventually([&] { return !ReceivedOn("flight/flyTo/progress").empty(); }, kTestWait));
  // The topic has no name of its own for task_finish and shows it as unknown, while the call takes
  // the same status as success.
  EXPECT_EQ(ReceivedOn("flight/flyTo/progress").back()["status"], "unknown (task_finish)");
  EXPECT_EQ(ReceivedOn("flight/flyTo/progress").back()["waypointList"], json::array());

  // Each case fails for one reason: a target without an id, an id without a target, and a speed
  // that is not a whole number. The messages are compared as prefixes.
  for (const auto& [payload, msg] : std::vector<std::pair<std::string, std::string>>{
           {R"({"latitude":1,"longitude":2})", "failed to fly to; err: invalid fly-to params: empty fly-to id"},
           {R"({"flyToId":"x"})", "failed to fly to; err: invalid fly-to params: empty target point"},
           {R"({"flyToId":"x","maxSpeed":1.5,"height":40})",
            "failed to parse request; err: failed to unmarshal request: "}}) {
    auto bad = CallFinal("flight/flyTo/do", payload);
    EXPECT_EQ(bad.Status, types::CallableStatusFailed);
    EXPECT_EQ(bad.Msg.rfind(msg, 0), 0u) << bad.Msg;
  }
  // Still the one request of the first flight: none of the bad calls reached the dock.
  EXPECT_EQ(Calls("fly_to_point"), 1u);

  auto cancelled = Start("flight/flyTo/do", R"({"flyToId":"up2","height":50})");
  ASSERT_TRUE(Eventually([&] { return Calls("fly_to_point") == 2; }, kTestWait));
  ASSERT_TRUE(Eventually([&] { return cancelled.call.queue->size() > 0; }, kTestWait));
  cancelled.call.end();
  ASSERT_TRUE(Eventually([&] { return Calls("fly_to_point_stop") == 1; }, kTestWait));
  // Here the restore is awaited, unlike after the success: the call has been ended, so no final
  // response marks the moment when the preset is back.
  ASSERT_TRUE(Eventually([&] { return presets().size() == 4; }, kTestWait));
  EXPECT_EQ(presets(), (std::vector<double>{30.0, 80.0, 30.0, 80.0}));
}

TEST_F(DjiFlightEndToEnd, ReturnToHomeByStatesAndNotifications) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // Mode code 3 is published as state 4. Waiting for it makes sure the agent knows the aircraft is
  // not at rest before the return is asked for.
  ASSERT_NO_FATAL_FAILURE(ReportUntil({{"mode_code", 3}}, "flight/aircraftState", 4));

  // The payload is not valid JSON, and the call still works: the service does not read it.
  auto home = Start("flight/returnToHome", "ignored");
  ASSERT_TRUE(Eventually([&] { return Calls("return_home") == 1; }, kTestWait));
  // The codes pass through automatic return and landing to 0, the state that ends the call with
  // success. They are sent only after the request has reached the dock.
  for (int code : {9, 10, 0}) {
    ASSERT_TRUE(dock_->PublishAircraftOsd({{"mode_code", code}}).has_value());
  }
  auto done = home.Final();
  EXPECT_EQ(done.Status, types::CallableStatusSuccess) << done.Msg;
  // The progress messages: the description, the dots, then the last state.
  bool shown = false;
  for (const auto& m : home.messages) {
    // One matching message is enough, with either state and up to three dots, because which states
    // are caught in a message depends on timing.
    shown = shown || std::regex_match(m, std::regex("return to home\\.{0,3}\nstate: automatic (return|landing)"));
  }
  EXPECT_TRUE(shown) << ::testing::PrintToString(home.messages);

  // The last reported state is still 0 from the return before. This call must not take it for its
  // own landing, but wait for new reports.
  auto forced = Start("flight/returnToHome", "");
  ASSERT_TRUE(Eventually([&] { return Calls("return_home") == 2; }, kTestWait));
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"mode_code", 11}}).has_value());
  EXPECT_EQ(forced.Final().Msg,
            "failed to return to home; err: unexpected aircraft state while returning to home; state: forced landing");

  auto cancelled = Start("flight/returnToHome", "");
  ASSERT_TRUE(Eventually([&] { return Calls("return_home") == 3; }, kTestWait));
  ASSERT_TRUE(Eventually([&] { return cancelled.call.queue->size() > 0; }, kTestWait));
  cancelled.call.end();
  ASSERT_TRUE(Eventually([&] { return Calls("return_home_cancel") == 1; }, kTestWait));

  auto obstacle = Start("flight/returnToHome", "");
  ASSERT_TRUE(Eventually([&] { return Calls("return_home") == 4; }, kTestWait));
  // No aircraft report is sent in this part, so it is the notification alone that ends the call.
  ASSERT_TRUE(dt::PublishExitHoming(*dock_, 1, 5).has_value());
  EXPECT_EQ(obstacle.Final().Msg, "failed to return to home; err: an obstacle is too close");

  // A long return: 400 s of state reports and no exit notification.
  ScopedManualClock clock;
  auto lng = Start("flight/returnToHome", "");
  ASSERT_TRUE(Eventually([&] { return Calls("return_home") == 5; }, kTestWait));
  for (int i = 0; i < 8; ++i) {
    // The same state is reported every round, so a new arrival can be told only by the number of
    // values, taken before publishing.
    const std::size_t before = ReceivedOn("flight/aircraftState").size();
    ASSERT_TRUE(dock_->PublishAircraftOsd({{"mode_code", 9}}).has_value());
    ASSERT_TRUE(Eventually([&] { return ReceivedOn("flight/aircraftState").size() > before; }, kTestWait));
    // Eight rounds of 50 s make the 400 s. The clock moves only after the round's report has come
    // through, so the return is never without a fresh state for longer than one step.
    clock.Advance(50s);
  }
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"mode_code", 0}}).has_value());
  auto landed = lng.Final();
  EXPECT_EQ(landed.Status, types::CallableStatusSuccess) << landed.Msg << " (still running after 400 s)";
}

TEST_F(DjiFlightEndToEnd, TheDistanceLimitIsKeptOffAndTheServicePushesAtOnce) {
  // With limitDistance false the agent answers a report of state 1 by writing state 0 to the
  // aircraft. The manual clock below keeps the pause between two such writes under the test's
  // control.
  ASSERT_NO_FATAL_FAILURE(Run({{"limitDistance", false}}));
  ScopedManualClock clock;
  auto sets = [&] { return dt::PropertySets(*dock_); };
  ASSERT_TRUE(testutil::RepeatUntilSeen(
      [&] { (void)dock_->PublishAircraftOsd({{"distance_limit_status", {{"state", 1}}}}); },
      [&] { return !sets().empty(); }, kTestWait));
  EXPECT_EQ(sets()[0], json({{"distance_limit_status", {{"state", 0}}}}));
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"distance_limit_status", {{"state", 1}}}}).has_value());
  // The 500 ms are real time while the manual clock stands still, so the pause cannot run out
  // during this check, however slow the machine is.
  EXPECT_FALSE(Eventually([&] { return sets().size() > 1; }, 500ms)) << "backing off";
  clock.Advance(5s);
  // The advance alone is not relied on for a write; a new report that the limit is on follows it.
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"distance_limit_status", {{"state", 1}}}}).has_value());
  ASSERT_TRUE(Eventually([&] { return sets().size() == 2; }, kTestWait));

  auto on = CallFinal("flight/distanceLimit/horizontal/on", "");
  EXPECT_EQ(on.Status, types::CallableStatusSuccess) << on.Msg;
  // The service writes at once: the clock has not moved since the agent's last write, so the pause
  // that held back the second report does not apply to it.
  EXPECT_EQ(sets().size(), 3u);
  EXPECT_EQ(sets().back(), json({{"distance_limit_status", {{"state", 1}}}}));
}

}  // namespace
}  // namespace tarvo::dji_e2e::flight_e2e
