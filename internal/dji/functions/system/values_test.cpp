// The state values' pure parts: the enumerations and their texts, the
// action codes, the models, and the readers of the values that need more
// than one key path.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/dji/functions/system/enums.h"
#include "internal/dji/functions/system/models.h"
#include "internal/dji/functions/system/readers.h"

namespace tarvo::dji::system::values_test {
namespace {

using nlohmann::json;
using property::Source;
using property::Value;

// The mapped value of every DJI value in [-1, 20] and 65535, as "dji=value"
// texts: what the table accepts and nothing else.
template <class E>
std::vector<std::string> Mapped(const property::IntEnumTable<E>& table) {
  std::vector<std::string> out;
  for (std::int64_t n : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20, 65535}) {
    if (auto it = table.find(n); it != table.end()) {
      out.push_back(std::to_string(n) + "=" + std::to_string(static_cast<std::int64_t>(it->second)));
    }
  }
  return out;
}

TEST(SystemEnums, DjiValuesMapAsTheirTablesSay) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Mapped(openCloseStateEnums), (V{"0=1", "1=2", "2=3", "3=4"}));
  // Identity tables beside the shifted ones.
  EXPECT_EQ(Mapped(chargerModeEnums), (V{"0=0", "1=1", "2=2"}));
  EXPECT_EQ(Mapped(networkModeEnums), (V{"0=0", "1=1", "2=2"}));
  EXPECT_EQ(Mapped(networkQualityEnums), (V{"0=1", "1=2", "2=3"}));
  EXPECT_EQ(Mapped(aircraftBatteryHeatStateEnums), (V{"0=1", "1=2", "2=3"}));
  EXPECT_EQ(Mapped(airconStateEnums), (V{"0=1", "1=2", "2=3", "3=4", "4=5", "5=6", "6=7", "7=8", "8=9", "9=10",
                                         "10=11", "11=12", "12=13", "13=14", "14=15", "15=16"}));
  EXPECT_EQ(Mapped(modeCodeEnums), (V{"0=1", "1=2", "2=3", "3=4", "4=5", "5=6"}));
  EXPECT_EQ(Mapped(LocalizationFixingStateEnums()), (V{"0=1", "1=2", "2=3", "3=4"}));
  // 5 and 10 are both excellent.
  EXPECT_EQ(Mapped(LocalizationQualityEnums()), (V{"0=1", "1=2", "2=3", "3=4", "4=5", "5=6", "10=6"}));
}

// The texts of 0 to the first value past the last one.
template <class E>
std::vector<std::string> Texts(Result<Value> (*describe)(const Value&), std::int64_t past) {
  std::vector<std::string> out;
  for (std::int64_t n = 0; n <= past; ++n) {
    auto text = describe(Value::Of(static_cast<E>(n)));
    out.push_back(text ? *text->template As<std::string>() : "error: " + text.error().what());
  }
  return out;
}

