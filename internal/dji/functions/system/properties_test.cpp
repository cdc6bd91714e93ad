// The 45 state properties on a real router over a socket without a broker:
// the table of topics, devices, key paths, kinds, defaults and echoes row by
// row, then the behaviours that need more than one message.
#include "internal/dji/functions/system/properties.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/fake_socket_test_util.h"
#include "internal/dji/shared/socket_rig_test_util.h"

namespace tarvo::dji::system::properties_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
namespace tt = tarvo::types;

// {"a": {"b": v}} for the path a, b.
json At(const std::vector<std::string>& path, json v) {
  // Walking the path backwards wraps the value from the inside out. For a, b and v, the first turn
  // makes {"b": v} and the second {"a": {"b": v}}. An empty path hands v back as it is.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    // The inner braces hold a key and a value, which the json type reads as an object with one
    // member. The new object is built from the moved value before it is assigned back to v.
    v = json{{*it, std::move(v)}};
  }
  return v;
}

// A fresh router, component, socket and clock for each test, with the 45 properties on top.
// Nothing runs until Start, so a test can build the fixture and still see an untouched state.
struct Fixture : testing::PropertiesRig<Properties> {
  // The model hint differs from the key that row 45 sends. Its getter therefore shows "0-67-1"
  // before the first message and "0-91-1" after it, which proves that a report replaces the hint.
  Fixture() { props = newProperties(cmpt->GetLogger("system"), cmpt, router, AircraftModel("0-67-1")); }
  // Every property has defined its outputs once the last one has.
  void Start() { RunUntilDefined(&Properties::startProperties, "system/info/dock/model/name"); }
};

// The device whose message must set the row's value. For kDock and kAircraft the other device
// sends the same data first and must be ignored. With kBoth either device can be the source, so
// there is no message to ignore.
enum class From { kDock, kAircraft, kBoth };

// One row of the state table: its outputs, whether it echoes, its device,
// a message that carries its key path (or what its reader reads), what each
// output publishes for it, and its getter before and after (as JSON texts).
struct Row {
  // The row's place in the order of definition. It names the row in failures and marks where the
  // quiet mode services belong.
  int n;
  // In the order they are defined, and matched by index with published. Row 35 has none: the
  // aircraft's serial number is kept but not published.
  std::vector<std::string> topics;
  // True if the last value is sent again once a second has passed without a new message.
  bool echo;
  From from;
  json data;
  // Exact payload texts, compared as strings, so the order of keys and the form of numbers count.
  std::vector<std::string> published;
  // Turns the value into JSON, so that getters of different types can share one table and be
  // compared by their text.
  std::function<json(Properties&)> get;
  // Written as dump() gives it, with object keys sorted by name. That is why rows 7, 8 and 42
  // order their keys differently here than in published. A double keeps its decimal: "0.0", not
  // "0".
  std::string initial;
  std::string after;
};

