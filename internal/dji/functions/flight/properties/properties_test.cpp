// The 48 aircraft properties on a real router over a socket without a
// broker: every topic of a full report, the readings dropped silently and
// those logged, the device each value comes from, the writes from the
// setters and the services, the echo and the subscriptions.
#include "internal/dji/functions/flight/properties/properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/socket_rig_test_util.h"

namespace tarvo::dji::flight::properties {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
namespace tt = tarvo::types;

json AircraftReport() {
  return json::parse(R"({
    "total_flight_time": 3600, "total_flight_distance": 1234.5, "total_flight_sorties": 12, "activation_time": 1700000000,
    "mode_code": 9, "mode_code_reason": 5,
    "low_battery_warning_threshold": 20, "serious_low_battery_warning_threshold": 10,
    "battery": {"capacity_percent": 80, "remain_flight_time": 1500, "return_home_power": 25, "landing_power": 15},
    "control_source": "a", "gear": 6,
    "home_latitude": 22.5, "home_longitude": 113.9,
    "distance_limit_status": {"distance_limit": 2000, "state": 1, "is_near_distance_limit": 0},
    "height_limit": 500, "is_near_height_limit": 1,
    "obstacle_avoidance": {"horizon": 1, "upside": 0, "downside": 1},
    "rc_lost_action": 2, "commander_mode_lost_action": 1,
    "current_rth_mode": 1, "rth_altitude": 120,
    "current_commander_flight_mode": 0, "commander_flight_height": 80.5,
    "position_state": {"is_fixed": 2, "quality": 10, "gps_number": 18, "rtk_number": 30},
    "latitude": 22.6, "longitude": 113.8, "height": 150.25,
    "attitude_head": 90.5, "attitude_pitch": -2, "attitude_roll": 1.5,
    "horizontal_speed": 8.5, "vertical_speed": -1,
    "home_distance": 300.5, "elevation": 60,
    "night_lights_state": 1
  })");
}

json DockReport() {
  return json::parse(R"({
    "flighttask_step_code": 5,
    "wireless_link": {"sdr_freq_band": 2.4, "sdr_link_state": 1, "sdr_quality": 5},
    "country": "CH", "rid_state": true,
    "alternate_land_point": {"latitude": 22.4, "longitude": 113.7, "height": 50, "is_configured": 1,
                             "safe_land_height": 30.5}
  })");
}

struct Fixture : testing::PropertiesRig<Properties> {
  Fixture() { props = New(cmpt->GetLogger("flight"), cmpt, router, "flight"); }
  void Start() { RunUntilDefined(&Properties::StartProperties, "flight/strobe/isOn"); }
};

