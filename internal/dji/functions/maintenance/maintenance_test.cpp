// The maintenance records and the battery maintenance readings: the code
// table and the record parsers on their own, then the manager on a real
// router over a socket without a broker.
#include "internal/dji/functions/maintenance/maintenance.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/task.h"
#include "internal/dji/shared/socket_rig_test_util.h"

namespace tarvo::dji::maintenance::test {
namespace {

using nlohmann::json;
using property::Value;
using tarvo::testing::Eventually;

TEST(MaintenanceType, CodesTextsAndTheJsonObject) {
  struct Case {
    Type type;
    std::int64_t code;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{Type::kUnknown, -1, "unknown"},
                                         {Type::kNone, 0, "no maintenance"},
                                         {Type::kDockBasic, 17, "dock basic maintenance"},
                                         {Type::kDockDeep, 18, "dock deep maintenance"},
                                         {Type::kAircraftBasic, 1, "aircraft basic maintenance"},
                                         {Type::kAircraftRoutine, 2, "aircraft routine maintenance"},
                                         {Type::kAircraftDeep, 3, "aircraft deep maintenance"},
                                         {static_cast<Type>(7), -1, "unknown"},
                                         {static_cast<Type>(-2), -1, "unknown"}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(Code(c.type), c.code);
    EXPECT_EQ(Description(c.type), c.text);
    EXPECT_EQ(json(c.type), (json{{"code", c.code}, {"description", c.text}}));
    if (c.code >= 0) {
      EXPECT_EQ(TypeFromCode(c.code), c.type) << "the code maps back";
    }
  }
  // An unlisted code is lost: it reads as unknown and is written back as -1.
  for (std::int64_t code : {-1, 4, 5, 16, 19, 65535}) {
    EXPECT_EQ(TypeFromCode(code), Type::kUnknown) << code;
  }
}

json DockElement() {
  return {{"state", 0}, {"last_maintain_type", 17}, {"last_maintain_time", 300}, {"last_maintain_work_sorties", 12}};
}
json AircraftElement() {
  return {{"state", 1},
          {"last_maintain_type", 3},
          {"last_maintain_time", 300},
          {"last_maintain_flight_sorties", 4},
          {"last_maintain_flight_time", 90}};
}
json With(json element, const std::string& key, json value) {
  element[key] = std::move(value);
  return element;
}
json Without(json element, const std::string& key) {
  element.erase(key);
  return element;
}

// What a parse gives: the record, or the kind of error and part of its text.
struct ParseCase {
  const char* name;
  json element;
  std::optional<Dock> dock;
  const ErrorKind* kind = nullptr;
  const char* text = "";
};

TEST(MaintenanceParse, ADockRecordReadsItsKeysInOrderAndTheFirstFailureWins) {
  const Dock base{.Type = Type::kDockBasic, .IsInProgress = false, .Time = 300, .OpsCount = 12};
  auto dock = [&](auto change) {
    Dock d = base;
    change(d);
    return d;
  };
  const std::vector<ParseCase> cases = {
      {"the example record", DockElement(), base},
      {"an aircraft code in a dock record", With(DockElement(), "last_maintain_type", 1),
       dock([](Dock& d) { d.Type = Type::kAircraftBasic; })},
      {"an unlisted code", With(DockElement(), "last_maintain_type", 5),
       dock([](Dock& d) { d.Type = Type::kUnknown; })},
      {"state 2 is in progress", With(DockElement(), "state", 2), dock([](Dock& d) { d.IsInProgress = true; })},
      {"state true", With(DockElement(), "state", true), dock([](Dock& d) { d.IsInProgress = true; })},
      {"state false", With(DockElement(), "state", false), base},
      {"a real is truncated", With(DockElement(), "last_maintain_time", 12.9), dock([](Dock& d) { d.Time = 12; })},
      {"towards zero", With(DockElement(), "last_maintain_time", -3.5), dock([](Dock& d) { d.Time = -3; })},
      {"a decimal text", With(DockElement(), "last_maintain_time", "120"), dock([](Dock& d) { d.Time = 120; })},
      {"65535 as a text is a number", With(DockElement(), "last_maintain_time", "65535"),
       dock([](Dock& d) { d.Time = 65535; })},
      {"int64 beyond 32 bits", With(DockElement(), "last_maintain_work_sorties", 5000000000LL),
       dock([](Dock& d) { d.OpsCount = 5000000000LL; })},
      {"65535 as a number is unknown", With(DockElement(), "last_maintain_time", 65535), std::nullopt,
       &property::ErrValueUnknown},
      {"a text with a letter", With(DockElement(), "last_maintain_time", "12a"), std::nullopt,
       &property::ErrTypeConversion, "\"12a\": invalid syntax: type conversion failed"},
      {"a missing key", Without(DockElement(), "last_maintain_work_sorties"), std::nullopt,
       &property::ErrTypeConversion},
      {"null", With(DockElement(), "state", nullptr), std::nullopt, &property::ErrTypeConversion},
      {"an object", With(DockElement(), "state", json::object()), std::nullopt, &property::ErrTypeConversion},
      {"an array", With(DockElement(), "state", json::array()), std::nullopt, &property::ErrTypeConversion},
      // "state" is read before "last_maintain_time", and the type before both.
      {"a missing state before an unknown time", With(Without(DockElement(), "state"), "last_maintain_time", 65535),
       std::nullopt, &property::ErrTypeConversion},
      {"an unknown type before a missing state", With(Without(DockElement(), "state"), "last_maintain_type", 65535),
       std::nullopt, &property::ErrValueUnknown},
      {"not an object", json::array({DockElement()}), std::nullopt, &property::ErrTypeConversion},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDock(c.element);
    if (c.dock) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, *c.dock);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(*c.kind)) << got.error().what();
      EXPECT_NE(got.error().what().find(c.text), std::string::npos) << got.error().what();
    }
  }
}