// The rows stand in order of definition and are also sent in that order on one fixture, so a new
// row belongs where its property is built.
const std::vector<Row>& Table() {
  using P = Properties;
  // Built once, on the first call, and shared by the tests. Several rows pin a conversion. Many
  // enumerations keep 0 for unknown and shift the device's number by one: cover_state 1 gives 2,
  // mode_code 2 gives 3. The charger and network modes keep theirs: 2 stays 2. Row 19 cuts 1500.7
  // to 1500. Rows 29 and 32 subtract used from total, 100 - 30 = 70, and 1000 - 1200 = -200 is not
  // raised to zero.
  static const std::vector<Row> rows = {
      {1, {"system/stats/activationTime"}, false, From::kDock, At({"activation_time"}, 1700000000123LL),
       {"1700000000123"}, [](P& p) { return json(p.ActivationTime()); }, "0", "1700000000123"},
      {2, {"system/stats/firstPowerOnTime"}, false, From::kDock, At({"first_power_on"}, 4102444800000LL),
       {"4102444800000"}, [](P& p) { return json(p.FirstPowerOnTime()); }, "0", "4102444800000"},
      {3, {"system/aircraft/isDocked"}, false, From::kDock, At({"drone_in_dock"}, 1), {"true"},
       [](P& p) { return json(p.AircraftIsDocked()); }, "false", "true"},
      {4, {"system/aircraft/isConnected"}, false, From::kDock, At({"sub_device", "device_online_status"}, 1),
       {"true"}, [](P& p) { return json(p.AircraftIsConnected()); }, "false", "true"},
      {5, {"system/aircraft/isPaired"}, false, From::kDock, At({"sub_device", "device_paired"}, 1), {"true"},
       [](P& p) { return json(p.AircraftIsPaired()); }, "false", "true"},
      {6, {"system/aircraft/batteryHeatState", "system/aircraft/batteryHeatState/desc"}, false, From::kDock,
       At({"drone_battery_maintenance_info", "heat_state"}, 1), {"2", R"("battery is in heating mode")"},
       [](P& p) { return json(p.AircraftBatteryHeatState()); }, "0", "2"},
      {7, {"system/aircraft/batteries"}, false, From::kBoth,
       {{"drone_in_dock", 1},
        {"drone_battery_maintenance_info",
         {{"batteries", json::array({{{"index", 1}, {"capacity_percent", 90}, {"voltage", 25000},
                                      {"temperature", 24.5}}})}}}},
       // Published with the record's keys in their order.
       {R"([{"index":1,"capacity":90,"voltage":25000,"temperature":24.5,"highVoltageStorageDays":0,"cycles":0,"firmware":"","sn":"","type":0,"subType":0}])"},
       [](P& p) { return json(p.AircraftBatteries()); }, "[]",
       R"([{"capacity":90,"cycles":0,"firmware":"","highVoltageStorageDays":0,"index":1,"sn":"","subType":0,"temperature":24.5,"type":0,"voltage":25000}])"},
      {8, {"system/aircraft/payloads"}, true, From::kAircraft,
       At({"payloads"}, json::array({{{"sn", "P1"}, {"payload_index", "81-0-0"}, {"control_source", "A"}}})),
       {R"([{"sn":"P1","index":"81-0-0","controlSource":"A"}])"}, [](P& p) { return json(p.AircraftPayloads()); },
       "[]", R"([{"controlSource":"A","index":"81-0-0","sn":"P1"}])"},
      {9, {"system/cover/state", "system/cover/state/desc"}, false, From::kDock, At({"cover_state"}, 1),
       {"2", R"("open")"}, [](P& p) { return json(p.CoverState()); }, "0", "2"},
      {10, {"system/putter/state", "system/putter/state/desc"}, false, From::kDock, At({"putter_state"}, 3),
       {"4", R"("abnormal")"}, [](P& p) { return json(p.PutterState()); }, "0", "4"},
      {11, {"system/spotlight/isOn"}, false, From::kDock, At({"supplement_light_state"}, 1), {"true"},
       [](P& p) { return json(p.SpotlightState()); }, "false", "true"},
      {12, {"system/charger/isOn"}, false, From::kDock, At({"drone_charge_state", "state"}, 1), {"true"},
       [](P& p) { return json(p.ChargerState()); }, "false", "true"},
      {13, {"system/charger/mode", "system/charger/mode/desc"}, false, From::kDock, At({"battery_store_mode"}, 2),
       {"2", R"("standby")"}, [](P& p) { return json(p.ChargerMode()); }, "0", "2"},
      {14, {"system/charger/capacity"}, false, From::kBoth,
       {{"drone_in_dock", 1}, {"drone_charge_state", {{"capacity_percent", 80}}}}, {"80"},
       [](P& p) { return json(p.ChargerCapacity()); }, "0", "80"},
      {15, {"system/alarm/isOn"}, false, From::kDock, At({"alarm_state"}, 1), {"true"},
       [](P& p) { return json(p.AlarmState()); }, "false", "true"},
      {16, {"system/eStop/isOn"}, false, From::kDock, At({"emergency_stop_state"}, 1), {"true"},
       [](P& p) { return json(p.EStopState()); }, "false", "true"},
      {17, {"system/power/supplyVoltage"}, false, From::kDock, At({"electric_supply_voltage"}, 220), {"220"},
       [](P& p) { return json(p.PowerSupplyVoltage()); }, "0.0", "220.0"},
      {18, {"system/power/workingVoltage"}, false, From::kDock, At({"working_voltage"}, 24000), {"24000"},
       [](P& p) { return json(p.PowerWorkingVoltage()); }, "0.0", "24000.0"},
      {19, {"system/power/workingCurrent"}, false, From::kDock, At({"working_current"}, 1500.7), {"1500"},
       [](P& p) { return json(p.PowerWorkingCurrent()); }, "0.0", "1500.0"},
      {20, {"system/power/backup/isOn"}, false, From::kDock, At({"backup_battery", "switch"}, 1), {"true"},
       [](P& p) { return json(p.PowerBackupState()); }, "false", "true"},
      {21, {"system/power/backup/voltage"}, false, From::kDock, At({"backup_battery", "voltage"}, 26000), {"26000"},
       [](P& p) { return json(p.PowerBackupVoltage()); }, "0", "26000"},
      {22, {"system/power/backup/temperature"}, false, From::kDock, At({"backup_battery", "temperature"}, 21.5),
       {"21.5"}, [](P& p) { return json(p.PowerBackupTemperature()); }, "0.0", "21.5"},
      {23, {"system/network/mode", "system/network/mode/desc"}, false, From::kDock, At({"network_state", "type"}, 2),
       {"2", R"("ethernet")"}, [](P& p) { return json(p.NetworkMode()); }, "0", "2"},
      {24, {"system/network/quality", "system/network/quality/desc"}, false, From::kDock,
       At({"network_state", "quality"}, 2), {"3", R"("good")"}, [](P& p) { return json(p.NetworkQuality()); }, "0",
       "3"},
      {25, {"system/network/rate"}, false, From::kDock, At({"network_state", "rate"}, 512), {"512"},
       [](P& p) { return json(p.NetworkRate()); }, "0", "512"},
      {26, {"system/network/remainFileUpload"}, false, From::kDock, At({"media_file_detail", "remain_upload"}, 3),
       {"3"}, [](P& p) { return json(p.NetworkRemainFileUpload()); }, "0", "3"},
      {27, {"system/storage/aircraft/total"}, true, From::kAircraft, At({"storage", "total"}, 64000), {"64000"},
       [](P& p) { return json(p.StorageAircraftTotal()); }, "0", "64000"},
      {28, {"system/storage/aircraft/used"}, true, From::kAircraft, At({"storage", "used"}, 1000), {"1000"},
       [](P& p) { return json(p.StorageAircraftUsed()); }, "0", "1000"},
      {29, {"system/storage/aircraft/free"}, true, From::kAircraft, At({"storage"}, {{"total", 100}, {"used", 30}}),
       {"70"}, [](P& p) { return json(p.StorageAircraftFree()); }, "0", "70"},
      {30, {"system/storage/dock/total"}, false, From::kDock, At({"storage", "total"}, 32000), {"32000"},
       [](P& p) { return json(p.StorageDockTotal()); }, "0", "32000"},
      {31, {"system/storage/dock/used"}, false, From::kDock, At({"storage", "used"}, 2000), {"2000"},
       [](P& p) { return json(p.StorageDockUsed()); }, "0", "2000"},
      {32, {"system/storage/dock/free"}, false, From::kDock, At({"storage"}, {{"total", 1000}, {"used", 1200}}),
       {"-200"}, [](P& p) { return json(p.StorageDockFree()); }, "0", "-200"},
      {33, {"system/aircon/state", "system/aircon/state/desc"}, false, From::kDock,
       At({"air_conditioner", "air_conditioner_state"}, 15), {"16", R"("stopping defogging")"},
       [](P& p) { return json(p.AirconState()); }, "0", "16"},
      {34, {"system/aircon/switchDuration"}, false, From::kDock, At({"air_conditioner", "switch_time"}, 40), {"40"},
       [](P& p) { return json(p.AirconSwitchDuration()); }, "0", "40"},
      {35, {}, false, From::kDock, At({"sub_device", "device_sn"}, "AIR9"), {},
       [](P& p) { return json(p.aircraftSnInternal()); }, R"("")", R"("AIR9")"},
      {36, {"system/localization/isCalibrated"}, false, From::kDock, At({"position_state", "is_calibration"}, 1),
       {"true"}, [](P& p) { return json(p.LocalizationIsCalibrated()); }, "false", "true"},
      {37, {"system/localization/fixing", "system/localization/fixing/desc"}, false, From::kDock,
       At({"position_state", "is_fixed"}, 2), {"3", R"("fixed")"},
       [](P& p) { return json(p.LocalizationFixingState()); }, "0", "3"},
      {38, {"system/localization/quality", "system/localization/quality/desc"}, false, From::kDock,
       At({"position_state", "quality"}, 10), {"6", R"("excellent")"},
       [](P& p) { return json(p.LocalizationQuality()); }, "0", "6"},
      {39, {"system/localization/isRtkFixed"}, false, From::kDock, At({"position_state", "quality"}, 10), {"true"},
       [](P& p) { return json(p.LocalizationIsRtkFixed()); }, "false", "true"},
      {40, {"system/localization/gpsNum"}, false, From::kDock, At({"position_state", "gps_number"}, 12), {"12"},
       [](P& p) { return json(p.LocalizationGpsNum()); }, "0", "12"},
      {41, {"system/localization/rtkNum"}, false, From::kDock, At({"position_state", "rtk_number"}, 30), {"30"},
       [](P& p) { return json(p.LocalizationRtkNum()); }, "0", "30"},
      {42, {"system/position"}, false, From::kDock, {{"latitude", 22.5}, {"longitude", 113.9}, {"height", 31.25}},
       {R"({"latitude":22.5,"longitude":113.9,"altitude":31.25})"}, [](P& p) { return json(p.Position()); },
       R"({"altitude":0.0,"latitude":0.0,"longitude":0.0})", R"({"altitude":31.25,"latitude":22.5,"longitude":113.9})"},
      {43, {"system/dockState", "system/dockState/desc", "system/debug/isOn"}, false, From::kDock,
       At({"mode_code"}, 2), {"3", R"("remote debugging")", "true"}, [](P& p) { return json(p.DockState()); }, "0",
       "3"},
      {44, {"system/quietMode/isOn"}, true, From::kDock, At({"silent_mode"}, 1), {"true"},
       [](P& p) { return json(p.IsQuietModeOn()); }, "false", "true"},
      {45,
       {"system/info/aircraft/model/key", "system/info/aircraft/model/name", "system/info/dock/model/key",
        "system/info/dock/model/name"},
       false, From::kDock, At({"sub_device", "device_model_key"}, "0-91-1"),
       {R"("0-91-1")", R"("M3TD")", R"("3-2-0")", R"("Dock2")"}, [](P& p) { return json(p.AircraftModel()); },
       R"("0-67-1")", R"("0-91-1")"},
  };
  return rows;
}