TEST(SystemEnums, EveryValueHasItsTextAndTheOthersReadUnknown) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Texts<OpenCloseState>(OpenCloseStateDescription, 5),
            (V{"unknown", "close", "open", "half open", "abnormal", "unknown"}));
  EXPECT_EQ(Texts<ChargerMode>(ChargerModeDescription, 3), (V{"unknown", "scheduled", "standby", "unknown"}));
  EXPECT_EQ(Texts<NetworkMode>(NetworkModeDescription, 3), (V{"unknown", "4G", "ethernet", "unknown"}));
  EXPECT_EQ(Texts<NetworkQuality>(NetworkQualityDescription, 4), (V{"unknown", "bad", "moderate", "good", "unknown"}));
  EXPECT_EQ(Texts<AircraftBatteryHeatState>(AircraftBatteryHeatStateDescription, 4),
            (V{"unknown", "battery is not in heating or insulation mode", "battery is in heating mode",
               "battery is in insulation mode", "unknown"}));
  EXPECT_EQ(Texts<AirconState>(AirconStateDescription, 17),
            (V{"unknown", "idle mode (no cooling, heating, and dehumidification)", "cooling mode", "heating mode",
               "dehumidifying mode", "exit cooling mode", "exit heating mode", "exit dehumidifying mode",
               "enter cooling mode", "enter heating mode", "enter dehumidifying mode", "preparing for cooling",
               "cooling in progress", "stopping cooling", "preparing for defogging", "defogging in progress",
               "stopping defogging", "unknown"}));
  EXPECT_EQ(Texts<ModeCode>(ModeCodeDescription, 7),
            (V{"unknown", "idle", "on-site debugging", "remote debugging", "firmware upgrading", "in operation",
               "not calibrated", "unknown"}));
  EXPECT_EQ(Texts<LocalizationFixingState>(LocalizationFixingStateDescription, 5),
            (V{"unknown", "idle", "in progress", "fixed", "failed", "unknown"}));
  EXPECT_EQ(Texts<LocalizationQuality>(LocalizationQualityDescription, 7),
            (V{"unknown", "no localization", "bad", "limited", "okay", "good", "excellent", "unknown"}));

  // A value of another type, an integer or another enumeration, is refused.
  for (const Value& other : {Value::Of(std::int64_t{1}), Value::Of(ChargerMode::kScheduled), Value()}) {
    auto text = OpenCloseStateDescription(other);
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(text.error().is(property::ErrTypeConversion)) << text.error().what();
  }
  EXPECT_FALSE(ModeCodeDescription(Value::Of(OpenCloseState::kOpen)).has_value());
}

TEST(SystemEnums, DebugModeIsOnOnlyInRemoteDebugging) {
  for (std::int64_t n = 1; n <= 6; ++n) {
    auto on = IsDebugModeOnDescription(Value::Of(static_cast<ModeCode>(n)));
    ASSERT_TRUE(on.has_value()) << n;
    EXPECT_EQ(*on->As<bool>(), n == 3) << n;
  }
  for (std::int64_t n : {0, 7, -1}) {
    auto on = IsDebugModeOnDescription(Value::Of(static_cast<ModeCode>(n)));
    ASSERT_FALSE(on.has_value()) << n;
    EXPECT_TRUE(on.error().is(property::ErrEnumOutOfBound)) << on.error().what();
  }
  auto other = IsDebugModeOnDescription(Value::Of(std::int64_t{3}));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is(property::ErrTypeConversion));
}

TEST(SystemEnums, ActionsCarryTheDocksIntegers) {
  struct Case {
    std::int64_t value;
    std::int64_t charger, toggle, aircon;
  };
  for (const Case& c : std::vector<Case>{{-1, -1, -1, -1},
                                         {0, -1, -1, -1},
                                         {1, 1, 0, 0},
                                         {2, 2, 1, 1},
                                         {3, -1, -1, 2},
                                         {4, -1, -1, 3},
                                         {5, -1, -1, -1}}) {
    EXPECT_EQ(Int(static_cast<ChargerMode>(c.value)), c.charger) << c.value;
    EXPECT_EQ(Int(static_cast<ToggleAction>(c.value)), c.toggle) << c.value;
    EXPECT_EQ(Int(static_cast<AirconAction>(c.value)), c.aircon) << c.value;
  }
  static_assert(Action<ChargerMode> && Action<ToggleAction> && Action<AirconAction>);
  static_assert(!Action<OpenCloseState>);
}