TEST(MaintenanceParse, AnAircraftRecordNeedsItsFlightCounters) {
  auto got = ParseAircraft(AircraftElement());
  ASSERT_TRUE(got.has_value()) << got.error().what();
  EXPECT_EQ(*got, (Aircraft{.Type = Type::kAircraftDeep, .IsInProgress = true, .Time = 300, .FlightCount = 4,
                            .FlightTime = 90}));
  EXPECT_EQ(json(*got), json::parse(R"({"type":{"code":3,"description":"aircraft deep maintenance"},
      "isInProgress":true,"time":300,"flightCount":4,"flightTime":90})"));
  // A dock code in an aircraft record.
  EXPECT_EQ(ParseAircraft(With(AircraftElement(), "last_maintain_type", 17))->Type, Type::kDockBasic);
  // The dock's element lacks the aircraft's counters.
  for (const json& element : {DockElement(), Without(AircraftElement(), "last_maintain_flight_time")}) {
    auto bad = ParseAircraft(element);
    ASSERT_FALSE(bad.has_value()) << element;
    EXPECT_TRUE(bad.error().is(property::ErrTypeConversion)) << bad.error().what();
  }
  auto unknown = ParseAircraft(With(AircraftElement(), "last_maintain_flight_sorties", 65535.0));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is(property::ErrValueUnknown));
}

TEST(MaintenanceBattery, TheTableAndTheTexts) {
  EXPECT_EQ(batteryStateEnums, (property::IntEnumTable<BatteryState>{{0, BatteryState::kNoMaintenance},
                                                                     {1, BatteryState::kNeedMaintenance},
                                                                     {2, BatteryState::kUnderMaintenance}}));
  struct Case {
    BatteryState state;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{BatteryState::kUnknown, "unknown"},
                                         {BatteryState::kNoMaintenance, "no maintenance"},
                                         {BatteryState::kNeedMaintenance, "need maintenance"},
                                         {BatteryState::kUnderMaintenance, "under maintenance"},
                                         {static_cast<BatteryState>(4), "unknown"}}) {
    auto text = BatteryStateDescription(Value::Of(c.state));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->Get<std::string>(), c.text);
  }
  auto other = BatteryStateDescription(Value::Of(std::int64_t{1}));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is(property::ErrTypeConversion));
}