// Builds the full list of expected events from the table and compares it with what the component
// recorded, first for the definitions and then, by count, for the removals.
TEST(SystemProperties, TheTableIsBuiltInOrderWithItsTopicsAndServices) {
  // Fatal, because a dropped or doubled row would otherwise shrink or stretch the expectation
  // along with the table.
  ASSERT_EQ(Table().size(), 45u);
  Fixture f;
  // Returns once the last topic of row 45 is defined. As the properties are built in order, the
  // whole list is then there and can be compared without waiting.
  f.Start();
  std::vector<std::string> want;
  for (const Row& row : Table()) {
    // The two services are defined just before the property's own topic, so they go into the list
    // ahead of row 44's topics.
    if (row.n == 44) {
      want.push_back("define service system/quietMode/on");
      want.push_back("define service system/quietMode/off");
    }
    for (const auto& topic : row.topics) {
      want.push_back("define " + topic);
    }
  }
  // Equality of the whole list catches a missing, an additional and a misplaced definition alike.
  EXPECT_EQ(f.cmpt->AllEvents(), want);

  // Ending removes all of it.
  f.tasks.stop();
  // Counted without waiting, which relies on the stop above returning only after startProperties
  // has removed everything.
  std::size_t removed = 0;
  for (const auto& e : f.cmpt->AllEvents()) {
    // True only if the event begins with "remove ", since the search may match at position 0
    // alone.
    removed += e.rfind("remove ", 0) == 0 ? 1 : 0;
  }
  // One removal for each definition: 58 topics and 2 services make 60. The order of removal is
  // left open.
  EXPECT_EQ(removed, want.size());
}