TEST(SystemModels, TheTablesGiveNamesDocksAndCameras) {
  struct Case {
    const char* key;
    const char* name;
    const char* dock;
    const char* dock_name;
    const char* payload;
    const char* payload_name;
    const char* fpv;
    const char* fpv_name;
  };
  for (const Case& c : std::vector<Case>{
           {"0-67-0", "M30", "3-1-0", "Dock1", "52-0-0", "M30", "39-0-7", "M30 FPV"},
           {"0-67-1", "M30T", "3-1-0", "Dock1", "53-0-0", "M30T", "39-0-7", "M30 FPV"},
           {"0-91-0", "M3D", "3-2-0", "Dock2", "80-0-0", "M3D", "176-0-0", "M3D/M4D FPV"},
           {"0-91-1", "M3TD", "3-2-0", "Dock2", "81-0-0", "M3TD", "176-0-0", "M3D/M4D FPV"},
           {"0-100-0", "M4D", "3-3-0", "Dock3", "98-0-0", "M4D", "176-0-0", "M3D/M4D FPV"},
           {"0-100-1", "M4TD", "3-3-0", "Dock3", "99-0-0", "M4TD", "176-0-0", "M3D/M4D FPV"},
           // Outside the table, the empty key and a key with a blank too.
           {"0-77-0", "Unknown", "", "Unknown", "", "Unknown", "", "Unknown"},
           {"", "Unknown", "", "Unknown", "", "Unknown", "", "Unknown"},
           {"0-67-0 ", "Unknown", "", "Unknown", "", "Unknown", "", "Unknown"},
       }) {
    SCOPED_TRACE(c.key);
    const AircraftModel m(c.key);
    EXPECT_EQ(m.Key(), c.key);
    EXPECT_EQ(m.Name(), c.name);
    EXPECT_EQ(m.DockModel().Key(), c.dock);
    EXPECT_EQ(m.DockModel().Name(), c.dock_name);
    EXPECT_EQ(m.DockModel().CameraModel().Key(), "165-0-7");
    EXPECT_EQ(m.DockModel().CameraModel().Name(), "Dock");
    EXPECT_EQ(m.PayloadCameraModel().Key(), c.payload);
    EXPECT_EQ(m.PayloadCameraModel().Name(), c.payload_name);
    EXPECT_EQ(m.FpvCameraModel().Key(), c.fpv);
    EXPECT_EQ(m.FpvCameraModel().Name(), c.fpv_name);
  }
  EXPECT_EQ(DockModel("3-9-0").Name(), "Unknown");
  EXPECT_EQ(DockModel("3-9-0").CameraModel(), CameraModel("165-0-7"));
}

TEST(SystemModels, NamesParseWithoutRegardToCaseButWhole) {
  for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
           {"M30T", "0-67-1"}, {"m30t", "0-67-1"}, {"m30T", "0-67-1"}, {"M4TD", "0-100-1"}, {"m3d", "0-91-0"}}) {
    auto m = ParseAircraftModel(name);
    ASSERT_TRUE(m.has_value()) << name;
    EXPECT_EQ(m->Key(), key) << name;
  }
  for (const char* name : {" M30", "M30 ", "M30X", "", "0-67-0", "Dock1"}) {
    auto m = ParseAircraftModel(name);
    ASSERT_FALSE(m.has_value()) << name;
    EXPECT_EQ(m.error().what(), "unknown model") << name;
  }
}

TEST(SystemModels, DevicesAreEqualOnlyOfOneKindWithOneKey) {
  const AircraftModel a("3-1-0");
  const DockModel d("3-1-0");
  const DeviceModel& da = a;
  const DeviceModel& dd = d;
  EXPECT_FALSE(da == dd);
  EXPECT_TRUE(da == AircraftModel("3-1-0"));
  EXPECT_FALSE(da == AircraftModel("3-1-1"));
  EXPECT_TRUE(Value::Of(a) == Value::Of(AircraftModel("3-1-0")));
}