TEST(FlightProperties, FullReportsFillEveryTopic) {
  Fixture f;
  f.Start();
  f.Aircraft(AircraftReport());
  f.Dock(DockReport());
  struct Row {
    const char* topic;
    const char* value;
  };
  const std::vector<Row> rows = {
      {"flight/stats/duration", "3600"},
      {"flight/stats/distance", "1234.5"},
      {"flight/stats/count", "12"},
      {"flight/stats/activationTime", "1700000000"},
      {"flight/aircraftState", "10"},
      {"flight/aircraftState/desc", R"("automatic return")"},
      {"flight/aircraftState/reason", "5"},
      {"flight/aircraftState/reason/desc", R"x("app request (taking off, returning to home, landing)")x"},
      {"flight/taskState", "6"},
      {"flight/taskState/desc", R"("idle")"},
      {"flight/battery/alertThreshold/low", "20"},
      {"flight/battery/alertThreshold/critical", "10"},
      {"flight/battery/totalPower", "80"},
      {"flight/battery/flightTime", "1500"},
      {"flight/battery/rthPower", "25"},
      {"flight/battery/landingPower", "15"},
      {"flight/radio/band", "2.4"},
      {"flight/radio/isConnected", "true"},
      {"flight/radio/quality", "6"},
      {"flight/radio/quality/desc", R"("excellent")"},
      {"flight/controlSource", "1"},
      {"flight/controlSource/desc", R"("dock")"},
      {"flight/countryCode", R"("CH")"},
      {"flight/ridIsNormal", "true"},
      {"flight/gear", "7"},
      {"flight/gear/desc", R"("F")"},
      {"flight/home", R"({"latitude":22.5,"longitude":113.9})"},
      {"flight/homeAlt", R"({"latitude":22.4,"longitude":113.7,"altitude":50.0})"},
      {"flight/homeAlt/isSet", "true"},
      {"flight/homeAlt/safeLandHeight", "30.5"},
      {"flight/distanceLimit/horizontal", "2000"},
      {"flight/distanceLimit/horizontal/isOn", "true"},
      {"flight/distanceLimit/horizontal/isNear", "false"},
      {"flight/distanceLimit/vertical", "500"},
      {"flight/distanceLimit/vertical/isNear", "true"},
      {"flight/obstacleAvoidance/horizon/isOn", "true"},
      {"flight/obstacleAvoidance/upside/isOn", "false"},
      {"flight/obstacleAvoidance/downside/isOn", "true"},
      {"flight/rcLost/action", "3"},
      {"flight/rcLost/action/desc", R"("return to home")"},
      {"flight/rcLost/strategy", "2"},
      {"flight/rcLost/strategy/desc", R"("exit")"},
      {"flight/rthHeight/mode", "2"},
      {"flight/rthHeight/mode/desc", R"("preset height")"},
      {"flight/rthHeight/preset", "120"},
      {"flight/flyToHeight/mode", "1"},
      {"flight/flyToHeight/mode/desc", R"("optimal height")"},
      {"flight/flyToHeight/preset", "80.5"},
      {"flight/localization/fixing", "3"},
      {"flight/localization/fixing/desc", R"("fixed")"},
      {"flight/localization/quality", "6"},
      {"flight/localization/quality/desc", R"("excellent")"},
      {"flight/localization/isRtkFixed", "true"},
      {"flight/localization/gpsNum", "18"},
      {"flight/localization/rtkNum", "30"},
      {"flight/position", R"({"latitude":22.6,"longitude":113.8,"altitude":150.25})"},
      {"flight/orientation", R"({"yaw":90.5,"pitch":-2.0,"roll":1.5})"},
      {"flight/heading", "90.5"},
      {"flight/speed", R"({"horizontal":8.5,"vertical":-1.0})"},
      {"flight/distance", R"({"horizontal":300.5,"vertical":60.0})"},
      {"flight/strobe/isOn", "true"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(Eventually([&] { return !f.On(row.topic).empty(); })) << row.topic;
    EXPECT_EQ(f.On(row.topic).back(), row.value) << row.topic;
  }
  EXPECT_EQ(f.props->AircraftState(), AircraftState::kAutomaticReturn);
  EXPECT_EQ(f.props->ControlSource(), ControlSource::kDock);
  EXPECT_EQ(f.props->Distance(), (properties::Distance{.Horizontal = 300.5, .Vertical = 60}));
  EXPECT_EQ(f.props->DistanceLimitHorizontal(), 2000.0);
  EXPECT_EQ(f.props->FlyToHeightPreset(), 80.5);
  EXPECT_EQ(f.props->LocalizationQuality(), system::LocalizationQuality::kExcellent);
  EXPECT_EQ(f.props->HomeAltSafeLandHeight(), 30.5);
  EXPECT_EQ(f.cmpt->Logged("failed to ingest data"), 0u);

  auto names = f.cmpt->ServiceNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "flight/distanceLimit/horizontal/reset", "flight/distanceLimit/horizontal/set",
                       "flight/distanceLimit/vertical/reset", "flight/distanceLimit/vertical/set",
                       "flight/flyToHeight/preset/set", "flight/obstacleAvoidance/downside/off",
                       "flight/obstacleAvoidance/downside/on", "flight/obstacleAvoidance/horizon/off",
                       "flight/obstacleAvoidance/horizon/on", "flight/obstacleAvoidance/upside/off",
                       "flight/obstacleAvoidance/upside/on", "flight/rcLost/action/set", "flight/rcLost/strategy/set",
                       "flight/rthHeight/preset/reset", "flight/rthHeight/preset/set", "flight/strobe/off",
                       "flight/strobe/on"}));
}