// Sends every row's message on one fixture, so the state builds up from row to row. Each row is
// judged only by what its own messages add to its topics.
TEST(SystemProperties, EveryRowReadsItsKeyFromItsDeviceAndPublishesAsTheTableSays) {
  Fixture f;
  f.Start();
  for (const Row& row : Table()) {
    // Read before any message is sent, since later rows share key paths and would already have
    // moved some of these values.
    EXPECT_EQ(row.get(*f.props).dump(), row.initial) << "row " << row.n;
  }
  // Defaults are readable through the getters but are not published.
  EXPECT_EQ(f.SentUnder("system/"), 0u) << "nothing before the first message";

  // Rows 38 and 39 send the same data, position_state with quality 10. Row 39's property may thus
  // publish once for row 38's message and once for its own.
  const Row* previous = nullptr;
  for (const Row& row : Table()) {
    SCOPED_TRACE("row " + std::to_string(row.n));
    // A row whose messages are the previous row's: a property that works
    // both rows' key paths may still be publishing the previous row's
    // value (the same value) when this row begins.
    const bool repeats_previous = previous != nullptr && previous->from == row.from && previous->data == row.data;
    previous = &row;
    // Rows share key paths, so only what each topic got from this row's
    // messages counts.
    std::vector<std::size_t> earlier;
    // Has to be taken before this row sends anything, or its own messages would be counted as old
    // ones.
    for (const auto& topic : row.topics) {
      earlier.push_back(f.On(topic).size());
    }
    // What topic i received since the snapshot. It reads the topic anew on each call, so it can be
    // polled.
    auto since = [&](std::size_t i) {
      auto all = f.On(row.topics[i]);
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(earlier[i]), all.end());
    };
    // The other device's message first: its property works its messages in
    // order, so it has been ignored once this row's value is out.
    if (row.from == From::kDock) {
      // Had the aircraft's message been taken as well, the topic would hold two entries instead of
      // one and the comparison below would fail.
      f.Aircraft(row.data);
      f.Dock(row.data);
    } else if (row.from == From::kAircraft) {
      // The dock's storage rows use the same key paths as the aircraft's, so this message may well
      // change a dock property, just not this row's.
      f.Dock(row.data);
      f.Aircraft(row.data);
    } else {
      // The message carries drone_in_dock 1 itself, so the dock's reading is the one that counts.
      f.Dock(row.data);
    }
    // The getter may already hold the final value because of an earlier row, as in row 39. It is
    // the topics below that prove this row's message was worked.
    ASSERT_TRUE(Eventually([&] { return row.get(*f.props).dump() == row.after; })) << row.get(*f.props).dump();
    // Guards the indexing of published in the loop below.
    ASSERT_EQ(row.topics.size(), row.published.size());
    for (std::size_t i = 0; i < row.topics.size(); ++i) {
      // A value is kept before it is published, so seeing it in the getter does not mean that the
      // topic has it yet.
      ASSERT_TRUE(Eventually([&] { return !since(i).empty(); })) << row.topics[i];
      const auto got = since(i);
      if (repeats_previous && got.size() == 2) {
        // Both entries must still carry the expected value. The second one is tolerated only for a
        // row that repeats the previous message.
        EXPECT_EQ(got, std::vector<std::string>(2, row.published[i])) << row.topics[i];
      } else {
        EXPECT_EQ(got, std::vector<std::string>{row.published[i]}) << row.topics[i];
      }
    }
  }
  // A state message counts as the device's OSD does. The cover's two topics
  // are published after the value is kept: wait for them too, or one of
  // them lands after the counts below are taken.
  const std::size_t cover_sent = f.On("system/cover/state").size();
  const std::size_t cover_desc_sent = f.On("system/cover/state/desc").size();
  // Sent as a state message instead of OSD. The cover was open since row 9, so kClose can only
  // come from this message.
  f.DockState({{"cover_state", 0}});
  ASSERT_TRUE(Eventually([&] {
    return f.props->CoverState() == OpenCloseState::kClose && f.On("system/cover/state").size() > cover_sent &&
           f.On("system/cover/state/desc").size() > cover_desc_sent;
  }));

  // A second later only the echoing rows are sent again.
  std::map<std::string, std::size_t> before;
  // Counts for the topics of all rows, taken while the clock stands still, so that no echo slips
  // in between.
  for (const Row& row : Table()) {
    for (const auto& topic : row.topics) {
      before[topic] = f.On(topic).size();
    }
  }
  // Moves the rig's clock instead of sleeping, which makes the echoes due at a known moment.
  f.clock.Advance(1s);
  for (const Row& row : Table()) {
    if (row.echo) {
      for (const auto& topic : row.topics) {
        // Exactly one more: a single second must not bring two echoes. This covers rows 8, 27, 28,
        // 29 and 44.
        EXPECT_TRUE(Eventually([&] { return f.On(topic).size() == before[topic] + 1; })) << topic;
      }
    }
  }
  // Checked after the echoing rows. That something was not sent cannot be waited for, so the
  // arrived echoes serve as the sign that the second has been worked.
  for (const Row& row : Table()) {
    if (!row.echo) {
      for (const auto& topic : row.topics) {
        EXPECT_EQ(f.On(topic).size(), before[topic]) << topic;
      }
    }
  }
}