TEST(SystemModels, TheConvertersPublishTheKeyNameAndDock) {
  const Value v = Value::Of(AircraftModel("0-91-1"));
  const Value unknown = Value::Of(AircraftModel("0-77-0"));
  struct Case {
    Result<Value> (*conv)(const Value&);
    const char* known;
    const char* outside;
  };
  for (const Case& c : std::vector<Case>{{AircraftModelKeyDescription, "0-91-1", "0-77-0"},
                                         {AircraftModelNameDescription, "M3TD", "Unknown"},
                                         {DockModelKeyDescription, "3-2-0", ""},
                                         {DockModelNameDescription, "Dock2", "Unknown"}}) {
    SCOPED_TRACE(c.known);
    auto out = c.conv(v);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out->As<std::string>(), c.known);
    EXPECT_EQ(*c.conv(unknown)->As<std::string>(), c.outside);
    auto wrong = c.conv(Value::Of(std::string("0-91-1")));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().is(property::ErrTypeConversion));
  }
  EXPECT_EQ(v.ToJson(), json("0-91-1"));
}

// A battery as the dock reports it, and as the aircraft does.
json DockBattery(int index, int capacity, int voltage, double temperature) {
  return {{"index", index}, {"capacity_percent", capacity}, {"voltage", voltage}, {"temperature", temperature}};
}
json AircraftBatteryRecord(int index, int capacity, int cycles) {
  json b = DockBattery(index, capacity, 24000, 30.5);
  b.update({{"high_voltage_storage_days", 2}, {"loop_times", cycles}, {"firmware_version", "01.02"},
            {"sn", "BAT1"}, {"type", 1}, {"sub_type", 0}});
  return b;
}
json DockBatteries(json list) { return {{"drone_battery_maintenance_info", {{"batteries", std::move(list)}}}}; }
json AircraftBatteries(json list) { return {{"battery", {{"batteries", std::move(list)}}}}; }

// Runs the reader on the messages in order, as the property does: each
// accepted value becomes the current one; a refused message keeps it.
struct BatteryRun {
  Value current = Value::Of(std::vector<AircraftBattery>{});
  std::vector<std::string> errors;
  void Read(const json& data, Source source, bool docked) {
    auto v = ReadAircraftBatteries(current, &data, source, docked);
    if (v) {
      current = *v;
    } else {
      errors.push_back(v.error().what());
    }
  }
  std::vector<AircraftBattery> List() const { return *current.As<std::vector<AircraftBattery>>(); }
};

TEST(SystemReaders, TheBatteryMergeTrustsTheDockWhileDockedAndTheAircraftWhileAway) {
  BatteryRun run;
  run.Read(DockBatteries(json::array({DockBattery(0, 90, 25000, 24.5)})), Source::kDock, true);
  ASSERT_EQ(run.List().size(), 1u);
  AircraftBattery want;
  want.Index = 0;
  want.Capacity = 90;
  want.Voltage = 25000;
  want.Temperature = 24.5;
  EXPECT_EQ(run.List()[0], want) << "common data only";

  // Docked: the aircraft adds its own data, the dock's capacity stays.
  run.Read(AircraftBatteries(json::array({AircraftBatteryRecord(0, 70, 12)})), Source::kAircraft, true);
  ASSERT_EQ(run.List().size(), 1u);
  EXPECT_EQ(run.List()[0].Capacity, 90);
  EXPECT_EQ(run.List()[0].Voltage, 25000);
  EXPECT_EQ(run.List()[0].Cycles, 12);
  EXPECT_EQ(run.List()[0].SerialNumber, "BAT1");
  EXPECT_EQ(run.List()[0].Firmware, "01.02");

  // Away: the aircraft's record sets the common data too; the dock's no
  // longer does, but a battery the dock alone knows is still added.
  run.Read(AircraftBatteries(json::array({AircraftBatteryRecord(0, 70, 12)})), Source::kAircraft, false);
  EXPECT_EQ(run.List()[0].Capacity, 70);
  EXPECT_EQ(run.List()[0].Temperature, 30.5);
  run.Read(DockBatteries(json::array({DockBattery(0, 10, 1, 1), DockBattery(1, 55, 2, 3)})), Source::kDock, false);
  ASSERT_EQ(run.List().size(), 2u);
  EXPECT_EQ(run.List()[0].Capacity, 70);
  EXPECT_EQ(run.List()[1].Capacity, 55);
  EXPECT_EQ(run.List()[1].Cycles, 0);

  // An unknown index from the aircraft is appended whole; nothing is removed.
  run.Read(AircraftBatteries(json::array({AircraftBatteryRecord(2, 40, 3)})), Source::kAircraft, true);
  ASSERT_EQ(run.List().size(), 3u);
  EXPECT_EQ(run.List()[2].Capacity, 40);
  run.Read(DockBatteries(json::array()), Source::kDock, true);
  EXPECT_EQ(run.List().size(), 3u);
  EXPECT_TRUE(run.errors.empty());

  EXPECT_EQ(json(run.List()[0]), json::parse(R"({"index":0,"capacity":70,"voltage":24000,"temperature":30.5,
      "highVoltageStorageDays":2,"cycles":12,"firmware":"01.02","sn":"BAT1","type":1,"subType":0})"));
}