const std::vector<std::string> kTopics = {"maintenance/dock", "maintenance/aircraft", "maintenance/battery/state",
                                          "maintenance/battery/state/desc", "maintenance/battery/duration"};

struct Fixture : testing::SocketRig {
  Fixture() { manager = New(cmpt, router); }
  ~Fixture() { tasks.stop(); }
  void Start() {
    tasks.spawn([m = manager, this](const Context& c) { status = m->Start(c); });
    ASSERT_TRUE(Eventually([&] { return Has("define maintenance/battery/duration"); }));
  }
  std::vector<json> On(const std::string& topic) {
    std::vector<json> out;
    for (const std::string& v : Texts(topic)) {
      out.push_back(json::parse(v));
    }
    return out;
  }
  // The values sent on the topic as the telemetry layer encodes them: the
  // record lists as ordered objects, the other values as trees.
  std::vector<std::string> Texts(const std::string& topic) { return SocketRig::On(topic); }
  // Waits until the topic has had n values.
  bool Sees(const std::string& topic, std::size_t n) {
    return Eventually([&] { return On(topic).size() == n; });
  }

  std::shared_ptr<Manager> manager;
  std::optional<Status> status;
  TaskGroup tasks{Context::Background()};
};

json Records(std::vector<json> elements) {
  return {{"maintain_status", {{"maintain_status_array", std::move(elements)}}}};
}

TEST(MaintenanceManager, ARecordListIsSentWholeOrNotAtAll) {
  Fixture f;
  f.Start();

  f.Dock(Records({DockElement()}));
  ASSERT_TRUE(f.Sees("maintenance/dock", 1));
  // The keys in the records' order.
  EXPECT_EQ(f.Texts("maintenance/dock")[0],
            R"([{"type":{"code":17,"description":"dock basic maintenance"},"isInProgress":false,"time":300,)"
            R"("opsCount":12}])");
  const std::vector<maintenance::Dock> first = {
      {.Type = Type::kDockBasic, .IsInProgress = false, .Time = 300, .OpsCount = 12}};
  EXPECT_EQ(f.manager->Dock(), first);

  // The dock's element in an aircraft message lacks the flight counters.
  f.Aircraft(Records({DockElement()}));
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("failed to ingest data") == 1; }));
  f.Aircraft(Records({With(With(DockElement(), "last_maintain_flight_sorties", 4), "last_maintain_flight_time", 90)}));
  ASSERT_TRUE(f.Sees("maintenance/aircraft", 1));
  EXPECT_EQ(f.On("maintenance/aircraft")[0][0]["flightCount"], 4);
  EXPECT_EQ(f.On("maintenance/aircraft")[0][0]["flightTime"], 90);
  const std::string aircraft = f.Texts("maintenance/aircraft")[0];
  EXPECT_NE(aircraft.find(R"("isInProgress":false,"time":300,"flightCount":4,"flightTime":90})"), std::string::npos)
      << aircraft;
  EXPECT_EQ(f.manager->Aircraft().size(), 1u);

  // One bad element withholds the list; 65535 does so silently, a bad one
  // is logged. The next good list shows each was taken in turn.
  f.Dock(Records({DockElement(), DockElement(), Without(DockElement(), "state")}));
  f.Dock(Records({With(DockElement(), "last_maintain_time", 65535)}));
  f.Dock(Records({With(DockElement(), "last_maintain_time", "1x0")}));
  f.Dock({{"maintain_status", {{"maintain_status_array", json::array({1})}}}});  // an element that is no object
  f.Dock({{"maintain_status", {{"maintain_status_array", 3}}}});
  f.Dock({{"humidity", 40}});  // no key: silent
  EXPECT_EQ(f.manager->Dock(), first);
  f.Dock(Records({}));
  ASSERT_TRUE(f.Sees("maintenance/dock", 2));
  EXPECT_EQ(f.On("maintenance/dock")[1], nullptr) << "an empty list is sent as null";
  EXPECT_TRUE(f.manager->Dock().empty());
  EXPECT_EQ(f.cmpt->Logged("failed to ingest data"), 5u);
  EXPECT_TRUE(f.On("maintenance/aircraft").size() == 1) << "the dock's lists never reach the aircraft's topic";

  // A dock state message is read too, and a repeat is sent again.
  f.DockState(Records({DockElement()}));
  f.DockState(Records({DockElement()}));
  ASSERT_TRUE(f.Sees("maintenance/dock", 4));
  EXPECT_EQ(f.On("maintenance/dock")[2], f.On("maintenance/dock")[3]);
}