// Sets good values, sends bad ones and ends with a good rate as a marker. A property works its
// messages in order, so once the marker shows, the bad rates before it have been handled.
TEST(SystemProperties, BadReadingsKeepTheValueAndOnlyTheMistypedOnesAreLogged) {
  Fixture f;
  f.Start();
  // Gives the cover and the rate values that differ from their defaults, so a refused reading that
  // reset them would be noticed.
  f.Dock({{"cover_state", 1}, {"network_state", {{"rate", 7}}}});
  ASSERT_TRUE(Eventually([&] { return f.props->NetworkRate() == 7 && f.props->CoverState() == OpenCloseState::kOpen; }));
  f.Dock({{"cover_state", 9}});
  // 65535 is refused for both the rate and the dock's mode, although it is a well-formed number.
  f.Dock({{"network_state", {{"rate", 65535}}}, {"mode_code", 65535}});
  f.Dock({{"network_state", {{"rate", "fast"}}}});
  f.Dock({{"network_state", {{"rate", "12"}}}});  // a number in a text is a number
  ASSERT_TRUE(Eventually([&] { return f.props->NetworkRate() == 12; }));
  // Four bad readings were sent: 9, 65535 twice and "fast". Two log lines are expected, so a
  // refusal does not always leave one.
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("failed to ingest data") == 2; }));
  EXPECT_EQ(f.props->CoverState(), OpenCloseState::kOpen);
  EXPECT_EQ(f.props->DockState(), ModeCode::kUnknown);
  // The only entry is from the first message. The refused 9 neither changed the value nor sent the
  // old one again.
  EXPECT_EQ(f.On("system/cover/state"), std::vector<std::string>{"2"});
  // The mode has had no accepted reading, so its topic stays empty and kUnknown is not sent.
  EXPECT_TRUE(f.On("system/dockState").empty());
  // The same message twice is published twice.
  f.Dock({{"cover_state", 1}});
  // The text follows the number, so once the second text is there the number's count can be
  // checked without waiting.
  ASSERT_TRUE(Eventually([&] { return f.On("system/cover/state/desc").size() == 2; }));
  EXPECT_EQ(f.On("system/cover/state").size(), 2u);
}