TEST(SystemReaders, OneBadBatteryRejectsTheWholeMessage) {
  json without_voltage = DockBattery(1, 50, 1, 1);
  without_voltage.erase("voltage");
  json aircraft_without_sn = AircraftBatteryRecord(1, 50, 1);
  aircraft_without_sn.erase("sn");
  json text_capacity = DockBattery(1, 50, 1, 1);
  text_capacity["capacity_percent"] = "full";
  struct Case {
    const char* name;
    json data;
    Source source;
    const ErrorKind* kind;
  };
  for (const Case& c : std::vector<Case>{
           {"an element without voltage", DockBatteries(json::array({DockBattery(0, 1, 1, 1), without_voltage})),
            Source::kDock, &property::ErrTypeConversion},
           {"an aircraft element without sn", AircraftBatteries(json::array({aircraft_without_sn})), Source::kAircraft,
            &property::ErrTypeConversion},
           {"a capacity as a word", DockBatteries(json::array({text_capacity})), Source::kDock,
            &property::ErrTypeConversion},
           {"an element that is no object", DockBatteries(json::array({DockBattery(0, 1, 1, 1), 7})), Source::kDock,
            &property::ErrTypeConversion},
           {"batteries that are no list", DockBatteries(json::object()), Source::kDock, &property::ErrTypeConversion},
           {"no batteries at all", json{{"cover_state", 1}}, Source::kDock, &property::ErrValueNotFound},
       }) {
    SCOPED_TRACE(c.name);
    BatteryRun run;
    run.Read(DockBatteries(json::array({DockBattery(5, 80, 1, 1)})), Source::kDock, true);
    run.Read(c.data, c.source, true);
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.List().size(), 1u);
    EXPECT_EQ(run.List()[0].Index, 5);
    auto v = ReadAircraftBatteries(Value::Of(std::vector<AircraftBattery>{}), &c.data, c.source, true);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().is(*c.kind)) << v.error().what();
  }
  auto wrong = ReadAircraftBatteries(Value::Of(std::int64_t{0}), nullptr, Source::kDock, true);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is(property::ErrTypeConversion));
}