TEST(MaintenanceManager, BatteryReadingsFollowTheDockOnly) {
  Fixture f;
  EXPECT_EQ(f.manager->BatteryState(), BatteryState::kUnknown);
  EXPECT_EQ(f.manager->BatteryDuration(), 0);
  EXPECT_TRUE(f.manager->Dock().empty());
  EXPECT_TRUE(f.manager->Aircraft().empty());
  f.Start();
  auto info = [](json fields) { return json{{"drone_battery_maintenance_info", std::move(fields)}}; };

  struct Case {
    json state;
    std::optional<int> sent;
    const char* text;
    std::size_t logged;  // "failed to ingest data" lines so far
  };
  std::size_t sent = 0;
  for (const Case& c : std::vector<Case>{{0, 1, "no maintenance", 0},
                                         {2, 3, "under maintenance", 0},
                                         {2, 3, "under maintenance", 0},
                                         {3, std::nullopt, "", 1},
                                         {65535, std::nullopt, "", 1},
                                         {"x", std::nullopt, "", 2},
                                         {"1", 2, "need maintenance", 2}}) {
    SCOPED_TRACE(c.state.dump());
    f.Dock(info({{"maintenance_state", c.state}}));
    if (c.sent) {
      ++sent;
      ASSERT_TRUE(f.Sees("maintenance/battery/state/desc", sent));
      EXPECT_EQ(f.On("maintenance/battery/state").back(), *c.sent);
      EXPECT_EQ(f.On("maintenance/battery/state/desc").back(), c.text);
      EXPECT_EQ(static_cast<int>(f.manager->BatteryState()), *c.sent);
    } else if (c.logged > 0) {
      ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("failed to ingest data") == c.logged; }));
    }
  }
  EXPECT_EQ(f.On("maintenance/battery/state").size(), sent) << "refused readings sent nothing";
  EXPECT_EQ(f.cmpt->Logged("failed to ingest data"), 2u) << "65535 was silent";

  // The time left is taken as it is; the aircraft's report changes nothing.
  f.Aircraft(info({{"maintenance_state", 1}, {"maintenance_time_left", 9}}));
  f.Dock(info({{"maintenance_time_left", 7}}));
  f.Dock(info({{"maintenance_time_left", -40}}));
  ASSERT_TRUE(f.Sees("maintenance/battery/duration", 2));
  EXPECT_EQ(f.On("maintenance/battery/duration"), (std::vector<json>{7, -40}));
  EXPECT_EQ(f.manager->BatteryDuration(), -40);
  EXPECT_EQ(f.On("maintenance/battery/state").size(), sent);
  EXPECT_EQ(f.manager->BatteryState(), BatteryState::kNeedMaintenance);
}

TEST(MaintenanceManager, StartReturnsOnlyOnceEveryPropertyHasStoppedAndRemovedItsTopics) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(testing::ExpectRunDefinesThenRemoves(f, kTopics));
}

}  // namespace
}  // namespace tarvo::dji::maintenance::test