// The debug flag follows the dock's state and is true for remote debugging only. Mode 1, debugging
// on site, must turn it off again.
TEST(SystemProperties, DebugModeIsTheDocksRemoteDebugging) {
  Fixture f;
  f.Start();
  f.Dock({{"mode_code", 2}});
  ASSERT_TRUE(Eventually([&] { return f.props->IsDebugModeOn(); }));
  EXPECT_EQ(f.props->DockState(), ModeCode::kRemoteDebugging);
  f.Dock({{"mode_code", 1}});
  // Waiting for the new state first makes sure the flag is read after the second message was
  // taken, not between the two.
  ASSERT_TRUE(Eventually([&] { return f.props->DockState() == ModeCode::kOnSiteDebugging; }));
  EXPECT_FALSE(f.props->IsDebugModeOn());
  ASSERT_TRUE(Eventually([&] { return f.On("system/debug/isOn").size() == 2; }));
  // The flag's topic gets a value with each accepted mode: 2 gives "true", then 1 gives "false".
  EXPECT_EQ(f.On("system/debug/isOn"), (std::vector<std::string>{"true", "false"}));
}

// Records the values a listener was handed.
struct Heard {
  // The callback writes while the test polls from its own thread, so both sides take the lock.
  core::Mutex mu;
  std::vector<std::string> values TARVO_GUARDED_BY(mu);
  property::Callback Listener() {
    // The callback holds a pointer to this object, so the object must outlive the subscription.
    return [this](const property::Value& v) {
      const core::MutexLock lock(mu);
      // Kept as JSON text, so the same recorder serves an enumeration ("2") and a model key
      // ("\"0-91-1\"").
      values.push_back(v.ToJson().dump());
    };
  }
  std::vector<std::string> Values() {
    const core::MutexLock lock(mu);
    // Returns a copy made under the lock. The caller can then compare it while further values
    // arrive.
    return values;
  }
};