TEST(SystemReaders, ChargerCapacityFollowsTheDeviceThatHoldsTheAircraft) {
  const json dock80 = {{"drone_charge_state", {{"capacity_percent", 80}}}};
  const json dock0 = {{"drone_charge_state", {{"capacity_percent", 0}}}};
  const json aircraft75 = {{"battery", {{"capacity_percent", 75}}}};
  struct Step {
    const char* name;
    std::int64_t current;
    json data;
    Source source;
    bool docked;
    std::optional<std::int64_t> want;  // none: dropped silently
  };
  for (const Step& s : std::vector<Step>{
           {"docked, the dock's value", 0, dock80, Source::kDock, true, 80},
           {"docked, the aircraft's value is ignored", 80, aircraft75, Source::kAircraft, true, std::nullopt},
           {"a 0 while above 5 is ignored", 80, dock0, Source::kDock, true, std::nullopt},
           {"a 0 at 6 is ignored", 6, dock0, Source::kDock, true, std::nullopt},
           {"a 0 at 5 is taken", 5, dock0, Source::kDock, true, 0},
           {"away, the aircraft's value", 0, json{{"battery", {{"capacity_percent", 60}}}}, Source::kAircraft, false,
            60},
           {"away, the dock's value is ignored", 60, dock80, Source::kDock, false, std::nullopt},
           {"unknown is silent", 60, json{{"battery", {{"capacity_percent", 65535}}}}, Source::kAircraft, false,
            std::nullopt},
       }) {
    SCOPED_TRACE(s.name);
    auto v = ReadChargerCapacity(Value::Of(s.current), &s.data, s.source, s.docked);
    if (s.want) {
      ASSERT_TRUE(v.has_value()) << v.error().what();
      EXPECT_EQ(*v->As<std::int64_t>(), *s.want);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_TRUE(property::IsSilent(v.error())) << v.error().what();
    }
  }
  const json word = {{"drone_charge_state", {{"capacity_percent", "full"}}}};
  auto v = ReadChargerCapacity(Value::Of(std::int64_t{0}), &word, Source::kDock, true);
  ASSERT_FALSE(v.has_value());
  EXPECT_FALSE(property::IsSilent(v.error()));
}

TEST(SystemReaders, TheDockedFlagOfTheSameMessageWinsOverTheKnownOne) {
  int asked = 0;
  auto known = [&](bool value) {
    return [&asked, value] {
      ++asked;
      return value;
    };
  };
  EXPECT_TRUE(DockedFor(nullptr, Source::kDock, known(true)));
  const json in = {{"drone_in_dock", 1}};
  const json out = {{"drone_in_dock", 0}};
  const json bad = {{"drone_in_dock", 7}};
  const json none = {{"cover_state", 1}};
  asked = 0;
  EXPECT_TRUE(DockedFor(&in, Source::kDock, known(false)));
  EXPECT_FALSE(DockedFor(&out, Source::kDock, known(true)));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(DockedFor(&bad, Source::kDock, known(true)));
  EXPECT_FALSE(DockedFor(&none, Source::kDock, known(false)));
  // The aircraft's messages do not speak for the dock.
  EXPECT_TRUE(DockedFor(&out, Source::kAircraft, known(true)));
  EXPECT_EQ(asked, 3);
}

TEST(SystemReaders, PayloadsNeedTheirIndexAndControlSourceButNotTheirSerial) {
  const json data = {{"payloads", json::array({{{"sn", "P1"}, {"payload_index", "80-0-0"}, {"control_source", "A"}},
                                               {{"payload_index", "81-0-0"}, {"control_source", "B"}},
                                               {{"sn", 9}, {"payload_index", "1"}, {"control_source", "C"}}})}};
  auto v = ReadAircraftPayloads(Value(), &data, Source::kAircraft);
  ASSERT_TRUE(v.has_value()) << v.error().what();
  EXPECT_EQ(v->ToJson(), json::parse(R"([{"sn":"P1","index":"80-0-0","controlSource":"A"},
      {"sn":"","index":"81-0-0","controlSource":"B"},{"sn":"","index":"1","controlSource":"C"}])"));

  for (const json& bad : {json{{"payloads", json::array({{{"sn", "P1"}, {"payload_index", "1"}}})}},
                          json{{"payloads", json::array({{{"payload_index", 1}, {"control_source", "A"}}})}},
                          json{{"payloads", json::array({"P1"})}}, json{{"payloads", "P1"}}}) {
    auto r = ReadAircraftPayloads(Value(), &bad, Source::kAircraft);
    ASSERT_FALSE(r.has_value()) << bad.dump();
    EXPECT_TRUE(r.error().is(property::ErrTypeConversion)) << r.error().what();
  }
  auto dock = ReadAircraftPayloads(Value(), &data, Source::kDock);
  ASSERT_FALSE(dock.has_value());
  EXPECT_TRUE(property::IsSilent(dock.error()));
}