TEST(FlightProperties, ReadingsOfTheWrongKindOrDeviceChangeNothing) {
  Fixture f;
  f.Start();
  f.Aircraft({{"height_limit", 300}, {"mode_code", 0}, {"latitude", 1}, {"longitude", 2}, {"height", 3}});
  ASSERT_TRUE(Eventually([&] {
    return f.props->DistanceLimitVertical() == 300 && f.props->Position().Altitude == 3 &&
           f.props->AircraftState() == AircraftState::kStandby;
  }));

  // Silent: the unknown number, a position without its height, the other
  // device's fields.
  f.Aircraft({{"height_limit", 65535}, {"gear", 65535}, {"latitude", 5}, {"longitude", 6},
              {"wireless_link", {{"sdr_quality", 3}}}});
  f.Dock({{"mode_code", 4}, {"elevation", 10}, {"home_distance", 10}});
  f.DockState({{"mode_code", 4}});
  // Logged: a text that is no number, a code outside its table.
  f.Aircraft({{"total_flight_sorties", "x"}, {"mode_code", 21}});
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("failed to ingest data") == 2; }));
  // Markers read after all of the above, in each property's own order: what
  // each topic published shows that the readings between changed nothing.
  f.Aircraft({{"total_flight_time", 12.9}, {"total_flight_sorties", "42"}, {"height_limit", 301}, {"gear", 1},
              {"mode_code", 3}, {"latitude", 7}, {"longitude", 8}, {"height", 9}, {"elevation", 1},
              {"home_distance", 2}});
  f.Dock({{"wireless_link", {{"sdr_quality", 1}}}});
  ASSERT_TRUE(Eventually([&] {
    return f.On("flight/stats/count").size() == 1 && f.On("flight/stats/duration").size() == 1 &&
           f.On("flight/distanceLimit/vertical").size() == 2 && f.On("flight/gear").size() == 1 &&
           f.On("flight/aircraftState").size() == 2 && f.On("flight/position").size() == 2 &&
           f.On("flight/distance").size() == 1 && f.On("flight/radio/quality").size() == 1;
  }));
  EXPECT_EQ(f.On("flight/stats/duration"), std::vector<std::string>{"12"});
  EXPECT_EQ(f.On("flight/stats/count"), std::vector<std::string>{"42"});
  EXPECT_EQ(f.On("flight/distanceLimit/vertical"), (std::vector<std::string>{"300", "301"})) << "65535 is silent";
  EXPECT_EQ(f.On("flight/gear"), std::vector<std::string>{"2"});
  EXPECT_EQ(f.On("flight/aircraftState"), (std::vector<std::string>{"1", "4"}))
      << "the dock's mode code and 21 change nothing";
  EXPECT_EQ(f.On("flight/position").front(), R"({"latitude":1.0,"longitude":2.0,"altitude":3.0})")
      << "a position without its height is no position";
  EXPECT_EQ(f.On("flight/distance"), std::vector<std::string>{R"({"horizontal":2.0,"vertical":1.0})"});
  EXPECT_EQ(f.On("flight/radio/quality"), std::vector<std::string>{"2"}) << "the aircraft's radio fields are not read";
  EXPECT_EQ(f.cmpt->Logged("failed to ingest data"), 2u);
}