// Subscribes after a first value, sends a second, unsubscribes and sends a third. Just the second
// may be heard.
TEST(SystemProperties, SubscriptionsHearOnlyLaterValues) {
  Fixture f;
  f.Start();
  f.Dock({{"battery_store_mode", 1}, {"sub_device", {{"device_model_key", "0-67-0"}}}});
  // This value must be kept before the subscription below. Otherwise the first message could still
  // arrive afterwards and be heard as a later one.
  ASSERT_TRUE(Eventually([&] { return f.props->ChargerMode() == ChargerMode::kScheduled; }));
  ASSERT_TRUE(Eventually([&] { return f.props->AircraftModel().Key() == "0-67-0"; }));
  Heard mode;
  Heard model;
  ASSERT_TRUE(f.props->ChargerModeSubscribe("m", mode.Listener()).has_value());
  // The same id as above is accepted, since ids are kept apart for each property.
  ASSERT_TRUE(f.props->SubscribeAircraftModel("m", model.Listener()).has_value());
  auto again = f.props->ChargerModeSubscribe("m", mode.Listener());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().what(), "a callback already exists with this ID");

  f.Dock({{"battery_store_mode", 2}, {"sub_device", {{"device_model_key", "0-91-1"}}}});
  // One entry each also shows that the refused second subscription did not add the listener twice:
  // that would have given two.
  ASSERT_TRUE(Eventually([&] { return mode.Values().size() == 1 && model.Values().size() == 1; }));
  EXPECT_EQ(mode.Values(), std::vector<std::string>{"2"});
  EXPECT_EQ(model.Values(), std::vector<std::string>{R"("0-91-1")"});

  ASSERT_TRUE(f.props->ChargerModeUnsubscribe("m").has_value());
  ASSERT_TRUE(f.props->UnsubscribeAircraftModel("m").has_value());
  // Removing an id that is no longer there is an error, not a silent success.
  EXPECT_FALSE(f.props->UnsubscribeAircraftModel("m").has_value());
  f.Dock({{"battery_store_mode", 1}, {"sub_device", {{"device_model_key", "0-100-0"}}}});
  // Once the third value is in the getters the message has been taken, and the counts below show
  // that nobody was told.
  ASSERT_TRUE(Eventually([&] { return f.props->AircraftModel().Key() == "0-100-0"; }));
  ASSERT_TRUE(Eventually([&] { return f.props->ChargerMode() == ChargerMode::kScheduled; }));
  EXPECT_EQ(mode.Values().size(), 1u);
  EXPECT_EQ(model.Values().size(), 1u);
}

// Follows an aircraft from away to docked and away again. A flag within a message decides about
// that message's readings; a message without one falls back on the docked state kept so far.
TEST(SystemProperties, TheDockingMessageIsJudgedByItsOwnFlag) {
  Fixture f;
  f.Start();
  // Away: the aircraft's capacity and battery data count.
  f.Aircraft({{"battery", {{"capacity_percent", 60}}}});
  // Nothing has reported the aircraft as docked yet, and the default is false, so its own 60 is
  // accepted.
  ASSERT_TRUE(Eventually([&] { return f.props->ChargerCapacity() == 60; }));
  // One message docks the aircraft and reports the dock's reading of it.
  f.Dock({{"drone_in_dock", 1},
          {"drone_charge_state", {{"capacity_percent", 80}}},
          {"drone_battery_maintenance_info",
           {{"batteries", json::array({{{"index", 0}, {"capacity_percent", 80}, {"voltage", 1}, {"temperature", 2}}})}}}});
  // The docked flag belongs to another property, which may take this message sooner or later than
  // the capacity does. Reading the flag in the message itself makes 80 count either way.
  ASSERT_TRUE(Eventually([&] { return f.props->ChargerCapacity() == 80; }));
  // The next battery report carries no flag, so the kept state must say docked before it is sent.
  ASSERT_TRUE(Eventually([&] { return f.props->AircraftIsDocked(); }));
  ASSERT_TRUE(Eventually([&] { return f.props->AircraftBatteries().size() == 1; }));
  // The dock's next battery report overwrites the entry: it is docked.
  f.Dock({{"drone_battery_maintenance_info",
           {{"batteries", json::array({{{"index", 0}, {"capacity_percent", 81}, {"voltage", 1}, {"temperature", 2}}})}}}});
  // The entry with index 0 goes from 80 to 81. The size was checked above, so there is an element
  // 0 to read.
  ASSERT_TRUE(Eventually([&] { return f.props->AircraftBatteries()[0].Capacity == 81; }));
  // Leaving in one message: the dock's capacity in it no longer counts.
  f.Dock({{"drone_in_dock", 0}, {"drone_charge_state", {{"capacity_percent", 30}}}});
  // Needed before the aircraft speaks again. Its message has no flag, and its 59 would be passed
  // over while the kept state still says docked.
  ASSERT_TRUE(Eventually([&] { return !f.props->AircraftIsDocked(); }));
  ASSERT_TRUE(Eventually([&] { return f.On("system/aircraft/isDocked").size() == 2; }));
  f.Aircraft({{"battery", {{"capacity_percent", 59}}}});
  ASSERT_TRUE(Eventually([&] { return f.props->ChargerCapacity() == 59; }));
  // Published after the value is taken.
  ASSERT_TRUE(Eventually([&] { return f.On("system/charger/capacity").size() >= 3; }));
  // The 30 is missing: it came in the message that ended the docking, so it was neither kept nor
  // published.
  EXPECT_EQ(f.On("system/charger/capacity"), (std::vector<std::string>{"60", "80", "59"}));
}