TEST(SystemReaders, TheOtherReadersTakeTheirDeviceAndKeysExactly) {
  using Reader = std::function<Result<Value>(const json&, Source)>;
  auto of = [](Result<Value> (*r)(const Value&, const json*, Source)) {
    return Reader([r](const json& d, Source s) { return r(Value(), &d, s); });
  };
  struct Case {
    const char* name;
    Reader read;
    json data;
    Source source;
    json want;  // null: refused silently; "error": refused with a log line
  };
  const json storage = {{"storage", {{"total", 1000}, {"used", 1200}}}};
  for (const Case& c : std::vector<Case>{
           {"position", of(ReadPosition), {{"latitude", 1.5}, {"longitude", 2.5}, {"height", 3}}, Source::kDock,
            json::parse(R"({"latitude":1.5,"longitude":2.5,"altitude":3.0})")},
           {"position without height", of(ReadPosition), {{"latitude", 1.5}, {"longitude", 2.5}}, Source::kDock,
            nullptr},
           {"position as text", of(ReadPosition), {{"latitude", "1"}, {"longitude", 2.5}, {"height", 3}},
            Source::kDock, nullptr},
           {"position of the aircraft", of(ReadPosition), {{"latitude", 1.5}, {"longitude", 2.5}, {"height", 3}},
            Source::kAircraft, nullptr},
           {"aircraft storage, unclamped", of(ReadStorageAircraftFree), storage, Source::kAircraft, -200},
           {"aircraft storage from the dock", of(ReadStorageAircraftFree), storage, Source::kDock, nullptr},
           {"dock storage", of(ReadStorageDockFree), storage, Source::kDock, -200},
           {"dock storage from the aircraft", of(ReadStorageDockFree), storage, Source::kAircraft, nullptr},
           {"storage without used", of(ReadStorageDockFree), {{"storage", {{"total", 5}}}}, Source::kDock, nullptr},
           {"storage used as a word", of(ReadStorageDockFree), {{"storage", {{"total", 5}, {"used", "x"}}}},
            Source::kDock, "error"},
           {"rtk at 10", of(ReadIsRtkFixed), {{"position_state", {{"quality", 10}}}}, Source::kDock, true},
           {"rtk at 10.0", of(ReadIsRtkFixed), {{"position_state", {{"quality", 10.0}}}}, Source::kDock, true},
           {"rtk at 5", of(ReadIsRtkFixed), {{"position_state", {{"quality", 5}}}}, Source::kDock, false},
           {"rtk as text", of(ReadIsRtkFixed), {{"position_state", {{"quality", "10"}}}}, Source::kDock, "error"},
           {"rtk of the aircraft", of(ReadIsRtkFixed), {{"position_state", {{"quality", 10}}}}, Source::kAircraft,
            nullptr},
           {"model, any text", of(ReadAircraftModelKey), {{"sub_device", {{"device_model_key", "9-9-9 "}}}},
            Source::kDock, "9-9-9 "},
           {"model as a number", of(ReadAircraftModelKey), {{"sub_device", {{"device_model_key", 67}}}},
            Source::kDock, "error"},
           {"model of the aircraft", of(ReadAircraftModelKey), {{"sub_device", {{"device_model_key", "0-67-0"}}}},
            Source::kAircraft, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    auto v = c.read(c.data, c.source);
    if (c.want.is_null()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_TRUE(property::IsSilent(v.error())) << v.error().what();
    } else if (c.want == "error") {
      ASSERT_FALSE(v.has_value());
      EXPECT_FALSE(property::IsSilent(v.error())) << v.error().what();
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().what();
      EXPECT_EQ(v->ToJson(), c.want);
    }
  }
}

}  // namespace
}  // namespace tarvo::dji::system::values_test