TEST(FlightProperties, WritesGoToTheAircraftInItsCodes) {
  Fixture f;
  f.Start();
  // The aircraft is known once it reported.
  f.Aircraft({{"gear", 1}});
  ASSERT_TRUE(Eventually([&] { return f.props->Gear() == Gear{2}; }));

  struct Row {
    const char* service;
    const char* payload;
    json written;
  };
  const std::vector<Row> rows = {
      {"flight/flyToHeight/preset/set", "150.5", {{"commander_flight_height", 150.5}}},
      {"flight/rcLost/action/set", "3", {{"rc_lost_action", 2}}},
      {"flight/rcLost/strategy/set", "1", {{"commander_mode_lost_action", 0}}},
      {"flight/distanceLimit/horizontal/set", "150", {{"distance_limit_status", {{"distance_limit", 150}}}}},
      {"flight/distanceLimit/vertical/reset", "", {{"height_limit", 100}}},
      {"flight/rthHeight/preset/reset", "", {{"rth_altitude", 60}}},
      {"flight/obstacleAvoidance/upside/on", "", {{"obstacle_avoidance", {{"upside", 1}}}}},
      {"flight/strobe/off", "", {{"night_lights_state", 0}}},
  };
  for (const auto& row : rows) {
    json set;
    std::jthread dock([&] { set = f.AnswerSet(0); });
    auto r = f.cmpt->Call(row.service, row.payload);
    dock.join();
    EXPECT_EQ(r.Status, tt::CallableStatusSuccess) << row.service << ": " << r.Msg;
    EXPECT_EQ(set, row.written) << row.service;
  }
  EXPECT_EQ(f.props->FlyToHeightPreset(), 150.5);
  EXPECT_EQ(f.props->RcLostExitAction(), RcLostExitAction::kReturnToHome);
  EXPECT_EQ(f.props->DistanceLimitVertical(), 100.0);

  // Refused before anything is sent.
  struct Bad {
    const char* service;
    const char* payload;
    const char* msg;
  };
  for (const Bad& bad : std::vector<Bad>{
           {"flight/distanceLimit/horizontal/set", "150.5", "failed to parse request; err: value does not decode"},
           {"flight/rcLost/action/set", "0", "failed to set; err: enum value out of bound"},
           {"flight/rthHeight/preset/set", "", "failed to parse request; err: empty payload"}}) {
    auto r = f.cmpt->Call(bad.service, bad.payload);
    EXPECT_EQ(r.Status, tt::CallableStatusFailed) << bad.service;
    EXPECT_EQ(r.Msg.rfind(bad.msg, 0), 0u) << bad.service << ": " << r.Msg;
  }
  EXPECT_EQ(f.socket.Pending(), 0u);
  EXPECT_EQ(f.props->DistanceLimitHorizontal(), 150.0);

  // The setters: a whole real goes out as a whole number; a refusal keeps
  // the value.
  json set;
  std::jthread dock([&] { set = f.AnswerSet(0); });
  ASSERT_TRUE(f.props->SetDistanceLimitHorizontal(Context::Background(), 300).has_value());
  dock.join();
  EXPECT_EQ(set, json({{"distance_limit_status", {{"distance_limit", 300}}}}));
  EXPECT_EQ(f.props->DistanceLimitHorizontal(), 300.0);
  dock = std::jthread([&] { set = f.AnswerSet(1); });
  auto refused = f.props->SetDistanceLimitHorizontalIsOn(Context::Background(), true);
  dock.join();
  EXPECT_EQ(set, json({{"distance_limit_status", {{"state", 1}}}}));
  EXPECT_FALSE(refused.has_value());
  EXPECT_FALSE(f.props->DistanceLimitHorizontalIsOn());
}

TEST(FlightProperties, EchoesResendOnlyOnceAValueIsKnown) {
  Fixture f;
  f.Start();
  f.clock.Advance(3s);
  EXPECT_TRUE(f.On("flight/home").empty()) << "nothing before a first value";
  EXPECT_EQ(f.props->Home(), properties::Home{});
  f.Aircraft({{"home_latitude", 1.5}, {"home_longitude", 2.5}, {"total_flight_sorties", 3}});
  ASSERT_TRUE(Eventually([&] { return f.On("flight/home").size() == 1 && f.props->StatsCount() == 3; }));
  f.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.On("flight/home").size() == 2; }));
  f.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.On("flight/home").size() == 3; }));
  EXPECT_EQ(f.On("flight/home").back(), R"({"latitude":1.5,"longitude":2.5})");
  EXPECT_EQ(f.On("flight/stats/count").size(), 1u) << "not an echoed value";
}

TEST(FlightProperties, AStateSubscriptionHearsOnlyLaterStates) {
  Fixture f;
  f.Start();
  f.Aircraft({{"mode_code", 0}});
  ASSERT_TRUE(Eventually([&] { return !f.On("flight/aircraftState/desc").empty(); }));
  struct Heard {
    core::Mutex mu;
    std::vector<AircraftState> states TARVO_GUARDED_BY(mu);
  };
  auto heard = std::make_shared<Heard>();
  ASSERT_TRUE(f.props
                  ->AircraftStateSubscribe("rth",
                                           [heard](AircraftState s) {
                                             const core::MutexLock lock(heard->mu);
                                             heard->states.push_back(s);
                                           })
                  .has_value());
  auto again = f.props->AircraftStateSubscribe("rth", [](AircraftState) {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().what(), "a callback already exists with this ID");
  for (int code : {9, 10, 0}) {
    f.Aircraft({{"mode_code", code}});
  }
  ASSERT_TRUE(Eventually([&] {
    const core::MutexLock lock(heard->mu);
    return heard->states.size() == 3;
  }));
  {
    const core::MutexLock lock(heard->mu);
    EXPECT_EQ(heard->states, (std::vector<AircraftState>{AircraftState::kAutomaticReturn,
                                                         AircraftState::kAutomaticLanding, AircraftState::kStandby}))
        << "in the order reported";
  }
  ASSERT_TRUE(f.props->AircraftStateUnsubscribe("rth").has_value());
  EXPECT_EQ(f.props->AircraftStateUnsubscribe("rth").error().what(), "no callback found with this ID");
}

}  // namespace
}  // namespace tarvo::dji::flight::properties