// Plays the dock's answer to the next property set; returns what was set.
json AnswerSet(testing::FakeSocket& socket, int result) {
  // Takes the request that the service has just published. It can be empty, and then there is
  // nothing to answer.
  auto p = socket.NextPublished();
  if (!p) {
    // A null value makes the caller's comparison fail with a readable message instead of reading
    // from an empty result.
    return nullptr;
  }
  const json data = p->second["data"];
  // The reply repeats the request's tid and bid so that it can be matched with the call that is
  // waiting for it.
  json reply = {{"tid", p->second["tid"]}, {"bid", p->second["bid"]}, {"gateway", "D"}};
  // The result stands under the name of the property that was set. Here 0 accepts the change and 1
  // refuses it.
  reply["data"] = {{"silent_mode", {{"result", result}}}};
  socket.Deliver("thing/product/D/property/set_reply", reply);
  return data;
}

// Switches quiet mode off with the dock's consent, then tries to switch it on and is refused. An
// echo at the end shows which value was kept.
TEST(SystemProperties, QuietModeIsSwitchedThroughThePropertySetAndEchoed) {
  Fixture f;
  f.Start();
  f.Dock({{"silent_mode", 1}});
  ASSERT_TRUE(Eventually([&] { return f.props->IsQuietModeOn(); }));
  json set;
  // The dock's part runs on a thread of its own because the service call below holds the test's
  // thread until the answer is in.
  std::jthread dock([&] { set = AnswerSet(f.socket, 0); });
  auto off = f.cmpt->Call("system/quietMode/off", "");
  // set is written by the other thread without a lock, so it may be read only after the join.
  dock.join();
  EXPECT_EQ(off.Status, tt::CallableStatusSuccess) << off.Msg;
  EXPECT_EQ(set, json({{"silent_mode", 0}}));
  EXPECT_FALSE(f.props->IsQuietModeOn()) << "taken at once";
  // The new value goes out with the call itself, without a message from the dock. The clock has
  // not moved, so neither entry is an echo.
  EXPECT_EQ(f.On("system/quietMode/isOn"), (std::vector<std::string>{"true", "false"}));

  // Refused by the dock: the value stays.
  dock = std::jthread([&] { set = AnswerSet(f.socket, 1); });
  auto on = f.cmpt->Call("system/quietMode/on", "");
  dock.join();
  EXPECT_EQ(set, json({{"silent_mode", 1}}));
  EXPECT_EQ(on.Status, tt::CallableStatusFailed);
  // The value changes only after an accepting answer, not when the request is sent.
  EXPECT_FALSE(f.props->IsQuietModeOn());

  f.clock.Advance(1s);
  // Two entries from before plus one echo make three. A value published by the refused call would
  // have made it four.
  ASSERT_TRUE(Eventually([&] { return f.On("system/quietMode/isOn").size() == 3; }));
  EXPECT_EQ(f.On("system/quietMode/isOn").back(), "false");
}

}  // namespace
}  // namespace tarvo::dji::system::properties_test
